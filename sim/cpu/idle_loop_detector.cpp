/*
 * Watches one candidate loop at a time: look() takes the current block as the start of a round,
 * then follows the later blocks until one has the same address or something rules the round out.
 * Device accesses are compared as running counts, so the counters need no reset between probes. A
 * loop it returns still has to pass registers_unchanged(), which must be asked before a later
 * look() overwrites the probe.
 */
#include "idle_loop_detector.h"

#include "unicorn_status.h"

namespace f303sim {
namespace {

// How far into a slice to look first, how long to wait after a miss, and how many blocks one
// round of a loop may have.
constexpr uint64_t PROBE_DELAY = 64;
constexpr uint64_t PROBE_INTERVAL = 4096;
constexpr unsigned PROBE_MAX_BLOCKS = 64;

}  // namespace

void IdleLoopDetector::start_slice(uint64_t cycles) {
    probe_.active = false;
    probe_.next_cycles = cycles + PROBE_DELAY;
}

std::optional<IdleLoop> IdleLoopDetector::look(uint32_t address, const thumb::BlockFacts& facts,
                                               uint64_t cycles) {
    const bool disqualified = facts.may_store || facts.uses_coprocessor;
    if (!probe_.active) {
        if (disqualified) {
            look_again_later(cycles);
        } else {
            probe_ = {true,       address,           cycles, 0, reads_, writes_, drifting_reads_,
                      snapshot(), probe_.next_cycles};
        }
        return std::nullopt;
    }
    // The first block is not counted, so a round of 64 blocks still closes, and the 65th block
    // after the start gives up.
    if (disqualified || writes_ != probe_.writes || drifting_reads_ != probe_.drifting_reads ||
        ++probe_.blocks > PROBE_MAX_BLOCKS) {
        look_again_later(cycles);
        return std::nullopt;
    }
    if (address != probe_.address) {
        return std::nullopt;
    }
    // Ends the probe but keeps its registers and counts, which the next line and
    // registers_unchanged() still read.
    look_again_later(cycles);
    // A probe begun at cycle 1000 that closes at 1012 gives a period of 12.
    return IdleLoop{cycles - probe_.cycles, reads_ != probe_.reads};
}

void IdleLoopDetector::look_again_later(uint64_t cycles) {
    probe_.active = false;
    probe_.next_cycles = cycles + PROBE_INTERVAL;
}

IdleLoopDetector::Snapshot IdleLoopDetector::snapshot() const {
    static constexpr std::array<int, SNAPSHOT_SIZE> ids = [] {
        std::array<int, SNAPSHOT_SIZE> all_but_pc{};
        size_t next = 0;
        for (const int id : UNICORN_REGISTER_IDS) {
            if (id != UC_ARM_REG_PC) {
                all_but_pc[next++] = id;
            }
        }
        return all_but_pc;
    }();
    Snapshot values{};
    std::array<void*, SNAPSHOT_SIZE> pointers{};
    for (size_t i = 0; i < SNAPSHOT_SIZE; ++i) {
        pointers[i] = &values[i];
    }
    check_unicorn(uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), pointers.data(),
                                    static_cast<int>(SNAPSHOT_SIZE)),
                  "reading the registers");
    return values;
}

}  // namespace f303sim
