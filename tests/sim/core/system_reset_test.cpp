// The board's system reset: every model as the chip's reset leaves it, the memories as they
// were, on the real image after its bring-up.
#include <gtest/gtest.h>

#include <vector>

#include "memory_map.h"
#include "simulation.h"

namespace {

using f303sim::Board;
using f303sim::ElfImage;

TEST(SystemReset, BoardModelsReadAsFromPowerOnAndMemoriesKeepTheirContents) {
    const ElfImage image = ElfImage::load(FIRMWARE_ELF);
    f303sim::Simulation simulation(image, f303sim::FaultPlan{});
    f303sim::RunLimits limits;
    limits.duration = f303sim::milliseconds(20);  // past the bring-up: clocks, pins, USART set
    simulation.run(limits);
    Board& board = simulation.board();
    std::vector<uint32_t> ram;
    for (uint32_t address = f303sim::SRAM_BASE; address < f303sim::SRAM_BASE + f303sim::SRAM_SIZE;
         address += 4) {
        ram.push_back(*board.read_word(address));
    }
    ASSERT_NE(board.clocks(), Board().clocks()) << "the run changed the clock tree";

    board.reset();

    Board fresh;
    fresh.program(image);
    EXPECT_EQ(board.clocks(), fresh.clocks());
    for (const f303sim::Bus::Window& window : board.bus().windows()) {
        if (window.model == nullptr) {
            continue;
        }
        for (uint32_t address = window.base; address < window.base + window.size; address += 4) {
            ASSERT_EQ(board.bus().peek(address, 4), fresh.bus().peek(address, 4))
                << window.name << " at " << std::hex << address;
        }
    }
    for (uint32_t i = 0; i < ram.size(); ++i) {
        ASSERT_EQ(*board.read_word(f303sim::SRAM_BASE + 4 * i), ram[i]) << "RAM word " << i;
    }
    for (uint32_t address = f303sim::FLASH_BASE; address < f303sim::FLASH_BASE + 0x100;
         address += 4) {
        EXPECT_EQ(board.read_word(address), fresh.read_word(address));
    }
}

}  // namespace
