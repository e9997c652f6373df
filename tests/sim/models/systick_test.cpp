// The SysTick model: reload period, the value it counts down through, COUNTFLAG's clear on
// read, and the exception it pends, at the processor clock and at HCLK/8.
#include <gtest/gtest.h>

#include "systick.h"

namespace {

using f303sim::ExceptionState;
using f303sim::Picoseconds;
using f303sim::SysTick;

constexpr uint32_t HCLK = 72'000'000;
constexpr uint32_t ENABLE_ALL =
    SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE;

// When clock edge `edge` after the start comes, at `hz`.
Picoseconds edge_time(uint64_t edge, uint64_t hz) {
    // Rounds up to a whole picosecond, so that advancing to the result reaches the edge instead of
    // stopping just short of it: edge 1 at 72 MHz falls at 13888.9 ps and gives 13889.
    return (edge * f303sim::PICOSECONDS_PER_SECOND + hz - 1) / hz;
}

class SysTickTimer : public testing::Test {
  protected:
    SysTickTimer() {
        tick.set_core_clock(HCLK);
        tick.interrupt().connect(exceptions, ExceptionState::SYSTICK);
    }
    void start(uint32_t reload, uint32_t ctrl) {
        // LOAD goes in before CTRL, so the reload value is in place when the counter starts.
        tick.write(SysTick::LOAD, 4, reload);
        tick.write(SysTick::CTRL, 4, ctrl);
    }
    uint32_t read(uint32_t offset) { return *tick.read(offset, 4); }

    ExceptionState exceptions;
    SysTick tick;
};

TEST_F(SysTickTimer, WrapsEveryReloadPlusOneEdges) {
    constexpr uint32_t reload = 71999;  // 1 ms
    tick.write(SysTick::VAL, 4, 0);
    start(reload, ENABLE_ALL);
    for (uint64_t wrap = 1; wrap <= 3; ++wrap) {
        // From 0, edge 1 loads 71999 and edge 72000 brings the count back to 0, so one period is
        // 72000 edges, or 1 ms.
        const Picoseconds due = edge_time(wrap * (reload + 1), HCLK);
        EXPECT_EQ(tick.next_event(), due);
        tick.advance(due - 1);
        EXPECT_FALSE(exceptions.pending(ExceptionState::SYSTICK));
        tick.advance(due);
        EXPECT_TRUE(exceptions.pending(ExceptionState::SYSTICK));
        // Nothing here takes the exception, so the pending bit is dropped by hand; left set, it
        // would fail the next round's check just before the wrap.
        exceptions.set_pending(ExceptionState::SYSTICK, false);
    }
}

TEST_F(SysTickTimer, CountsDownFromTheReloadValue) {
    tick.write(SysTick::VAL, 4, 0);
    start(999, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);
    EXPECT_EQ(read(SysTick::VAL), 0U);
    tick.advance(edge_time(1, HCLK));
    EXPECT_EQ(read(SysTick::VAL), 999U);  // the first edge reloads
    tick.advance(edge_time(400, HCLK));
    // Edge 1 loaded 999 and the 399 edges after it each took one off: 999 - 399 = 600.
    EXPECT_EQ(read(SysTick::VAL), 600U);
    EXPECT_TRUE(tick.drifts(SysTick::VAL));
    EXPECT_FALSE(exceptions.pending(ExceptionState::SYSTICK));  // TICKINT is off
}

TEST_F(SysTickTimer, CountflagSetsOnWrapAndClearsWhenRead) {
    start(99, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);
    // The count stands at 1 after edge 99 and reaches 0 at edge 100, where the flag must appear.
    tick.advance(edge_time(99, HCLK));
    EXPECT_EQ(read(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0U);
    tick.advance(edge_time(100, HCLK));
    EXPECT_NE(read(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0U);
    EXPECT_EQ(read(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0U);
    // The second wrap sets the flag again. It is not read before the write to VAL, because that
    // read would clear it and hide what the write does.
    tick.advance(edge_time(200, HCLK));
    tick.write(SysTick::VAL, 4, 12345);  // any write to VAL clears it too
    EXPECT_EQ(read(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0U);
}

TEST_F(SysTickTimer, ExternalReferenceIsAnEighthOfHclk) {
    start(8999, SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT);
    // Without CLKSOURCE the counter runs at 9 MHz, so 9000 edges make 1 ms, the same count the low
    // 24 bits of CALIB must give.
    EXPECT_EQ(tick.next_event(), edge_time(9000, HCLK / 8));
    EXPECT_EQ(read(SysTick::CALIB) & 0x00FFFFFFU, 9000U);
}

TEST_F(SysTickTimer, ClockChangeKeepsTheCountAndChangesThePace) {
    tick.set_core_clock(8'000'000);
    start(7999, ENABLE_ALL);
    // At 8 MHz an edge comes every 125000 ps exactly, so the switch falls right on an edge and the
    // 3999 counts left take whole periods of the new clock.
    const Picoseconds switched = edge_time(4001, 8'000'000);  // reload, then 4000 counted
    tick.advance(switched);
    tick.set_core_clock(HCLK);
    EXPECT_EQ(read(SysTick::VAL), 3999U);
    EXPECT_EQ(tick.next_event(), switched + edge_time(3999, HCLK));
}

TEST_F(SysTickTimer, DisabledCounterHoldsStill) {
    start(99, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);
    // Edge 51 leaves 99 - 50 = 49. The wait to edge 5000 would span many wraps if the counter
    // still ran.
    tick.advance(edge_time(51, HCLK));
    tick.write(SysTick::CTRL, 4, SysTick::CTRL_CLKSOURCE);
    tick.advance(edge_time(5000, HCLK));
    EXPECT_EQ(read(SysTick::VAL), 49U);
    EXPECT_EQ(tick.next_event(), f303sim::NEVER);
}

}  // namespace
