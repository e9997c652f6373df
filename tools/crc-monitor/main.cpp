// crc-monitor: reads a board's status lines and judges them against the firmware's ELF file:
// PASS, FAIL naming each wrong field, or NO SIGNAL.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "byte_source.h"
#include "elf_image.h"
#include "expectation.h"
#include "line_monitor.h"
#include "verdict_report.h"

namespace {

constexpr int EXIT_PASS = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_NO_SIGNAL = 3;

constexpr const char* FOOTER = R"(
SOURCE is a serial device (a USB-serial adapter such as /dev/ttyUSB0, or a pseudo-terminal such
as f303sim --uart pty prints), tcp:HOST:PORT (f303sim --uart tcp:PORT), or - for standard input
(a pipe from f303sim --timestamps, or a saved capture).

A good line has the status line's exact format and CRC=CBF43926 (the standard CRC-32 of
"123456789"), raw= its complement, fail=0, cases=146, and image_len and image_crc equal to the
length and CRC-32 of the programmed flash image in the ELF file. Bytes before the first line
start (a cut line, stray bytes after a reset) are skipped, and the report says so: the first
line starts at the first "CRC=" (or the simulator's time stamp in front of it), or else after
the first line end. From there every line is judged.

Cadence, from one line's start to the next, must be 500 to 501 ms plus the time to send the
line: on standard input with the simulator's time stamps, on them within 1 ms; from a serial
device or a socket, always on arrival times (time stamps on its lines are not trusted: a
replayed capture carries them too) within --tolerance, 50 ms by default, which absorbs a
USB-serial adapter's latency (an FTDI chip holds bytes back for up to 16 ms by default) and
the host's scheduling. Standard input without time stamps carries no clock worth trusting (a
saved file arrives all at once): its cadence is not judged.

Exit status: 0 PASS (--lines good lines in a row), 1 FAIL (at the first bad line), 2 bad usage
or an unreadable ELF file or source, 3 NO SIGNAL (no line within --timeout, or the source
ended first: closed, or reset by its peer, after what arrived was judged).)";

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int exit_status(crc_monitor::Verdict verdict) {
    switch (verdict) {
        case crc_monitor::Verdict::Pass:
            return EXIT_PASS;
        case crc_monitor::Verdict::Fail:
            return EXIT_FAIL;
        case crc_monitor::Verdict::NoSignal:
        case crc_monitor::Verdict::Pending:
            break;
    }
    return EXIT_NO_SIGNAL;
}

// Reads until a verdict, printing each line as it is judged.
void watch(crc_monitor::ByteSource& source, crc_monitor::LineMonitor& monitor, bool colour) {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const auto seconds_since_start = [&began] {
        return std::chrono::duration<double>(Clock::now() - began).count();
    };
    bool skip_told = false;
    const auto tell_skip = [&monitor, &skip_told] {
        if (skip_told || !monitor.skipped_start()) {
            return;
        }
        skip_told = true;
        const auto& skipped = *monitor.skipped_start();
        if (skipped.bytes > 0) {
            std::printf("skipped %zu bytes before the first line start: \"%s\"\n", skipped.bytes,
                        crc_monitor::printable(skipped.text).c_str());
        }
    };
    // Each line as it is judged: the monitor keeps only a run's first and last lines.
    monitor.on_line([&tell_skip, colour](const crc_monitor::LineRecord& line) {
        tell_skip();
        std::fputs(crc_monitor::line_report(line, colour).c_str(), stdout);
    });
    std::string bytes;
    while (monitor.verdict() == crc_monitor::Verdict::Pending) {
        const double left_s = monitor.deadline_s() - seconds_since_start();
        if (left_s <= 0) {
            monitor.time_out();
            break;
        }
        bytes.clear();
        const auto result =
            source.read(bytes, static_cast<int>(std::ceil(std::min(left_s, 1.0) * 1000.0)));
        if (result == crc_monitor::ByteSource::Result::Ended) {
            monitor.source_ended(source.ending());
        } else if (result == crc_monitor::ByteSource::Result::Bytes) {
            monitor.feed(bytes, seconds_since_start());
        }
        tell_skip();
        std::fflush(stdout);
    }
}

