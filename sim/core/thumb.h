// Just enough Thumb-2 decoding for the simulator's bookkeeping: instruction lengths, and which
// instructions may write memory or touch the floating-point unit (for recognising idle loops).
#pragma once

#include <cstdint>
#include <span>

namespace f303sim::thumb {

// Whether a halfword starts a 32-bit instruction.
constexpr bool is_wide(uint16_t first) {
    return (first >> 11) >= 0x1D;
}

// What a straight run of instructions does, as far as idle-loop detection cares.
struct BlockFacts {
    uint32_t instructions = 0;
    bool may_store = false;         // writes memory (conservatively)
    bool uses_coprocessor = false;  // floating-point or other coprocessor instructions
};

// The facts of the instructions in `code`, which starts at an instruction boundary.
BlockFacts examine(std::span<const uint8_t> code);

// Hints that the CPU emulator does not implement but that may complete at once on the chip.
bool is_ignorable_hint(uint16_t halfword);
bool is_wfi(uint16_t halfword);

}  // namespace f303sim::thumb
