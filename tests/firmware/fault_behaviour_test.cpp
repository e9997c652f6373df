// What the firmware does when the board misbehaves: a missing crystal, a PLL that never locks,
// a CRC unit that reads out wrong values, a stalled transmitter, a tick counter about to wrap.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board_run.h"
#include "crc_fault_model.h"
#include "firmware_layout.h"
#include "programmed_flash.h"
#include "results_record.h"

namespace {

using f303sim::CoreRegister;
using f303sim::milliseconds;
using f303sim::Picoseconds;

constexpr uint32_t GPIOB_MODER_RESET = 0x00000280;

struct ClockFault {
    const char* fault;
    Picoseconds earliest_stop;  // after entering the clock set-up
    Picoseconds latest_stop;
};

class ClockFaultStop : public testing::TestWithParam<ClockFault> {};

// The HSE is given 100 ticks; the PLL 2 ticks once the HSE runs.
INSTANTIATE_TEST_SUITE_P(Faults, ClockFaultStop,
                         testing::Values(ClockFault{"no-hse", milliseconds(100), milliseconds(102)},
                                         ClockFault{"pll-no-lock", milliseconds(2),
                                                    milliseconds(10)}),
                         [](const auto& info) {
                             std::string name = info.param.fault;
                             std::erase(name, '-');
                             return name;
                         });

TEST_P(ClockFaultStop, StopsInErrorHandlerWithInterruptsMaskedAndNothingSent) {
    BoardRun board(firmware_elf(), {GetParam().fault});
    std::optional<Picoseconds> clock_setup;
    std::optional<Picoseconds> stopped;
    board.when_entering("SystemClock_Config", [&] { clock_setup = board.now(); });
    board.when_entering("Error_Handler", [&] { stopped = board.now(); });
    const auto summary = board.run_for(milliseconds(1000));

    ASSERT_EQ(summary.end, f303sim::RunSummary::End::Halted);
    EXPECT_EQ(summary.halt->reason, "spinning with interrupts masked");
    // Named from the debug information even where the compiler inlined it.
    EXPECT_EQ(summary.halted_in, "Error_Handler");
    // Its body: cpsid i, then b . on itself.
    EXPECT_EQ(board.image().programmed_bytes(summary.halt->pc - 2, 4),
              (std::vector<uint8_t>{0x72, 0xB6, 0xFE, 0xE7}));
    EXPECT_EQ(board.simulation().cpu().read_register(CoreRegister::PRIMASK), 1U);
    ASSERT_TRUE(clock_setup.has_value()) << "the clock set-up was never entered";
    ASSERT_TRUE(stopped.has_value());
    EXPECT_GE(*stopped - *clock_setup, GetParam().earliest_stop);
    EXPECT_LE(*stopped - *clock_setup, GetParam().latest_stop);

    EXPECT_TRUE(board.bytes().empty()) << "nothing sent";
    // The port's clock never came on, so the model's own register is read, not the bus.
    EXPECT_EQ(board.simulation().board().gpio('B').read(0x00, 4), GPIOB_MODER_RESET)
        << "PB6 never configured";
    EXPECT_TRUE(summary.led.empty());
    EXPECT_EQ(board.verdict(summary).outcome, selftest::RecordVerdict::Outcome::None);
    for (const selftest::RecordMember& member : selftest::record_members()) {
        for (uint32_t i = 0; i < member.words; ++i) {
            EXPECT_EQ(board.word(member.name, i), 0U) << member.name << "[" << i << "]";
        }
    }
}

TEST(CrcReadoutFault, BatteryCountsWhatItsRulesImplyAndTheReportGoesOn) {
    for (uint32_t readout_xor : {0x1U, 0x80000000U, 0xDEADBEEFU}) {
        SCOPED_TRACE(readout_xor);
        BoardRun board(firmware_elf(), {"crc-readout-xor=" + std::to_string(readout_xor)});
        const auto summary = board.run_for(milliseconds(1100));

        const uint32_t failures = battery_failures_with_readout_xor(readout_xor);
        EXPECT_EQ(board.word("crc_cases"), 146U);
        EXPECT_EQ(board.word("crc_failures"), failures);
        // The image's CRC comes from the same unit.
        EXPECT_NE(board.word("image_crc"), selftest::crc32_of(programmed_flash(board.image())));
        ASSERT_EQ(summary.lines.size(), 3U) << "the line and its cadence go on";
        EXPECT_NE(
            summary.lines.back().text.find(" fail=" + std::to_string(failures) + " cases=146 "),
            std::string::npos)
            << summary.lines.back().text;
        EXPECT_EQ(summary.led_toggles, 3U);
        EXPECT_EQ(board.verdict(summary).outcome, selftest::RecordVerdict::Outcome::Fail);
    }
}

// Times of each call to the transmit and of each LED toggle, and the status after each pass,
// logged as the board runs.
class PassLog {
  public:
    explicit PassLog(BoardRun& board) {
        board.when_entering("HAL_UART_Transmit",
                            [this, &board] { transmit_begins.push_back(board.now()); });
        board.when_entering("HAL_GPIO_TogglePin", [this, &board] {
            toggles.push_back(board.now());
            status_at_toggle.push_back(board.word("uart_status"));
        });
    }
    PassLog(const PassLog&) = delete;
    PassLog& operator=(const PassLog&) = delete;

