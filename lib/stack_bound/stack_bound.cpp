/*
 * Works out the most stack a firmware image can need: the deepest call chain from the reset
 * handler, one exception frame on top, and the deepest exception handler. analyse() takes its
 * starting points from the vector table and from code addresses stored elsewhere in the image,
 * GraphBuilder walks the code from them into a call graph, and Search finds the costliest path
 * through that graph. Every starting point has to be added before GraphBuilder::complete() runs,
 * and the graph's address_taken list filled before any search. A depth without a byte count means
 * no bound exists; it passes up through the callers and leaves the total empty, never too low.
 * describe() turns the result into lines of text.
 */
#include "stack_bound.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>

#include "hex.h"
#include "memory_map.h"
#include "stack_walk.h"

namespace stack_bound {
namespace {

// Exception entry pushes R0-R3, R12, LR, PC and xPSR; with a floating-point context active in
// the interrupted code, also S0-S15, FPSCR and a reserved word. The core keeps the frame
// 8-byte aligned (CCR.STKALIGN is set out of reset), which may cost one more word.
constexpr uint32_t BASIC_FRAME_BYTES = 8 * 4;
// The 8 basic words, 16 for S0-S15, and one each for FPSCR and the reserved word make 26, or 104
// bytes. With the alignment word an exception costs at most 108 bytes, against 36 without floating
// point.
constexpr uint32_t EXTENDED_FRAME_BYTES = 26 * 4;
// The stack pointer is at least word-aligned, so reaching an 8-byte boundary skips one word at
// most.
constexpr uint32_t FRAME_ALIGNMENT_BYTES = 4;

// Depth-first search for the costliest path below a function. of() handles memory and recursion,
// deepest_below() weighs the calls, and the two call each other down the graph.
class Search {
  public:
    // Only a reference is kept, so the graph must outlive the search and stay unchanged, or the
    // remembered depths would no longer fit it.
    explicit Search(const CallGraph& graph) : graph_(graph) {}

    Depth of(const std::string& name) {
        // Shared callees are searched once. Without this, a graph with many paths to the same
        // function would take exponential time.
        if (const auto known = done_.find(name); known != done_.end()) {
            return known->second;
        }
        // Meeting a function that is still being searched closes a cycle, which has no bound. The
        // text starts at that function, not at the root: with main, a, b active and a called again
        // it reads "recursion: a -> b -> a".
        if (const auto open = std::find(active_.begin(), active_.end(), name);
            open != active_.end()) {
            std::string cycle;
            for (auto member = open; member != active_.end(); ++member) {
                cycle += *member + " -> ";
            }
            return {std::nullopt, {}, "recursion: " + cycle + name};
        }
        // A callee missing from the graph has an unknown depth, so it yields no bound instead of
        // counting as zero.
        const auto function = graph_.functions.find(name);
        if (function == graph_.functions.end()) {
            return {std::nullopt, {}, name + ": its code is not in the image"};
        }
        // The path given here is seen only when this function is the root, because consider()
        // drops the path of an unbounded callee and passes on just the reason.
        if (function->second.unbounded) {
            return {std::nullopt,
                    {{name, function->second.frame_bytes}},
                    name + " " + *function->second.unbounded};
        }
        // The name has to be on active_ while its callees are searched and off it afterwards; left
        // on, a second caller of the same function would be taken for recursion.
        active_.push_back(name);
        Depth depth = deepest_below(name, function->second);
        active_.pop_back();
        done_.emplace(name, depth);
        return depth;
    }

