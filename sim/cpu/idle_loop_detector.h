// Finds the loops that only wait. A loop that comes round to the same block with every register
// equal, having stored nothing and written no device, does exactly the same on its next rounds
// until an event or an exception changes something, so those rounds can be skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core_register.h"
#include "thumb.h"

namespace f303sim {

// A loop seen to come round unchanged.
struct IdleLoop {
    uint64_t period;     // cycles of one round
    bool polls_devices;  // reads a device, which an event may change
};

class IdleLoopDetector {
  public:
    explicit IdleLoopDetector(uc_engine* uc) : uc_(uc) {}

    // A run slice starts at `cycles`: the first look waits past code that runs only once.
    void start_slice(uint64_t cycles);
    // The core's accesses to devices; a read that drifts returns a value that changes between
    // events, which no waiting loop may depend on.
    void count_device_read(bool drifts) {
        ++reads_;
        drifting_reads_ += drifts ? 1 : 0;
    }
    void count_device_write() { ++writes_; }

    // Called as the block at `address` is about to run, `cycles` into the run: the loop that
    // has just come round to it having stored nothing and written no device, if any. Cheap
    // while not looking, as on most blocks.
    std::optional<IdleLoop> watch(uint32_t address, const thumb::BlockFacts& facts,
                                  uint64_t cycles) {
        if (cycles < next_look()) {
            return std::nullopt;
        }
        return look(address, facts, cycles);
    }
    // Whether the loop watch() has just found holds every register as it did a round before:
    // only then does it wait. Apart, since reading the registers is the costly part of a look.
    bool registers_unchanged() const { return snapshot() == probe_.registers; }
    // The cycle count from which a block must be watched: before it, watch() finds nothing.
    uint64_t next_look() const { return probe_.active ? 0 : probe_.next_cycles; }

  private:
    // What must be equal when a loop comes round: every register but the PC, which is.
    static constexpr size_t SNAPSHOT_SIZE = std::size(UNICORN_REGISTER_IDS) - 1;
    using Snapshot = std::array<uint32_t, SNAPSHOT_SIZE>;

    // A loop being watched from its first block, with the counts when it started.
    struct Probe {
        bool active = false;
        uint32_t address = 0;
        uint64_t cycles = 0;
        unsigned blocks = 0;
        uint64_t reads = 0;
        uint64_t writes = 0;
        uint64_t drifting_reads = 0;
        Snapshot registers{};
        uint64_t next_cycles = 0;
    };

    std::optional<IdleLoop> look(uint32_t address, const thumb::BlockFacts& facts, uint64_t cycles);
    void look_again_later(uint64_t cycles);
    Snapshot snapshot() const;

    uc_engine* uc_;
    Probe probe_;
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;
    uint64_t drifting_reads_ = 0;
};

}  // namespace f303sim
