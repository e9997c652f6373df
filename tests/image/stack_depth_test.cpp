// The worst-case stack depth of the built image, against the compiler's own frames for it, the
// stack the image reserves, and image-report's report of it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler_stack_usage.h"
#include "elf_image.h"
#include "scratch_directory.h"
#include "stack_bound.h"

namespace {

// The tests share one image, one set of compiler frames and one analysis, and only read them. They
// stay independent of each other's order as long as no test changes what these pointers lead to.
class FirmwareStack : public testing::Test {
  protected:
    // Googletest runs this once before the suite's first test. The analysis takes the other two
    // objects as input, so it has to be made last.
    static void SetUpTestSuite() {
        image_ = new f303sim::ElfImage(f303sim::ElfImage::load(FIRMWARE_ELF));
        frames_ = new std::map<std::string, compiler_stack_usage::Frame>(
            compiler_stack_usage::read_call_graph_directory(FIRMWARE_CALL_GRAPH));
        stack_ = new stack_bound::ImageStack(stack_bound::analyse(*image_, *frames_));
    }
    static void TearDownTestSuite() {
        delete stack_;
        delete frames_;
        delete image_;
    }

    static inline f303sim::ElfImage* image_ = nullptr;
    static inline std::map<std::string, compiler_stack_usage::Frame>* frames_ = nullptr;
    static inline stack_bound::ImageStack* stack_ = nullptr;
};

TEST_F(FirmwareStack, BoundFitsTheReservedStack) {
    // An empty total means no bound was found. The assertion ends the test before the dereferences
    // below, and prints what left the thread or the handler side unbounded.
    ASSERT_TRUE(stack_->total_bytes) << stack_->thread.unbounded << stack_->handler.unbounded;
    RecordProperty("stack_bound_bytes", static_cast<int>(*stack_->total_bytes));
    // The linker symbol carries the reserved size as its value, not an address to read from. The
    // bound must stay strictly below it.
    EXPECT_LT(*stack_->total_bytes, image_->require_symbol("_Min_Stack_Size").value);
    // At least the compiler's frames of main and the transmit it calls, and the smallest frame
    // an exception pushes on top.
    EXPECT_GE(*stack_->total_bytes,
              frames_->at("main").bytes + frames_->at("HAL_UART_Transmit").bytes + 8 * 4);
}

TEST_F(FirmwareStack, DeepestPathRunsFromResetThroughMain) {
    const auto& path = stack_->thread.path;
    // Stops a short path from being indexed out of range below.
    ASSERT_GE(path.size(), 3U);
    EXPECT_EQ(path[0].function, "Reset_Handler");
    EXPECT_EQ(path[1].function, "main");
    EXPECT_EQ(path[1].bytes, frames_->at("main").bytes) << "main calls with its whole frame";
    uint32_t sum = 0;
    for (const auto& frame : path) {
        sum += frame.bytes;
    }
    EXPECT_EQ(sum, stack_->thread.bytes);
    // The worst case is an exception arriving at the thread's deepest point: the thread's path,
    // the frame the exception pushes, then the handler's own depth. A handler without a depth
    // counts as 0 here.
    EXPECT_EQ(*stack_->total_bytes,
              sum + stack_->exception_frame_bytes + stack_->handler.bytes.value_or(0));
}

TEST_F(FirmwareStack, FramesReadFromTheCodeAreTheCompilersOwn) {
    // Every function the compiler generated at the link, as the walk of its code finds it.
    EXPECT_GE(stack_->frames_from_compiler, 20U);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // disagreements themselves.
    EXPECT_EQ(stack_->disagreements, std::vector<std::string>{});
    // The C library comes prebuilt: its frames are read from the code alone.
    EXPECT_GT(stack_->frames_from_code, 0U);
}

// Runs the tool through the shell and returns its exit status with stdout and stderr merged.
// Spaces in the arguments separate them. The status is -1 when the pipe cannot be opened or the
// tool is ended by a signal.
std::pair<int, std::string> image_report(const std::string& arguments) {
    FILE* pipe = popen((std::string(IMAGE_REPORT) + " " + arguments + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(FirmwareStack, ReportedWithTheSizes) {
    const auto [status, output] =
        image_report(std::string(FIRMWARE_ELF) + " " + FIRMWARE_CALL_GRAPH);
    EXPECT_EQ(status, 0);
    const std::string headline = "\n  stack bound: " + std::to_string(*stack_->total_bytes) +
                                 " of the 1024 bytes reserved (_Min_Stack_Size), at worst:\n";
    EXPECT_NE(output.find(headline), std::string::npos) << output;
    // The space after main keeps a longer name that begins with it from matching.
    EXPECT_NE(output.find("\n    Reset_Handler 0 -> main "), std::string::npos) << output;
}

TEST_F(FirmwareStack, ReportRefusesAMissingOrBrokenCallGraphInOneLine) {
    const auto [status, output] = image_report(std::string(FIRMWARE_ELF) + " /nonexistent/dir");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(output, "image-report: /nonexistent/dir: no such directory\n");

    const ScratchDirectory directory("broken-call-graph");
    const std::filesystem::path file = directory.path() / "main.ci";
    // 4294967304 is 2^32 + 8, so cut to 32 bits it would pass as a believable frame of 8 bytes.
    // The temporary stream closes at the end of the statement, which puts the text on disk before
    // the tool reads it.
    std::ofstream(file) << "node: { title: \"main\" label: \"main\\nmain.cpp:1:5\\n"
                           "4294967304 bytes (static)\" }\n";
    const auto [broken_status, broken_output] =
        image_report(std::string(FIRMWARE_ELF) + " " + directory.path().string());
    EXPECT_EQ(broken_status, 2);
    EXPECT_EQ(broken_output, "image-report: " + file.string() +
                                 ": main: a frame of 4294967304 bytes is beyond a 32-bit "
                                 "address space\n");
}

}  // namespace
