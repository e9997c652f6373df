// f303sim as a user runs it: exit statuses, one-line errors for bad input, the status line on
// standard output, and the JSON summary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class CommandLine : public testing::Test {
  protected:
    Outcome run(const std::string& arguments) const {
        const fs::path out = directory_.path() / "stdout";
        const fs::path err = directory_.path() / "stderr";
        const std::string command = std::string(F303SIM) + " " + arguments + " >" + out.string() +
                                    " 2>" + err.string() + " </dev/null";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
    static void expect_one_line_error(const Outcome& outcome, const std::string& words) {
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(words), std::string::npos) << outcome.err;
    }
    fs::path file(const std::string& name) const { return directory_.path() / name; }

  private:
    ScratchDirectory directory_{"f303sim-cli"};
};

TEST_F(CommandLine, BadFirmwareFilesAreRefusedInOneLine) {
    expect_one_line_error(run(file("absent.elf").string()), "no such file");

    const std::string firmware = slurp(FIRMWARE_ELF);
    std::ofstream(file("truncated.elf"), std::ios::binary) << firmware.substr(0, 200);
    expect_one_line_error(run(file("truncated.elf").string()), "truncated");

    // This test program is an ELF file too, for another machine.
    expect_one_line_error(run(fs::read_symlink("/proc/self/exe").string()), "not a 32-bit");

    std::ofstream(file("text.elf")) << "not an image\n";
    expect_one_line_error(run(file("text.elf").string()), "not an ELF file");
}

TEST_F(CommandLine, BadFaultsAreRefusedInOneLine) {
    const std::string firmware = FIRMWARE_ELF;
    expect_one_line_error(run(firmware + " --fault bogus"), "unknown fault 'bogus'");
    expect_one_line_error(run(firmware + " --fault crc-readout-xor=zz"), "bad value 'zz'");
    expect_one_line_error(run(firmware + " --fault tick-start"), "needs a value");
    expect_one_line_error(run(firmware + " --fault uart-stall-ms=9:3"), "bad value '9:3'");
    expect_one_line_error(run(firmware + " --seconds -1"), "--seconds");
}

TEST_F(CommandLine, BadOptionsAndOutputPathsAreRefusedBeforeTheRun) {
    const std::string firmware = FIRMWARE_ELF;
    const std::string nowhere = file("absent-directory").string() + "/out";
    expect_one_line_error(run(firmware + " --json " + nowhere + ".json"), "cannot write");
    expect_one_line_error(run(firmware + " --gdb-wait"), "--gdb");
    expect_one_line_error(run(firmware + " --uart serial"), "serial");
}

TEST_F(CommandLine, StatusLineOnStandardOutputAndTheSummaryAsJson) {
    const Outcome outcome = run(std::string(FIRMWARE_ELF) + " --lines 2 --timestamps --json " +
                                file("run.json").string());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("[", 0), 0U);
    EXPECT_NE(outcome.out.find("] CRC=CBF43926 raw=340BC6D9 fail=0 cases=146 image_len="),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.err.find("LED PB6 high"), std::string::npos);
    EXPECT_NE(outcome.err.find("crc_single"), std::string::npos);

    const nlohmann::json summary = nlohmann::json::parse(slurp(file("run.json")));
    EXPECT_EQ(summary["end"]["reason"], "line-limit");
    EXPECT_EQ(summary["lines"].size(), 2U);
    EXPECT_EQ(summary["results"]["crc_single"], 0xCBF43926U);
    EXPECT_EQ(summary["results"]["crc_splits"].size(), 10U);
    EXPECT_EQ(summary["led"]["toggles"], 1);
}

TEST_F(CommandLine, HaltedFirmwareExitsWithThree) {
    const Outcome outcome = run(std::string(FIRMWARE_ELF) + " --seconds 1 --fault no-hse");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("firmware halted in Error_Handler"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("spinning with interrupts masked"), std::string::npos);
}

}  // namespace
