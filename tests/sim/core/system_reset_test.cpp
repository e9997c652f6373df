// The board's system reset: every model as the chip's reset leaves it, the memories as they
// were, on the real image after its bring-up; and a firmware requesting one starts again from
// the reset vector, counted, until it does so in a loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "memory_map.h"
#include "report.h"
#include "simulation.h"

namespace {

using f303sim::Board;
using f303sim::ElfImage;
using f303sim::RunSummary;
using f303sim::Simulation;

// Runs the firmware so that the models leave their reset state, resets the board, then compares
// two ways: model registers and flash against a second board that never ran, RAM against a copy
// taken just before the reset.
TEST(SystemReset, BoardModelsReadAsFromPowerOnAndMemoriesKeepTheirContents) {
    const ElfImage image = ElfImage::load(FIRMWARE_ELF);
    f303sim::Simulation simulation(image, f303sim::FaultPlan{});
    f303sim::RunLimits limits;
    limits.duration = f303sim::milliseconds(20);  // past the bring-up: clocks, pins, USART set
    simulation.run(limits);
    Board& board = simulation.board();
    // RAM needs its own copy, taken before the reset: the run has written to it, so a newly
    // programmed board could not serve as the reference.
    std::vector<uint32_t> ram;
    for (uint32_t address = f303sim::SRAM_BASE; address < f303sim::SRAM_BASE + f303sim::SRAM_SIZE;
         address += 4) {
        ram.push_back(*board.read_word(address));
    }
    // Without this check the comparisons below could pass with a reset that did nothing, simply
    // because the run had changed nothing.
    ASSERT_NE(board.clocks(), Board().clocks()) << "the run changed the clock tree";

    board.reset();

    Board fresh;
    fresh.program(image);
    EXPECT_EQ(board.clocks(), fresh.clocks());
    for (const f303sim::Bus::Window& window : board.bus().windows()) {
        // A window without a model has no registers to compare; RAM and the start of flash are
        // checked separately below.
        if (window.model == nullptr) {
            continue;
        }
        for (uint32_t address = window.base; address < window.base + window.size; address += 4) {
            ASSERT_EQ(board.bus().peek(address, 4), fresh.bus().peek(address, 4))
                << window.name << " at " << std::hex << address;
        }
    }
    for (uint32_t i = 0; i < ram.size(); ++i) {
        ASSERT_EQ(*board.read_word(f303sim::SRAM_BASE + 4 * i), ram[i]) << "RAM word " << i;
    }
    for (uint32_t address = f303sim::FLASH_BASE; address < f303sim::FLASH_BASE + 0x100;
         address += 4) {
        EXPECT_EQ(board.read_word(address), fresh.read_word(address));
    }
}

// What system_reset.S does after each start.
enum Scenario : uint32_t {
    // The test writes these numbers as raw words into the program's scenario variable, so they
    // have to agree with the values the assembly tests for.
    RESET_ONCE = 1,
    RESET_FOR_EVER = 2,
    RESET_WITHOUT_KEY = 3,
    RESET_EVERY_150MS = 4,
};

constexpr uint32_t SYST_CSR_ENABLE = 1U << 0;

// The image is loaded once for the suite, while each run builds a new simulation. The fixture
// keeps that simulation so that word() can read the program's variables afterwards; calling word()
// before run() would dereference an empty optional.
class SystemResetRequest : public testing::Test {
  protected:
    static void SetUpTestSuite() { image_.emplace(ElfImage::load(SYSTEM_RESET_ELF)); }

    RunSummary run(Scenario scenario, f303sim::Picoseconds duration) {
        simulation_.emplace(*image_, f303sim::FaultPlan{});
        // Written before the run starts. A system reset keeps RAM, so every later start finds the
        // same scenario.
        simulation_->board().write_word(symbol("scenario"), scenario);
        f303sim::RunLimits limits;
        limits.duration = duration;
        return simulation_->run(limits);
    }
    // Returns the symbol's value unmasked. That suits data such as boots and record; a Thumb
    // function's symbol would carry bit 0 set.
    static uint32_t symbol(const char* name) { return image_->require_symbol(name).value; }
    uint32_t word(const char* name, unsigned index = 0) const {
        return *simulation_->board().read_word(symbol(name) + 4 * index);
    }
    uint32_t initial_stack_pointer() const {
        // The first word of the vector table, which a Cortex-M core loads into SP on reset.
        return *simulation_->board().read_word(f303sim::FLASH_BASE);
    }

