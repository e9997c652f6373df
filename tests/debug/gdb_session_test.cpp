// gdb-multiarch against f303sim's stub, as a developer uses it: the results record at main and
// in the report loop, a watchpoint catching the first failed case, and a debugging session that
// leaves the board's output exactly as an undisturbed run's.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "command_output.h"
#include "json_document.h"
#include "scratch_directory.h"
#include "simulator_process.h"
#include "text_pattern.h"

namespace {

const std::string LISTENING = "listening on 127\\.0\\.0\\.1:(\\d+)";

// Each block of `results` output: member name to shown value and verdict, then the verdict.
struct ResultsBlock {
    std::map<std::string, std::pair<std::string, std::string>> members;
    std::string verdict;
};

std::vector<ResultsBlock> results_blocks(const std::string& output) {
    const std::string member = "^  (\\w+(?:\\[\\d\\])?) +(0x[0-9A-F]{8}|\\d+) +(PASS|FAIL)";
    const std::string verdict = "^results: (.*)$";
    std::vector<ResultsBlock> blocks(1);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const auto match = first_match(line, member)) {
            blocks.back().members[(*match)[1]] = {(*match)[2], (*match)[3]};
        } else if (const auto verdict_line = first_match(line, verdict)) {
            blocks.back().verdict = (*verdict_line)[1];
            blocks.emplace_back();
        }
    }
    blocks.pop_back();
    return blocks;
}

unsigned gdb_port(SimulatorProcess& simulator) {
    return static_cast<unsigned>(std::stoul(simulator.wait_for_stderr(LISTENING)[1]));
}

TEST(GdbSession, RecordIsZeroAtMainAndMatchesTheStatusLineInTheReportLoop) {
    SimulatorProcess simulator({FIRMWARE_ELF, "--gdb", "0", "--gdb-wait", "--fast"});
    const std::string output =
        run_gdb(gdb_port(simulator), {"break main", "continue", "results",
                                      "break HAL_GPIO_TogglePin", "continue", "results", "kill"});
    ASSERT_EQ(simulator.wait_for_exit(), 0) << simulator.err();
    // The kill is told as what it was: the board does not run on, and the run was not
    // interrupted from the terminal.
    EXPECT_NE(simulator.err().find("debugger killed the run\n"), std::string::npos)
        << simulator.err();
    EXPECT_NE(simulator.err().find("run ended: killed by the debugger\n"), std::string::npos)
        << simulator.err();

    const std::vector<ResultsBlock> blocks = results_blocks(output);
    ASSERT_EQ(blocks.size(), 2U) << output;
    ASSERT_EQ(blocks[0].members.size(), 25U) << output;  // 16 members, crc_splits as ten
    for (const auto& [name, shown] : blocks[0].members) {
        EXPECT_EQ(std::stoul(shown.first, nullptr, 0), 0U) << name << " at main";
    }
    EXPECT_EQ(blocks[1].verdict, "PASS") << output;
    ASSERT_EQ(blocks[1].members.size(), 25U) << output;

    // The line the firmware sent before toggling the LED, from the same record.
    const std::string sent = simulator.out();
    const auto found =
        first_match(sent,
                    "CRC=(\\w{8}) raw=(\\w{8}) fail=(\\d+) cases=(\\d+) image_len=(\\d+) "
                    "image_crc=(\\w{8})\r\n");
    ASSERT_TRUE(found) << sent;
    const TextMatch& line = *found;
    const auto& members = blocks[1].members;
    EXPECT_EQ(members.at("crc_single").first, "0x" + line[1]);
    EXPECT_EQ(members.at("crc_raw").first, "0x" + line[2]);
    EXPECT_EQ(members.at("crc_failures").first, line[3]);
    EXPECT_EQ(members.at("crc_cases").first, line[4]);
    EXPECT_EQ(members.at("image_bytes").first, line[5]);
    EXPECT_EQ(members.at("image_crc").first, "0x" + line[6]);
}

TEST(GdbSession, WatchpointStopsWhereTheFirstFailureIsCounted) {
    SimulatorProcess simulator(
        {FIRMWARE_ELF, "--gdb", "0", "--gdb-wait", "--fast", "--fault", "crc-readout-xor=1"});
    const std::string output =
        run_gdb(gdb_port(simulator), {"break main", "continue", "watch crc_failures", "continue",
                                      "print crc_cases", "results", "kill"});
    // Killed in the middle of the battery: the self-test never finished, so there is no verdict.
    ASSERT_EQ(simulator.wait_for_exit(), 5) << simulator.err();
    EXPECT_NE(output.find("Hardware watchpoint 2: crc_failures"), std::string::npos) << output;
    EXPECT_NE(output.find("Old value = 0\nNew value = 1\n"), std::string::npos) << output;
    EXPECT_TRUE(first_match(output, "in .*CountCase.* at .*main\\.cpp")) << output;
    // The very first case, the check value, is the one that failed: none counted before it.
    EXPECT_NE(output.find("$1 = 0\n"), std::string::npos) << output;
    const std::vector<ResultsBlock> blocks = results_blocks(output);
    ASSERT_EQ(blocks.size(), 1U) << output;
    const auto& failures = blocks[0].members.at("crc_failures");
    EXPECT_EQ(failures.first, "1");
    EXPECT_EQ(failures.second, "FAIL");
}

// The run ends where a free run ends too: at the end of its last line, not at the end of a slice
// of the debugger's.
TEST(GdbSession, StopsStepsAndWatchpointsLeaveVirtualTimeAsAFreeRunHasIt) {
    const ScratchDirectory directory("gdb-session");
    const std::string free_json = (directory.path() / "free.json").string();
    const std::string debugged_json = (directory.path() / "debugged.json").string();
    SimulatorProcess free_run({FIRMWARE_ELF, "--lines", "2", "--timestamps", "--json", free_json});
    ASSERT_EQ(free_run.wait_for_exit(), 0) << free_run.err();

    SimulatorProcess debugged({FIRMWARE_ELF, "--lines", "2", "--timestamps", "--gdb", "0",
                               "--gdb-wait", "--fast", "--json", debugged_json});
    const std::string output =
        run_gdb(gdb_port(debugged), {"break main", "continue", "stepi", "stepi", "next",
                                     "watch crc_cases", "continue", "delete", "continue"});
    ASSERT_EQ(debugged.wait_for_exit(), 0) << debugged.err();
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
    ASSERT_FALSE(free_run.out().empty());
    EXPECT_EQ(debugged.out(), free_run.out());
    const JsonValue free_summary = parse_json(slurp(free_json));
    const JsonValue debugged_summary = parse_json(slurp(debugged_json));
    EXPECT_EQ(debugged_summary["end"]["reason"].text(), "line-limit");
    EXPECT_EQ(debugged_summary["virtual_time_ps"].unsigned_number(),
              free_summary["virtual_time_ps"].unsigned_number());
    EXPECT_EQ(debugged_summary["core_cycles"].unsigned_number(),
              free_summary["core_cycles"].unsigned_number());
}

}  // namespace