  private:
    // Starts from the function's own frame and raises it for each call that goes deeper. In the
    // result the bytes along the path add up to the depth, since a caller is listed with what it
    // holds at the call and the last function with its whole frame.
    Depth deepest_below(const std::string& name, const Function& function) {
        Depth best{function.frame_bytes, {{name, function.frame_bytes}}, {}};
        // Whether the call keeps a bound; the deepest so far is kept in `best`.
        const auto consider = [&](uint32_t held, const std::string& callee, bool indirect) {
            const Depth below = of(callee);
            if (!below.bytes) {
                best = {std::nullopt, {}, below.unbounded};
                return false;
            }
            // What counts is the stack held at the call, not the full frame. With a 24-byte frame,
            // a call holding 8 to a callee needing 10 gives 18 and changes nothing, while one
            // holding 16 to a callee needing 40 gives 56 and becomes the path. On a tie the
            // earlier path stays.
            if (held + *below.bytes > *best.bytes) {
                best.bytes = held + *below.bytes;
                best.path = {{name, held}};
                best.path.insert(best.path.end(), below.path.begin(), below.path.end());
                // Element 1 is the callee itself and always exists here, because a depth with a
                // byte count has a path that begins with its own function.
                best.path[1].called_through_register = indirect;
            }
            return true;
        };
        for (const Call& call : function.calls) {
            if (!consider(call.held_bytes, call.callee, false)) {
                return best;
            }
        }
        // The target of a call through a register is unknown, so every function whose address the
        // image holds is tried, and one unbounded candidate is enough to leave the caller
        // unbounded.
        for (const uint32_t held : function.indirect_calls) {
            if (graph_.address_taken.empty()) {
                return {std::nullopt,
                        {},
                        name +
                            " calls through a register, and the image holds no function's "
                            "address"};
            }
            for (const std::string& target : graph_.address_taken) {
                if (!consider(held, target, true)) {
                    return best;
                }
            }
        }
        return best;
    }

    const CallGraph& graph_;
    // Finished depths by name, unbounded ones included.
    std::map<std::string, Depth> done_;
    // The chain of functions being searched, root first; its order gives the text of a cycle.
    std::vector<std::string> active_;
};

// A symbol as a reader of the source knows it: demangled, without its parameters and the
// anonymous namespace.
std::string readable(const std::string& symbol) {
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free, not
    // delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    // A plain C name is not a mangled one and fails to demangle; it is already readable and is
    // returned as it is.
    if (status != 0 || demangled == nullptr) {
        return symbol;
    }
    std::string name = demangled.get();
    const std::string anonymous = "(anonymous namespace)::";
    // This has to come before the cut at the first parenthesis, which "(anonymous namespace)"
    // itself contains: "(anonymous namespace)::foo(int)" becomes "foo(int)" and then "foo", where
    // cutting first would leave nothing.
    for (size_t at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous)) {
        name.erase(at, anonymous.size());
    }
    return name.substr(0, name.find('('));
}

// Reads a little-endian word: 01 02 00 08 gives 0x08000201. The caller must make sure four bytes
// remain at the offset. The top byte is widened to unsigned first, as shifting it as an int could
// reach the sign bit.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : separator) + name;
    }
    return text;
}

// Builds the call graph of everything reachable from the vector table and from the functions
// whose address the image holds.
class GraphBuilder {
  public:
    // The image, the compiler's frames and the stack are held by reference and must outlive the
    // builder, which adds its frame counts and disagreements straight into the stack.
    GraphBuilder(const f303sim::ElfImage& image,
                 const std::map<std::string, compiler_stack_usage::Frame>& compiler_frames,
                 ImageStack& stack)
        : image_(image), compiler_frames_(compiler_frames), stack_(stack), walker_(image) {}

    // The graph's name for the function entered at `entry`, walking it the first time.
    std::string add(uint32_t entry) {
        // An entry is named and queued only once, which is also what ends the walk when functions
        // call each other in a circle.
        if (const auto known = names_.find(entry); known != names_.end()) {
            return known->second;
        }
        const std::string symbol = image_.function_at(entry).value_or(f303sim::hex(entry));
        std::string name = readable(symbol);
        // Dropping parameters and the anonymous namespace can give two functions one name. The
        // graph is keyed by name, so the later one gets its address appended; otherwise one would
        // overwrite the other.
        if (taken_.contains(name)) {
            name += "@" + f303sim::hex(entry);
        }
        taken_.insert(name);
        names_.emplace(entry, name);
        pending_.push_back(entry);
        symbols_.emplace(entry, symbol);
        return name;
    }

