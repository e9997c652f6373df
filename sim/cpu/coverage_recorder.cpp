/*
 * Counts runs per block, keyed by address and size together, and tallies where those runs led.
 * block_entered leaves its block in last_; the next call that says how the run ended settles it
 * and clears last_, so a run gets at most one successor.
 */
#include "coverage_recorder.h"

#include <algorithm>

namespace f303sim {

CoverageRecorder::Block& CoverageRecorder::block(uint32_t address, uint32_t size) {
    const uint64_t key = (uint64_t{address} << 32) | size;
    return blocks_.try_emplace(key, Block{address, size, 0, {}}).first->second;
}

void CoverageRecorder::block_entered(uint32_t address, uint32_t size) {
    continued_at(address);
    last_ = &block(address, size);
    ++last_->runs;
}

void CoverageRecorder::continued_at(uint32_t address) {
    if (last_ == nullptr) {
        return;
    }
    auto& successors = last_->successors;
    const auto found = std::find_if(successors.begin(), successors.end(),
                                    [address](const auto& each) { return each.first == address; });
    if (found == successors.end()) {
        successors.emplace_back(address, 1);
    } else {
        ++found->second;
    }
    last_ = nullptr;
}

void CoverageRecorder::cut_at(uint32_t address) {
    if (last_ == nullptr) {
        return;
    }
    Block& whole = *last_;
    last_ = nullptr;
    if (address < whole.address || address >= whole.address + whole.size) {
        return;
    }
    // The run counted on entry moves to a shorter block: 8 bytes at 0x100 cut at 0x104 become one
    // run of 4 bytes at 0x100, with no successor.
    --whole.runs;
    if (address > whole.address) {
        ++block(whole.address, address - whole.address).runs;
    }
}

std::vector<CoverageRecorder::Block> CoverageRecorder::blocks() const {
    std::vector<Block> all;
    all.reserve(blocks_.size());
    for (const auto& [key, each] : blocks_) {
        // cut_at may have taken back a block's only run, leaving its count at 0.
        if (each.runs != 0) {
            all.push_back(each);
        }
    }
    std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) {
        return a.address != b.address ? a.address < b.address : a.size < b.size;
    });
    return all;
}

}  // namespace f303sim
