// Test image: the platform's NVIC operations with every system exception number, from NMI to
// SysTick, each with a priority of its own, and with one device interrupt. The host test reads
// the simulated chip's registers afterwards.
#include "stm32f3xx_hal.h"

volatile uint32_t probe_done;

int main() {
    // Exception 16 + n asks for priority 15 + n: NMI 1, hard fault 2, ..., SysTick 14.
    for (int n = NonMaskableInt_IRQn; n < 0; ++n) {
        const auto system_exception = static_cast<IRQn_Type>(n);
        HAL_NVIC_SetPriority(system_exception, static_cast<uint32_t>(15 + n), 0U);
        HAL_NVIC_EnableIRQ(system_exception);
        HAL_NVIC_SetPendingIRQ(system_exception);
    }
    HAL_NVIC_SetPriority(EXTI0_IRQn, 5U, 0U);
    probe_done = 1U;
    SPIN_FOREVER();
}
