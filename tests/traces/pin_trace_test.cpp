// The pin trace of a board driven through its models: the serial line's edges, which the USART
// reports only when a frame ends, merged in time order with changes of other pins made
// meanwhile; undriven pins shown as 'z' except the serial line, which idles high; only pins
// something drives, under readable names.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "pin_trace.h"
#include "trace_reader.h"

namespace {

using f303sim::Board;
using f303sim::GpioPort;
using f303sim::Picoseconds;
using f303sim::PinTrace;
using f303sim::Usart;
using traces::Change;
using traces::of_signal;
using traces::read_trace;
using traces::Trace;

constexpr Picoseconds US = 1'000'000;
constexpr Picoseconds TICK = PinTrace::RESOLUTION;
// The test's own wiring: an LED on PB6, which nothing holds at a level.
const f303sim::WiredPin LED = {{'B', 6}, "LED", std::nullopt};

void set_field(GpioPort& port, uint32_t offset, unsigned pin, unsigned bits, uint32_t value) {
    const unsigned shift = (pin * bits) % 32;
    const uint32_t old = *port.read(offset, 4);
    port.write(offset, 4, (old & ~(((1U << bits) - 1U) << shift)) | (value << shift));
}

TEST(PinTrace, SerialEdgesMergeInTimeOrderWithOtherPins) {
    Board board;
    std::ostringstream out;
    PinTrace trace(board, out, {LED});
    GpioPort& a = board.gpio('A');
    GpioPort& b = board.gpio('B');
    GpioPort& c = board.gpio('C');
    Usart& usart = board.usart1();
    const unsigned tx = Board::USART1_TX_PIN;
    ASSERT_GT(board.clocks().usart1, 0U);
    // 10 bits of 100 kbaud: exactly 10 us a bit whatever the clock.
    const uint32_t divider = board.clocks().usart1 / 100'000;
    ASSERT_EQ(board.clocks().usart1 % 100'000, 0U);
    const Picoseconds bit = 10 * US;

    board.advance(1 * US);
    set_field(b, GpioPort::MODER, 6, 2, GpioPort::MODE_OUTPUT);  // drives low
    board.advance(2 * US);
    set_field(a, GpioPort::AFRH, tx - 8, 4, Board::USART1_TX_FUNCTION);
    set_field(a, GpioPort::MODER, tx, 2, GpioPort::MODE_ALTERNATE);
    board.advance(3 * US);
    usart.write(Usart::BRR, 4, divider);
    usart.write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE);  // an idle frame first
    const uint8_t byte = 0x35;
    usart.write(Usart::TDR, 4, byte);
    const Picoseconds start = 3 * US + 10 * bit;
    // During the frame, before the USART reports it.
    board.advance(start + 47 * US);
    b.write(GpioPort::ODR, 4, 1U << 6);
    board.advance(start + 57 * US);
    set_field(c, GpioPort::MODER, 13, 2, GpioPort::MODE_OUTPUT);
    board.advance(start + 60 * US);
    c.write(GpioPort::ODR, 4, 1U << 13);
    board.advance(start + 20 * bit);

    trace.finish(start + 20 * bit);
    const Trace written = read_trace(out.str());

    EXPECT_EQ(written.signals, (std::vector<std::string>{"PA9_USART1_TX", "PB6_LED", "PC13"}));
    EXPECT_EQ(of_signal(written, "PB6_LED"),
              (std::vector<Change>{{0, "PB6_LED", 'z'},
                                   {1 * US / TICK, "PB6_LED", '0'},
                                   {(start + 47 * US) / TICK, "PB6_LED", '1'}}));
    EXPECT_EQ(of_signal(written, "PC13"),
              (std::vector<Change>{{0, "PC13", 'z'},
                                   {(start + 57 * US) / TICK, "PC13", '0'},
                                   {(start + 60 * US) / TICK, "PC13", '1'}}));
    // High before the pin was handed to the USART and while idle; then start bit, data least
    // significant bit first, stop bit: only the bits that differ from the one before.
    std::vector<Change> expected{{0, "PA9_USART1_TX", '1'}};
    const unsigned frame = (1U << 9) | (unsigned{byte} << 1);
    for (unsigned i = 0; i < 10; ++i) {
        const char level = ((frame >> i) & 1U) != 0 ? '1' : '0';
        if (level != expected.back().value) {
            expected.push_back({(start + i * bit) / TICK, "PA9_USART1_TX", level});
        }
    }
    EXPECT_EQ(of_signal(written, "PA9_USART1_TX"), expected);
    EXPECT_EQ(written.end, (start + 20 * bit) / TICK);
}

TEST(PinTrace, TheSerialLineIsHighWheneverTheUsartDoesNotDriveIt) {
    Board board;
    std::ostringstream out;
    PinTrace trace(board, out, {LED});
    GpioPort& a = board.gpio('A');
    const unsigned tx = Board::USART1_TX_PIN;
    // Alternate mode with the wrong function: nothing drives the pin.
    board.advance(1 * US);
    set_field(a, GpioPort::MODER, tx, 2, GpioPort::MODE_ALTERNATE);
    // An output driving low, then released to an input.
    board.advance(2 * US);
    set_field(a, GpioPort::MODER, tx, 2, GpioPort::MODE_OUTPUT);
    board.advance(3 * US);
    set_field(a, GpioPort::MODER, tx, 2, GpioPort::MODE_INPUT);

    trace.finish(4 * US);
    const Trace written = read_trace(out.str());
    EXPECT_EQ(of_signal(written, "PA9_USART1_TX"),
              (std::vector<Change>{{0, "PA9_USART1_TX", '1'},
                                   {2 * US / TICK, "PA9_USART1_TX", '0'},
                                   {3 * US / TICK, "PA9_USART1_TX", '1'}}));
    // Never driven, yet shown: it is wired to the LED.
    EXPECT_EQ(of_signal(written, "PB6_LED"), (std::vector<Change>{{0, "PB6_LED", 'z'}}));
    EXPECT_EQ(written.signals.size(), 2U);
}

}  // namespace
