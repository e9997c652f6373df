// Just enough Thumb-2 decoding for the simulator's bookkeeping: instruction lengths, and which
// instructions may write memory or touch the floating-point unit (for recognising idle loops).
#pragma once

#include <cstdint>
#include <optional>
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

// A conditional branch (B<cond>, CBZ or CBNZ): where it goes when taken, and when not.
struct ConditionalBranch {
    uint32_t target;
    uint32_t next;  // the instruction after it
};

// The instruction at `address` whose first halfword is `first` (and second, for a 32-bit one,
// `second`) as a conditional branch, if it is one.
std::optional<ConditionalBranch> conditional_branch(uint32_t address, uint16_t first,
                                                    uint16_t second);

// Hints that the CPU emulator does not implement but that may complete at once on the chip.
bool is_ignorable_hint(uint16_t halfword);
bool is_wfi(uint16_t halfword);

}  // namespace f303sim::thumb
