/*
 * Wraps a simulation of one board so that a test can run firmware through virtual time and then
 * inspect the result. The constructor loads the ELF image, parses the faults, builds the
 * simulation with this object as its observer and applies the set-up, in that order. Later calls
 * to run_for move time on, while the uart_byte callback gathers the characters that text joins.
 * Symbol names become addresses through the image, and peripheral registers are read through the
 * board model. Destruction writes the coverage files if recording was on.
 */
#include "board_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "firmware_layout.h"
#include "lcov_tracefile.h"
#include "programmed_flash.h"

using f303sim::Picoseconds;

namespace {

constexpr const char* COVERAGE_DIRECTORY = "F303SIM_COVERAGE_DIR";

// The test running, or whose suite is being set up, as a file name.
std::string test_name() {
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    std::string name = "board";
    // During suite set-up and tear-down no test is current, so the suite's name serves; outside
    // both, "board" stays.
    if (const testing::TestInfo* test = tests.current_test_info()) {
        name = std::string(test->test_suite_name()) + "." + test->name();
    } else if (const testing::TestSuite* suite = tests.current_test_suite()) {
        name = suite->name();
    }
    // Parameterized names contain slashes, which would act as directories in the path built from
    // this: "A/B.C/0" becomes "A_B.C_0".
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

}  // namespace

// Members are built in the order the class declares them, so image_ and faults_ must stay declared
// ahead of simulation_, which uses both.
BoardRun::BoardRun(const std::string& elf_path, const std::vector<std::string>& faults)
    : image_(f303sim::ElfImage::load(elf_path)),
      faults_(selftest::parse_faults(faults)),
      simulation_(image_, faults_.plan, this) {
    selftest::set_up(simulation_, image_, faults_);
    if (std::getenv(COVERAGE_DIRECTORY) != nullptr) {
        coverage_ = &simulation_.record_coverage();
    }
}

// Each test runs in a process of its own, and a suite's board may be set up in each: the files
// carry the process number.
BoardRun::~BoardRun() {
    // coverage_ doubles as the flag that recording is on. The directory is read from the
    // environment again below, so the variable must stay set for the board's lifetime.
    if (coverage_ == nullptr) {
        return;
    }
    // Tells apart several boards recorded by one process: the first gets the suffix "-0", the next
    // "-1".
    static unsigned boards = 0;
    const std::string name = test_name();
    const std::filesystem::path stem =
        std::filesystem::path(std::getenv(COVERAGE_DIRECTORY)) /
        (name + "." + std::to_string(getpid()) + "-" + std::to_string(boards++));
    std::ofstream tracefile(stem.string() + ".info");
    f303sim::start_lcov(tracefile, name);
    f303sim::write_lcov_records(tracefile, image_, *coverage_);
    if (const auto stack = simulation_.stack_use()) {
        std::ofstream(stem.string() + ".stack")
            << stack->used_bytes << " " << stack->reserved_bytes << "\n";
    }
}

f303sim::RunSummary BoardRun::run_for(Picoseconds duration) {
    return simulation_.run({duration, std::nullopt});
}

// The hook owns `action`, but whatever the action captures by reference must outlive the runs.
void BoardRun::when_entering(std::string_view function, std::function<void()> action) {
    // A Thumb function's symbol carries bit 0; the instruction sits at the even address.
    simulation_.cpu().on_reaching(image_.require_symbol(function).value & ~1U,
                                  [action = std::move(action)] {
                                      action();
                                      return false;  // observe only, never stop the run
                                  });
}

// `index` counts 32-bit words, so index 2 reads 8 bytes past the symbol; the caller keeps it
// within the object.
uint32_t BoardRun::word(std::string_view symbol, uint32_t index) const {
    const uint32_t address = image_.require_symbol(symbol).value + 4 * index;
    uint32_t word = 0;
    if (!simulation_.cpu().read_memory(address, &word, sizeof word)) {
        throw f303sim::ElfError("cannot read " + std::string(symbol));
    }
    return word;
}

uint32_t BoardRun::device(uint32_t address) {
    const auto value = simulation_.board().read(address, 4, {now(), 0});
    if (!value) {
        // The address appears in decimal: 0x40021000 reads as 1073876992.
        throw f303sim::ElfError("no register at " + std::to_string(address));
    }
    return *value;
}

selftest::RecordVerdict BoardRun::verdict(const f303sim::RunSummary& summary) const {
    return selftest::judge_record(selftest::read_record(simulation_.board(), image_), summary,
                                  image_);
}

std::string BoardRun::text() const {
    std::string text;
    for (const UartByte& byte : bytes_) {
        text.push_back(static_cast<char>(byte.value));
    }
    return text;
}

void BoardRun::uart_byte(uint8_t byte, Picoseconds frame_start) {
    bytes_.push_back({byte, frame_start});
}

const std::string& firmware_elf() {
    static const std::string path = FIRMWARE_ELF;
    return path;
}

const std::string& probe_elf() {
    static const std::string path = PROBE_ELF;
    return path;
}

const std::string& platform_probe_elf() {
    static const std::string path = PLATFORM_PROBE_ELF;
    return path;
}

std::string expected_line(const f303sim::ElfImage& image) {
    const std::vector<uint8_t> flash = programmed_flash(image);
    // The standard check input gives CBF43926, so the raw field, its complement, is 340BC6D9.
    const uint32_t check = selftest::crc32_of("123456789");
    // Check value, ten splits, odd address, lengths 0 to 131, direct unit, word format.
    const unsigned cases = 1 + 10 + 1 + 132 + 1 + 1;
    // The longest line, with a ten-digit length, takes 84 characters, so nothing is cut off.
    char line[128];
    std::snprintf(line, sizeof line,
                  "CRC=%08X raw=%08X fail=0 cases=%u image_len=%u image_crc=%08X\r\n", check,
                  ~check, cases, static_cast<unsigned>(flash.size()), selftest::crc32_of(flash));
    return line;
}
