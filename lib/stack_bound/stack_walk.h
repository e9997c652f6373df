// What a function of a linked Cortex-M image does with the stack, read from its Thumb code: how
// deep its own frame goes, which functions it calls with how many bytes on the stack at each
// call, where it calls through a register, and whether it uses the floating-point unit. The
// walk follows the control flow from the function's entry, so literal pools and the bytes after
// a call that never returns are not read as code; where two paths meet with different stack
// depths, or the code jumps through a table or sets the stack pointer from a register, the
// function cannot be walked and says why.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elf_image.h"

namespace stack_walk {

// A call or a tail call (a branch to another function's entry): the bytes the caller holds on
// the stack at that instruction, below the stack pointer it was entered with.
struct CallSite {
    uint32_t address;
    uint32_t held_bytes;
    uint32_t callee;  // the callee's entry, without the Thumb bit
};

// A call or tail call through a register whose value the code does not show.
struct IndirectSite {
    uint32_t address;
    uint32_t held_bytes;
};

struct FunctionCode {
    uint32_t frame_bytes = 0;  // the deepest the function's own code takes the stack
    std::vector<CallSite> calls;
    std::vector<IndirectSite> indirect_calls;
    bool uses_floating_point = false;
    bool returns = false;  // some path returns (or tail-calls a function that may)
    // Set when the walk cannot follow the function: what stopped it and where.
    std::optional<std::string> unreadable;
};

// Walks the functions of one image, each once.
class CodeWalker {
  public:
    explicit CodeWalker(const f303sim::ElfImage& image) : image_(image) {}

    // The function entered at `entry` (the Thumb bit is ignored). A call to a function that
    // never returns ends the path there.
    const FunctionCode& function(uint32_t entry);

  private:
    const f303sim::ElfImage& image_;
    std::map<uint32_t, FunctionCode> walked_;
    std::set<uint32_t> walking_;
};

}  // namespace stack_walk
