// Build-time configuration of the platform layer for this board.
#pragma once

#include <cstdint>

// Platform modules this firmware is built with.
#define HAL_MODULE_ENABLED
#define HAL_CRC_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_I2C_MODULE_ENABLED

// Oscillators. HSE_VALUE is taken on trust: the HSE input must run at 8 MHz, from a crystal on
// OSC_IN and OSC_OUT or, in an image built with HSE_BYPASS, from an external clock on OSC_IN.
constexpr uint32_t HSE_VALUE = 8000000U;
constexpr uint32_t HSE_STARTUP_TIMEOUT = 100U;  // ticks
constexpr uint32_t HSI_VALUE = 8000000U;
constexpr uint32_t LSE_VALUE = 32768U;

// The tick interrupt runs at the lowest of the sixteen priorities.
constexpr uint32_t TICK_INT_PRIORITY = 15U;
#define USE_RTOS 0
#define PREFETCH_ENABLE 1

// The platform calls the fixed-name hooks (HAL_MspInit, HAL_UART_MspInit, HAL_CRC_MspInit).
#define USE_HAL_UART_REGISTER_CALLBACKS 0
#define USE_HAL_CRC_REGISTER_CALLBACKS 0

// Parameter checks are compiled out.
#define assert_param(expr) static_cast<void>(0)
