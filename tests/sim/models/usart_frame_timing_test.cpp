// The USART model: how long frames take from BRR and the kernel clock, the transmit register
// and shift register handing bytes on, the line's waveform, the receiver, and the stall faults.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "usart.h"

namespace {

using f303sim::milliseconds;
using f303sim::Picoseconds;
using f303sim::Usart;

constexpr double PS_PER_S = 1e12;

// One frame format with its length in bit times. The length is written out by hand rather than
// worked out from the register fields, so the model's own decoding is checked against it.
struct FrameCase {
    uint32_t kernel_hz;
    uint32_t brr;
    bool over8;
    uint32_t cr1_format;  // M bits and parity
    uint32_t stop_field;  // CR2 STOP
    double bits;          // start + data (with parity) + stop
};

// Baud rate as the reference manual gives it: fck / USARTDIV, or 2 fck / USARTDIV with
// 8-fold oversampling where BRR[2:0] holds USARTDIV[3:1].
double baud(const FrameCase& c) {
    if (!c.over8) {
        return static_cast<double>(c.kernel_hz) / c.brr;
    }
    // With BRR 0x271 the upper part is 624 and the low bits give 1 << 1 = 2, so the divisor is 626
    // and 72 MHz yields about 230032 baud.
    const uint32_t usartdiv = (c.brr & 0xFFF0U) | ((c.brr & 7U) << 1);
    return 2.0 * c.kernel_hz / usartdiv;
}

// The STOP field is not in order of length: 0 is 1 stop bit, 1 is 0.5, 2 is 2 and 3 is 1.5. The
// parity bit takes the place of the top data bit, so the PCE row counts 1 + 8 + 1.5 = 10.5.
constexpr FrameCase FRAME_CASES[] = {
    {72'000'000, 625, false, 0, 0, 10},                   // 115200 8N1 from 72 MHz
    {8'000'000, 69, false, 0, 0, 10},                     // ~115942 8N1 from HSI
    {36'000'000, 0x9C4, false, Usart::CR1_M0, 0, 11},     // 9 data bits
    {36'000'000, 0x9C4, false, Usart::CR1_M1, 2, 10},     // 7 data bits, 2 stop
    {48'000'000, 0x1A1, false, Usart::CR1_PCE, 3, 10.5},  // 8 with parity, 1.5 stop
    {72'000'000, 0x271, true, 0, 1, 9.5},                 // oversampling by 8, 0.5 stop
};

// Sets the clock, divisor and format first and UE in a last write of its own, because the hardware
// accepts BRR, the STOP field and the M, PCE and OVER8 bits only while UE is clear.
Usart enabled_usart(const FrameCase& c) {
    Usart usart;
    usart.set_kernel_clock(c.kernel_hz);
    usart.write(Usart::BRR, 4, c.brr);
    usart.write(Usart::CR2, 4, Usart::CR2_STOP.place(c.stop_field));
    usart.write(Usart::CR1, 4,
                c.cr1_format | (c.over8 ? Usart::CR1_OVER8 : 0U) | Usart::CR1_TE | Usart::CR1_RE);
    usart.write(Usart::CR1, 4,
                c.cr1_format | (c.over8 ? Usart::CR1_OVER8 : 0U) | Usart::CR1_TE | Usart::CR1_RE |
                    Usart::CR1_UE);
    return usart;
}

uint32_t isr(Usart& usart) {
    return *usart.read(Usart::ISR, 4);
}

TEST(UsartFrameTiming, FrameLastsItsBitTimesAtTheBaudRate) {
    for (const FrameCase& c : FRAME_CASES) {
        SCOPED_TRACE(testing::Message() << c.kernel_hz << " Hz, BRR " << c.brr);
        Usart usart = enabled_usart(c);
        // For the first row this is 10 / 115200 s, or 86805555.6 ps. The model counts whole
        // picoseconds, hence the tolerance of 1 ps over the entire frame.
        const double expected = c.bits / baud(c) * PS_PER_S;
        EXPECT_NEAR(static_cast<double>(usart.frame_duration()), expected, 1.0);
    }
}

TEST(UsartFrameTiming, BytesFollowTheIdleFrameBackToBack) {
    const FrameCase& c = FRAME_CASES[0];
    Usart usart = enabled_usart(c);
    std::vector<Usart::Frame> sent;
    usart.on_transmit([&sent](const Usart::Frame& frame) { sent.push_back(frame); });
    const Picoseconds frame = usart.frame_duration();

    EXPECT_NE(isr(usart) & Usart::ISR_TEACK, 0U);
    EXPECT_NE(isr(usart) & Usart::ISR_REACK, 0U);
    usart.write(Usart::TDR, 4, 'A');
    // The transmitter sends an idle frame first, so 'A' waits in TDR.
    EXPECT_EQ(isr(usart) & (Usart::ISR_TXE | Usart::ISR_TC), 0U);
    // `advance` takes a moment since the start, not a step. At one frame the idle frame ends and
    // 'A' begins, so TXE is set while TC stays clear.
    usart.advance(frame);
    EXPECT_NE(isr(usart) & Usart::ISR_TXE, 0U);  // moved to the shift register
    EXPECT_EQ(isr(usart) & Usart::ISR_TC, 0U);
    // 'B' is queued while 'A' is still being shifted out, which is what lets the two frames follow
    // each other without a gap.
    usart.write(Usart::TDR, 4, 'B');
    EXPECT_EQ(isr(usart) & Usart::ISR_TXE, 0U);
    usart.advance(usart.next_event());
    // Three frame times cover the idle frame, 'A' and 'B', so both bytes are out and TC can be
    // set.
    usart.advance(3 * frame);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].data, 'A');
    EXPECT_EQ(sent[0].start, frame);
    EXPECT_EQ(sent[0].end, 2 * frame);
    EXPECT_EQ(sent[1].start, sent[0].end);
    EXPECT_EQ(sent[1].end, 3 * frame);
    EXPECT_NE(isr(usart) & Usart::ISR_TC, 0U);
    usart.write(Usart::ICR, 4, Usart::ICR_TCCF);
    EXPECT_EQ(isr(usart) & Usart::ISR_TC, 0U);
}

