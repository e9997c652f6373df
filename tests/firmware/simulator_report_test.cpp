// The real firmware image on the simulated board, as the simulator's run summary reports it: the
// status line it sends, when, the LED, and the same run whether idle loops are skipped or
// executed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "firmware_setup.h"
#include "simulation.h"

namespace {

using f303sim::ElfImage;
using f303sim::milliseconds;
using f303sim::Picoseconds;
using f303sim::PinLevel;
using f303sim::RunSummary;

constexpr Picoseconds REPORT_PERIOD = milliseconds(500);

class FirmwareOnBoard : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new ElfImage(ElfImage::load(firmware_elf()));
        // The summary holds each line without its ending.
        const std::string line = expected_line(*image_);
        line_ = new std::string(line.substr(0, line.size() - 2));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete line_;
    }

    static RunSummary run(Picoseconds duration, bool skip_idle = true) {
        f303sim::Simulation simulation(*image_, f303sim::FaultPlan{});
        selftest::set_up(simulation, *image_, {});
        simulation.cpu().set_idle_skipping(skip_idle);
        f303sim::RunLimits limits;
        limits.duration = duration;
        return simulation.run(limits);
    }

    static inline ElfImage* image_ = nullptr;
    static inline std::string* line_ = nullptr;
};

TEST_F(FirmwareOnBoard, StatusLineEveryHalfSecondWithTheLedToggling) {
    const RunSummary summary = run(milliseconds(1600));
    EXPECT_EQ(summary.end, RunSummary::End::TimeLimit);
    ASSERT_EQ(summary.lines.size(), 4U);
    for (size_t i = 0; i < summary.lines.size(); ++i) {
        EXPECT_EQ(summary.lines[i].text, *line_);
        if (i > 0) {
            // The half-second wait plus one tick and the line's own transmission.
            const Picoseconds gap = summary.lines[i].time - summary.lines[i - 1].time;
            EXPECT_GE(gap, REPORT_PERIOD);
            EXPECT_LE(gap, REPORT_PERIOD + milliseconds(10));
        }
    }
    // Low once configured, then one toggle after each line.
    ASSERT_EQ(summary.led.size(), summary.lines.size() + 1);
    EXPECT_EQ(summary.led.front().level, PinLevel::Low);
    EXPECT_EQ(summary.led_toggles, summary.lines.size());
    for (size_t i = 0; i < summary.lines.size(); ++i) {
        EXPECT_GT(summary.led[i + 1].time, summary.lines[i].time);
        EXPECT_EQ(summary.led[i + 1].level, i % 2 == 0 ? PinLevel::High : PinLevel::Low);
    }
    EXPECT_TRUE(summary.reports.empty()) << "the firmware touched something not modelled";
}

TEST_F(FirmwareOnBoard, RunsAreIdenticalWithOrWithoutIdleSkipping) {
    const RunSummary first = run(milliseconds(1100));
    const RunSummary again = run(milliseconds(1100));
    const RunSummary executed = run(milliseconds(1100), false);
    for (const RunSummary* other : {&again, &executed}) {
        ASSERT_EQ(other->lines.size(), first.lines.size());
        for (size_t i = 0; i < first.lines.size(); ++i) {
            EXPECT_EQ(other->lines[i].time, first.lines[i].time);
            EXPECT_EQ(other->lines[i].text, first.lines[i].text);
        }
        ASSERT_EQ(other->led.size(), first.led.size());
        for (size_t i = 0; i < first.led.size(); ++i) {
            EXPECT_EQ(other->led[i].time, first.led[i].time);
        }
        EXPECT_EQ(other->cycles, first.cycles);
    }
}

}  // namespace
