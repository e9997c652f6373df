// Processor core: interrupt priorities and the SysTick timer.
#pragma once

#include <cstdint>

#include "stm32f3xx.h"

// Values of AIRCR.PRIGROUP: how many of the four priority bits are pre-emption priority.
constexpr uint32_t NVIC_PRIORITYGROUP_0 = 0x7U;
constexpr uint32_t NVIC_PRIORITYGROUP_1 = 0x6U;
constexpr uint32_t NVIC_PRIORITYGROUP_2 = 0x5U;
constexpr uint32_t NVIC_PRIORITYGROUP_3 = 0x4U;
constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x3U;

extern "C" {
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// A device interrupt's priority in the NVIC, a system exception's (IRQn -12 to -1, exceptions 4
// to 15) in the system handler priority registers; NMI and hard fault have fixed priorities.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
// Device interrupts only: a system exception number is refused and changes nothing.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
// Starts SysTick with an interrupt every TicksNumb core clocks; HAL_ERROR when it does not fit.
HAL_StatusTypeDef HAL_SYSTICK_Config(uint32_t TicksNumb);
}
