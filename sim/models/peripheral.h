// What every register-level model of the board offers the bus: register reads and writes at
// an offset within its block, and virtual time. Models know nothing of the CPU emulator, so a
// test drives them directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "register_table.h"
#include "virtual_time.h"

namespace f303sim {

class Peripheral {
  public:
    virtual ~Peripheral() = default;

    // The register at `offset` read with an access of `size` bytes (1, 2 or 4), or nullopt when
    // the model has no such register. Side effects of a read (a flag cleared by reading) must
    // change nothing more when the same read is repeated with no write in between: the CPU
    // relies on that to skip ahead through polling loops.
    virtual std::optional<uint32_t> read(uint32_t offset, unsigned size) = 0;
    // What read() would return, without its side effects: how a debugger looks at a register.
    // Models whose reads change something override it.
    virtual std::optional<uint32_t> peek(uint32_t offset, unsigned size) {
        return read(offset, size);
    }
    // False when the model has no such register.
    virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // Back to the state the chip's reset leaves: every register at its reset value, nothing in
    // progress. What the board wires to the model (clocks, listeners, faults) stays, and so does
    // its time, which never goes backwards.
    virtual void reset() = 0;
    // Powered up afresh, as the board had it when it was built: reset, with time back at zero and
    // nothing counted. What the board wires to the model stays.
    virtual void power_on() {
        now_ = 0;
        reset();
    }

    // Brings the model up to `now`, processing what happened on its own since. Time never goes
    // backwards, but for a power-on.
    virtual void advance(Picoseconds now) { now_ = now; }
    // When the model next changes on its own (a flag set, an interrupt requested), or NEVER.
    virtual Picoseconds next_event() const { return NEVER; }
    // True for a register whose value changes continuously between events (a counter): a loop
    // reading it is not idle.
    virtual bool drifts(uint32_t offset) const {
        static_cast<void>(offset);
        return false;
    }

    Picoseconds now() const { return now_; }

    // Its registers and their fields, for what is told about an access by name.
    virtual std::span<const Register> registers() const { return {}; }

  protected:
    Picoseconds now_ = 0;
};

// The 32-bit register at a word-aligned offset, with a narrower write merged into its lanes.
constexpr uint32_t merge_lanes(uint32_t current, uint32_t offset, unsigned size, uint32_t value) {
    if (size >= 4) {
        return value;
    }
    const uint32_t shift = (offset & 3U) * 8U;
    const uint32_t mask = ((1U << (size * 8U)) - 1U) << shift;
    return (current & ~mask) | ((value << shift) & mask);
}

// The lanes of a 32-bit register value that an access of `size` bytes at `offset` reads.
constexpr uint32_t extract_lanes(uint32_t word, uint32_t offset, unsigned size) {
    if (size >= 4) {
        return word;
    }
    const uint32_t shift = (offset & 3U) * 8U;
    return (word >> shift) & ((1U << (size * 8U)) - 1U);
}

// A narrower write to a register where zero bits have no effect (set, reset or clear-by-one
// registers): the written lanes in place, the others zero.
constexpr uint32_t place_lanes(uint32_t offset, unsigned size, uint32_t value) {
    return merge_lanes(0U, offset, size, value);
}

// A register that holds what is written to its writable fields and has no other effect: models
// list theirs instead of spelling out the same read and write for each.
template <typename Model>
struct StoredRegister {
    uint32_t Model::*value;
    Register reg;
};

template <typename Model>
const StoredRegister<Model>* find_stored(std::span<const StoredRegister<Model>> table,
                                         uint32_t offset) {
    const auto found = std::find_if(table.begin(), table.end(), [offset](const auto& reg) {
        return reg.reg.offset == (offset & ~3U);
    });
    return found == table.end() ? nullptr : &*found;
}

// The read of a stored register, or nullopt when `offset` is not one of them.
template <typename Model>
std::optional<uint32_t> read_stored(const Model& model,
                                    std::span<const StoredRegister<Model>> table, uint32_t offset,
                                    unsigned size) {
    const StoredRegister<Model>* reg = find_stored(table, offset);
    if (reg == nullptr) {
        return std::nullopt;
    }
    return extract_lanes(model.*(reg->value), offset, size);
}

// The write of a stored register, leaving its `frozen` bits as they are; false when `offset` is
// not one of them.
template <typename Model>
bool write_stored(Model& model, std::span<const StoredRegister<Model>> table, uint32_t offset,
                  unsigned size, uint32_t value, uint32_t frozen = 0) {
    const StoredRegister<Model>* reg = find_stored(table, offset);
    if (reg == nullptr) {
        return false;
    }
    uint32_t& stored = model.*(reg->value);
    stored = (stored & frozen) |
             (merge_lanes(stored, offset, size, value) & reg->reg.writable() & ~frozen);
    return true;
}

}  // namespace f303sim