    std::vector<Picoseconds> transmit_begins;
    std::vector<Picoseconds> toggles;
    std::vector<uint32_t> status_at_toggle;
};

TEST(StalledTransmitter, TimesOutEachPassAndRecoversWithAWholeLine) {
    // Stalled from 0.4 s to 1.3 s: the passes starting near 0.51 s and 1.02 s are stalled.
    BoardRun board(firmware_elf(), {"uart-stall-ms=400:1300"});
    PassLog log(board);
    const auto summary = board.run_for(milliseconds(2100));

    ASSERT_EQ(log.toggles.size(), 5U) << "the LED keeps toggling";
    ASSERT_EQ(log.transmit_begins.size(), 5U);
    EXPECT_EQ(log.status_at_toggle, (std::vector<uint32_t>{0, 3, 3, 0, 0}));
    for (size_t pass : {1U, 2U}) {
        SCOPED_TRACE(pass);
        const Picoseconds transmit = log.toggles[pass] - log.transmit_begins[pass];
        EXPECT_GT(transmit, milliseconds(20));
        EXPECT_LE(transmit, milliseconds(21) + LOOP_CODE_TIME);
    }
    // The passes before and after the stall send whole lines. A byte already handed to the
    // transmitter when the stall began goes out when it ends, ahead of the next line.
    ASSERT_GE(summary.lines.size(), 2U);
    const std::string& first = summary.lines.front().text;
    const std::string& last = summary.lines.back().text;
    EXPECT_EQ(first.rfind("CRC=", 0), 0U);
    EXPECT_GE(last.size(), first.size());
    EXPECT_EQ(last.substr(last.size() - first.size()), first)
        << "the line after the stall is whole";
    EXPECT_GE(summary.lines.back().time, milliseconds(1300));
    // The record keeps the status of the last transmission, which went out whole.
    EXPECT_EQ(board.verdict(summary).outcome, selftest::RecordVerdict::Outcome::Pass);
}

TEST(StalledTransmitter, StoppedForGoodTimesOutEachPassAndTheLoopGoesOn) {
    BoardRun board(firmware_elf(), {"uart-stall=10"});
    const auto summary = board.run_for(milliseconds(1200));

    EXPECT_EQ(summary.end, f303sim::RunSummary::End::TimeLimit);
    EXPECT_EQ(summary.uart_bytes, 10U);
    EXPECT_NE(board.word("uart_status"), 0U);
    EXPECT_EQ(summary.led_toggles, 3U) << "the loop still toggles every half second";
}

TEST(StalledTransmitter, FirstByteWaitsForTheStallToEnd) {
    BoardRun board(firmware_elf(), {"uart-stall-ms=5:300"});
    const auto summary = board.run_for(milliseconds(1200));

    ASSERT_FALSE(summary.lines.empty());
    // The first byte waited in the transmit register for the stall to end.
    EXPECT_EQ(summary.lines.front().time, milliseconds(300));
    EXPECT_EQ(summary.lines.back().text + "\r\n", expected_line(board.image()));
}

TEST(TickWrap, DelaysAcrossTheWrapLastTheirFullLength) {
    // The counter wraps about 0.7 s into the run, inside the second wait.
    const uint32_t start = 0xFFFFFFFFU - 700U;
    BoardRun board(firmware_elf(), {"tick-start=" + std::to_string(start)});
    PassLog log(board);
    const auto summary = board.run_for(milliseconds(2100));
    EXPECT_EQ(board.verdict(summary).outcome, selftest::RecordVerdict::Outcome::Pass);

    EXPECT_LT(board.word("uwTick"), 2000U) << "the counter wrapped";
    ASSERT_EQ(log.toggles.size(), 5U);
    ASSERT_EQ(log.transmit_begins.size(), 5U);
    for (size_t pass = 1; pass < log.transmit_begins.size(); ++pass) {
        SCOPED_TRACE(pass);
        const Picoseconds wait = log.transmit_begins[pass] - log.toggles[pass - 1];
        EXPECT_GT(wait, milliseconds(500));
        EXPECT_LE(wait, milliseconds(501) + LOOP_CODE_TIME);
    }
}

}  // namespace
