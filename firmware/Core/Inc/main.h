// Shared by the board's bring-up code: the error stop and the LED pin.
#pragma once

#include "stm32f3xx_hal.h"

#define USER_LED_Pin GPIO_PIN_6
#define USER_LED_GPIO_Port GPIOB

// Stops the firmware after a failed bring-up step: interrupts masked, spinning, nothing sent.
extern "C" [[noreturn]] void Error_Handler();
