// Port clocks and the LED pin.
#pragma once

#include "main.h"

// Clocks ports C, F, A and B and makes PB6 a push-pull output that starts low.
// Kept out of line under its name, for a debugger to stop at.
extern "C" [[gnu::noinline]] void MX_GPIO_Init();
