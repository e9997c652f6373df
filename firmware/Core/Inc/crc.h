// The CRC unit's handle and set-up.
#pragma once

#include "main.h"

extern CRC_HandleTypeDef hcrc;

// Configures the unit for the reflected CRC-32 (input bytes bit-reversed, output reversed).
// Like every bring-up step, a function of its own under its name through link-time
// optimisation, for a debugger to stop at.
extern "C" [[gnu::noinline]] void MX_CRC_Init();
