// The serial port's handle and set-up.
#pragma once

#include "main.h"

extern UART_HandleTypeDef huart1;

// USART1 at 115200 baud, 8N1, on PA9 (TX) and PA10 (RX).
// Kept out of line under its name, for a debugger to stop at.
extern "C" [[gnu::noinline]] void MX_USART1_UART_Init();
