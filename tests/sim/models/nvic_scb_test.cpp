// The NVIC and SCB register views onto the exception state: enables, pending bits,
// priorities with four implemented bits, priority grouping behind AIRCR's key, which exception
// pre-empts at a given execution priority, and a peripheral's level-sensitive request line.
#include <gtest/gtest.h>

#include "exceptions.h"
#include "nvic.h"
#include "scb.h"
#include "usart.h"

namespace {

using f303sim::ExceptionState;
using f303sim::Nvic;
using f303sim::Scb;

constexpr unsigned USART1 = ExceptionState::FIRST_IRQ + 37;

TEST(NvicScb, EnableAndPendThroughSetAndClearRegisters) {
    ExceptionState state;
    Nvic nvic(state);
    nvic.write(Nvic::ISER + 4, 4, 1U << 5);  // IRQ 37
    EXPECT_TRUE(state.enabled(USART1));
    EXPECT_EQ(*nvic.read(Nvic::ICER + 4, 4), 1U << 5);
    nvic.write(Nvic::ISPR + 4, 4, 1U << 5);
    EXPECT_TRUE(state.pending(USART1));
    nvic.write(Nvic::ICPR + 4, 4, 1U << 5);
    EXPECT_FALSE(state.pending(USART1));
    nvic.write(Nvic::STIR, 4, 37);
    EXPECT_TRUE(state.pending(USART1));
    nvic.write(Nvic::ICER + 4, 4, 1U << 5);
    EXPECT_FALSE(state.enabled(USART1));
    // IRQs 82 and up do not exist on this chip.
    nvic.write(Nvic::ISER + 8, 4, 0xFFFFFFFF);
    EXPECT_EQ(*nvic.read(Nvic::ISER + 8, 4), 0x3FFFFU);
}

TEST(NvicScb, PrioritiesKeepTheirTopFourBits) {
    ExceptionState state;
    Nvic nvic(state);
    Scb scb(state);
    nvic.write(Nvic::IPR + 37, 1, 0xAB);
    EXPECT_EQ(state.priority_field(USART1), 0xA0);
    EXPECT_EQ(*nvic.read(Nvic::IPR + 36, 4), 0x0000A000U);
    scb.write(0x23, 1, 0xF0);  // SysTick's byte of SHPR3
    EXPECT_EQ(state.priority_field(ExceptionState::SYSTICK), 0xF0);
    EXPECT_EQ(*scb.read(Scb::SHPR3, 4), 0xF0000000U);
}

TEST(NvicScb, AircrNeedsItsKey) {
    ExceptionState state;
    Scb scb(state);
    EXPECT_EQ(*scb.read(Scb::AIRCR, 4), 0xFA050000U);
    scb.write(Scb::AIRCR, 4, 3U << 8);  // no key: ignored
    EXPECT_EQ(state.priority_grouping(), 0U);
    scb.write(Scb::AIRCR, 4, (Scb::AIRCR_VECTKEY << 16) | (3U << 8));
    EXPECT_EQ(state.priority_grouping(), 3U);
    EXPECT_EQ(*scb.read(Scb::AIRCR, 4), 0xFA050300U);
}

TEST(NvicScb, PreemptionFollowsGroupPriorityAndMasks) {
    ExceptionState state;
    Scb scb(state);
    scb.write(Scb::AIRCR, 4, (Scb::AIRCR_VECTKEY << 16) | (3U << 8));
    state.set_priority_field(ExceptionState::SYSTICK, 0xF0);
    state.set_priority_field(USART1, 0x40);
    state.set_enabled(USART1, true);
    state.set_pending(ExceptionState::SYSTICK);
    state.set_pending(USART1);
    const int thread = state.execution_priority({});
    EXPECT_EQ(thread, ExceptionState::THREAD_PRIORITY);
    EXPECT_EQ(state.preempting(thread), USART1);
    EXPECT_EQ(state.preempting(state.execution_priority({true, 0, false})), 0U);  // PRIMASK
    EXPECT_EQ(state.preempting(state.execution_priority({false, 0x80, false})), USART1);
    state.activate(USART1);
    EXPECT_EQ(state.preempting(state.execution_priority({})), 0U);  // SysTick is lower
    EXPECT_EQ(*scb.read(Scb::ICSR, 4) & (1U << 26), 1U << 26);      // PENDSTSET
    EXPECT_EQ((*scb.read(Scb::ICSR, 4) >> 12) & 0x1FFU, ExceptionState::SYSTICK);
}

TEST(NvicScb, FaultsEscalateToHardFaultWhenNotEnabled) {
    ExceptionState state;
    Scb scb(state);
    EXPECT_EQ(state.fault_target(ExceptionState::USAGE_FAULT, 256), ExceptionState::HARD_FAULT);
    scb.write(Scb::SHCSR, 4, 1U << 18);  // USGFAULTENA
    EXPECT_EQ(state.fault_target(ExceptionState::USAGE_FAULT, 256), ExceptionState::USAGE_FAULT);
    EXPECT_EQ(state.fault_target(ExceptionState::HARD_FAULT, -1), 0U);  // lockup
}

TEST(NvicScb, CpacrAndVtorKeepTheirImplementedBits) {
    ExceptionState state;
    Scb scb(state);
    scb.write(Scb::CPACR, 4, 0xFFFFFFFF);
    EXPECT_EQ(*scb.read(Scb::CPACR, 4), 0x00F00000U);
    scb.write(Scb::VTOR, 4, 0x2000017F);
    EXPECT_EQ(state.vector_table(), 0x20000100U);
    EXPECT_EQ(*scb.read(Scb::CPUID, 4), 0x410FC241U);
}

// The USART's line as it drives it, with nothing sampling it: TXEIE with the data register
// empty raises it, a byte waiting in TDR (no kernel clock takes it) lowers it.
TEST(NvicScb, ARequestLineReachesTheExceptionStateAsItChanges) {
    using f303sim::Usart;
    ExceptionState state;
    Nvic nvic(state);
    Usart usart;
    usart.interrupt().connect(state, USART1);
    EXPECT_FALSE(state.pending(USART1));

    usart.write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_TXEIE);
    EXPECT_TRUE(state.pending(USART1)) << "raised";
    nvic.write(Nvic::ICPR + 4, 4, 1U << 5);
    EXPECT_TRUE(state.pending(USART1)) << "cleared while the line is high";
    state.activate(USART1);
    EXPECT_FALSE(state.pending(USART1)) << "taken";
    state.deactivate(USART1);
    EXPECT_TRUE(state.pending(USART1)) << "returned with the line still high";

    usart.write(Usart::TDR, 4, 'x');
    nvic.write(Nvic::ICPR + 4, 4, 1U << 5);
    EXPECT_FALSE(state.pending(USART1)) << "lowered, then cleared";
    state.activate(USART1);
    state.deactivate(USART1);
    EXPECT_FALSE(state.pending(USART1)) << "returned with the line low";
}

}  // namespace
