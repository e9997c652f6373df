// The CRC unit's handle and set-up.
#pragma once

#include "main.h"

extern CRC_HandleTypeDef hcrc;

// Configures the unit for the reflected CRC-32 (input bytes bit-reversed, output reversed).
extern "C" void MX_CRC_Init();
