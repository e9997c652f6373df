// Platform operations on the simulated chip, driven directly by a test image with what the
// firmware's normal run never passes them. The NVIC operations with every system exception
// number: priorities land in the system handler priority registers, system exceptions are never
// enabled or pended through the NVIC, and nothing else in the system control space changes (the
// simulator's register model is the oracle). The CRC unit's byte feed at every offset from a
// word boundary and every length to 40 bytes (zlib is the oracle).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "board_run.h"
#include "firmware_layout.h"

namespace {

constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_ISPR = 0xE000E200;
constexpr uint32_t NVIC_IPR = 0xE000E400;
constexpr uint32_t SCB = 0xE000ED00;
constexpr uint32_t SCB_SHPR1 = SCB + 0x18;
constexpr uint32_t EXTI0_IRQ = 6;

// The byte of a register file with one byte per exception or interrupt.
uint32_t byte_at(BoardRun& board, uint32_t base, uint32_t index) {
    return (board.device(base + index / 4 * 4) >> (8 * (index % 4))) & 0xFFU;
}

// The SCB outside SHPR1-3, and the NVIC's enable and pending words of interrupts 0 to 95.
const std::vector<uint32_t> NOT_FOR_SYSTEM_EXCEPTIONS = {
    SCB + 0x00, SCB + 0x04,    SCB + 0x08,    SCB + 0x0C, SCB + 0x10,    SCB + 0x14,
    SCB + 0x24, SCB + 0x28,    SCB + 0x2C,    SCB + 0x34, SCB + 0x38,    SCB + 0x88,
    NVIC_ISER,  NVIC_ISER + 4, NVIC_ISER + 8, NVIC_ISPR,  NVIC_ISPR + 4, NVIC_ISPR + 8};

class PlatformProbe : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = std::make_unique<BoardRun>(platform_probe_elf());
        board_->when_entering("main", [] {
            for (uint32_t address : NOT_FOR_SYSTEM_EXCEPTIONS) {
                at_main_[address] = board_->device(address);
            }
        });
        summary_ = board_->run_for(f303sim::milliseconds(5));
    }
    static void TearDownTestSuite() { board_.reset(); }

    void SetUp() override {
        EXPECT_TRUE(summary_.reports.empty()) << "an access beside the modelled registers";
        EXPECT_TRUE(summary_.faults.empty()) << summary_.faults.front().description;
        ASSERT_EQ(board_->word("probe_done"), 1U);
    }

    static inline std::unique_ptr<BoardRun> board_;
    static inline f303sim::RunSummary summary_;
    static inline std::map<uint32_t, uint32_t> at_main_;
};

TEST_F(PlatformProbe, SystemExceptionNumbersReachOnlyTheSystemHandlerPriorities) {
    BoardRun& board = *board_;
    // The probe asked exception e for priority e - 1; at reset all four bits are pre-emption
    // bits, the top four of the byte. NMI and hard fault have no byte; 7 to 10 and 13 are
    // reserved and read as zero.
    const std::set<uint32_t> configurable = {4, 5, 6, 11, 12, 14, 15};
    for (uint32_t exception = 4; exception <= 15; ++exception) {
        const uint32_t expected = configurable.contains(exception) ? (exception - 1) << 4 : 0U;
        EXPECT_EQ(byte_at(board, SCB_SHPR1, exception - 4), expected) << "exception " << exception;
    }
    EXPECT_EQ(byte_at(board, NVIC_IPR, EXTI0_IRQ), 5U << 4) << "a device interrupt";
    ASSERT_EQ(at_main_.size(), NOT_FOR_SYSTEM_EXCEPTIONS.size());
    for (const auto& [address, value] : at_main_) {
        EXPECT_EQ(board.device(address), value) << std::hex << "register at 0x" << address;
    }
}

TEST_F(PlatformProbe, CrcByteFeedGivesTheStandardCrcAtEveryOffsetAndLength) {
    constexpr uint32_t LENGTHS = 41;  // 0 to 40
    std::vector<uint8_t> pattern(3 + LENGTHS - 1);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (uint32_t offset = 0; offset < 4; ++offset) {
        for (uint32_t length = 0; length < LENGTHS; ++length) {
            const uint32_t standard = selftest::crc32_of({pattern.data() + offset, length});
            EXPECT_EQ(board_->word("probe_feed_raw", offset * LENGTHS + length), ~standard)
                << "offset " << offset << ", length " << length;
        }
    }
}

}  // namespace
