// f303sim: runs an STM32F303xC firmware image on the simulated board. The serial line goes to
// standard output as it is sent; everything the simulator says goes to standard error.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "live_session.h"
#include "pin_trace.h"
#include "report.h"
#include "simulation.h"

namespace {

// The process's exit codes. EXIT_BAD_INPUT stands for whatever is refused before the run, such as
// options or output files that cannot be opened; an output file that fails while written after the
// run gives EXIT_INTERNAL.
constexpr int EXIT_LIMIT = 0;
constexpr int EXIT_INTERNAL = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_HALTED = 3;

// Written by the signal handler and handed to the run by pointer. A handler may touch little more
// than a lock-free atomic, so it sets this and leaves the stopping to the run.
std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int /*signal*/) {
    interrupted = true;
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends at once
}

// Serial bytes go to stdout and the rest to stderr, so redirecting stdout captures the firmware's
// output alone.
class ConsoleOutput : public f303sim::SimulationObserver {
  public:
    explicit ConsoleOutput(bool timestamps) : timestamps_(timestamps) {}

    void uart_byte(uint8_t byte, f303sim::Picoseconds frame_start) override {
        // The prefix carries the start time of the line's first byte, so it has to be printed
        // before that byte. An empty line gets one too, on its newline.
        if (timestamps_ && at_line_start_) {
            std::printf("[%12s] ", f303sim::format_seconds(frame_start).c_str());
        }
        std::putchar(byte);
        at_line_start_ = byte == '\n';
        // Flushing at each newline lets a pipe or file show whole lines while the run goes on;
        // run() flushes an unfinished last line.
        if (at_line_start_) {
            std::fflush(stdout);
        }
    }
    void led_changed(f303sim::Picoseconds time, f303sim::PinLevel level) override {
        std::fprintf(stderr, "f303sim: [%s] LED PB6 %s\n", f303sim::format_seconds(time).c_str(),
                     f303sim::to_string(level));
    }
    void notice(f303sim::Picoseconds time, const std::string& text) override {
        std::fprintf(stderr, "f303sim: [%s] %s\n", f303sim::format_seconds(time).c_str(),
                     text.c_str());
    }

  private:
    bool timestamps_;
    bool at_line_start_ = true;
};

// With a debugger or a terminal attached the run is live: at the board's own speed unless
// asked otherwise.
std::optional<f303sim::LiveSession> open_live_session(f303sim::LiveOptions options, bool fast,
                                                      f303sim::SimulationObserver& output) {
    // Neither option given means no session, and --fast then changes nothing.
    if (!options.gdb_port && options.uart.empty()) {
        return std::nullopt;
    }
    options.paced = !fast;
    // The session is given `output` by reference, so the caller keeps `output` alive for longer
    // than the session.
    std::optional<f303sim::LiveSession> session(std::in_place, options, output);
    if (const auto where = session->uart_where()) {
        std::fprintf(stderr, "f303sim: USART1 on %s\n", where->c_str());
    }
    return session;
}

