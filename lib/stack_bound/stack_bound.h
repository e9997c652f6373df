// The worst-case stack depth of a firmware image: the deepest path through its call graph from
// the reset handler, with an exception entered at that point on top. Each function's frame is
// the compiler's own figure where it generated the code, or read from the code otherwise (the
// C library comes prebuilt); the calls and the bytes held at each come from the linked code.
// Recursion, frames of variable size and code the walk cannot follow have no bound, and the
// result says which and where instead of giving a number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compiler_stack_usage.h"
#include "elf_image.h"

namespace stack_bound {

struct Call {
    uint32_t held_bytes;  // on the stack in the caller at the call
    std::string callee;
};

struct Function {
    uint32_t frame_bytes = 0;
    std::vector<Call> calls;
    std::vector<uint32_t> indirect_calls;  // bytes held at each call through a register
    std::optional<std::string> unbounded;  // why the function's own frame has no bound
};

struct CallGraph {
    std::map<std::string, Function> functions;
    // Where a call through a register may go: code pointers come from address constants, so
    // any function whose address the image holds, and no other.
    std::vector<std::string> address_taken;
};

// One function on a path: the bytes it holds there (at its call of the next, or its whole
// frame for the last).
struct Frame {
    std::string function;
    uint32_t bytes;
    bool called_through_register = false;
};

struct Depth {
    std::optional<uint32_t> bytes;  // none when there is no bound
    std::vector<Frame> path;        // the deepest path, from the root
    std::string unbounded;          // why there is no bound
};

// The deepest the stack goes below `root`'s entry.
Depth deepest(const CallGraph& graph, const std::string& root);

struct ImageStack {
    CallGraph graph;  // of everything the vector table and the held addresses reach
    Depth thread;     // from the reset handler
    // An exception taken at the deepest point: its entry frame and the deepest handler.
    uint32_t exception_frame_bytes = 0;
    bool floating_point_context = false;  // thread code uses the FPU: the extended frame
    Depth handler;
    std::vector<std::string> deepest_handlers;
    size_t handler_count = 0;
    std::optional<uint32_t> total_bytes;
    std::vector<std::string> calls_through_register;  // functions on the reachable graph
    std::vector<std::string> address_taken;
    size_t frames_from_compiler = 0;
    size_t frames_from_code = 0;
    // Functions whose frame read from the code is not the compiler's figure.
    std::vector<std::string> disagreements;
};

// Throws f303sim::ElfError when the image has no vector table at the flash base.
ImageStack analyse(const f303sim::ElfImage& image,
                   const std::map<std::string, compiler_stack_usage::Frame>& compiler_frames);

// The report's lines, given the bytes the image reserves for the stack (if it says).
std::vector<std::string> describe(const ImageStack& stack, std::optional<uint32_t> reserved_bytes);

}  // namespace stack_bound