TEST(UsartFrameTiming, EnablesAreAcknowledgedOnlyWhileTheKernelClockRuns) {
    constexpr uint32_t ACKNOWLEDGED = Usart::ISR_TEACK | Usart::ISR_REACK;
    // With the kernel clock at 0 the registers are still written and TE, RE and UE are set, so the
    // missing clock alone holds back the acknowledgement. Once it runs, both flags must show
    // without another write to CR1.
    FrameCase unclocked = FRAME_CASES[0];
    unclocked.kernel_hz = 0;
    Usart usart = enabled_usart(unclocked);
    EXPECT_EQ(isr(usart) & ACKNOWLEDGED, 0U);
    usart.set_kernel_clock(FRAME_CASES[0].kernel_hz);
    EXPECT_EQ(isr(usart) & ACKNOWLEDGED, ACKNOWLEDGED);
}

// Samples the TX line in the middle of each bit, as a receiver would.
std::vector<int> decode(const std::vector<std::pair<Picoseconds, bool>>& edges, Picoseconds start,
                        double bit_ps, int bits) {
    std::vector<int> levels;
    for (int i = 0; i < bits; ++i) {
        // Each sample point is worked out from the start of the frame, so rounding does not build
        // up from bit to bit. At 115200 baud bit 0 is sampled about 4.34 us in and bit 9 about
        // 82.5 us in.
        const auto at = static_cast<Picoseconds>(std::llround(start + (i + 0.5) * bit_ps));
        // The line counts as high until the first recorded edge, which is its idle level.
        bool level = true;
        // The last edge at or before the sample point decides the level, so `edges` must be in
        // time order. An edge exactly at that point already counts.
        for (const auto& [time, high] : edges) {
            if (time <= at) {
                level = high;
            }
        }
        levels.push_back(level ? 1 : 0);
    }
    return levels;
}