  private:
    static inline std::optional<ElfImage> image_;
    std::optional<Simulation> simulation_;
};

TEST_F(SystemResetRequest, StartsAgainFromTheResetVectorAsFromPowerOnAndIsCounted) {
    const RunSummary summary = run(RESET_ONCE, f303sim::milliseconds(10));
    ASSERT_EQ(summary.end, RunSummary::End::Halted) << f303sim::describe_end(summary);
    EXPECT_EQ(summary.halted_in, "finish");
    // The counter lives in RAM and survives the reset: one for the first start, one for the
    // restart.
    EXPECT_EQ(word("boots"), 2U);
    EXPECT_EQ(summary.system_resets, 1U);
    EXPECT_EQ(f303sim::summary_json(summary, SYSTEM_RESET_ELF)["system_resets"], 1U);
    // What the first start left behind, the second found as after a reset.
    EXPECT_EQ(word("record", 0) & SYST_CSR_ENABLE, 0U) << "SysTick still running";
    EXPECT_EQ(word("record", 1), 0U) << "PRIMASK still set";
    EXPECT_EQ(word("record", 2), initial_stack_pointer());
}

TEST_F(SystemResetRequest, WithoutTheKeyIsIgnored) {
    const RunSummary summary = run(RESET_WITHOUT_KEY, f303sim::milliseconds(10));
    ASSERT_EQ(summary.end, RunSummary::End::Halted) << f303sim::describe_end(summary);
    EXPECT_EQ(summary.halted_in, "finish");
    EXPECT_EQ(word("boots"), 1U);
    EXPECT_EQ(summary.system_resets, 0U);
}

TEST_F(SystemResetRequest, InALoopEndsTheRunWithItsOwnReason) {
    const RunSummary summary = run(RESET_FOR_EVER, f303sim::milliseconds(100));
    ASSERT_EQ(summary.end, RunSummary::End::ResetLoop) << f303sim::describe_end(summary);
    EXPECT_TRUE(Simulation::stopped_by_firmware(summary.end));
    EXPECT_EQ(summary.halted_in, "request_reset");
    EXPECT_EQ(summary.system_resets, Simulation::RESET_LOOP_RESETS);
    // The first start plus one per reset carried out; the request that ends the run adds neither a
    // reset nor a start.
    EXPECT_EQ(word("boots"), Simulation::RESET_LOOP_RESETS + 1) << "the last request refused";
    EXPECT_NE(f303sim::describe_end(summary).find("reset in a loop"), std::string::npos)
        << f303sim::describe_end(summary);
    EXPECT_EQ(f303sim::summary_json(summary, SYSTEM_RESET_ELF)["end"]["reason"], "reset-loop");
}

TEST_F(SystemResetRequest, NowAndThenIsNoLoop) {
    constexpr f303sim::Picoseconds PERIOD = f303sim::milliseconds(150);
    // The resets that would make a loop must span more than the window at this spacing; if the
    // constants change so that they fit, the build fails here.
    static_assert(Simulation::RESET_LOOP_RESETS * PERIOD > Simulation::RESET_LOOP_WINDOW);
    // Twice the loop's count of periods, so the total passes that count and only the spacing keeps
    // the run going.
    const f303sim::Picoseconds duration = 2 * Simulation::RESET_LOOP_RESETS * PERIOD;
    const RunSummary summary = run(RESET_EVERY_150MS, duration);
    ASSERT_EQ(summary.end, RunSummary::End::TimeLimit) << f303sim::describe_end(summary);
    // Each start takes a few microseconds before its 150 ms wait: one reset fewer than whole
    // periods would make.
    EXPECT_EQ(summary.system_resets, duration / PERIOD - 1);
    EXPECT_EQ(word("boots"), summary.system_resets + 1);
}

}  // namespace
