// Characters typed at a terminal on USART1 reach the USART's receiver, as on the chip.
#include <gtest/gtest.h>

#include "live_session.h"
#include "loopback.h"

namespace {

using f303sim::milliseconds;

class Quiet : public f303sim::SimulationObserver {
    void uart_byte(uint8_t, f303sim::Picoseconds) override {}
    void led_changed(f303sim::Picoseconds, f303sim::PinLevel) override {}
    void notice(f303sim::Picoseconds, const std::string&) override {}
};

TEST(TerminalInput, TypedCharactersArriveOnTheReceiver) {
    const auto image = f303sim::ElfImage::load(FIRMWARE_ELF);
    Quiet output;
    f303sim::LiveSession session({std::nullopt, false, "tcp:0", false}, output);
    f303sim::Simulation simulation(image, {}, &session);
    simulation.run({milliseconds(5), std::nullopt});  // past the USART's set-up

    const int terminal = connect_loopback(port_of(session.uart_where().value()));
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(write(terminal, "hi\r", 3), 3);
    session.run(simulation, image, {milliseconds(2), std::nullopt}, nullptr);
    close(terminal);

    // The firmware never reads: the first character waits in RDR and the rest overrun it.
    f303sim::Usart& usart = simulation.board().usart1();
    const uint32_t isr = usart.read(f303sim::Usart::ISR, 4).value_or(0);
    EXPECT_NE(isr & f303sim::Usart::ISR_RXNE, 0U);
    EXPECT_NE(isr & f303sim::Usart::ISR_ORE, 0U);
    EXPECT_EQ(usart.read(f303sim::Usart::RDR, 4).value_or(0), uint32_t{'h'});
}

}  // namespace
