// Port clocks and the LED pin.
#pragma once

#include "main.h"

// Clocks ports C, F, A and B and makes PB6 a push-pull output that starts low.
extern "C" void MX_GPIO_Init();
