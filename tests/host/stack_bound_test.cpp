// The worst-case stack depth: the deepest path over call graphs with known frames, the
// compiler's call-graph files, and the walk of linked code on a small assembled program whose
// frames its source states (programs/stack_paths.S).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_stack_usage.h"
#include "elf_image.h"
#include "stack_bound.h"

namespace {

using stack_bound::CallGraph;
using stack_bound::Depth;
using stack_bound::Function;

// "name bytes" for each frame of a path, " -> " between, "(register) " before a callee reached
// through a register.
std::string path_of(const Depth& depth) {
    std::string text;
    for (const auto& frame : depth.path) {
        text += (text.empty() ? "" : " -> ") +
                std::string(frame.called_through_register ? "(register) " : "") + frame.function +
                " " + std::to_string(frame.bytes);
    }
    return text;
}

TEST(StackGraph, DeepestPathOrWhyThereIsNone) {
    const Function leaf{4, {}, {}, {}};
    const Function variable{8, {}, {}, "has a frame whose size is known only when it runs"};
    struct Case {
        const char* what;
        CallGraph graph;
        std::optional<uint32_t> bytes;
        std::string path_or_reason;
    };
    const std::vector<Case> cases = {
        {"a chain adds the bytes held at each call, not the whole frames",
         {{{"root", {8, {{8, "mid"}}, {}, {}}},
           {"mid", {16, {{12, "wide"}, {16, "leaf"}}, {}, {}}},
           {"wide", {8, {}, {}, {}}},
           {"leaf", leaf}},
          {}},
         28,
         "root 8 -> mid 12 -> wide 8"},
        {"a frame deeper than any call stands alone",
         {{{"root", {40, {{8, "leaf"}}, {}, {}}}, {"leaf", leaf}}, {}},
         40,
         "root 40"},
        {"a call through a register reaches the deepest function whose address is held",
         {{{"root", {8, {}, {8}, {}}},
           {"small", leaf},
           {"big", {20, {}, {}, {}}},
           {"never", {90, {}, {}, {}}}},
          {"big", "small"}},
         28,
         "root 8 -> (register) big 20"},
        {"direct recursion",
         {{{"root", {8, {{8, "root"}}, {}, {}}}}, {}},
         {},
         "recursion: root -> root"},
        {"recursion further down",
         {{{"root", {8, {{8, "a"}}, {}, {}}},
           {"a", {8, {{8, "b"}}, {}, {}}},
           {"b", {8, {{8, "a"}}, {}, {}}}},
          {}},
         {},
         "recursion: a -> b -> a"},
        {"recursion through a register",
         {{{"root", {8, {}, {8}, {}}}, {"callback", {8, {{8, "root"}}, {}, {}}}}, {"callback"}},
         {},
         "recursion: root -> callback -> root"},
        {"a call through a register where no address is held",
         {{{"root", {8, {}, {8}, {}}}}, {}},
         {},
         "root calls through a register, and the image holds no function's address"},
        {"a frame of variable size",
         {{{"root", {8, {{8, "variable"}}, {}, {}}}, {"variable", variable}}, {}},
         {},
         "variable has a frame whose size is known only when it runs"},
        {"a callee with no code",
         {{{"root", {8, {{8, "gone"}}, {}, {}}}}, {}},
         {},
         "gone: its code is not in the image"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const Depth depth = stack_bound::deepest(test.graph, "root");
        EXPECT_EQ(depth.bytes, test.bytes);
        EXPECT_EQ(depth.bytes ? path_of(depth) : depth.unbounded, test.path_or_reason);
    }
}

TEST(CompilerStackUsage, FramesByAssemblerName) {
    // As GCC 12 writes them at a link-time optimised link: local functions titled with their
    // unit's object file, functions of other units (the C library) without a frame.
    const std::string text =
        "graph: { title: \"/tmp/cc1.ltrans0.o\"\n"
        "node: { title: \"/tmp/cc1.ltrans0.o:_ZN12_GLOBAL__N_14feedEPKmm.constprop.0\" label: "
        "\"feed.constprop\\nsrc/crc.cpp:54:10\\n20 bytes (static)\" }\n"
        "node: { title: \"main\" label: \"main\\nsrc/main.cpp:134:19\\n160 bytes (static)\" }\n"
        "node: { title: \"snprintf\" label: \"snprintf\\n/usr/include/newlib/stdio.h:266:5\" "
        "shape : ellipse }\n"
        "edge: { sourcename: \"main\" targetname: \"snprintf\" label: \"src/main.cpp:202:36\" }\n"
        "node: { title: \"grows\" label: \"grows\\nsrc/a.c:3:5\\n8 bytes (dynamic)\" }\n"
        "node: { title: \"pushes\" label: \"pushes\\nsrc/a.c:9:5\\n24 bytes (dynamic,bounded)\" }\n"
        "}\n";
    const auto frames = compiler_stack_usage::parse_call_graph(text);
    ASSERT_EQ(frames.size(), 4U);
    const std::vector<std::tuple<std::string, uint32_t, bool>> expected = {
        {"_ZN12_GLOBAL__N_14feedEPKmm.constprop.0", 20, true},
        {"main", 160, true},
        {"grows", 8, false},
        {"pushes", 24, true}};
    for (const auto& [name, bytes, bounded] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(frames.contains(name));
        EXPECT_EQ(frames.at(name).bytes, bytes);
        EXPECT_EQ(frames.at(name).bounded, bounded);
    }
}

TEST(CompilerStackUsage, AFrameBeyondA32BitAddressSpaceIsRefused) {
    const auto graph = [](const std::string& bytes) {
        return "node: { title: \"main\" label: \"main\\nsrc/main.cpp:134:19\\n" + bytes +
               " bytes (static)\" }\n";
    };
    EXPECT_EQ(compiler_stack_usage::parse_call_graph(graph("4294967295")).at("main").bytes,
              4294967295U);
    // Read into 32 bits, the first two would be frames of 0 and 8 bytes.
    for (const std::string bytes : {"4294967296", "4294967304", "123456789012345678901234567890"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(compiler_stack_usage::parse_call_graph(graph(bytes)),
                     compiler_stack_usage::CallGraphError);
    }
}

TEST(CompilerStackUsage, ADirectoryWithoutCallGraphFilesIsRefused) {
    EXPECT_THROW(compiler_stack_usage::read_call_graph_directory(STACK_PATHS_ELF),
                 compiler_stack_usage::CallGraphError);
    EXPECT_THROW(compiler_stack_usage::read_call_graph_directory(PROGRAM_DIR),
                 compiler_stack_usage::CallGraphError);
}

// The frames and bytes held below come from the comments of programs/stack_paths.S.
TEST(LinkedCode, DeepestPathOfTheAssembledProgram) {
    const auto image = f303sim::ElfImage::load(STACK_PATHS_ELF);
    const auto stack = stack_bound::analyse(image, {});
    EXPECT_EQ(path_of(stack.thread), "Reset_Handler 0 -> deepest 36 -> wide_frame 304");
    // callback_big pushes floating-point registers: an exception in the code it interrupts
    // takes the 26-word frame, plus a word of alignment.
    EXPECT_TRUE(stack.floating_point_context);
    EXPECT_EQ(stack.exception_frame_bytes, 26U * 4 + 4);
    // Its call of leaf adds nothing to the frame: leaf holds no stack.
    EXPECT_EQ(path_of(stack.handler), "SysTick_Handler 8");
    EXPECT_EQ(stack.handler_count, 2U);
    EXPECT_EQ(stack.total_bytes, 340U + 108 + 8);
    EXPECT_EQ(stack.calls_through_register, (std::vector<std::string>{"dispatch"}));
    // The callback table's and the literal pool's addresses, not the vector table's.
    EXPECT_EQ(stack.address_taken,
              (std::vector<std::string>{"callback_big", "callback_small", "leaf"}));
    EXPECT_EQ(stack.frames_from_compiler, 0U);
    EXPECT_TRUE(stack.disagreements.empty());
}

TEST(LinkedCode, CallsAsTheCodeMakesThem) {
    const auto stack = stack_bound::analyse(f303sim::ElfImage::load(STACK_PATHS_ELF), {});
    const auto calls_of = [&stack](const std::string& name) {
        std::string text;
        const Function& function = stack.graph.functions.at(name);
        for (const auto& call : function.calls) {
            text += call.callee + " " + std::to_string(call.held_bytes) + ", ";
        }
        for (const uint32_t held : function.indirect_calls) {
            text += "(register) " + std::to_string(held) + ", ";
        }
        return text;
    };
    // The weak hook's call is never reached; the register loaded with leaf's address calls it.
    EXPECT_EQ(calls_of("run_hooks"), "leaf 8, ");
    // Through the jump table: the callback, the tail call with nothing held, the call of a
    // function that never returns, after which nothing is read.
    EXPECT_EQ(calls_of("dispatch"), "leaf 0, halt 8, (register) 8, ");
    EXPECT_EQ(calls_of("halt"), "");
    EXPECT_EQ(stack.graph.functions.at("callback_big").frame_bytes, 52U);
}

TEST(LinkedCode, CompilerFramesOverTheCode) {
    const auto image = f303sim::ElfImage::load(STACK_PATHS_ELF);
    struct Case {
        const char* what;
        std::map<std::string, compiler_stack_usage::Frame> frames;
        std::optional<uint32_t> total;
        std::string disagreement_or_reason;
    };
    const std::vector<Case> cases = {
        {"the same figure", {{"wide_frame", {304, true}}}, 456, ""},
        {"a larger figure counts, and is held at every call",
         {{"deepest", {48, true}}},
         456 + 12,
         "deepest (compiler 48, code 36)"},
        {"a frame of variable size",
         {{"wide_frame", {304, false}}},
         {},
         "wide_frame has a frame whose size is known only when it runs"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const auto stack = stack_bound::analyse(image, test.frames);
        EXPECT_EQ(stack.total_bytes, test.total);
        EXPECT_EQ(stack.frames_from_compiler, 1U);
        if (test.total) {
            EXPECT_EQ(stack.disagreements.empty() ? "" : stack.disagreements.front(),
                      test.disagreement_or_reason);
        } else {
            EXPECT_EQ(stack.thread.unbounded, test.disagreement_or_reason);
        }
    }
}

TEST(LinkedCode, NoBoundWhereTheProgramHasNone) {
    struct Case {
        const char* elf;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {STACK_PATHS_RECURSIVE_ELF, "recursion: dispatch -> callback_small -> dispatch"},
        {STACK_PATHS_VARIABLE_FRAME_ELF,
         "SysTick_Handler cannot be followed: it sets the stack pointer from a register at "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.elf);
        const auto stack = stack_bound::analyse(f303sim::ElfImage::load(test.elf), {});
        EXPECT_FALSE(stack.total_bytes);
        const std::vector<std::string> lines = stack_bound::describe(stack, 1024);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].rfind("stack bound: none, " + std::string(test.reason), 0), 0U)
            << lines[0];
    }
}

}  // namespace
