// f303sim's command line read in the process, by the library the program is a thin layer over:
// what each option makes of the run, and that a command line asking for no run says what it
// should and starts none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace {

using f303sim::CommandLine;

// Runs the parser as main would, with the program's name as the first argument. The name is
// inserted before the pointers are taken, because inserting moves the strings and would leave
// earlier pointers dangling. The pointers last only until this returns. The array has no closing
// null pointer, so its size is what bounds it.
CommandLine read(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "f303sim");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return f303sim::read_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineOptions, SecondsAndLinesLimitTheRunAndZeroSetsNoLimit) {
    const CommandLine none = read({"image.elf"});
    // Without options there is nothing to dereference below, so the test stops here and shows the
    // parser's error.
    ASSERT_TRUE(none.options) << none.error;
    EXPECT_EQ(none.options->firmware, "image.elf");
    EXPECT_EQ(none.options->limits.duration, f303sim::NEVER);
    EXPECT_FALSE(none.options->limits.lines);

    // An explicit 0 must end up exactly as an option left out: NEVER for the duration and an empty
    // optional for the lines, not a limit of zero.
    const CommandLine zero = read({"image.elf", "--seconds", "0", "--lines", "0"});
    ASSERT_TRUE(zero.options) << zero.error;
    EXPECT_EQ(zero.options->limits.duration, f303sim::NEVER);
    EXPECT_FALSE(zero.options->limits.lines);

    const CommandLine both = read({"image.elf", "--seconds", "1.5", "--lines", "0x10"});
    ASSERT_TRUE(both.options) << both.error;
    // Multiplies before dividing, to stay exact in integers: 3 / 2 on its own would be 1 and lose
    // the half second.
    EXPECT_EQ(both.options->limits.duration, f303sim::PICOSECONDS_PER_SECOND * 3 / 2);
    // 0x10 is read as hexadecimal, giving 16. An empty optional would compare unequal, so this
    // also shows that a limit was set.
    EXPECT_EQ(both.options->limits.lines, 16U);
}

struct LiveCase {
    std::vector<std::string> options;
    // When false, the members below are not compared, as the run then has no live options to hold
    // them.
    bool live;
    bool paced;
    // Empty when no --gdb was given, which differs from port 0, a value the user can ask for.
    // Ports may be hexadecimal: 0x0D05 is 13 * 256 + 5 = 3333.
    std::optional<uint16_t> gdb_port;
    std::string uart;
};

// A debugger, a terminal or --paced make the run live, at the board's speed unless --fast; any
// other run goes as fast as it can.
const LiveCase LIVE_CASES[] = {
    {{}, false, false, std::nullopt, ""},
    {{"--fast"}, false, false, std::nullopt, ""},
    {{"--gdb", "0"}, true, true, 0, ""},
    {{"--gdb", "0x0D05", "--gdb-wait", "--fast"}, true, false, 3333, ""},
    {{"--uart", "pty"}, true, true, std::nullopt, "pty"},
    {{"--uart", "tcp:0", "--fast"}, true, false, std::nullopt, "tcp:0"},
    {{"--paced"}, true, true, std::nullopt, ""},
};

TEST(CommandLineOptions, ADebuggerATerminalOrPacingMakeTheRunLive) {
    for (const LiveCase& each : LIVE_CASES) {
        std::vector<std::string> arguments = {"image.elf"};
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        SCOPED_TRACE(testing::PrintToString(arguments));
        const CommandLine command_line = read(arguments);
        ASSERT_TRUE(command_line.options) << command_line.error;
        // Refers into command_line, which therefore has to be a named variable that outlives it.
        const std::optional<f303sim::LiveOptions>& live = command_line.options->live;
        // Ends the test on a mismatch, so the block below runs just for rows that expect a live
        // run.
        ASSERT_EQ(live.has_value(), each.live);
        if (live) {
            EXPECT_EQ(live->paced, each.paced);
            EXPECT_EQ(live->gdb_port, each.gdb_port);
            EXPECT_EQ(live->uart, each.uart);
        }
    }
}

// The repeated options are interleaved, so the last value has to win for each option separately.
// The faults are compared as a vector, which also fixes their order to that of the command line.
TEST(CommandLineOptions, OfAnOptionGivenTwiceTheLastCountsButEveryFaultIsInjected) {
    const CommandLine command_line =
        read({"image.elf", "--seconds", "1", "--json", "a.json", "--seconds", "2", "--json",
              "b.json", "--fault", "no-hse", "--fault", "tick-start=3"});
    ASSERT_TRUE(command_line.options) << command_line.error;
    EXPECT_EQ(command_line.options->limits.duration, 2 * f303sim::PICOSECONDS_PER_SECOND);
    EXPECT_EQ(command_line.options->outputs.json, "b.json");
    EXPECT_EQ(command_line.options->faults, (std::vector<std::string>{"no-hse", "tick-start=3"}));
}

// The help lists every fault the run can inject, from the one list of them.
TEST(CommandLineOptions, HelpAndVersionGoToStandardOutputAndStartNoRun) {
    const CommandLine help = read({"--help"});
    // No options means no run to start. The status of 0 is what tells this from a refused command
    // line, which gives 2.
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(help.error.empty()) << help.error;
    EXPECT_NE(help.output.find("Exit status:"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("uart-stall-ms=A:B"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("tick-start=N"), std::string::npos) << help.output;

    const CommandLine version = read({"--version"});
    EXPECT_FALSE(version.options);
    EXPECT_EQ(version.exit_status, 0);
    // rfind with position 0 can match only at the start, so the output has to begin with the
    // program's name.
    EXPECT_EQ(version.output.rfind("f303sim ", 0), 0U) << version.output;
}

TEST(CommandLineOptions, ABadValueIsRefusedInOneLineAndStartsNoRun) {
    // Each value is refused for a reason of its own. 0x10000 is 65536, one past the highest port.
    // 1e308 is still a finite double, so it is refused for its range and not as something other
    // than a number.
    for (const auto& [option, value, words] :
         {std::tuple{"--lines", "1.5", "'1.5' is not a whole number of lines"},
          std::tuple{"--gdb", "0x10000", "'0x10000' is not a port from 0 to 65535"},
          std::tuple{"--seconds", "1e308", "'1e308' is not from 0 to"}}) {
        SCOPED_TRACE(option);
        const CommandLine command_line = read({"image.elf", option, value});
        EXPECT_FALSE(command_line.options);
        EXPECT_EQ(command_line.exit_status, 2);
        EXPECT_TRUE(command_line.output.empty());
        // The message starts with the program and the option at fault, as in "f303sim: --lines: ".
        EXPECT_EQ(command_line.error.rfind(std::string("f303sim: ") + option + ": ", 0), 0U)
            << command_line.error;
        EXPECT_NE(command_line.error.find(words), std::string::npos) << command_line.error;
        // The first newline must be the last character, so the message is one finished line. An
        // empty error would pass this check alone, since size() - 1 wraps round to npos; the check
        // of the prefix rules that out.
        EXPECT_EQ(command_line.error.find('\n'), command_line.error.size() - 1);
    }
}

}  // namespace
