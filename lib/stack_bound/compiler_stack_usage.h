// The compiler's own figure for each function's stack frame, as GCC writes it with
// -fcallgraph-info=su: one VCG graph file (.ci) per unit it generated code for, whose nodes
// carry the function's assembler name (the symbol in the image) and the -fstack-usage line,
// "160 bytes (static)". Written at the link step of a link-time optimised image, the files
// describe the code as it was finally generated, after inlining and cloning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace compiler_stack_usage {

class CallGraphError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    uint32_t bytes;
    // "static", or "dynamic,bounded": the figure is a maximum. A plain "dynamic" frame grows
    // with a size known only when it runs, and the figure bounds nothing.
    bool bounded;
};

// By assembler name; functions declared but not generated in the unit have no frame. Throws
// CallGraphError for a frame too large for a 32-bit address space.
std::map<std::string, Frame> parse_call_graph(std::string_view text);

// Every .ci file in `directory`. Throws CallGraphError when it is not a directory, holds none or
// holds a frame parse_call_graph refuses.
std::map<std::string, Frame> read_call_graph_directory(const std::filesystem::path& directory);

}  // namespace compiler_stack_usage
