// Characters typed at a terminal on USART1 reach the USART's receiver, as on the chip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "live_session.h"

namespace {

using f303sim::milliseconds;

class Quiet : public f303sim::SimulationObserver {
    void uart_byte(uint8_t, f303sim::Picoseconds) override {}
    void led_changed(f303sim::Picoseconds, f303sim::PinLevel) override {}
    void notice(f303sim::Picoseconds, const std::string&) override {}
};

int connect_to(const std::string& where) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoul(where.substr(where.find(':') + 1))));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TerminalInput, TypedCharactersArriveOnTheReceiver) {
    const auto image = f303sim::ElfImage::load(FIRMWARE_ELF);
    Quiet output;
    f303sim::LiveSession session({std::nullopt, false, "tcp:0", false}, output);
    f303sim::Simulation simulation(image, {}, &session);
    simulation.run({milliseconds(5), std::nullopt});  // past the USART's set-up

    const int terminal = connect_to(session.uart_where().value());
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
