// f303sim: runs an STM32F303xC firmware image on the simulated board. The serial line goes to
// standard output as it is sent; everything the simulator says goes to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "board_wiring.h"
#include "firmware_setup.h"
#include "live_session.h"
#include "number.h"
#include "record_verdict.h"
#include "report.h"
#include "results_record.h"
#include "run_outputs.h"
#include "simulation.h"
#include "tcp_endpoint.h"

#include <unicorn/unicorn.h>

namespace {

constexpr int EXIT_PASS = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_HALTED = 3;
constexpr int EXIT_INTERNAL = 4;
constexpr int EXIT_NO_VERDICT = 5;

constexpr const char* EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  PASS: the run ended (at its limit, at Ctrl-C or SIGTERM, when standard output\n"
    "     closed, or at the debugger's kill) after the self-test, and every member of the\n"
    "     results record holds what a good board leaves, worked out from the ELF file and the\n"
    "     standard CRC-32\n"
    "  1  FAIL: as for 0, but the board failed its self-test; the summary names the members\n"
    "     that differ\n"
    "  2  a bad option, a bad firmware file, an output file or port that cannot be used (an\n"
    "     output may not be the firmware file or another output's file, by any name), or an\n"
    "     output file that could not be written whole when the run ended, which is removed\n"
    "  3  the firmware stopped the board: halted (Error_Handler, a fault handler, a system\n"
    "     reset request) or locked up by a fault no handler could take\n"
    "  4  internal error of the simulator\n"
    "  5  no verdict: the run ended before the self-test finished (no whole status line, no\n"
    "     LED toggle), or the image has no results record to judge";

// Virtual time is counted in 64-bit picoseconds, which last 213 days; a round limit below.
constexpr double MAX_SECONDS = 1e7;
// Longer option values are cut in messages, which stay one short line.
constexpr size_t QUOTED_LENGTH = 24;

f303sim::StopRequests stop_requests;

// Ctrl-C and SIGTERM (a service manager's, or kill's) end the run as its limits do: its files
// written whole, its verdict given.
extern "C" void on_interrupt(int signal) {
    stop_requests.interrupted = true;
    std::signal(signal, SIG_DFL);  // a second one ends at once
}

std::string quoted(const std::string& text) {
    return "'" + (text.size() > QUOTED_LENGTH ? text.substr(0, QUOTED_LENGTH) + "..." : text) + "'";
}

// Option values are taken as text and checked here, so that each bad one gets a short message
// of its own; an empty string means the value is good.
std::optional<double> finite_number(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string check_seconds(const std::string& text) {
    const std::optional<double> value = finite_number(text);
    if (!value) {
        return quoted(text) + " is not a number of seconds";
    }
    if (*value < 0 || *value > MAX_SECONDS) {
        return quoted(text) + " is not from 0 to " + std::to_string(std::lround(MAX_SECONDS));
    }
    return "";
}

std::string check_lines(const std::string& text) {
    return f303sim::parse_number(text) ? "" : quoted(text) + " is not a whole number of lines";
}

std::string check_port(const std::string& text) {
    return f303sim::parse_number(text, UINT16_MAX)
               ? ""
               : quoted(text) + " is not a port from 0 to 65535";
}

std::string check_not_empty(const std::string& text) {
    return text.empty() ? "the value is empty" : "";
}

// The parser's message, except for a value given to a flag, which it words obscurely.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error) {
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_single_name();
        if (error.what() == std::string(CLI::ArgumentMismatch::FlagOverride(name).what())) {
            return "--" + name + " takes no value";
        }
    }
    return error.what();
}

// Whether standard output and standard error go to the same place, a terminal most often.
bool output_shared_with_errors() {
    struct stat out {};
    struct stat err {};
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

class ConsoleOutput : public f303sim::SimulationObserver {
  public:
    explicit ConsoleOutput(bool timestamps) : timestamps_(timestamps) {}

    // Standard output closed by its reader (`| head -1`) ends the run, as it ends any filter;
    // SIGPIPE is ignored so that the run can still write its files and give its verdict.
    void uart_byte(uint8_t byte, f303sim::Picoseconds frame_start) override {
        if (stop_requests.output_closed) {
            return;
        }
        if (timestamps_ && at_line_start_) {
            std::printf("[%12s] ", f303sim::format_seconds(frame_start).c_str());
        }
        bool sent = std::putchar(byte) != EOF;
        at_line_start_ = byte == '\n';
        if (at_line_start_) {
            sent = std::fflush(stdout) == 0 && sent;
        }
        if (!sent && errno == EPIPE) {
            stop_requests.output_closed = true;
        }
    }
    void led_changed(f303sim::Picoseconds time, f303sim::PinLevel level) override {
        std::fprintf(stderr, "f303sim: [%s] LED %s %s\n", f303sim::format_seconds(time).c_str(),
                     f303sim::to_string(selftest::LED).c_str(), f303sim::to_string(level));
    }
    void notice(f303sim::Picoseconds time, const std::string& text) override {
        std::fprintf(stderr, "f303sim: [%s] %s\n", f303sim::format_seconds(time).c_str(),
                     text.c_str());
    }
    // Ends a status line the board left unfinished where it is seen together with the messages,
    // so that the summary starts on a line of its own; standard output keeps only what was sent.
    void finish() const {
        std::fflush(stdout);
        if (!at_line_start_ && output_shared_with_errors()) {
            std::fputc('\n', stderr);
        }
    }

  private:
    bool timestamps_;
    bool at_line_start_ = true;
};

// A debugger, a terminal or pacing make the run live: at the board's own speed unless asked
// otherwise.
std::optional<f303sim::LiveSession> open_live_session(f303sim::LiveOptions options, bool fast,
                                                      f303sim::SimulationObserver& output) {
    if (!options.gdb_port && options.uart.empty() && !options.paced) {
        return std::nullopt;
    }
    options.paced = !fast;
    std::optional<f303sim::LiveSession> session(std::in_place, options, output);
    if (const auto where = session->uart_where()) {
        std::fprintf(stderr, "f303sim: USART1 on %s\n", where->c_str());
    }
    return session;
}

int exit_status(selftest::RecordVerdict::Outcome outcome) {
    switch (outcome) {
        case selftest::RecordVerdict::Outcome::Pass:
            return EXIT_PASS;
        case selftest::RecordVerdict::Outcome::Fail:
            return EXIT_FAIL;
        case selftest::RecordVerdict::Outcome::None:
            break;
    }
    return EXIT_NO_VERDICT;
}

std::string version() {
    unsigned major = 0;
    unsigned minor = 0;
    uc_version(&major, &minor);
    return std::string("f303sim ") + F303SIM_VERSION + " (Unicorn " + std::to_string(major) + "." +
           std::to_string(minor) + ")";
}

// A run's name in its coverage tracefile: the firmware and the faults injected.
std::string test_name(const std::string& firmware, const std::vector<std::string>& faults) {
    std::string name = std::filesystem::path(firmware).stem().string();
    for (const std::string& fault : faults) {
        name += "_" + fault;
    }
    return name;
}

int run(int argc, char** argv) {
    CLI::App app{"Runs an STM32F303xC firmware image on a simulated board."};
    app.footer(EXIT_STATUS_HELP);
    app.set_version_flag("--version", version());
    // Flags take no value, and of an option given twice the last one counts.
    app.option_defaults()->disable_flag_override()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
    std::string firmware;
    std::string seconds = "0";
    std::string lines = "0";
    bool timestamps = false;
    std::string json_path;
    std::string vcd_path;
    std::string coverage_path;
    std::vector<std::string> faults;
    app.add_option("FIRMWARE", firmware, "The firmware ELF file")->type_name("ELF")->required();
    app.add_option("--seconds", seconds,
                   "Stop after this many virtual seconds; 0, the default, sets no limit: the run "
                   "goes on until another limit, a halt or Ctrl-C")
        ->type_name("SECONDS")
        ->check(CLI::Validator(check_seconds, ""));
    app.add_option("--lines", lines,
                   "Stop after this many status lines; 0, the default, sets no limit")
        ->type_name("LINES")
        ->check(CLI::Validator(check_lines, ""));
    app.add_flag("--timestamps", timestamps, "Prefix each line with its virtual time");
    app.add_option("--json", json_path, "Write the run's summary as JSON to this file")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    app.add_option("--vcd", vcd_path, "Write the pins' levels over the run as VCD to this file")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    app.add_option("--coverage", coverage_path,
                   "Write which lines, functions and branch directions of the firmware's own "
                   "sources ran as an LCOV tracefile to this file; the image needs its debug "
                   "line table")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    f303sim::LiveOptions live;
    live.paced = false;
    bool fast = false;
    std::string gdb_port;
    CLI::Option* gdb =
        app.add_option("--gdb", gdb_port,
                       "Serve a GDB remote stub on this port of 127.0.0.1; 0 picks a free one")
            ->type_name("PORT")
            ->check(CLI::Validator(check_port, ""));
    app.add_flag("--gdb-wait", live.gdb_wait,
                 "Stay stopped at the reset vector until a debugger lets the board run")
        ->needs(gdb);
    app.add_option("--uart", live.uart,
                   "Bring USART1 out: pty, or tcp:PORT on 127.0.0.1. The board does not wait for "
                   "a terminal: a pty holds what is sent until one reads it, as much as its "
                   "buffer takes; a TCP port takes nothing while none is connected. The summary "
                   "counts the bytes no terminal took")
        ->type_name("pty|tcp:PORT")
        ->check(CLI::Validator(check_not_empty, ""));
    CLI::Option* paced = app.add_flag(
        "--paced", live.paced,
        "Run at the board's own speed, virtual time following the wall clock: the default with "
        "--gdb or --uart, for a person at them; other runs go as fast as they can, since what "
        "they compute is the same");
    app.add_flag("--fast", fast,
                 "With --gdb or --uart, run as fast as possible instead of at the board's speed")
        ->excludes(paced);
    bool exact = false;
    app.add_flag("--exact", exact,
                 "Execute idle loops instruction by instruction instead of skipping ahead to the "
                 "event that ends them: slower, with the same output");
    app.add_option("--fault", faults, "Inject a fault: " + selftest::fault_usages())
        ->type_name("NAME[=VALUE]")
        ->allow_extra_args(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "f303sim: %s\n", parse_error_text(app, error).c_str());
        return EXIT_BAD_INPUT;
    }
    if (!gdb_port.empty()) {
        live.gdb_port = static_cast<uint16_t>(*f303sim::parse_number(gdb_port));
    }

    try {
        const selftest::Faults injected = selftest::parse_faults(faults);
        const f303sim::ElfImage image = f303sim::ElfImage::load(firmware);
        ConsoleOutput output(timestamps);
        std::optional<f303sim::LiveSession> session = open_live_session(live, fast, output);
        f303sim::Simulation simulation(
            image, injected.plan,
            session ? &*session : static_cast<f303sim::SimulationObserver*>(&output));
        selftest::set_up(simulation, image, injected);
        simulation.cpu().set_idle_skipping(!exact);
        f303sim::RunOutputs files({json_path, vcd_path, coverage_path}, image, simulation,
                                  test_name(firmware, faults));

        f303sim::RunLimits limits;
        if (const uint64_t count = *f303sim::parse_number(lines); count != 0) {
            limits.lines = count;
        }
        if (const double duration = *finite_number(seconds); duration > 0) {
            limits.duration = static_cast<f303sim::Picoseconds>(
                std::llround(duration * static_cast<double>(f303sim::PICOSECONDS_PER_SECOND)));
        }
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        std::signal(SIGPIPE, SIG_IGN);
        const f303sim::RunSummary summary =
            session ? session->run(simulation, image, limits, &stop_requests)
                    : simulation.run(limits, &stop_requests);
        output.finish();
        const std::vector<selftest::MemberValue> record =
            selftest::read_record(simulation.board(), image);
        const selftest::RecordVerdict verdict = selftest::judge_record(record, summary, image);
        std::fprintf(stderr, "f303sim: %s%s", f303sim::summary_text(summary).c_str(),
                     selftest::record_text(record, verdict).c_str());
        nlohmann::json document = f303sim::summary_json(summary, image.path());
        document.update(selftest::record_json(record, verdict));
        const std::vector<std::string> unwritten = files.finish(summary, document);
        for (const std::string& problem : unwritten) {
            std::fprintf(stderr, "f303sim: %s\n", problem.c_str());
        }
        if (!unwritten.empty()) {
            return EXIT_BAD_INPUT;
        }
        if (f303sim::Simulation::stopped_by_firmware(summary.end)) {
            return EXIT_HALTED;
        }
        return exit_status(verdict.outcome);
    } catch (const f303sim::InputError& error) {
        std::fprintf(stderr, "f303sim: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const f303sim::ListenError& error) {
        std::fprintf(stderr, "f303sim: --gdb: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim: internal error: %s\n", error.what());
        return EXIT_INTERNAL;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::fputs("f303sim: internal error\n", stderr);
        return EXIT_INTERNAL;
    }
}
