// The stack depth the board measures against the bound computed from the image's call graph:
// the deepest any run goes is within the bound, and at least main's own frame.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "board_run.h"
#include "compiler_stack_usage.h"
#include "stack_bound.h"

namespace {

TEST(StackDepthOnBoard, MeasuredDepthIsWithinTheBound) {
    const auto frames = compiler_stack_usage::read_call_graph_directory(FIRMWARE_CALL_GRAPH);
    const f303sim::ElfImage image = f303sim::ElfImage::load(firmware_elf());
    const stack_bound::ImageStack bound = stack_bound::analyse(image, frames);
    ASSERT_TRUE(bound.total_bytes) << bound.thread.unbounded << bound.handler.unbounded;
    // The normal run, and the runs that reach the error stop and the transmit's time-out.
    for (const char* fault : {"", "no-hse", "uart-stall", "crc-readout-xor=1"}) {
        SCOPED_TRACE(fault);
        BoardRun board(firmware_elf(), *fault == '\0' ? std::vector<std::string>{}
                                                      : std::vector<std::string>{fault});
        const f303sim::RunSummary summary = board.run_for(f303sim::milliseconds(1100));
        ASSERT_TRUE(summary.stack);
        EXPECT_EQ(summary.stack->reserved_bytes, image.require_symbol("_Min_Stack_Size").value);
        EXPECT_LE(summary.stack->used_bytes, *bound.total_bytes);
        EXPECT_GE(summary.stack->used_bytes, frames.at("main").bytes);
        RecordProperty(std::string("stack_used_bytes") + fault,
                       static_cast<int>(summary.stack->used_bytes));
    }
    RecordProperty("stack_bound_bytes", static_cast<int>(*bound.total_bytes));
}

}  // namespace
