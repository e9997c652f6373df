// crc-monitor: reads boards' status lines and judges each against the firmware's ELF file:
// PASS, FAIL naming each wrong field, or NO SIGNAL.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "board_run.h"
#include "byte_source.h"
#include "elf_image.h"
#include "expectation.h"
#include "junit_report.h"
#include "number.h"
#include "rack_report.h"

namespace {

using crc_monitor::EXIT_BAD_INPUT;

// Plain text that does not follow the code: the case count comes from expectation.cpp, 1 + 10 + 1
// + 132 + 1 + 1 = 146, and the cadence limits from line_monitor.cpp. A change there has to be
// repeated here.
constexpr const char* FOOTER = R"(
SOURCE is a serial device (a USB-serial adapter such as /dev/ttyUSB0, or a pseudo-terminal such
as f303sim --uart pty prints), tcp:HOST:PORT (f303sim --uart tcp:PORT), or - for standard input
(a pipe from f303sim --timestamps, or a saved capture). Several sources are judged at once, each
board on its own clock: its lines start with its name (--dut, or the source without /dev/ or
tcp:), and a table sums up the boards at the end. Standard input can be one of them, once.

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

Each board's verdict: PASS (--lines good lines in a row), FAIL (at the first bad line), NO
SIGNAL (no line within --timeout, or the source ended first: closed, or reset by its peer,
after what arrived was judged).

Exit status:
  0  every board PASS
  1  any board FAIL
  2  bad usage, an unreadable ELF file or source, or a report that cannot be written
  3  no board FAIL, but some NO SIGNAL
  4  internal error of crc-monitor)";

// CLI11's ranges let NaN through: every comparison with it is false.
CLI::Validator finite_number() {
    // CLI11 takes an empty string as acceptance and anything else as the error message.
    return CLI::Validator(
        [](const std::string& text) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The three tests turn away text without a number, a number with something after it
            // such as "3s", and infinities or NaN, which strtod reads without complaint.
            const bool number = end != text.c_str() && *end == '\0' && std::isfinite(value);
            return number ? std::string() : "'" + text + "' is not a finite number";
        },
        "FINITE");
}

// Whole numbers are read as f303sim reads its own, decimal or hexadecimal after 0x, and handed
// to CLI11 in decimal: its own reading would take a leading 0 for octal.
CLI::Validator serial_rate() {
    return CLI::Validator(
        [](std::string& text) {
            // The limit is the largest unsigned because the value is narrowed to that type next.
            const auto baud = f303sim::parse_number(text, std::numeric_limits<unsigned>::max());
            if (!baud || !crc_monitor::is_serial_rate(static_cast<unsigned>(*baud))) {
                return text + " is not a standard serial rate";
            }
            // The text is taken by reference, so rewriting it changes what CLI11 converts
            // afterwards: 0x1C200 becomes 115200. For this the validator has to be attached with
            // transform.
            text = std::to_string(*baud);
            return std::string();
        },
        "RATE");
}

constexpr uint64_t MAX_LINES = 1000000;

CLI::Validator line_count() {
    return CLI::Validator(
        [](std::string& text) {
            const auto count = f303sim::parse_number(text, MAX_LINES);
            // parse_number is given only an upper limit, so zero is turned away here.
            if (!count || *count == 0) {
                return "'" + text + "' is not a number from 1 to " + std::to_string(MAX_LINES);
            }
            text = std::to_string(*count);
            return std::string();
        },
        "1 to " + std::to_string(MAX_LINES));
}

// The one line a file that cannot be written gets; checked before any board is read.
std::ofstream open_for_writing(const std::string& path) {
    // Opening empties an existing file at once. If the run fails later, the old report is already
    // gone.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw crc_monitor::UsageError("cannot write " + path);
    }
    return file;
}

void write_whole(std::ofstream& file, const std::string& path, const std::string& text) {
    file << text;
    // Closed before the test, since buffered text may reach the disk only now and a full disk
    // would otherwise go unnoticed.
    file.close();
    if (!file) {
        throw crc_monitor::UsageError("cannot write " + path);
    }
}

