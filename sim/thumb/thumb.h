// Just enough Thumb-2 decoding for the simulator's bookkeeping and for reading linked code:
// instruction lengths, which instructions may write memory or touch the floating-point unit (for
// recognising idle loops), and the branches whose target the instruction holds (for coverage's
// branch directions and the stack bound's walk of the code).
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

// A branch whose target the instruction holds: B, B<cond>, CBZ, CBNZ or BL.
struct Branch {
    enum class Kind {
        Always,            // B
        Conditional,       // B<cond>, on the flags
        CompareAndBranch,  // CBZ or CBNZ, on a register
        Call,              // BL
    };
    Kind kind;
    uint32_t target;
    uint32_t next;           // the instruction after it
    unsigned condition = 0;  // of B<cond>
    unsigned reg = 0;        // the register CBZ or CBNZ tests
    bool if_zero = false;    // CBZ rather than CBNZ

    // Whether it may go on to `next` instead of to `target`.
    bool conditional() const { return kind == Kind::Conditional || kind == Kind::CompareAndBranch; }
};

// The instruction at `address` whose first halfword is `first` (and second, for a 32-bit one,
// `second`) as a branch, if it is one.
std::optional<Branch> branch(uint32_t address, uint16_t first, uint16_t second);

// Hints that the CPU emulator does not implement but that may complete at once on the chip.
bool is_ignorable_hint(uint16_t halfword);
bool is_wfi(uint16_t halfword);

}  // namespace f303sim::thumb
