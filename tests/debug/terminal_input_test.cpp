// Characters typed at a terminal on USART1 reach the USART's receiver, as on the chip, and no
// faster than the serial line carries them: a terminal typing faster is held back.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "live_session.h"
#include "loopback.h"
#include "simulator_process.h"

namespace {

using f303sim::milliseconds;

class Quiet : public f303sim::SimulationObserver {
    void uart_byte(uint8_t, f303sim::Picoseconds) override {}
    void led_changed(f303sim::Picoseconds, f303sim::PinLevel) override {}
    void notice(f303sim::Picoseconds, const std::string&) override {}
};

// The firmware on a board whose USART1 is a terminal on a TCP port, run past the USART's set-up.
class TerminalInput : public testing::Test {
  protected:
    void SetUp() override { simulation.run({milliseconds(5), std::nullopt}); }

    const f303sim::ElfImage image = f303sim::ElfImage::load(FIRMWARE_ELF);
    Quiet output;
    f303sim::LiveSession session{{std::nullopt, false, "tcp:0", false}, output};
    f303sim::Simulation simulation{image, {}, &session};
};

TEST_F(TerminalInput, TypedCharactersArriveOnTheReceiver) {
    const int terminal = connect_loopback(port_of(session.uart_where().value()));
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(write(terminal, "hi\r", 3), 3);
    // The characters reach the session when the loopback delivers them, maybe after its first
    // look at the socket: the board runs on until they have arrived, or the guard expires.
    f303sim::Usart& usart = simulation.board().usart1();
    constexpr uint32_t ARRIVED = f303sim::Usart::ISR_RXNE | f303sim::Usart::ISR_ORE;
    const auto guard = std::chrono::steady_clock::now() + HANG_TIMEOUT;
    while ((usart.peek(f303sim::Usart::ISR, 4).value_or(0) & ARRIVED) != ARRIVED &&
           std::chrono::steady_clock::now() < guard) {
        session.run(simulation, image, {milliseconds(1), std::nullopt}, nullptr);
    }
    close(terminal);

    // The firmware never reads: the first character waits in RDR and the rest overrun it.
    const uint32_t isr = usart.read(f303sim::Usart::ISR, 4).value_or(0);
    EXPECT_NE(isr & f303sim::Usart::ISR_RXNE, 0U);
    EXPECT_NE(isr & f303sim::Usart::ISR_ORE, 0U);
    EXPECT_EQ(usart.read(f303sim::Usart::RDR, 4).value_or(0), uint32_t{'h'});
}

// As much as the terminal's connection takes now, without waiting.
size_t type_what_fits(int terminal) {
    const std::string chunk(size_t{64} << 10, 'x');
    size_t typed = 0;
    for (;;) {
        const ssize_t n = write(terminal, chunk.data(), chunk.size());
        if (n <= 0) {
            return typed;
        }
        typed += static_cast<size_t>(n);
    }
}

TEST_F(TerminalInput, TypingFasterThanTheLineCarriesIsHeldBack) {
    f303sim::Usart& usart = simulation.board().usart1();
    uint64_t carried = 0;
    usart.on_receive([&carried](const f303sim::Usart::Frame&) { ++carried; });

    const int terminal = connect_loopback(port_of(session.uart_where().value()));
    ASSERT_GE(terminal, 0);
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
    type_what_fits(terminal);
    // Each round the line carries about 58 characters; a terminal read as fast as it types
    // would get megabytes more in, round after round.
    constexpr int ROUNDS = 40;
    size_t taken_later = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        session.run(simulation, image, {milliseconds(5), std::nullopt}, nullptr);
        taken_later += type_what_fits(terminal);
    }
    close(terminal);

    const uint64_t line_capacity = milliseconds(5) * ROUNDS / usart.frame_duration();
    EXPECT_GT(carried, line_capacity / 2);
    EXPECT_LE(carried, line_capacity + 1);
    EXPECT_LT(taken_later, size_t{1} << 20);
}

}  // namespace
