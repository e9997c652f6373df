// What a read of a device shows of time gone by: an event due by then has happened, whichever
// model is read, and the model read counts up to the read's time.
#include <gtest/gtest.h>

#include <string>

#include "board.h"

namespace {

using f303sim::Board;
using f303sim::ExceptionState;
using f303sim::Picoseconds;
using f303sim::SysTick;

constexpr uint32_t RELOAD = 99;

uint32_t window_base(const Board& board, const std::string& name) {
    for (const f303sim::Bus::Window& window : board.bus().windows()) {
        if (window.name == name) {
            return window.base;
        }
    }
    ADD_FAILURE() << "no window " << name;
    return 0;
}

class BoardRead : public testing::Test {
  protected:
    BoardRead() : systick(window_base(board, "SysTick")), gpioa(window_base(board, "GPIOA")) {
        write(systick + SysTick::LOAD, RELOAD);
        write(systick + SysTick::VAL, 0);
        write(systick + SysTick::CTRL,
              SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE);
    }
    void write(uint32_t address, uint32_t value) { board.write(address, 4, value, {0, 0}); }
    uint32_t read(uint32_t address, Picoseconds time) {
        return board.read(address, 4, {time, 0}).value_or(UINT32_MAX);
    }
    bool tick_pending() { return board.exceptions().pending(ExceptionState::SYSTICK); }

    Board board;
    const uint32_t systick;
    const uint32_t gpioa;
};

TEST_F(BoardRead, AnEventDueByAReadOfAnotherModelHappensFirst) {
    const Picoseconds wrap = board.next_event();
    ASSERT_NE(wrap, f303sim::NEVER);
    read(gpioa, wrap - 1);
    EXPECT_FALSE(tick_pending());
    EXPECT_EQ(board.next_event(), wrap);
    read(gpioa, wrap);
    EXPECT_TRUE(tick_pending());
    EXPECT_GT(board.next_event(), wrap);
}

TEST_F(BoardRead, TheModelReadCountsToTheReadsTime) {
    const Picoseconds wrap = board.next_event();
    // The first edge reloads; each edge after it counts one down, evenly spaced to the wrap.
    const Picoseconds edge = wrap / (RELOAD + 1);
    read(gpioa, 10 * edge);
    EXPECT_EQ(read(systick + SysTick::VAL, 40 * edge + edge / 2), RELOAD + 1 - 40);
    EXPECT_FALSE(tick_pending());
}

}  // namespace