    // Walks every function added so far and everything they call.
    void complete() {
        // Describing a function adds its callees to the same queue, so the loop ends only when no
        // call leads to a new function.
        while (!pending_.empty()) {
            const uint32_t entry = pending_.front();
            pending_.pop_front();
            describe_function(entry);
        }
    }

    CallGraph graph;
    // Kept beside the graph because only the exception frame's size depends on it.
    std::map<std::string, bool> uses_floating_point;

  private:
    void describe_function(uint32_t entry) {
        const stack_walk::FunctionCode& code = walker_.function(entry);
        const std::string name = names_.at(entry);
        Function function;
        function.frame_bytes = code.frame_bytes;
        bool calls_at_frame = false;  // the compiler's frame is larger than the code shows
        // The compiler lists functions by assembler name, so the lookup uses the raw symbol and
        // not the readable name.
        if (const auto compiled = compiler_frames_.find(symbols_.at(entry));
            compiled != compiler_frames_.end()) {
            ++stack_.frames_from_compiler;
            if (!compiled->second.bounded) {
                function.unbounded = "has a frame whose size is known only when it runs";
            }
            if (compiled->second.bytes != code.frame_bytes) {
                stack_.disagreements.push_back(name + " (compiler " +
                                               std::to_string(compiled->second.bytes) + ", code " +
                                               std::to_string(code.frame_bytes) + ")");
            }
            // When the compiler reports more than the code shows, the bytes counted at each call
            // may be short as well, so every call is charged the whole frame. With 48 from the
            // compiler and 40 from the code, a call seen holding 24 counts as 48.
            calls_at_frame = compiled->second.bytes > code.frame_bytes;
            // The larger figure wins, which keeps the result an upper bound whichever source is
            // short. It must be settled before the calls below use it.
            function.frame_bytes = std::max(compiled->second.bytes, code.frame_bytes);
        } else {
            ++stack_.frames_from_code;
        }
        // This replaces a reason set from the compiler's frame: code that cannot be followed may
        // also hide calls.
        if (code.unreadable) {
            function.unbounded = "cannot be followed: it " + *code.unreadable;
        }
        for (const stack_walk::CallSite& call : code.calls) {
            function.calls.push_back(
                {calls_at_frame ? function.frame_bytes : call.held_bytes, add(call.callee)});
        }
        for (const stack_walk::IndirectSite& call : code.indirect_calls) {
            function.indirect_calls.push_back(calls_at_frame ? function.frame_bytes
                                                             : call.held_bytes);
        }
        uses_floating_point[name] = code.uses_floating_point;
        graph.functions[name] = std::move(function);
    }

    const f303sim::ElfImage& image_;
    const std::map<std::string, compiler_stack_usage::Frame>& compiler_frames_;
    ImageStack& stack_;
    stack_walk::CodeWalker walker_;
    std::map<uint32_t, std::string> names_;
    // The symbol as the image has it, or the address in hexadecimal when no function is named
    // there.
    std::map<uint32_t, std::string> symbols_;
    std::set<std::string> taken_;
    std::deque<uint32_t> pending_;
};

// The functions reachable from `root`, calls through a register going anywhere they may.
std::set<std::string> reachable(const CallGraph& graph, const std::string& root) {
    std::set<std::string> seen{root};
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const auto function = graph.functions.find(pending.back());
        pending.pop_back();
        if (function == graph.functions.end()) {
            continue;
        }
        // Queued only when first seen, so cycles end here too.
        const auto visit = [&seen, &pending](const std::string& callee) {
            if (seen.insert(callee).second) {
                pending.push_back(callee);
            }
        };
        for (const Call& call : function->second.calls) {
            visit(call.callee);
        }
        if (!function->second.indirect_calls.empty()) {
            std::for_each(graph.address_taken.begin(), graph.address_taken.end(), visit);
        }
    }
    return seen;
}

}  // namespace