TEST(UsartFrameTiming, LineCarriesStartBitDataLsbFirstAndStopBit) {
    const FrameCase& c = FRAME_CASES[0];
    Usart usart = enabled_usart(c);
    std::vector<std::pair<Picoseconds, bool>> edges;
    usart.on_tx_level([&edges](Picoseconds time, bool high) { edges.emplace_back(time, high); });
    usart.write(Usart::TDR, 4, 0x4B);  // 0100 1011
    usart.advance(3 * usart.frame_duration());
    // The start bit 0, then 0x4B from bit 0 up as 1 1 0 1 0 0 1 0, then the stop bit 1.
    const std::vector<int> expected = {0, 1, 1, 0, 1, 0, 0, 1, 0, 1};
    // Decoding starts one frame in, since the idle frame comes before the byte.
    EXPECT_EQ(decode(edges, usart.frame_duration(), PS_PER_S / baud(c), 10), expected);
    ASSERT_FALSE(edges.empty());
    EXPECT_TRUE(edges.back().second);  // idle high afterwards
}

TEST(UsartFrameTiming, ReceiverRaisesRxneAndOverrun) {
    const FrameCase& c = FRAME_CASES[0];
    Usart usart = enabled_usart(c);
    const Picoseconds frame = usart.frame_duration();
    // Both bytes are handed over at time 0 and arrive one after the other: 'x' is complete after
    // one frame and 'y' after two.
    usart.receive('x');
    usart.receive('y');
    usart.advance(frame - 1);
    EXPECT_EQ(isr(usart) & Usart::ISR_RXNE, 0U);
    EXPECT_NE(isr(usart) & Usart::ISR_BUSY, 0U);
    usart.advance(frame);
    EXPECT_NE(isr(usart) & Usart::ISR_RXNE, 0U);
    usart.advance(2 * frame);  // 'y' arrives with 'x' unread
    EXPECT_NE(isr(usart) & Usart::ISR_ORE, 0U);
    // An overrun loses the newer byte: RDR still holds 'x', and reading it clears RXNE. ORE is
    // cleared through ICR.
    EXPECT_EQ(*usart.read(Usart::RDR, 4), uint32_t{'x'});
    EXPECT_EQ(isr(usart) & Usart::ISR_RXNE, 0U);
    usart.write(Usart::ICR, 4, Usart::ICR_ORECF);
    EXPECT_EQ(isr(usart) & Usart::ISR_ORE, 0U);
}

TEST(UsartFrameTiming, StallAfterBytesKeepsTxeAndTcClear) {
    const FrameCase& c = FRAME_CASES[0];
    Usart::Faults faults;
    faults.stall_after_frames = 1;
    Usart usart(faults);
    usart.set_kernel_clock(c.kernel_hz);
    usart.write(Usart::BRR, 4, c.brr);
    usart.write(Usart::CR1, 4, Usart::CR1_TE | Usart::CR1_UE);
    int sent = 0;
    usart.on_transmit([&sent](const Usart::Frame&) { ++sent; });
    usart.write(Usart::TDR, 4, '1');
    // Long enough for the idle frame and '1', which uses up the single frame allowed before the
    // stall.
    usart.advance(3 * usart.frame_duration());
    usart.write(Usart::TDR, 4, '2');
    usart.advance(milliseconds(100));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(isr(usart) & (Usart::ISR_TXE | Usart::ISR_TC), 0U);
    // No event is due, so '2' stays in TDR however far time moves on. Code that steps from event
    // to event must cope with NEVER here.
    EXPECT_EQ(usart.next_event(), f303sim::NEVER);
}

TEST(UsartFrameTiming, StallWindowHoldsFramesUntilItEnds) {
    const FrameCase& c = FRAME_CASES[0];
    Usart::Faults faults;
    faults.stall_from = milliseconds(1);
    faults.stall_until = milliseconds(5);
    Usart usart(faults);
    usart.set_kernel_clock(c.kernel_hz);
    usart.write(Usart::BRR, 4, c.brr);
    usart.write(Usart::CR1, 4, Usart::CR1_TE | Usart::CR1_UE);
    std::vector<Usart::Frame> sent;
    usart.on_transmit([&sent](const Usart::Frame& frame) { sent.push_back(frame); });
    // At 2 ms the idle frame, under 0.1 ms long, is long over and the stall window is open, so
    // only the stall can hold back 'z'.
    usart.advance(milliseconds(2));
    usart.write(Usart::TDR, 4, 'z');
    usart.advance(milliseconds(10));
    ASSERT_EQ(sent.size(), 1U);
    // The held byte must start at the very end of the window, not at a frame boundary counted from
    // the write.
    EXPECT_EQ(sent[0].start, milliseconds(5));
}

}  // namespace
