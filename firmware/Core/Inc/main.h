// Shared by the board's bring-up code: the error stop, the LED pin and the results record.
#pragma once

#include "stm32f3xx_hal.h"

#define USER_LED_Pin GPIO_PIN_6
#define USER_LED_GPIO_Port GPIOB

// Stops the firmware after a failed bring-up step: interrupts masked, spinning, nothing sent.
extern "C" [[noreturn]] void Error_Handler();

// The self-test's results record (main.cpp), one word per result, which a debugger reads by name.
extern volatile uint32_t crc_single;
extern volatile uint32_t crc_raw;
extern volatile uint32_t crc_splits[10];
extern volatile uint32_t crc_unaligned;
extern volatile uint32_t crc_prefix;
extern volatile uint32_t crc_accumulated;
extern volatile uint32_t crc_tail_calculate;
extern volatile uint32_t crc_words8;
extern volatile uint32_t crc_bytes8;
extern volatile uint32_t crc_settings;
extern volatile uint32_t crc_failures;
extern volatile uint32_t crc_cases;
extern volatile uint32_t crc_input_error;
extern volatile uint32_t uart_status;
extern volatile uint32_t image_crc;
extern volatile uint32_t image_bytes;
