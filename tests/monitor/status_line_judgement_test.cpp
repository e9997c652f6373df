// The status line read strictly: every departure from its format is named, and every wrong
// value is named with what was expected and where that comes from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_layout.h"
#include "good_board.h"
#include "status_line.h"

namespace {

using crc_monitor::Problem;
using crc_monitor::StatusFields;

// Builds what a board sending GOOD should be judged against, so judge() finds nothing wrong with
// GOOD. The CRC is computed here and the raw value is its bitwise complement: CBF43926 gives
// 340BC6D9. The braces fill the members by position, so the order of the values matters.
crc_monitor::Expectation expectation() {
    const uint32_t crc = selftest::crc32_of("123456789");
    return {crc, ~crc, 0, 146, 8380, 0x637E75D6, "fw.elf", selftest::HseInput::Crystal};
}

// Swaps only the first occurrence of the text, in a copy of the line. The text must be there:
// otherwise find() gives npos and replace() throws std::out_of_range, so a changed GOOD cannot
// leave a case untested unnoticed.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
    return line.replace(line.find(from), from.size(), to);
}

TEST(StatusLine, AGoodLineGivesItsFieldsAndNoProblem) {
    const auto parsed = crc_monitor::parse_status_line(GOOD);
    ASSERT_TRUE(std::holds_alternative<StatusFields>(parsed));
    const auto& fields = std::get<StatusFields>(parsed);
    EXPECT_EQ(fields.crc, 0xCBF43926U);
    EXPECT_EQ(fields.raw, 0x340BC6D9U);
    EXPECT_EQ(fields.failures, 0U);
    EXPECT_EQ(fields.cases, 146U);
    EXPECT_EQ(fields.image_len, 8380U);
    EXPECT_EQ(fields.image_crc, 0x637E75D6U);
    EXPECT_TRUE(crc_monitor::judge(fields, expectation()).empty());

    // 4294967295 is 2^32 - 1, the largest count a 32-bit field holds. It must be read whole; one
    // more is refused in the test below.
    const auto largest =
        crc_monitor::parse_status_line(replaced(GOOD, "fail=0", "fail=4294967295"));
    ASSERT_TRUE(std::holds_alternative<StatusFields>(largest));
    EXPECT_EQ(std::get<StatusFields>(largest).failures, 4294967295U);
}

TEST(StatusLine, EachDepartureFromTheFormatIsNamed) {
    struct Case {
        // The whole line as received, with its line ending.
        std::string line;
        std::string field;
        std::string words;  // in the problem's description
    };
    // Each row breaks the format in one place, so the field named is unambiguous. The row with a
    // NUL byte gives its length, 11 (two bytes, seven letters, CR and LF), because a string built
    // from the bare literal would end at the NUL. In the last row a new line starts inside the
    // value of raw, after "34".
    const std::vector<Case> cases = {
        {replaced(GOOD, "CBF43926", "cbf43926"), "CRC", "upper-case"},
        {replaced(GOOD, "340BC6D9", "340BC6D"), "raw", "\"340BC6D\""},
        {replaced(GOOD, "637E75D6", "637E75D6A"), "image_crc", "eight"},
        {replaced(GOOD, "fail=0", "fail=00"), "fail", "without leading zeros"},
        {replaced(GOOD, "fail=0", "fail=-1"), "fail", "\"-1\""},
        {replaced(GOOD, "cases=146", "cases=4294967296"), "cases", "32-bit"},
        {replaced(GOOD, "image_len=8380", "image_len="), "image_len", "\"\""},
        {replaced(GOOD, " raw=", "  raw="), "format", "\" raw=\" after CRC"},
        {replaced(GOOD, " fail=0 cases=146", " cases=146 fail=0"), "format", "\" fail=\""},
        {replaced(GOOD, "CRC=", "crc="), "format", "after the line's start"},
        {replaced(GOOD, "\r\n", "\n"), "format", "CR LF"},
        {replaced(GOOD, "\r\n", " \r\n"), "format", "CR LF"},
        {replaced(GOOD, "\r\n", "\r\r\n"), "format", "\"\\r\\r\\n\""},
        {std::string("\xFF\x00garbage\r\n", 11), "format", "\"\\xFF\\x00garbage"},
        {"CRC=CBF43926 raw=34CRC=CBF43926 raw=340BC6D9\r\n", "raw", "cut short"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(crc_monitor::printable(each.line));
        const auto parsed = crc_monitor::parse_status_line(each.line);
        // Stops the test before std::get, which would throw on a line that was wrongly accepted.
        ASSERT_TRUE(std::holds_alternative<Problem>(parsed));
        const Problem& problem = std::get<Problem>(parsed);
        EXPECT_EQ(problem.field, each.field);
        // Looks for a fragment only, so the rest of the message can be reworded without touching
        // the table.
        EXPECT_NE(crc_monitor::describe(problem).find(each.words), std::string::npos)
            << crc_monitor::describe(problem);
    }
}

TEST(StatusLine, EachWrongValueIsNamedWithExpectedAndSeen) {
    struct Case {
        std::string from;
        std::string to;
        std::string description;
    };
    // Each replacement keeps the line well formed, so parsing succeeds and only judge() can
    // object.
    const std::vector<Case> cases = {
        {"CRC=CBF43926", "CRC=CBF43927",
         "CRC: expected CBF43926 (the standard CRC-32 of \"123456789\"), seen CBF43927"},
        {"raw=340BC6D9", "raw=00000000", "raw: expected 340BC6D9"},
        {"fail=0", "fail=133", "fail: expected 0, seen 133: the self-test counted 133 failures"},
        {"cases=146", "cases=145", "cases: expected 146 (the battery's cases), seen 145"},
        {"image_len=8380", "image_len=8384",
         "image_len: expected 8380 (from fw.elf), seen 8384: this board runs another image"},
        {"image_crc=637E75D6", "image_crc=12345678",
         "image_crc: expected 637E75D6 (from fw.elf), seen 12345678: this board runs another "
         "image of the same length, or its flash is corrupt"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.to);
        const auto parsed = crc_monitor::parse_status_line(replaced(GOOD, each.from, each.to));
        const auto problems = crc_monitor::judge(std::get<StatusFields>(parsed), expectation());
        // One wrong value must give one problem. CRC=CBF43927 is no longer the complement of raw,
        // yet only CRC is reported, since each field is held against its own expectation.
        ASSERT_EQ(problems.size(), 1U);
        // Compares the beginning only: the row for raw leaves out what follows the expected value.
        EXPECT_EQ(crc_monitor::describe(problems[0]).substr(0, each.description.size()),
                  each.description);
    }
}

TEST(StatusLine, RejectedImageBoundsAreToldApartFromAnotherImage) {
    // One failure is counted, and length and CRC are both zero. The outer call replaces the two
    // image fields together, as they stand side by side in the line.
    const std::string line =
        replaced(replaced(GOOD, "fail=0", "fail=1"), "image_len=8380 image_crc=637E75D6",
                 "image_len=0 image_crc=00000000");
    const auto problems = crc_monitor::judge(
        std::get<StatusFields>(crc_monitor::parse_status_line(line)), expectation());
    // Must hold before the indexing below. Problems come in the line's order, which puts image_len
    // and image_crc at 1 and 2.
    ASSERT_EQ(problems.size(), 3U);
    EXPECT_EQ(problems[1].field, "image_len");
    EXPECT_EQ(problems[2].field, "image_crc");
    EXPECT_NE(problems[2].meaning.find("image bounds implausible"), std::string::npos);
}

}  // namespace
