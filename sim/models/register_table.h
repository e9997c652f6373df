// A model's registers declared once, as data: each register's name, offset and reset value, and
// its fields with what a write or a read does to them. Write masks, reset values, plain reads,
// the report of a write to a field the model does not act on, and the names a register trace
// prints all come from these tables, as QEMU's REG32/FIELD and Renode's tagged fields do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>

namespace f303sim {

enum class Access : uint8_t {
    ReadWrite,        // holds what is written
    ReadOnly,         // the model sets it; writes leave it alone
    WriteOneToClear,  // a 1 written clears it (or, in a clear register, the flag it names)
    ReadToClear,      // reading clears it
    WriteOnly,        // a 1 written requests something; reads as 0
    Unmodelled,       // the chip acts on it, the model does not: a write setting it is reported;
                      // a register that holds what is written holds it too
};

// A field of a register: `width` bits from bit `shift`, named as the reference manual names it.
struct Field {
    uint32_t shift;
    uint32_t width;
    // An initializer, which clang-tidy finds redundant, or GCC's -Wmissing-field-initializers
    // asks every unnamed field of the tables for a name.
    std::string_view name = {};  // NOLINT(readability-redundant-member-init)
    Access access = Access::ReadWrite;

    constexpr uint32_t mask() const {
        return (width >= 32 ? 0xFFFFFFFFU : (1U << width) - 1U) << shift;
    }
    // The field's value in `reg`.
    constexpr uint32_t extract(uint32_t reg) const { return (reg & mask()) >> shift; }
    // `value` in the field's place, the other bits clear.
    constexpr uint32_t place(uint32_t value) const { return (value << shift) & mask(); }
};

struct Register {
    std::string_view name;
    uint32_t offset;
    uint32_t reset;
    std::span<const Field> fields;

    // The bits of the fields with this access.
    constexpr uint32_t mask(Access access) const {
        return std::accumulate(fields.begin(), fields.end(), 0U,
                               [access](uint32_t bits, const Field& each) {
                                   return bits | (each.access == access ? each.mask() : 0U);
                               });
    }
    // What a write to a register that holds what is written stores: its fields, modelled or not.
    constexpr uint32_t writable() const {
        return mask(Access::ReadWrite) | mask(Access::Unmodelled);
    }
    // A field by name; a name the table lacks does not compile where a constant is needed.
    consteval Field field(std::string_view wanted) const {
        const auto found = std::find_if(fields.begin(), fields.end(), [wanted](const Field& each) {
            return each.name == wanted;
        });
        if (found == fields.end()) {
            throw "no such field";
        }
        return *found;
    }
    consteval uint32_t bit(std::string_view wanted) const { return field(wanted).mask(); }
};

// The register at word offset `offset` of `table`, or null.
constexpr const Register* register_at(std::span<const Register> table, uint32_t offset) {
    const auto found = std::find_if(table.begin(), table.end(), [offset](const Register& each) {
        return each.offset == (offset & ~3U);
    });
    return found == table.end() ? nullptr : &*found;
}

// The register at `offset`, for a constant; an offset the table lacks does not compile.
consteval const Register& in(std::span<const Register> table, uint32_t offset) {
    // Iterators compared, not a pointer with null: the sanitizers' builds cannot fold that.
    const auto found = std::find_if(table.begin(), table.end(), [offset](const Register& each) {
        return each.offset == (offset & ~3U);
    });
    if (found == table.end()) {
        throw "no such register";
    }
    return *found;
}

}  // namespace f303sim
