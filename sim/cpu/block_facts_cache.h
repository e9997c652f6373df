// What each translated block does, examined from its code once rather than on every run of it.
#pragma once

#include <cstdint>
#include <vector>

#include "system_interface.h"
#include "thumb.h"

#include <unicorn/unicorn.h>

namespace f303sim {

class BlockFactsCache {
  public:
    explicit BlockFactsCache(uc_engine* uc);

    // The facts of the `size` bytes of code at `address`: called on every block, so a hit
    // costs a comparison.
    const thumb::BlockFacts& facts(uint32_t address, uint32_t size) {
        Entry& entry = entries_[index(address)];
        if (entry.address != address || entry.size != size) {
            examine(entry, address, size);
        }
        return entry.facts;
    }
    // The facts when they are known already, else null: a hit that can neither fail nor throw.
    const thumb::BlockFacts* known_facts(uint32_t address, uint32_t size) const {
        const Entry& entry = entries_[index(address)];
        return entry.address == address && entry.size == size ? &entry.facts : nullptr;
    }
    // Forgets the facts of every block with code in `range`, whose bytes have changed: a block
    // translated again from them may have the same address and size.
    void forget(AddressRange range);

  private:
    static constexpr size_t SIZE = size_t{1} << 16;
    struct Entry {
        uint32_t address = 1;  // odd: empty
        uint32_t size = 0;
        thumb::BlockFacts facts;
    };

    static size_t index(uint32_t address) { return (address >> 1) & (SIZE - 1); }
    void examine(Entry& entry, uint32_t address, uint32_t size) const;

    uc_engine* uc_;
    std::vector<Entry> entries_;
};

}  // namespace f303sim