// CLI11's ranges let NaN through: every comparison with it is false.
const CLI::Validator FINITE(
    [](const std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = end != text.c_str() && *end == '\0' && std::isfinite(value);
        return number ? std::string() : "'" + text + "' is not a finite number";
    },
    "FINITE");

const CLI::Validator SERIAL_RATE(
    [](const std::string& text) {
        unsigned baud = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), baud);
        const bool rate = error == std::errc() && end == text.data() + text.size() &&
                          crc_monitor::is_serial_rate(baud);
        return rate ? std::string() : text + " is not a standard serial rate";
    },
    "RATE");

int run(int argc, char** argv) {
    CLI::App app{"Judges a board's status lines against the firmware it should run."};
    app.footer(FOOTER);
    std::string elf_path;
    std::string source_name;
    unsigned baud = 115200;
    unsigned lines = 3;
    double timeout_s = 3;
    double tolerance_ms = 50;
    std::string json_path;
    app.add_option("--elf", elf_path, "The firmware's ELF file the board should run")->required();
    app.add_option("SOURCE", source_name, "Serial device, tcp:HOST:PORT, or - for standard input")
        ->required();
    app.add_option("--baud", baud,
                   "The board's baud rate: a serial device is set to it, and the cadence allows "
                   "for a line's sending time at it")
        ->capture_default_str()
        ->check(SERIAL_RATE);
    app.add_option("--lines", lines, "Good lines in a row for PASS")
        ->capture_default_str()
        ->check(CLI::Range(1U, 1000000U));
    app.add_option("--timeout", timeout_s, "Seconds without a line for NO SIGNAL")
        ->capture_default_str()
        ->check(FINITE & CLI::Range(0.001, 86400.0));
    app.add_option("--tolerance", tolerance_ms,
                   "Cadence tolerance in ms on arrival times (serial device, TCP)")
        ->capture_default_str()
        ->check(FINITE & CLI::Range(0.0, 60000.0));
    app.add_option("--json", json_path,
                   "Write the verdict and the first and last 10 lines judged to this file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }

    crc_monitor::MonitorSettings settings;
    try {
        settings.expected = crc_monitor::expectation_from_elf(elf_path);
    } catch (const f303sim::ElfError& error) {
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }
    std::ofstream json;
    if (!json_path.empty()) {
        json.open(json_path);
        if (!json) {
            std::fprintf(stderr, "crc-monitor: cannot write %s\n", json_path.c_str());
            return EXIT_BAD_INPUT;
        }
    }
    try {
        crc_monitor::ByteSource source(source_name, baud, timeout_s);
        settings.lines_needed = lines;
        settings.live_source = source.kind() != crc_monitor::SourceKind::StandardInput;
        settings.arrival_tolerance_ms = tolerance_ms;
        settings.timeout_s = timeout_s;
        settings.baud = baud;
        crc_monitor::LineMonitor monitor(settings);

        const bool colour = isatty(STDOUT_FILENO) != 0;
        const std::string started = utc_now();
        std::printf("crc-monitor: %s against %s\n  expecting %s\n", source.description().c_str(),
                    elf_path.c_str(), crc_monitor::expected_line(settings.expected).c_str());
        watch(source, monitor, colour);
        std::fputs(crc_monitor::verdict_report(monitor, source.kind(), colour).c_str(), stdout);
        std::fflush(stdout);

        const int status = exit_status(monitor.verdict());
        if (json.is_open()) {
            json << crc_monitor::verdict_record(monitor, source, status, started).dump(2) << "\n";
            if (!json) {
                std::fprintf(stderr, "crc-monitor: cannot write %s\n", json_path.c_str());
                return EXIT_BAD_INPUT;
            }
        }
        return status;
    } catch (const crc_monitor::SourceError& error) {
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "crc-monitor: internal error: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }
}
