// A board power-cycled after a run must run the image exactly as a board made afresh does: the
// fault campaign reuses one board for thousands of runs, and anything the last run left behind
// (translated code of corrupted flash, a lock-up, a tick written on reaching main, a count in a
// model) would change what the next one reports.
#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"
#include "core_register.h"
#include "firmware_setup.h"
#include "memory_map.h"
#include "report.h"
#include "results_record.h"
#include "simulation.h"

using f303sim::milliseconds;

namespace {

struct PowerCycleCase {
    std::string name;
    std::vector<std::string> before;  // the faults of the run the board is power-cycled after
    std::vector<std::string> faults;  // those of the run compared
};

// What a run shows and leaves: its summary as f303sim writes it, the results record, every byte
// of RAM and every core register.
struct RunTrace {
    std::string summary;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> record;
    std::vector<uint32_t> ram;
    std::vector<uint32_t> registers;
};

// Three status lines' worth, enough for the first lines, the LED and the tick.
constexpr f303sim::Picoseconds RUN_TIME = milliseconds(1100);

RunTrace run_once(f303sim::Simulation& simulation, const f303sim::ElfImage& image,
                  const selftest::Faults& faults) {
    selftest::set_up(simulation, image, faults);
    const f303sim::RunSummary summary = simulation.run({RUN_TIME, std::nullopt});
    RunTrace trace{f303sim::summary_json(summary, "image").dump(), {}, {}, {}};
    for (const selftest::MemberValue& member : selftest::read_record(simulation.board(), image)) {
        trace.record.emplace_back(member.name, member.words);
    }
    for (uint32_t address = f303sim::SRAM_BASE; address < f303sim::SRAM_BASE + f303sim::SRAM_SIZE;
         address += 4) {
        trace.ram.push_back(*simulation.board().read_word(address));
    }
    for (size_t reg = 0; reg < std::size(f303sim::UNICORN_REGISTER_IDS); ++reg) {
        trace.registers.push_back(
            simulation.cpu().read_register(static_cast<f303sim::CoreRegister>(reg)));
    }
    return trace;
}

class PowerCycle : public testing::TestWithParam<PowerCycleCase> {};

TEST_P(PowerCycle, RunsAsABoardMadeAfresh) {
    const f303sim::ElfImage image = f303sim::ElfImage::load(firmware_elf());
    const selftest::Faults faults = selftest::parse_faults(GetParam().faults);
    f303sim::Simulation fresh(image, faults.plan);
    const RunTrace expected = run_once(fresh, image, faults);

    const selftest::Faults before = selftest::parse_faults(GetParam().before);
    f303sim::Simulation reused(image, before.plan);
    run_once(reused, image, before);
    reused.power_cycle(faults.plan);
    const RunTrace seen = run_once(reused, image, faults);

    EXPECT_EQ(seen.summary, expected.summary);
    EXPECT_EQ(seen.record, expected.record);
    EXPECT_EQ(seen.ram, expected.ram);
    EXPECT_EQ(seen.registers, expected.registers);
}

// Each row leaves something behind that the run after it must not see.
INSTANTIATE_TEST_SUITE_P(
    AfterEachKindOfRun, PowerCycle,
    testing::Values(
        // Code translated from the flipped bytes must not run once they are restored, nor the
        // good code's translation once they are flipped.
        PowerCycleCase{"GoldenAfterAFlashBitFlip", {"flash-bit-flip=0x08000E59:0"}, {}},
        PowerCycleCase{"FlashBitFlipAfterTheGoldenRun", {}, {"flash-bit-flip=0x08000E59:0"}},
        PowerCycleCase{"GoldenAfterAnErasedWord", {"flash-word-erased=0x08000100"}, {}},
        // A lock-up, a halt, a clock that never came, a tick written on reaching main.
        PowerCycleCase{"GoldenAfterALockUp", {"flash-bit-flip=0x08000003:7"}, {}},
        PowerCycleCase{"GoldenAfterNoHse", {"no-hse"}, {}},
        PowerCycleCase{"GoldenAfterTickStart", {"tick-start=4294967000"}, {}},
        // The CRC unit's count of data writes, and its faults.
        PowerCycleCase{
            "LostWriteAfterLostWrite", {"crc-data-write-lost=3"}, {"crc-data-write-lost=7"}},
        PowerCycleCase{"GoldenAfterAStuckReadout", {"crc-readout-stuck-1=4"}, {}},
        PowerCycleCase{"GoldenAfterAStalledLine", {"uart-stall=20"}, {}}),
    [](const testing::TestParamInfo<PowerCycleCase>& info) { return info.param.name; });

}  // namespace