int run(int argc, char** argv) {
    CLI::App app{"Runs an STM32F303xC firmware image on a simulated board."};
    std::string firmware;
    double seconds = 0;
    std::optional<uint64_t> lines;
    bool timestamps = false;
    std::string json_path;
    std::string vcd_path;
    std::vector<std::string> faults;
    app.add_option("FIRMWARE", firmware, "The firmware ELF file")->required();
    app.add_option("--seconds", seconds, "Virtual seconds to run; 0 runs until Ctrl-C")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--lines", lines, "Stop after this many status lines");
    app.add_flag("--timestamps", timestamps, "Prefix each line with its virtual time");
    app.add_option("--json", json_path, "Write the run's summary as JSON to this file");
    app.add_option("--vcd", vcd_path, "Write the pins' levels over the run as VCD to this file");
    f303sim::LiveOptions live;
    bool fast = false;
    CLI::Option* gdb =
        app.add_option("--gdb", live.gdb_port,
                       "Serve a GDB remote stub on this port of 127.0.0.1; 0 picks a free one");
    // needs(gdb) makes --gdb-wait without --gdb a parse error, which ends with EXIT_BAD_INPUT.
    app.add_flag("--gdb-wait", live.gdb_wait,
                 "Stay stopped at the reset vector until a debugger lets the board run")
        ->needs(gdb);
    app.add_option("--uart", live.uart, "Bring USART1 out: pty, or tcp:PORT on 127.0.0.1");
    app.add_flag("--fast", fast,
                 "With --gdb or --uart, run as fast as possible instead of at the board's speed");
    // One value per --fault: in "--fault no-hse fw.elf" a vector option would otherwise take
    // fw.elf as a second fault and leave FIRMWARE missing.
    app.add_option("--fault", faults,
                   "Inject a fault: no-hse, pll-no-lock, uart-stall[=BYTES], "
                   "uart-stall-ms=A:B, crc-readout-xor=K, tick-start=N")
        ->allow_extra_args(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help by throwing as well, with exit code 0; app.exit then prints the
        // help text.
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }

    try {
        // Faults and firmware are checked before a session opens, so bad input is refused before a
        // port or terminal is announced.
        const f303sim::FaultPlan plan = f303sim::parse_faults(faults);
        const f303sim::ElfImage image = f303sim::ElfImage::load(firmware);
        ConsoleOutput output(timestamps);
        std::optional<f303sim::LiveSession> session = open_live_session(live, fast, output);
        // The simulation keeps to one observer: the live session if there is one, which was itself
        // given `output`, or `output` directly. Both are declared earlier and so are destroyed
        // after the simulation. The cast gives the two arms of the choice one pointer type.
        f303sim::Simulation simulation(
            image, plan, session ? &*session : static_cast<f303sim::SimulationObserver*>(&output));
        // Output files are refused before the run rather than after it.
        std::ofstream vcd;
        // Declared after the simulation, so the trace is destroyed before the board it was built
        // on.
        std::optional<f303sim::PinTrace> trace;
        if (!vcd_path.empty()) {
            vcd.open(vcd_path, std::ios::binary);
            if (!vcd) {
                std::fprintf(stderr, "f303sim: cannot write %s\n", vcd_path.c_str());
                return EXIT_BAD_INPUT;
            }
            trace.emplace(simulation.board());
        }
        std::ofstream json;
        if (!json_path.empty()) {
            json.open(json_path);
            if (!json) {
                std::fprintf(stderr, "f303sim: cannot write %s\n", json_path.c_str());
                return EXIT_BAD_INPUT;
            }
        }

        f303sim::RunLimits limits;
        limits.lines = lines;
        // Zero leaves the duration as RunLimits sets it. Otherwise seconds become whole
        // picoseconds: 1.5 gives 1,500,000,000,000. Rounding keeps a product just under a whole
        // number from losing a picosecond.
        if (seconds > 0) {
            limits.duration = static_cast<f303sim::Picoseconds>(
                std::llround(seconds * static_cast<double>(f303sim::PICOSECONDS_PER_SECOND)));
        }
        // Installed only now, so a Ctrl-C during the setup above does not merely set a flag that
        // no run is reading yet.
        std::signal(SIGINT, on_interrupt);
        const f303sim::RunSummary summary =
            session ? session->run(simulation, image, limits, &interrupted)
                    : simulation.run(limits, &interrupted);
        // Brings out a last line without a newline before the summary appears on stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "f303sim: %s", f303sim::summary_text(summary).c_str());
        if (trace) {
            trace->write(vcd, summary.virtual_time);
            if (!vcd) {
                std::fprintf(stderr, "f303sim: cannot write %s\n", vcd_path.c_str());
                return EXIT_INTERNAL;
            }
        }
        // An open stream means --json was given, since a failed open has already returned.
        if (json.is_open()) {
            json << f303sim::summary_json(summary, firmware).dump(2) << "\n";
            if (!json) {
                std::fprintf(stderr, "f303sim: cannot write %s\n", json_path.c_str());
                return EXIT_INTERNAL;
            }
        }
        return f303sim::Simulation::stopped_by_firmware(summary.end) ? EXIT_HALTED : EXIT_LIMIT;
    } catch (const f303sim::ElfError& error) {
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const f303sim::SerialBridgeError& error) {
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const f303sim::FaultError& error) {
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim: internal error: %s\n", error.what());
        return EXIT_INTERNAL;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Catches what run()'s own handlers do not: exceptions from setting up the options, outside
    // its try block, and ones not derived from std::exception.
    try {
        return run(argc, argv);
    } catch (...) {
        std::fputs("f303sim: internal error\n", stderr);
        return EXIT_INTERNAL;
    }
}
