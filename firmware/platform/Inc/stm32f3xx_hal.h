// The platform layer: the operations the firmware calls to drive the chip. Everything here has
// C linkage so that a debugger and the hooks find each operation under its plain name.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_conf.h"
#include "stm32f3xx_hal_def.h"

// The configuration enables modules by name; this layer carries the ones the firmware calls.
#ifdef HAL_CORTEX_MODULE_ENABLED
#include "stm32f3xx_hal_cortex.h"
#endif
#ifdef HAL_CRC_MODULE_ENABLED
#include "stm32f3xx_hal_crc.h"
#endif
#ifdef HAL_GPIO_MODULE_ENABLED
#include "stm32f3xx_hal_gpio.h"
#endif
#ifdef HAL_RCC_MODULE_ENABLED
#include "stm32f3xx_hal_rcc.h"
#endif
#ifdef HAL_UART_MODULE_ENABLED
#include "stm32f3xx_hal_uart.h"
#endif

enum HAL_TickFreqTypeDef : uint8_t {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

extern "C" {

// Milliseconds since the tick started; written only by the tick interrupt.
extern volatile uint32_t uwTick;
// Pre-emption priority of the tick interrupt; one past the lowest until the tick is started.
extern uint32_t uwTickPrio;
// Milliseconds per tick: HAL_TICK_FREQ_DEFAULT, never changed.
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init();
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick();
uint32_t HAL_GetTick();
void HAL_Delay(uint32_t Delay);

// Hook for the board's own low-level set-up, called last by HAL_Init.
void HAL_MspInit();
}
