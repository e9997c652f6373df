// The real firmware image on the simulated board, as the simulator reports it: the status line
// it sends, when, the LED, and the same run whether idle loops are skipped or executed.
// Expected values come from zlib and the image's own bytes; the results record member by
// member and what each injected fault makes of the firmware are checked with the firmware's
// tests in tests/firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware_layout.h"
#include "firmware_setup.h"
#include "programmed_flash.h"
#include "simulation.h"

namespace {

using f303sim::ElfImage;
using f303sim::milliseconds;
using f303sim::Picoseconds;
using f303sim::PinLevel;
using f303sim::RunSummary;

constexpr uint32_t CRC32_CHECK = 0xCBF43926;  // catalogue check value of "123456789"
// One streamed check value, ten splits, one unaligned, lengths 0 to 131 against the bitwise
// reference, the calculate/accumulate pair, and words against bytes.
constexpr uint32_t CASES = 1 + 10 + 1 + 132 + 1 + 1;
constexpr Picoseconds REPORT_PERIOD = milliseconds(500);

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

class FirmwareOnBoard : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new ElfImage(ElfImage::load(FIRMWARE_ELF));
        const std::vector<uint8_t> flash = programmed_flash(*image_);
        image_bytes_ = static_cast<uint32_t>(flash.size());
        image_crc_ = selftest::crc32_of(flash);
    }
    static void TearDownTestSuite() { delete image_; }

    static RunSummary run(Picoseconds duration, bool skip_idle = true) {
        f303sim::Simulation simulation(*image_, f303sim::FaultPlan{});
        selftest::set_up(simulation, *image_, {});
        simulation.cpu().set_idle_skipping(skip_idle);
        f303sim::RunLimits limits;
        limits.duration = duration;
        return simulation.run(limits);
    }
    static std::string expected_line() {
        return "CRC=" + hex8(CRC32_CHECK) + " raw=" + hex8(~CRC32_CHECK) +
               " fail=0 cases=" + std::to_string(CASES) +
               " image_len=" + std::to_string(image_bytes_) + " image_crc=" + hex8(image_crc_);
    }

    static inline ElfImage* image_ = nullptr;
    static inline uint32_t image_bytes_ = 0;
    static inline uint32_t image_crc_ = 0;
};

TEST_F(FirmwareOnBoard, StatusLineEveryHalfSecondWithTheLedToggling) {
    const RunSummary summary = run(milliseconds(1600));
    EXPECT_EQ(summary.end, RunSummary::End::TimeLimit);
    ASSERT_EQ(summary.lines.size(), 4U);
    for (size_t i = 0; i < summary.lines.size(); ++i) {
        EXPECT_EQ(summary.lines[i].text, expected_line());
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
