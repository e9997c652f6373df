#include "block_facts_cache.h"

namespace f303sim {

BlockFactsCache::BlockFactsCache(uc_engine* uc) : uc_(uc), entries_(SIZE) {}

void BlockFactsCache::examine(Entry& entry, uint32_t address, uint32_t size) const {
    std::vector<uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    entry = {address, size, thumb::examine(code)};
}

}  // namespace f303sim
