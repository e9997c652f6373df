// The RCC model: oscillator start-up in virtual time, the PLL, the clock switch and the clock
// tree's arithmetic, checked against the dividers and multipliers of the reference manual.
#include <gtest/gtest.h>

#include "rcc.h"

namespace {

using f303sim::milliseconds;
using f303sim::Rcc;

constexpr uint32_t MHZ = 1'000'000;

uint32_t read(Rcc& rcc, uint32_t offset) {
    return *rcc.read(offset, 4);
}

// HSE on, then the PLL from HSE / (PREDIV + 1) times `multiplier`, then the switch to it.
void run_from_pll(Rcc& rcc, uint32_t prediv, uint32_t multiplier) {
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEON);
    rcc.advance(milliseconds(3));
    // CFGR first: its PLLXTPRE bit is PREDIV's lowest bit, so writing CFGR sets that too.
    rcc.write(Rcc::CFGR, 4, Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLMUL.place(multiplier - 2));
    rcc.write(Rcc::CFGR2, 4, prediv);
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_PLLON);
    rcc.advance(milliseconds(4));
    rcc.write(Rcc::CFGR, 4, read(rcc, Rcc::CFGR) | Rcc::SOURCE_PLL);
}

TEST(RccClockTree, ResetRunsEverythingFromTheHsi) {
    Rcc rcc;
    EXPECT_EQ(read(rcc, Rcc::CR) & 0xFFFF00FFU, 0x00000083U);
    EXPECT_EQ(read(rcc, Rcc::CFGR), 0U);
    EXPECT_EQ(read(rcc, Rcc::AHBENR), 0x00000014U);
    const f303sim::Clocks clocks = rcc.clocks();
    EXPECT_EQ(clocks.sysclk, 8 * MHZ);
    EXPECT_EQ(clocks.hclk, 8 * MHZ);
    EXPECT_EQ(clocks.pclk1, 8 * MHZ);
    EXPECT_EQ(clocks.pclk2, 8 * MHZ);
    EXPECT_EQ(clocks.usart1, 8 * MHZ);
}

TEST(RccClockTree, HseIsReadyAfterItsStartupTime) {
    Rcc::Board board;
    board.hse_startup = milliseconds(2);
    Rcc rcc(board, {});
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEON);
    EXPECT_EQ(rcc.next_event(), milliseconds(2));
    rcc.advance(milliseconds(2) - 1);
    EXPECT_EQ(read(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0U);
    rcc.advance(milliseconds(2));
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0U);
}

TEST(RccClockTree, PllLocksAfterItsLockTimeAndTheSwitchFollows) {
    Rcc rcc;
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEON);
    rcc.advance(milliseconds(3));
    rcc.write(Rcc::CFGR, 4, Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLMUL.place(7U));
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_PLLON);
    // Selecting a clock that is not ready leaves SWS on the old one until it is.
    rcc.write(Rcc::CFGR, 4, read(rcc, Rcc::CFGR) | Rcc::SOURCE_PLL);
    EXPECT_EQ(Rcc::CFGR_SWS.extract(read(rcc, Rcc::CFGR)), Rcc::SOURCE_HSI);
    rcc.advance(rcc.next_event());
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_PLLRDY, 0U);
    EXPECT_EQ(Rcc::CFGR_SWS.extract(read(rcc, Rcc::CFGR)), Rcc::SOURCE_PLL);
    EXPECT_EQ(rcc.clocks().sysclk, 72 * MHZ);
}

TEST(RccClockTree, PllOutputIsItsInputTimesTheMultiplier) {
    for (uint32_t prediv = 0; prediv < 4; ++prediv) {
        for (uint32_t multiplier = 2; multiplier <= 16; ++multiplier) {
            SCOPED_TRACE(testing::Message() << "PREDIV " << prediv << " x" << multiplier);
            Rcc rcc;
            run_from_pll(rcc, prediv, multiplier);
            EXPECT_EQ(rcc.clocks().sysclk, 8 * MHZ / (prediv + 1) * multiplier);
        }
    }
    Rcc half_hsi;
    half_hsi.write(Rcc::CFGR, 4, Rcc::CFGR_PLLMUL.place(14U));  // from HSI/2, x16
    half_hsi.write(Rcc::CR, 4, read(half_hsi, Rcc::CR) | Rcc::CR_PLLON);
    half_hsi.advance(milliseconds(1));
    half_hsi.write(Rcc::CFGR, 4, read(half_hsi, Rcc::CFGR) | Rcc::SOURCE_PLL);
    EXPECT_EQ(half_hsi.clocks().sysclk, 64 * MHZ);
}