// Each call searches afresh; no depths are carried from one root to the next.
Depth deepest(const CallGraph& graph, const std::string& root) {
    return Search(graph).of(root);
}

ImageStack analyse(const f303sim::ElfImage& image,
                   const std::map<std::string, compiler_stack_usage::Frame>& compiler_frames) {
    const auto& sections = image.sections();
    // The table needs at least 8 bytes: the initial stack pointer, then the reset handler's
    // address.
    const auto vectors = std::find_if(sections.begin(), sections.end(), [](const auto& section) {
        return section.address == f303sim::FLASH_BASE && section.size >= 8;
    });
    if (vectors == sections.end()) {
        throw f303sim::ElfError(image.path() + ": no vector table at the flash base");
    }
    const std::vector<uint8_t> table = image.programmed_bytes(vectors->address, vectors->size);

    ImageStack stack;
    GraphBuilder builder(image, compiler_frames, stack);
    // Code addresses carry the Thumb bit in bit 0; it is cleared so that one function always has
    // one entry address.
    const std::string reset = builder.add(word_at(table, 4) & ~1U);
    std::vector<std::string> handlers;
    for (size_t offset = 8; offset + 4 <= table.size(); offset += 4) {
        // Zero marks a vector with no handler.
        if (const uint32_t handler = word_at(table, offset); handler != 0) {
            const std::string name = builder.add(handler & ~1U);
            // Many vectors often share one default handler. Listing it once keeps the handler
            // count and the tie list to distinct functions.
            if (std::find(handlers.begin(), handlers.end(), name) == handlers.end()) {
                handlers.push_back(name);
            }
        }
    }
    // Code pointers outside the vector table: in literal pools, constant tables, the
    // constructor lists and the initial values of data.
    std::set<std::string> address_taken;
    for (const f303sim::Segment& segment : image.segments()) {
        for (size_t offset = 0; offset + 4 <= segment.bytes.size(); offset += 4) {
            const uint32_t at = segment.physical_address + static_cast<uint32_t>(offset);
            const uint32_t word = word_at(segment.bytes, offset);
            const auto name = image.function_at(word & ~1U);
            const auto symbol = name ? image.symbol(*name) : std::nullopt;
            const bool in_vector_table =
                at >= vectors->address && at - vectors->address < vectors->size;
            // A word counts as a code pointer only when it is odd and names the exact start of a
            // function: for a function at 0x08000200, 0x08000201 passes and 0x08000205 does not. A
            // plain number that happens to match is taken too, which can only add candidates and
            // so never lowers the bound. Vector table entries are left out because the hardware
            // calls those.
            if ((word & 1U) != 0 && symbol && (symbol->value & ~1U) == (word & ~1U) &&
                !in_vector_table) {
                address_taken.insert(builder.add(word & ~1U));
            }
        }
    }
    builder.complete();
    stack.graph = std::move(builder.graph);
    const CallGraph& graph = stack.graph;
    // The searches below read this list, so it has to be filled before the first of them.
    stack.graph.address_taken.assign(address_taken.begin(), address_taken.end());

    stack.thread = deepest(graph, reset);
    const std::set<std::string> thread_code = reachable(graph, reset);
    for (const std::string& name : thread_code) {
        const auto function = graph.functions.find(name);
        if (function != graph.functions.end() && !function->second.indirect_calls.empty()) {
            stack.calls_through_register.push_back(name);
        }
        // Only code reachable from reset is asked, because the frame's size depends on the
        // interrupted code and not on the handler.
        stack.floating_point_context |= builder.uses_floating_point[name];
    }
    if (!stack.calls_through_register.empty()) {
        stack.address_taken = graph.address_taken;
    }
    stack.exception_frame_bytes =
        (stack.floating_point_context ? EXTENDED_FRAME_BYTES : BASIC_FRAME_BYTES) +
        FRAME_ALIGNMENT_BYTES;

    stack.handler_count = handlers.size();
    stack.handler = {0U, {}, {}};
    // Keeps the deepest handler and all that tie with it. Depths of 8, 24 and 24 first record the
    // 8, then clear it for the 24, then add the third beside the second. The empty-list test lets
    // the first handler in even at depth 0. One unbounded handler ends the loop, as no total is
    // possible then.
    for (const std::string& name : handlers) {
        const Depth depth = deepest(graph, name);
        if (!depth.bytes) {
            stack.handler = depth;
            stack.deepest_handlers = {name};
            break;
        }
        if (*depth.bytes > *stack.handler.bytes || stack.deepest_handlers.empty()) {
            stack.handler = depth;
            stack.deepest_handlers.clear();
        }
        if (*depth.bytes == *stack.handler.bytes) {
            stack.deepest_handlers.push_back(name);
        }
    }
    // The total counts a single exception at the thread's deepest point, so it covers handlers
    // that do not preempt one another.
    if (stack.thread.bytes && stack.handler.bytes) {
        stack.total_bytes =
            *stack.thread.bytes + stack.exception_frame_bytes + *stack.handler.bytes;
    }
    return stack;
}

