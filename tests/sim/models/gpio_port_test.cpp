// The GPIO port model: reset configuration, atomic set and reset, input levels with pulls,
// the configuration lock, and pin levels observed with their times.
#include <gtest/gtest.h>

#include <vector>

#include "gpio.h"

namespace {

using f303sim::GpioPort;
using f303sim::PinLevel;

// Drives a GpioPort through its register offsets and checks what comes back as register values,
// pin levels and change callbacks. A pin's level results from its mode, output type, pull, output
// data and whatever a peripheral drives, so the tests alter one of these at a time and look again.
// Each test builds its own ports, so no output, lock or time carries over. The helper dereferences
// the result of a word read unchecked, so it needs an offset that the port answers.
uint32_t read(GpioPort& port, uint32_t offset) {
    return *port.read(offset, 4);
}

TEST(GpioPort, ResetValuesKeepTheDebugPins) {
    struct Expected {
        char port;
        uint32_t moder, ospeedr, pupdr;
    };
    // MODER and PUPDR hold two bits per pin: 0xA8000000 puts 10, alternate function, in pins 13 to
    // 15, and 0x280 does so for PB3 and PB4.
    for (const Expected& e : {Expected{'A', 0xA8000000, 0x0C000000, 0x64000000},
                              Expected{'B', 0x00000280, 0x000000C0, 0x00000100},
                              Expected{'C', 0, 0, 0}, Expected{'F', 0, 0, 0}}) {
        SCOPED_TRACE(e.port);
        GpioPort port(e.port);
        EXPECT_EQ(read(port, GpioPort::MODER), e.moder);
        EXPECT_EQ(read(port, GpioPort::OSPEEDR), e.ospeedr);
        EXPECT_EQ(read(port, GpioPort::PUPDR), e.pupdr);
        EXPECT_EQ(read(port, GpioPort::OTYPER), 0U);
        EXPECT_EQ(read(port, GpioPort::ODR), 0U);
        EXPECT_EQ(read(port, GpioPort::AFRL), 0U);
        EXPECT_EQ(read(port, GpioPort::AFRH), 0U);
    }
    GpioPort a('A');
    // PA13 and PA15 pulled up, PA14 pulled down; the rest floating reads low.
    EXPECT_EQ(read(a, GpioPort::IDR), (1U << 13) | (1U << 15));
}

TEST(GpioPort, BsrrSetWinsOverResetAndBrrResets) {
    GpioPort port('B');
    port.write(GpioPort::ODR, 4, 0x00F0);
    // Pin 4 is in both halves and stays set: 0xF0 loses bits 4 and 5 to give 0xC0, then gains 0
    // and 4 to give 0xD1.
    port.write(GpioPort::BSRR, 4, (0x0030U << 16) | 0x0011U);  // reset 4,5; set 0,4
    EXPECT_EQ(read(port, GpioPort::ODR), 0x00D1U);
    port.write(GpioPort::BRR, 4, 0x0081);
    EXPECT_EQ(read(port, GpioPort::ODR), 0x0050U);
    // At offset 2 the value lands in bits 16 to 31, so 0x0010 resets pin 4: 0x50 becomes 0x40.
    port.write(GpioPort::BSRR + 2, 2, 0x0010);  // half-word write to the reset half
    EXPECT_EQ(read(port, GpioPort::ODR), 0x0040U);
    EXPECT_EQ(read(port, GpioPort::BSRR), 0U);
}

TEST(GpioPort, OutputPinLevelChangesAreTimed) {
    GpioPort port('B');
    std::vector<std::pair<f303sim::Picoseconds, PinLevel>> changes;
    port.on_pin_change([&changes](char, unsigned pin, f303sim::Picoseconds time, PinLevel level) {
        if (pin == 6) {
            changes.emplace_back(time, level);
        }
    });
    // Times are absolute, not steps: the three calls yield changes stamped 100, 200 and 300.
    port.advance(100);
    // ORing keeps the other pins' reset modes. Pin 6 becomes an output while its ODR bit is 0,
    // hence the first change, to Low.
    port.write(GpioPort::MODER, 4, read(port, GpioPort::MODER) | (1U << 12));
    port.advance(200);
    port.write(GpioPort::BSRR, 4, 1U << 6);
    EXPECT_NE(read(port, GpioPort::IDR) & (1U << 6), 0U) << "IDR shows the driven level";
    port.advance(300);
    port.write(GpioPort::OTYPER, 4, 1U << 6);  // open drain lets go of a high pin
    const std::vector<std::pair<f303sim::Picoseconds, PinLevel>> expected = {
        {100, PinLevel::Low}, {200, PinLevel::High}, {300, PinLevel::Floating}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(read(port, GpioPort::IDR) & (1U << 6), 0U) << "nothing pulls the line up";
    port.write(GpioPort::PUPDR, 4, read(port, GpioPort::PUPDR) | (1U << 12));
    EXPECT_NE(read(port, GpioPort::IDR) & (1U << 6), 0U) << "the pull-up does";
}

TEST(GpioPort, AlternateFunctionPinFollowsItsPeripheral) {
    GpioPort port('A');
    // The peripheral's level is remembered though the pin is not yet switched to it; it shows
    // below without being driven again.
    port.drive_alternate(9, 7, true, 0);
    EXPECT_EQ(port.level(9), PinLevel::Floating);  // still an input
    port.write(GpioPort::AFRH, 4, 7U << 4);
    port.write(GpioPort::MODER, 4, read(port, GpioPort::MODER) | (2U << 18));
    EXPECT_EQ(port.level(9), PinLevel::High);
    port.drive_alternate(9, 7, false, 10);
    EXPECT_EQ(port.level(9), PinLevel::Low);
    port.write(GpioPort::AFRH, 4, 1U << 4);  // another function: nothing wired drives it
    EXPECT_EQ(port.level(9), PinLevel::Floating);
}

TEST(GpioPort, LockSequenceFreezesTheLockedPinsConfiguration) {
    GpioPort port('C');
    constexpr uint32_t pins = 0x0003;
    constexpr uint32_t key = 1U << 16;
    // Locking takes three writes with the same pins: key set, key clear, key set.
    port.write(GpioPort::LCKR, 4, key | pins);
    port.write(GpioPort::LCKR, 4, pins);
    EXPECT_EQ(read(port, GpioPort::LCKR) & key, 0U);
    port.write(GpioPort::LCKR, 4, key | pins);
    EXPECT_EQ(read(port, GpioPort::LCKR), key | pins);
    // Pins 0 and 1 own bits 0 to 3, so only the rest of 0x5555 is taken.
    port.write(GpioPort::MODER, 4, 0x5555);
    EXPECT_EQ(read(port, GpioPort::MODER), 0x5550U);  // pins 0 and 1 kept their input mode
    port.write(GpioPort::LCKR, 4, 0);
    EXPECT_EQ(read(port, GpioPort::LCKR), key | pins);

    GpioPort wrong('C');
    wrong.write(GpioPort::LCKR, 4, key | pins);
    wrong.write(GpioPort::LCKR, 4, key | pins);  // out of sequence: starts over
    wrong.write(GpioPort::LCKR, 4, pins);
    EXPECT_EQ(read(wrong, GpioPort::LCKR) & key, 0U);
}

}  // namespace
