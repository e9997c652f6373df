// Processor set-up at reset, and the core clock frequency the platform keeps current.
#include "system_stm32f3xx.h"

#include "stm32f3xx.h"
#include "stm32f3xx_hal_conf.h"

extern "C" {

// Reset runs from the internal oscillator. A global symbol through link-time optimisation, for
// a debugger to find by name.
[[gnu::externally_visible]] uint32_t SystemCoreClock = HSI_VALUE;

const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Called only by the reset sequence's instructions, which link-time optimisation does not read:
// `used` keeps it.
[[gnu::used]] void SystemInit() {
    // Full access to the floating-point coprocessors CP10 and CP11. RAM is not initialised
    // yet, so nothing here may use a variable.
    SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
    // The access is granted only once the write has completed and the pipeline is refilled.
    __DSB();
    __ISB();
}
}
