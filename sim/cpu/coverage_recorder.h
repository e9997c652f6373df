// Which code a run executed, one translated block at a time, and where execution went after each
// block: enough to tell afterwards which instructions ran, how often, and which way each
// conditional branch went (a conditional branch always ends its block). Knows nothing of the CPU
// emulator; the core tells it what runs.
//
// Rounds of an idle loop that the core skips are not counted, since they execute nothing new:
// counts are those of the rounds executed, and what ran at all is exact.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace f303sim {

class CoverageRecorder {
  public:
    struct Block {
        uint32_t address;
        uint32_t size;
        uint64_t runs = 0;
        // Where execution went on after the block, and how often.
        std::vector<std::pair<uint32_t, uint64_t>> successors;
    };

    // The code at [address, address + size) starts to run; it goes on to the next block entered.
    void block_entered(uint32_t address, uint32_t size);
    // Execution goes on at `address` after the last block entered, by other means than entering
    // a block: a run stopped there, or an exception is about to be taken.
    void continued_at(uint32_t address);
    // The last block entered stopped before its instruction at `address` (a debugger's stop):
    // only the instructions before it ran.
    void cut_at(uint32_t address);
    // The last block entered ended in a fault: where execution goes next is no branch direction.
    void interrupted() { last_ = nullptr; }

    std::vector<Block> blocks() const;

  private:
    Block& block(uint32_t address, uint32_t size);

    std::unordered_map<uint64_t, Block> blocks_;
    Block* last_ = nullptr;  // the block that ran last, until it is known where execution went
};

}  // namespace f303sim
