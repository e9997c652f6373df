/*
 * Fills a direct-mapped table of block facts from the emulator's memory on a miss, and empties the
 * entries whose code has changed.
 */
#include "block_facts_cache.h"

#include "unicorn_status.h"

namespace f303sim {

BlockFactsCache::BlockFactsCache(uc_engine* uc) : uc_(uc), entries_(SIZE) {}

void BlockFactsCache::examine(Entry& entry, uint32_t address, uint32_t size) const {
    std::vector<uint8_t> code(size);
    check_unicorn(uc_mem_read(uc_, address, code.data(), size), "reading a translated block");
    entry = {address, size, thumb::examine(code)};
}

void BlockFactsCache::forget(AddressRange range) {
    // Ends are computed in 64 bits, so a range reaching the top of the address space does not wrap
    // to 0.
    const uint64_t end = uint64_t{range.address} + range.size;
    for (Entry& entry : entries_) {
        if (entry.address < end && uint64_t{entry.address} + entry.size > range.address) {
            entry = Entry{};
        }
    }
}

}  // namespace f303sim
