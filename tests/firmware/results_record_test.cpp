// The self-test results record in RAM: zero when main starts, and after the battery each member
// equal to what zlib says it must be. The members and their sizes are the firmware library's
// list, which these tests hold against their own reading of what each member must hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board_run.h"
#include "firmware_layout.h"
#include "programmed_flash.h"
#include "record_verdict.h"
#include "results_record.h"

namespace {

TEST(ResultsRecord, EveryMemberIsZeroWhenMainIsEntered) {
    BoardRun board(firmware_elf());
    std::map<std::string, std::vector<uint32_t>> at_main;
    board.when_entering("main", [&] {
        for (const selftest::RecordMember& member : selftest::record_members()) {
            for (uint32_t i = 0; i < member.words; ++i) {
                at_main[std::string(member.name)].push_back(board.word(member.name, i));
            }
        }
    });
    board.run_for(f303sim::milliseconds(1));
    ASSERT_EQ(at_main.size(), selftest::record_members().size()) << "main was entered";
    for (const auto& [name, words] : at_main) {
        EXPECT_EQ(words, std::vector<uint32_t>(words.size(), 0U)) << name;
    }
}

// What zlib and the image's own segments say each member holds after a run on a good board
// (each word of crc_splits the same).
std::map<std::string, uint32_t> zlib_expectation(const f303sim::ElfImage& image) {
    const uint32_t check = selftest::crc32_of("123456789");
    const uint32_t eight = selftest::crc32_of("12345678");
    // The settings record: "WN", then 01 00 04 00 and 10 20 30 40 50 60.
    const std::string settings("WN\x01\x00\x04\x00\x10\x20\x30\x40\x50\x60", 12);
    const std::vector<uint8_t> flash = programmed_flash(image);
    return {{"crc_single", check},
            {"crc_raw", ~check},
            {"crc_splits", check},
            {"crc_unaligned", check},
            {"crc_prefix", selftest::crc32_of("1234")},
            {"crc_accumulated", check},
            {"crc_tail_calculate", selftest::crc32_of("56789")},
            {"crc_words8", eight},
            {"crc_bytes8", eight},
            {"crc_settings", selftest::crc32_of(settings)},
            {"crc_failures", 0},
            {"crc_cases", 1 + 10 + 1 + 132 + 1 + 1},
            {"crc_input_error", 0},
            {"uart_status", 0},
            {"image_crc", selftest::crc32_of(flash)},
            {"image_bytes", static_cast<uint32_t>(flash.size())}};
}

TEST(ResultsRecord, AfterTheBatteryEachMemberMatchesZlib) {
    BoardRun board(firmware_elf());
    board.run_for(f303sim::milliseconds(100));

    // The library lists every member this reading knows, and no other.
    const std::map<std::string, uint32_t> expected = zlib_expectation(board.image());
    ASSERT_EQ(expected.size(), selftest::record_members().size());
    for (const selftest::RecordMember& member : selftest::record_members()) {
        const std::string name(member.name);
        ASSERT_TRUE(expected.contains(name)) << name;
        for (uint32_t i = 0; i < member.words; ++i) {
            EXPECT_EQ(board.word(name, i), expected.at(name)) << name << "[" << i << "]";
        }
    }
}

// The simulator's verdict expects of each word what zlib says, and judges only once the
// self-test has finished: 5 ms into the run the battery is still writing the record.
TEST(ResultsRecord, TheVerdictExpectsWhatZlibSaysOnceTheSelfTestHasFinished) {
    BoardRun board(firmware_elf());
    const selftest::RecordVerdict early = board.verdict(board.run_for(f303sim::milliseconds(5)));
    EXPECT_EQ(early.outcome, selftest::RecordVerdict::Outcome::None);
    EXPECT_NE(early.reason.find("before the self-test finished"), std::string::npos)
        << early.reason;

    const selftest::RecordVerdict verdict =
        board.verdict(board.run_for(f303sim::milliseconds(100)));
    EXPECT_EQ(verdict.outcome, selftest::RecordVerdict::Outcome::Pass) << verdict.reason;
    const std::map<std::string, uint32_t> expected = zlib_expectation(board.image());
    std::vector<std::string> names;
    for (const selftest::RecordMember& member : selftest::record_members()) {
        const std::string name(member.name);
        for (uint32_t i = 0; i < member.words; ++i) {
            names.push_back(member.words == 1 ? name : name + "[" + std::to_string(i) + "]");
        }
    }
    ASSERT_EQ(verdict.words.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const selftest::WordVerdict& word = verdict.words[i];
        EXPECT_EQ(word.name, names[i]);
        EXPECT_EQ(word.expected, expected.at(names[i].substr(0, names[i].find('[')))) << word.name;
        EXPECT_EQ(word.seen, word.expected) << word.name;
    }
}

}  // namespace
