// System exception handlers. Faults and the non-maskable interrupt stop here for good: the
// tick has the lowest priority and cannot pre-empt them, so the LED and the line stop too.
#include "stm32f3xx_it.h"

#include "main.h"
#include "spin_forever.h"

extern "C" {

void NMI_Handler() {
    SPIN_FOREVER();
}

void HardFault_Handler() {
    SPIN_FOREVER();
}

void MemManage_Handler() {
    SPIN_FOREVER();
}

void BusFault_Handler() {
    SPIN_FOREVER();
}

void UsageFault_Handler() {
    SPIN_FOREVER();
}

// Never raised by this firmware.
void SVC_Handler() {}
void DebugMon_Handler() {}
void PendSV_Handler() {}

void SysTick_Handler() {
    HAL_IncTick();
}
}
