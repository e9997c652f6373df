// The self-test results record in RAM: zero when main starts, and after the battery each member
// equal to what zlib says it must be.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board_run.h"
#include "firmware_layout.h"
#include "programmed_flash.h"

namespace {

TEST(ResultsRecord, EveryMemberIsZeroWhenMainIsEntered) {
    BoardRun board(firmware_elf());
    std::map<std::string, std::vector<uint32_t>> at_main;
    board.when_entering("main", [&] {
        for (const auto& [name, words] : RESULTS_RECORD) {
            for (uint32_t i = 0; i < words; ++i) {
                at_main[name].push_back(board.word(name, i));
            }
        }
    });
    board.run_for(f303sim::milliseconds(1));
    ASSERT_EQ(at_main.size(), RESULTS_RECORD.size()) << "main was entered";
    for (const auto& [name, words] : at_main) {
        EXPECT_EQ(words, std::vector<uint32_t>(words.size(), 0U)) << name;
    }
}

TEST(ResultsRecord, AfterTheBatteryEachMemberMatchesZlib) {
    BoardRun board(firmware_elf());
    board.run_for(f303sim::milliseconds(100));

    const uint32_t check = firmware_layout::crc32_of("123456789");
    const uint32_t eight = firmware_layout::crc32_of("12345678");
    // The settings record: "WN", then 01 00 04 00 and 10 20 30 40 50 60.
    const std::string settings("WN\x01\x00\x04\x00\x10\x20\x30\x40\x50\x60", 12);
    const std::vector<uint8_t> flash = programmed_flash(board.image());
    const std::map<std::string, uint32_t> expected = {
        {"crc_single", check},
        {"crc_raw", ~check},
        {"crc_unaligned", check},
        {"crc_prefix", firmware_layout::crc32_of("1234")},
        {"crc_accumulated", check},
        {"crc_tail_calculate", firmware_layout::crc32_of("56789")},
        {"crc_words8", eight},
        {"crc_bytes8", eight},
        {"crc_settings", firmware_layout::crc32_of(settings)},
        {"crc_failures", 0},
        {"crc_cases", 1 + 10 + 1 + 132 + 1 + 1},
        {"crc_input_error", 0},
        {"uart_status", 0},
        {"image_crc", firmware_layout::crc32_of(flash)},
        {"image_bytes", static_cast<uint32_t>(flash.size())}};
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(board.word(name), value) << name;
    }
    for (uint32_t split = 0; split < 10; ++split) {
        EXPECT_EQ(board.word("crc_splits", split), check) << "split " << split;
    }
}

}  // namespace
