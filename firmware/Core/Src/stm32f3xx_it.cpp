// System exception handlers. Faults and the non-maskable interrupt stop here for good: the
// tick has the lowest priority and cannot pre-empt them, so the LED and the line stop too.
#include "stm32f3xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void) {
    while (true) {
    }
}

void HardFault_Handler(void) {
    while (true) {
    }
}

void MemManage_Handler(void) {
    while (true) {
    }
}

void BusFault_Handler(void) {
    while (true) {
    }
}

void UsageFault_Handler(void) {
    while (true) {
    }
}

// Never raised by this firmware.
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }
}
