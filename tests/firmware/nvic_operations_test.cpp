// The platform's NVIC operations on the simulated chip, driven by a test image with every
// system exception number: priorities land in the system handler priority registers, system
// exceptions are never enabled or pended through the NVIC, and nothing else in the system
// control space changes. The simulator's register model is the oracle.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "board_run.h"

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

TEST(NvicOperations, SystemExceptionNumbersReachOnlyTheSystemHandlerPriorities) {
    BoardRun board(nvic_probe_elf());
    // The SCB outside SHPR1-3, and the NVIC's enable and pending words of interrupts 0 to 95.
    const std::vector<uint32_t> untouched = {
        SCB + 0x00, SCB + 0x04,    SCB + 0x08,    SCB + 0x0C, SCB + 0x10,    SCB + 0x14,
        SCB + 0x24, SCB + 0x28,    SCB + 0x2C,    SCB + 0x34, SCB + 0x38,    SCB + 0x88,
        NVIC_ISER,  NVIC_ISER + 4, NVIC_ISER + 8, NVIC_ISPR,  NVIC_ISPR + 4, NVIC_ISPR + 8};
    std::map<uint32_t, uint32_t> at_main;
    board.when_entering("main", [&] {
        for (uint32_t address : untouched) {
            at_main[address] = board.device(address);
        }
    });
    const f303sim::RunSummary summary = board.run_for(f303sim::milliseconds(1));
    EXPECT_TRUE(summary.reports.empty()) << "an access beside the modelled registers";
    EXPECT_TRUE(summary.faults.empty()) << summary.faults.front().description;
    ASSERT_EQ(board.word("probe_done"), 1U);

    // The probe asked exception e for priority e - 1; at reset all four bits are pre-emption
    // bits, the top four of the byte. NMI and hard fault have no byte; 7 to 10 and 13 are
    // reserved and read as zero.
    const std::set<uint32_t> configurable = {4, 5, 6, 11, 12, 14, 15};
    for (uint32_t exception = 4; exception <= 15; ++exception) {
        const uint32_t expected = configurable.contains(exception) ? (exception - 1) << 4 : 0U;
        EXPECT_EQ(byte_at(board, SCB_SHPR1, exception - 4), expected) << "exception " << exception;
    }
    EXPECT_EQ(byte_at(board, NVIC_IPR, EXTI0_IRQ), 5U << 4) << "a device interrupt";
    ASSERT_EQ(at_main.size(), untouched.size());
    for (const auto& [address, value] : at_main) {
        EXPECT_EQ(board.device(address), value) << std::hex << "register at 0x" << address;
    }
}

}  // namespace