std::vector<std::string> describe(const ImageStack& stack, std::optional<uint32_t> reserved_bytes) {
    const auto path_text = [](const Depth& depth) {
        std::string text;
        for (const Frame& frame : depth.path) {
            // The register mark belongs to the callee's frame, so it picks the arrow written in
            // front of that function.
            text += (text.empty()                    ? ""
                     : frame.called_through_register ? " -> (register) "
                                                     : " -> ") +
                    frame.function + " " + std::to_string(frame.bytes);
        }
        return text;
    };
    std::vector<std::string> lines;
    if (!stack.total_bytes) {
        // When neither part has a bound, the thread's reason is the one given.
        const Depth& failed = stack.thread.bytes ? stack.handler : stack.thread;
        lines.push_back("stack bound: none, " + failed.unbounded);
        return lines;
    }
    std::string headline = "stack bound: " + std::to_string(*stack.total_bytes);
    // The reserved size changes only the wording; the two figures are not compared here.
    headline += reserved_bytes ? " of the " + std::to_string(*reserved_bytes) +
                                     " bytes reserved (_Min_Stack_Size), at worst:"
                               : " bytes at worst:";
    lines.push_back(headline);
    lines.push_back("  " + path_text(stack.thread));
    lines.push_back("  + " + std::to_string(stack.exception_frame_bytes) +
                    " to enter an exception there: " +
                    (stack.floating_point_context
                         ? "a 26-word frame with the floating-point context"
                         : "an 8-word frame (the code never uses the floating-point unit)") +
                    " and 4 bytes of alignment");
    std::string handler = "  + " + std::to_string(*stack.handler.bytes) + " in its handler";
    // A handler that calls others is shown with its path, that of the first handler at this depth.
    // A path of one function says little, so the tied handlers are named instead, or just counted
    // when all of them tie.
    if (stack.handler.path.size() > 1) {
        handler += ": " + path_text(stack.handler);
    } else if (stack.deepest_handlers.size() == stack.handler_count && stack.handler_count > 1) {
        handler += ", any of the " + std::to_string(stack.handler_count);
    } else {
        handler += ", " + joined(stack.deepest_handlers, " or ");
    }
    lines.push_back(handler);
    if (!stack.calls_through_register.empty()) {
        lines.push_back("  calls through a register (in " +
                        joined(stack.calls_through_register, ", ") +
                        ") reach at most the functions whose address the image holds: " +
                        joined(stack.address_taken, ", "));
    }
    lines.push_back("  frames: " + std::to_string(stack.frames_from_compiler) +
                    " from the compiler's stack usage, " + std::to_string(stack.frames_from_code) +
                    " read from the code (the C library and start-up files)");
    if (!stack.disagreements.empty()) {
        lines.push_back("  frames the code shows otherwise than the compiler: " +
                        joined(stack.disagreements, ", "));
    }
    return lines;
}

}  // namespace stack_bound