// Works in a fixed order: options, the ELF file, the plan of boards, the output files, the
// sources, and only then the watching, so that a bad argument or path is reported before a long
// run rather than after it. Errors the user can mend are caught here and give EXIT_BAD_INPUT;
// others pass on to main.
int run(int argc, char** argv) {
    CLI::App app{"Judges boards' status lines against the firmware they should run."};
    app.footer(FOOTER);
    std::string elf_path;
    std::vector<std::string> source_names;
    std::vector<std::string> duts;
    // The defaults must be set before the options are added, because capture_default_str copies
    // the value of that moment into the help text.
    unsigned baud = 115200;
    unsigned lines = 3;
    double timeout_s = 3;
    double tolerance_ms = 50;
    std::string json_path;
    std::string junit_path;
    std::string capture_directory;
    app.add_option("--elf", elf_path, "The firmware's ELF file the boards should run")->required();
    app.add_option("SOURCE", source_names,
                   "Serial device, tcp:HOST:PORT, or - for standard input; several for several "
                   "boards")
        ->required();
    app.add_option("--dut", duts,
                   "SOURCE=NAME: the name of the board on SOURCE in the reports (tray-3); "
                   "once per board")
        ->type_name("SOURCE=NAME")
        ->allow_extra_args(false);  // each --dut one board: the sources follow
    app.add_option("--baud", baud,
                   "The board's baud rate: a serial device is set to it, and the cadence allows "
                   "for a line's sending time at it")
        ->capture_default_str()
        ->transform(serial_rate());
    app.add_option("--lines", lines, "Good lines in a row for PASS")
        ->capture_default_str()
        ->transform(line_count());
    app.add_option("--timeout", timeout_s, "Seconds without a line for NO SIGNAL")
        ->capture_default_str()
        ->check(finite_number() & CLI::Range(0.001, 86400.0));
    app.add_option("--tolerance", tolerance_ms,
                   "Cadence tolerance in ms on arrival times (serial device, TCP)")
        ->capture_default_str()
        ->check(finite_number() & CLI::Range(0.0, 60000.0));
    app.add_option("--json", json_path,
                   "Write the record of every board to this file: identity, times, verdict, each "
                   "check's expected and seen values, the first and last 10 lines judged");
    app.add_option("--junit", junit_path,
                   "Write JUnit XML to this file: a test suite per board, a test case per check");
    app.add_option("--capture", capture_directory,
                   "Write each board's bytes, as received, to NAME.raw in this directory");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports a request for help by throwing too, with exit code 0, and its own exit
        // then prints the text. Real mistakes get one line and this program's status in place of
        // CLI11's codes.
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }

    try {
        crc_monitor::MonitorSettings settings;
        settings.expected = crc_monitor::expectation_from_elf(elf_path);
        const auto plan = crc_monitor::plan_boards(source_names, duts);
        // A stream that was not asked for stays closed, and is_open tells the two cases apart when
        // the reports are written.
        std::ofstream json = json_path.empty() ? std::ofstream() : open_for_writing(json_path);
        std::ofstream junit = junit_path.empty() ? std::ofstream() : open_for_writing(junit_path);
        std::vector<std::filesystem::path> captures;
        if (!capture_directory.empty()) {
            // A path that cannot even be looked at (a name too long, say) is no directory either.
            std::error_code unusable;
            // With an error code passed in, the lookup returns false on failure instead of
            // throwing, so such a path gets the same usage error.
            if (!std::filesystem::is_directory(capture_directory, unusable)) {
                throw crc_monitor::UsageError("--capture " + capture_directory +
                                              ": not a directory");
            }
            // The paths are used by index alongside the plan, one for each board; an empty list
            // means that nothing is captured.
            captures = crc_monitor::capture_paths(plan, capture_directory);
        }
        settings.lines_needed = lines;
        settings.arrival_tolerance_ms = tolerance_ms;
        settings.timeout_s = timeout_s;
        settings.baud = baud;
        std::vector<std::unique_ptr<crc_monitor::Board>> boards;
        for (size_t index = 0; index < plan.size(); ++index) {
            std::optional<crc_monitor::Capture> capture;
            if (!captures.empty()) {
                capture = crc_monitor::Capture{captures[index],
                                               open_for_writing(captures[index].string())};
            }
            auto source =
                std::make_unique<crc_monitor::ByteSource>(plan[index].source, baud, timeout_s);
            // One settings object serves all boards in turn, so this has to be set for each source
            // before its board is made. It must also come before the source is moved away below.
            // It decides whether the cadence goes by arrival times or by stamps.
            settings.live_source = source->kind() != crc_monitor::SourceKind::StandardInput;
            boards.push_back(std::make_unique<crc_monitor::Board>(
                plan[index].name, std::move(source), settings, std::move(capture)));
        }
        // Needs the complete set of boards, and has to come before watching starts.
        crc_monitor::refuse_shared_sources(boards);

        crc_monitor::TerminalReport terminal(boards, isatty(STDOUT_FILENO) != 0,
                                             [](const std::string& text) {
                                                 // Flushed after each piece, as standard output into
                                                 // a pipe or file is buffered in blocks and a reader
                                                 // would see the lines late.
                                                 std::fputs(text.c_str(), stdout);
                                                 std::fflush(stdout);
                                             });
        terminal.header(settings.expected);
        // The two wall-clock times enclose the watching alone, without the loading before it, and
        // go into the JSON record.
        const auto started = crc_monitor::WallClock::now();
        crc_monitor::watch(boards, terminal);
        const auto ended = crc_monitor::WallClock::now();
        // The table compares boards, so a single one goes without it.
        if (boards.size() > 1) {
            std::fputs(("\n" + crc_monitor::summary_table(boards)).c_str(), stdout);
            std::fflush(stdout);
        }

        // Looked at once watching is over and before the reports: a capture that could not be
        // written replaces the boards' verdict with the bad-input status, and the JSON and JUnit
        // files stay empty.
        const auto unwritten = std::find_if(boards.begin(), boards.end(), [](const auto& board) {
            return !board->capture_written();
        });
        if (unwritten != boards.end()) {
            throw crc_monitor::UsageError("cannot write " + (*unwritten)->capture()->path.string());
        }
        if (json.is_open()) {
            // A garbled line can hold bytes that are not UTF-8, on which the JSON library's
            // default strict dump throws. Replacing them with U+FFFD keeps the record of just such
            // a failed board.
            write_whole(json, json_path,
                        crc_monitor::run_record(boards, settings.expected, started, ended)
                                .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                            "\n");
        }
        if (junit.is_open()) {
            write_whole(junit, junit_path, crc_monitor::junit_report(boards, settings.expected));
        }
        // Reached only when every requested file was written, so a status that speaks of the
        // boards also means that the reports are there.
        return crc_monitor::exit_status(boards);
    } catch (const f303sim::ElfError& error) {
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
    } catch (const crc_monitor::SourceError& error) {
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
    } catch (const crc_monitor::UsageError& error) {
        std::fprintf(stderr, "crc-monitor: %s\n", error.what());
    }
    // The handlers above only print their message and then meet here.
    return EXIT_BAD_INPUT;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Whatever run does not handle itself, such as memory running out, ends below with a
        // status of its own, so that a script does not take it for a failed board or bad usage.
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "crc-monitor: internal error: %s\n", error.what());
        return crc_monitor::EXIT_INTERNAL;
    }
}
