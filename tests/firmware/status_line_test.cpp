// The status line as a serial terminal sees it, its cadence, and the heartbeat LED.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_run.h"

namespace {

using f303sim::milliseconds;
using f303sim::Picoseconds;
using f303sim::PinLevel;

struct SentLine {
    std::string text;
    Picoseconds start;  // first start bit
    Picoseconds end;    // last stop bit
};

std::vector<SentLine> split_lines(const std::vector<UartByte>& bytes) {
    std::vector<SentLine> lines;
    SentLine current{};
    for (const UartByte& byte : bytes) {
        if (current.text.empty()) {
            current.start = byte.start;
        }
        current.text.push_back(static_cast<char>(byte.value));
        current.end = byte.start + CHARACTER_TIME;
        if (byte.value == '\n') {
            lines.push_back(current);
            current = {};
        }
    }
    return lines;
}

class StatusLine : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = std::make_unique<BoardRun>(firmware_elf());
        summary_ = board_->run_for(milliseconds(2100));
    }
    static void TearDownTestSuite() { board_.reset(); }

    static inline std::unique_ptr<BoardRun> board_;
    static inline f303sim::RunSummary summary_;
};

TEST_F(StatusLine, ConsecutiveLinesAreExactlyTheExpectedBytes) {
    const std::vector<SentLine> lines = split_lines(board_->bytes());
    ASSERT_EQ(lines.size(), 5U);
    const std::string expected = expected_line(board_->image());
    for (const SentLine& line : lines) {
        EXPECT_EQ(line.text, expected);
    }
    EXPECT_EQ(board_->text(), expected + expected + expected + expected + expected)
        << "nothing but whole lines";
}

TEST_F(StatusLine, CharactersFollowBackToBackAt115200Baud) {
    const auto& bytes = board_->bytes();
    const std::vector<SentLine> lines = split_lines(bytes);
    ASSERT_FALSE(lines.empty());
    const size_t length = lines.front().text.size();
    for (size_t i = 1; i < length; ++i) {
        EXPECT_NEAR(static_cast<double>(bytes[i].start - bytes[i - 1].start),
                    static_cast<double>(CHARACTER_TIME), 1e6)  // within a microsecond
            << "character " << i;
    }
}

TEST_F(StatusLine, PassesRepeatAfterTheTransmitAndAHalfSecondWait) {
    const std::vector<SentLine> lines = split_lines(board_->bytes());
    ASSERT_GE(lines.size(), 2U);
    for (size_t k = 1; k < lines.size(); ++k) {
        SCOPED_TRACE(k);
        const Picoseconds transmit = lines[k - 1].end - lines[k - 1].start;
        const Picoseconds wait = lines[k].start - lines[k - 1].end;
        EXPECT_GT(wait, milliseconds(500));
        EXPECT_LE(wait, milliseconds(501) + LOOP_CODE_TIME);
        EXPECT_NEAR(static_cast<double>(transmit),
                    static_cast<double>(lines[k - 1].text.size() * CHARACTER_TIME), 1e5)
            << "within a nanosecond";
    }
}

TEST_F(StatusLine, LedStartsLowAndTogglesAfterEachLine) {
    const std::vector<SentLine> lines = split_lines(board_->bytes());
    const auto& led = summary_.led;
    ASSERT_EQ(led.size(), lines.size() + 1) << "configured low, then one toggle per pass";
    EXPECT_EQ(led.front().level, PinLevel::Low);
    EXPECT_LT(led.front().time, lines.front().start) << "low from bring-up";
    for (size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& toggle = led[k + 1];
        EXPECT_EQ(toggle.level, k % 2 == 0 ? PinLevel::High : PinLevel::Low);
        EXPECT_GE(toggle.time, lines[k].end);
        EXPECT_LE(toggle.time, lines[k].end + LOOP_CODE_TIME);
    }
}

}  // namespace

namespace {

TEST(SerialReceiver, BytesArrivingOnRxChangeNothing) {
    BoardRun quiet(firmware_elf());
    BoardRun typed_at(firmware_elf());
    quiet.run_for(milliseconds(1600));
    // Keystrokes during bring-up, during a line and during a wait, more than the receiver
    // holds, so it also overruns.
    for (const Picoseconds step : {milliseconds(3), milliseconds(7), milliseconds(300)}) {
        typed_at.run_for(step);
        for (const char key : std::string("hello\r\n")) {
            typed_at.simulation().board().usart1().receive(static_cast<uint8_t>(key));
        }
    }
    typed_at.run_for(milliseconds(1600) - typed_at.now());
    // The bytes did arrive: data waiting and an overrun, which the firmware never reads.
    const auto isr = typed_at.simulation().board().usart1().read(0x1C, 4).value_or(0);
    EXPECT_EQ(isr & 0x28U, 0x28U) << "RXNE and ORE";

    ASSERT_EQ(typed_at.bytes().size(), quiet.bytes().size());
    for (size_t i = 0; i < quiet.bytes().size(); ++i) {
        EXPECT_EQ(typed_at.bytes()[i].value, quiet.bytes()[i].value) << i;
        EXPECT_EQ(typed_at.bytes()[i].start, quiet.bytes()[i].start) << i;
    }
    for (const char* member : {"crc_failures", "crc_cases", "uart_status", "image_crc"}) {
        EXPECT_EQ(typed_at.word(member), quiet.word(member)) << member;
    }
}

}  // namespace
