/*
 * Turns the command line into a run's options, or into the text and status to end with. CLI11
 * writes some values straight into Options and LiveOptions, while those that need converting stay
 * as text in Given. The check functions run during parsing, and limits_of and live_of convert
 * afterwards, relying on those checks having passed. Nothing is printed here: the caller gets the
 * texts in CommandLine, and finds options set when there is a run to make.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string_view>

#include "exit_status.h"
#include "firmware_setup.h"
#include "number.h"

#include <unicorn/unicorn.h>

namespace f303sim {
namespace {

// Virtual time is counted in 64-bit picoseconds, which last 213 days; a round limit below.
constexpr double MAX_SECONDS = 1e7;
// Longer option values are cut in messages, which stay one short line.
constexpr size_t QUOTED_LENGTH = 24;

// A value of 24 characters is shown whole; one of 25 shows its first 24 and "...".
std::string quoted(const std::string& text) {
    return "'" + (text.size() > QUOTED_LENGTH ? text.substr(0, QUOTED_LENGTH) + "..." : text) + "'";
}

std::optional<double> finite_number(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Each test refuses something the others let through: "5s" reads as 5 but stops before the
    // end, "1e400" is out of range, and "inf" and "nan" are valid to from_chars but not finite.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The checks of option values: an empty string means the value is good.
std::string check_seconds(const std::string& text) {
    const std::optional<double> value = finite_number(text);
    if (!value) {
        return quoted(text) + " is not a number of seconds";
    }
    if (*value < 0 || *value > MAX_SECONDS) {
        // Rounded to an integer for the message, which then says 10000000 and not 10000000.000000.
        return quoted(text) + " is not from 0 to " + std::to_string(std::lround(MAX_SECONDS));
    }
    return "";
}

std::string check_lines(const std::string& text) {
    return parse_number(text) ? "" : quoted(text) + " is not a whole number of lines";
}

// The upper bound is what lets live_of narrow the number to 16 bits without losing any of it.
std::string check_port(const std::string& text) {
    return parse_number(text, UINT16_MAX) ? "" : quoted(text) + " is not a port from 0 to 65535";
}

// Elsewhere an empty string stands for an option not given, as for --uart in live_of, so an empty
// value would be dropped without a word.
std::string check_not_empty(const std::string& text) {
    return text.empty() ? "the value is empty" : "";
}

// The parser's message, except for a value given to a flag, which it words obscurely.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& error) {
    // The exception does not say which option it is about, so the message CLI11 would make for
    // each option is built and compared. "--exact=yes" ends as "--exact takes no value". Comparing
    // with the library's own text keeps this independent of its wording.
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_single_name();
        if (error.what() == std::string(CLI::ArgumentMismatch::FlagOverride(name).what())) {
            return "--" + name + " takes no value";
        }
    }
    return error.what();
}

std::string version() {
    unsigned major = 0;
    unsigned minor = 0;
    // Asks the Unicorn library in use at run time, not the headers this was built with.
    uc_version(&major, &minor);
    return std::string("f303sim ") + F303SIM_VERSION + " (Unicorn " + std::to_string(major) + "." +
           std::to_string(minor) + ")";
}

// The option values as given, before they become a run's options.
struct Given {
    // Kept as text so that the checks see, and quote, exactly what was typed. "0" stands for no
    // limit.
    std::string seconds = "0";
    std::string lines = "0";
    // Empty means no --gdb. A number could not show that, since port 0 is a valid request for a
    // free port.
    std::string gdb_port;
    bool paced = false;
    bool fast = false;
};

// Call it after a successful parse: both values are dereferenced without a test, which holds
// because the checks accepted them and the defaults are plain zeros.
RunLimits limits_of(const Given& given) {
    RunLimits limits;
    // A count of 0 leaves the limit unset instead of setting a limit of no lines. The duration
    // below is treated the same way.
    if (const uint64_t count = *parse_number(given.lines); count != 0) {
        limits.lines = count;
    }
    if (const double duration = *finite_number(given.seconds); duration > 0) {
        limits.duration = static_cast<Picoseconds>(
            std::llround(duration * static_cast<double>(PICOSECONDS_PER_SECOND)));
    }
    return limits;
}

// Takes its own copy of the live options and completes it with what Given holds.
std::optional<LiveOptions> live_of(const Given& given, LiveOptions live) {
    if (!given.gdb_port.empty()) {
        live.gdb_port = static_cast<uint16_t>(*parse_number(given.gdb_port));
    }
    // --gdb, --uart or --paced each make a run live; --fast alone does not, and gives no value
    // here.
    if (!live.gdb_port && live.uart.empty() && !given.paced) {
        return std::nullopt;
    }
    // "--uart pty" is paced without asking and "--uart pty --fast" is not. --paced alone also ends
    // up true, since the parser refuses it together with --fast.
    live.paced = !given.fast;
    return live;
}

// The equals sign is part of the match, so "--trace-regs FILE" is left to the option. It also
// means that a file name written after the equals sign is read as a list of peripherals.
constexpr std::string_view TRACE_REGS_WITH_LIST = "--trace-regs=";

// "RCC,USART1": the names between commas.
std::set<std::string> peripherals_of(std::string_view list) {
    std::set<std::string> names;
    // For "RCC,,USART1" the first pass takes RCC and its comma, the second finds a comma at 0 and
    // adds nothing, and the third finds none, so the name runs to the end. Both uses of min keep
    // positions inside the text: find gives npos without a comma, and removing more than is left
    // is undefined. Names given twice are kept once.
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        if (comma > 0) {
            names.emplace(list.substr(0, comma));
        }
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return names;
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
    CLI::App app{"Runs an STM32F303xC firmware image on a simulated board."};
    app.footer(exit_status_help());
    app.set_version_flag("--version", version());
    // Flags take no value, and of an option given twice the last one counts.
    app.option_defaults()->disable_flag_override()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
    Options options;
    Given given;
    LiveOptions live;
    app.add_option("FIRMWARE", options.firmware, "The firmware ELF file")
        ->type_name("ELF")
        ->required();
    app.add_option("--seconds", given.seconds,
                   "Stop after this many virtual seconds; 0, the default, sets no limit: the run "
                   "goes on until another limit, a halt or Ctrl-C")
        ->type_name("SECONDS")
        ->check(CLI::Validator(check_seconds, ""));
    app.add_option("--lines", given.lines,
                   "Stop after this many status lines; 0, the default, sets no limit")
        ->type_name("LINES")
        ->check(CLI::Validator(check_lines, ""));
    app.add_flag("--timestamps", options.timestamps, "Prefix each line with its virtual time");
    app.add_option("--json", options.outputs.json, "Write the run's summary as JSON to this file")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    app.add_option("--vcd", options.outputs.vcd,
                   "Write the pins' levels over the run as VCD to this file")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    app.add_option("--trace-regs", options.outputs.register_trace,
                   "Write every register access of the modelled peripherals to this file, one "
                   "line each: virtual time, the pc of the instruction block that made it (or "
                   "the debugger), the register, and the value with its fields by name. "
                   "--trace-regs=RCC,USART1 FILE traces only those named")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    app.add_option("--coverage", options.outputs.coverage,
                   "Write which lines, functions and branch directions of the firmware's own "
                   "sources ran as an LCOV tracefile to this file; the image needs its debug "
                   "line table")
        ->type_name("FILE")
        ->check(CLI::Validator(check_not_empty, ""));
    CLI::Option* gdb =
        app.add_option("--gdb", given.gdb_port,
                       "Serve a GDB remote stub on this port of 127.0.0.1; 0 picks a free one")
            ->type_name("PORT")
            ->check(CLI::Validator(check_port, ""));
    // Refused without --gdb, since no debugger could then connect to let the board run.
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
        "--paced", given.paced,
        "Run at the board's own speed, virtual time following the wall clock: the default with "
        "--gdb or --uart, for a person at them; other runs go as fast as they can, since what "
        "they compute is the same");
    // Names the conflict once, but CLI11 applies it in both directions.
    app.add_flag("--fast", given.fast,
                 "With --gdb or --uart, run as fast as possible instead of at the board's speed")
        ->excludes(paced);
    app.add_flag("--exact", options.exact,
                 "Execute idle loops instruction by instruction instead of skipping ahead to the "
                 "event that ends them: slower, with the same output");
    // Limited to one value for each --fault: an option that fills a vector would otherwise go on
    // to take the words after it, the firmware file among them.
    app.add_option("--fault", options.faults, "Inject a fault: " + selftest::fault_usages())
        ->type_name("NAME[=VALUE]")
        ->allow_extra_args(false);

    // --trace-regs=PERIPHERALS FILE: the list taken here, the file by the option.
    std::vector<const char*> arguments(argv, argv + argc);
    // Works on a copy of the pointers, so the caller's argv stays as it was.
    // "--trace-regs=RCC,USART1 out.txt" becomes "--trace-regs out.txt", with the two names set
    // aside. This must happen before parsing, as CLI11 would take the list for the file name.
    for (const char*& argument : arguments) {
        const std::string_view text = argument;
        if (text.starts_with(TRACE_REGS_WITH_LIST)) {
            options.outputs.traced_peripherals =
                peripherals_of(text.substr(TRACE_REGS_WITH_LIST.size()));
            argument = "--trace-regs";
        }
    }

    CommandLine command_line;
    try {
        app.parse(argc, arguments.data());
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive as exceptions with code 0. Their text is caught in string
        // streams, because printing is left to the caller.
        if (error.get_exit_code() == 0) {
            std::ostringstream output;
            std::ostringstream refusal;
            command_line.exit_status = app.exit(error, output, refusal);
            command_line.output = output.str();
            command_line.error = refusal.str();
        } else {
            // CLI11's own error codes are replaced by the status the help documents for bad
            // options.
            command_line.exit_status = EXIT_BAD_INPUT;
            command_line.error = "f303sim: " + parse_error_text(app, error) + "\n";
        }
        return command_line;
    }
    // Safe to convert only from here on, where parsing has succeeded and every check has passed.
    options.limits = limits_of(given);
    options.live = live_of(given, live);
    // Having options is the sign to run; both outcomes of the catch block return without them.
    command_line.options = std::move(options);
    return command_line;
}

}  // namespace f303sim
