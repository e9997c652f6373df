// The self-test battery's counting rules, worked out in the test for a CRC unit whose every
// readout is XORed with a constant: how many failures the firmware must count.
#pragma once

#include <cstdint>

// Failures of a full battery when each read of the unit's data register returns the true value
// XOR `readout_xor`.
uint32_t battery_failures_with_readout_xor(uint32_t readout_xor);
