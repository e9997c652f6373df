// The VCD writer: a well-formed header, the values at time 0, then only changes under
// timestamps that only increase, at the nearest tick of the resolution.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "vcd_writer.h"

namespace {

using f303sim::VcdBit;
using f303sim::VcdError;
using f303sim::VcdHeader;
using f303sim::VcdWriter;

constexpr f303sim::Picoseconds NS = 1000;

// The shared starting point: signal 0 is LED, written as !, and signal 1 is TX, written as a
// double quote. One tick is 10 ns, so a change at 30 * NS lands on tick 3.
VcdHeader two_signals() {
    return {"tester",
            "z: undriven",
            10 * NS,
            "Board",
            {{"LED", VcdBit::HighImpedance}, {"TX", VcdBit::One}}};
}

TEST(VcdWriter, HeaderDeclaresEachSignalAndDumpsItsValueAtTimeZero) {
    std::ostringstream out;
    VcdWriter writer(out, two_signals());
    // With no change made, finishing at tick 0 still writes the initial values, and no second #0
    // after them.
    writer.finish(0);
    EXPECT_EQ(out.str(),
              "$version tester $end\n"
              "$comment z: undriven $end\n"
              "$timescale 10 ns $end\n"
              "$scope module Board $end\n"
              "$var wire 1 ! LED $end\n"
              "$var wire 1 \" TX $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "z!\n"
              "1\"\n"
              "$end\n");
}

TEST(VcdWriter, WritesOnlyChangesUnderIncreasingTimestamps) {
    std::ostringstream out;
    VcdWriter writer(out, two_signals());
    writer.change(0, 0, VcdBit::Zero);       // at time 0: part of the initial values
    // TX already starts at One, so tick 2 must not appear in the output at all.
    writer.change(20 * NS, 1, VcdBit::One);  // no change
    writer.change(30 * NS, 1, VcdBit::Zero);
    writer.change(30 * NS, 0, VcdBit::One);
    // 40 and 44 ns both round to tick 4, where TX goes 1, 0, 1. Only the last value counts against
    // the 0 of tick 3, so a single 1 is written.
    writer.change(40 * NS, 1, VcdBit::One);  // a glitch within one tick, back where it was
    writer.change(44 * NS, 1, VcdBit::Zero);
    writer.change(44 * NS, 1, VcdBit::One);
    writer.change(50 * NS, 1, VcdBit::Zero);
    // Nothing changes at tick 10: the bare timestamp marks how long the trace lasts.
    writer.finish(100 * NS);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(text.find("#0\n")),
              "#0\n$dumpvars\n0!\n1\"\n$end\n"
              "#3\n1!\n0\"\n"
              "#4\n1\"\n"
              "#5\n0\"\n"
              "#10\n");
}

TEST(VcdWriter, RoundsToTheNearestTickAndRefusesTimeGoingBack) {
    std::ostringstream out;
    VcdWriter writer(out, two_signals());
    writer.change(14'999, 0, VcdBit::One);   // 1.4999 ticks
    writer.change(15'000, 0, VcdBit::Zero);  // 1.5 ticks
    // 4,999 ps rounds to tick 0, but tick 2 has been reached. The refused value leaves no mark on
    // the output, and the writer goes on working afterwards.
    EXPECT_THROW(writer.change(4'999, 0, VcdBit::One), VcdError);
    // 2.4999 ticks round down, so this joins LED's change under #2, while the finish at 2.5 ticks
    // rounds up to #3.
    writer.change(24'999, 1, VcdBit::Zero);  // still tick 2
    writer.finish(25'000);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(text.find("$end\n#1")), "$end\n#1\n1!\n#2\n0!\n0\"\n#3\n");
}

TEST(VcdWriter, TimescalesAreThoseVcdCanState) {
    EXPECT_EQ(VcdWriter::timescale(1), "1 ps");
    EXPECT_EQ(VcdWriter::timescale(10 * NS), "10 ns");
    EXPECT_EQ(VcdWriter::timescale(100'000 * NS), "100 us");
    EXPECT_EQ(VcdWriter::timescale(f303sim::PICOSECONDS_PER_SECOND), "1 s");
    // Zero, two values that are not 1, 10 or 100 of a unit, and 1000 s, beyond the largest scale
    // of 100 s.
    const f303sim::Picoseconds bad_scales[] = {0, 2, 20 * NS,
                                               1000 * f303sim::PICOSECONDS_PER_SECOND};
    for (const f303sim::Picoseconds bad : bad_scales) {
        EXPECT_THROW(VcdWriter::timescale(bad), VcdError) << bad;
    }
}

TEST(VcdWriter, IdentifiersArePrintableAndDistinct) {
    std::set<std::string> seen;
    // There are 94 printable characters, so at most 94 + 94 * 94 = 8930 codes have one or two.
    // Going to 20,000 forces longer codes into the check as well.
    for (std::size_t index = 0; index < 20'000; ++index) {
        const std::string code = VcdWriter::identifier(index);
        for (const char c : code) {
            ASSERT_TRUE(c >= '!' && c <= '~') << index;
        }
        ASSERT_TRUE(seen.insert(code).second) << index;
    }
    EXPECT_EQ(VcdWriter::identifier(93), "~");
    EXPECT_EQ(VcdWriter::identifier(94).size(), 2U);
}

TEST(VcdWriter, RefusesNamesAViewerCouldNotRead) {
    std::ostringstream out;
    VcdHeader header = two_signals();
    // VCD separates its words by white space, so a name with a space would read as two.
    header.signals[1].name = "USART1 TX";
    EXPECT_THROW(VcdWriter(out, header), VcdError);
    // Starts again from a good header, so that the empty scope is the only reason left to refuse
    // it.
    header = two_signals();
    header.scope = "";
    EXPECT_THROW(VcdWriter(out, header), VcdError);
}

}  // namespace
