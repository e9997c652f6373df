// Core clock frequency and the reset-time set-up of the processor.
#pragma once

#include <cstdint>

extern "C" {
// HCLK in Hz. The clock configuration keeps it current; the tick is derived from it.
extern uint32_t SystemCoreClock;
// Right shifts for the AHB (CFGR.HPRE) and APB (CFGR.PPREx) divider field values.
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];

// Called by the reset sequence before RAM is initialised: touches registers only.
void SystemInit();
}