TEST(RccClockTree, BusPrescalersDivideAsTheirTablesSay) {
    // HPRE 0xxx: /1, 1000..1111: /2 /4 /8 /16 /64 /128 /256 /512. PPRE 0xx: /1, then /2../16.
    constexpr uint32_t ahb[] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
    constexpr uint32_t apb[] = {1, 1, 1, 1, 2, 4, 8, 16};
    Rcc rcc;
    run_from_pll(rcc, 0, 9);
    for (uint32_t hpre = 0; hpre < 16; ++hpre) {
        for (uint32_t ppre = 0; ppre < 8; ++ppre) {
            const uint32_t cfgr = (read(rcc, Rcc::CFGR) & ~0x3FF0U) | Rcc::CFGR_HPRE.place(hpre) |
                                  Rcc::CFGR_PPRE1.place(ppre) | Rcc::CFGR_PPRE2.place(7 - ppre);
            rcc.write(Rcc::CFGR, 4, cfgr);
            const f303sim::Clocks clocks = rcc.clocks();
            const uint32_t hclk = 72 * MHZ / ahb[hpre];
            EXPECT_EQ(clocks.hclk, hclk);
            EXPECT_EQ(clocks.pclk1, hclk / apb[ppre]);
            EXPECT_EQ(clocks.pclk2, hclk / apb[7 - ppre]);
            EXPECT_EQ(clocks.usart1, clocks.pclk2);  // USART1SW = 00
        }
    }
}

TEST(RccClockTree, Usart1ClockFollowsItsSelection) {
    Rcc rcc;
    run_from_pll(rcc, 0, 9);
    rcc.write(Rcc::CFGR, 4, read(rcc, Rcc::CFGR) | Rcc::CFGR_PPRE2.place(4U));  // /2
    const uint32_t expected[] = {36 * MHZ, 72 * MHZ, 0, 8 * MHZ};  // PCLK2, SYSCLK, LSE, HSI
    for (uint32_t select = 0; select < 4; ++select) {
        rcc.write(Rcc::CFGR3, 4, select);
        EXPECT_EQ(rcc.clocks().usart1, expected[select]) << "USART1SW " << select;
    }
}

TEST(RccClockTree, ClocksInUseCannotBeStoppedNorThePllRetuned) {
    Rcc rcc;
    run_from_pll(rcc, 0, 9);
    rcc.write(Rcc::CFGR, 4, read(rcc, Rcc::CFGR) & ~Rcc::CFGR_PLLMUL.mask());
    rcc.write(Rcc::CR, 4, 0);
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_PLLON, 0U);
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_HSEON, 0U);
    EXPECT_EQ(rcc.clocks().sysclk, 72 * MHZ);
}

TEST(RccClockTree, FaultsKeepOscillatorsFromBecomingReady) {
    Rcc::Faults no_hse;
    no_hse.hse_never_ready = true;
    Rcc rcc(Rcc::Board{}, no_hse);
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEON);
    rcc.advance(milliseconds(1000));
    EXPECT_EQ(read(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0U);

    Rcc::Faults no_lock;
    no_lock.pll_never_locks = true;
    Rcc unlocked(Rcc::Board{}, no_lock);
    run_from_pll(unlocked, 0, 9);
    unlocked.advance(milliseconds(1000));
    EXPECT_EQ(read(unlocked, Rcc::CR) & Rcc::CR_PLLRDY, 0U);
    EXPECT_EQ(unlocked.clocks().sysclk, 8 * MHZ);
}

TEST(RccClockTree, AnExternalClockInBypassIsReadyWithoutTheCrystalsStartUp) {
    Rcc::Board board;
    board.hse_startup = milliseconds(2);
    Rcc rcc(board, {});
    // HSEBYP first, while the oscillator is off, then HSEON: a clock on OSC_IN needs no time to
    // build up an oscillation, only a few of its own cycles.
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEBYP);
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) | Rcc::CR_HSEON);
    EXPECT_LT(rcc.next_event(), f303sim::microseconds(10));
    rcc.advance(f303sim::microseconds(10));
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0U);
    // The mode is fixed while the HSE runs.
    rcc.write(Rcc::CR, 4, read(rcc, Rcc::CR) & ~Rcc::CR_HSEBYP);
    EXPECT_NE(read(rcc, Rcc::CR) & Rcc::CR_HSEBYP, 0U);
    run_from_pll(rcc, 0, 9);
    EXPECT_EQ(rcc.clocks().sysclk, 72 * MHZ);

    // No clock on OSC_IN at all: bypassed or not, nothing becomes ready.
    Rcc::Faults no_hse;
    no_hse.hse_never_ready = true;
    Rcc dead(board, no_hse);
    dead.write(Rcc::CR, 4, read(dead, Rcc::CR) | Rcc::CR_HSEBYP);
    dead.write(Rcc::CR, 4, read(dead, Rcc::CR) | Rcc::CR_HSEON);
    dead.advance(milliseconds(1000));
    EXPECT_EQ(read(dead, Rcc::CR) & Rcc::CR_HSERDY, 0U);
}

TEST(RccClockTree, ClockGatesFollowTheEnableRegisters) {
    Rcc rcc;
    const f303sim::ClockGate usart1{Rcc::APB2ENR, 1U << 14};
    EXPECT_FALSE(rcc.enabled(usart1));
    rcc.write(Rcc::APB2ENR, 4, 1U << 14);
    EXPECT_TRUE(rcc.enabled(usart1));
    rcc.write(Rcc::APB2ENR, 4, 0x80000000U);  // reserved bit
    EXPECT_EQ(read(rcc, Rcc::APB2ENR), 0U);
}

}  // namespace
