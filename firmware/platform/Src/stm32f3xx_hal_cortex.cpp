// Processor core: interrupt priorities and the SysTick timer.
#include "stm32f3xx_hal.h"

namespace {

// Encodes a pre-emption priority and sub-priority for the current priority grouping.
uint32_t encode_priority(uint32_t preempt_priority, uint32_t sub_priority) {
    const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    // PRIGROUP g puts the binary point after bit g of the 8-bit field; of the implemented
    // top bits, those above the point are pre-emption bits.
    const uint32_t preempt_bits = (7U - group) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : (7U - group);
    const uint32_t sub_bits = __NVIC_PRIO_BITS - preempt_bits;
    const uint32_t preempt = preempt_priority & ((1U << preempt_bits) - 1U);
    const uint32_t sub = sub_priority & ((1U << sub_bits) - 1U);
    return (preempt << sub_bits) | sub;
}

}  // namespace

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    aircr |= (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) |
             ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = aircr;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    const auto field = static_cast<uint8_t>(encode_priority(PreemptPriority, SubPriority)
                                            << (8U - __NVIC_PRIO_BITS));
    if (IRQn >= 0) {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = field;
    } else if (IRQn >= MemoryManagement_IRQn) {
        // Exception 16 + IRQn; the system handler priority bytes start with exception 4.
        SCB->SHP[static_cast<uint32_t>(IRQn - MemoryManagement_IRQn)] = field;
    }
}

// System exceptions have no enable or pending bit in the NVIC.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) {
        return;
    }
    const auto n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5U] = 1U << (n & 0x1FU);
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) {
        return;
    }
    const auto n = static_cast<uint32_t>(IRQn);
    NVIC->ISPR[n >> 5U] = 1U << (n & 0x1FU);
}

HAL_StatusTypeDef HAL_SYSTICK_Config(uint32_t TicksNumb) {
    if (TicksNumb == 0U || (TicksNumb - 1U) > SysTick_LOAD_RELOAD_Msk) {
        return HAL_ERROR;
    }
    SysTick->LOAD = TicksNumb - 1U;
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return HAL_OK;
}
}
