// What a good board leaves in the firmware's self-test results record, worked out from the
// firmware's ELF file and the standard CRC-32 alone: never from values copied out of the
// firmware's source. crc-monitor judges the status line by it, f303sim the whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "elf_image.h"

namespace expected_record {

enum class Notation { Hex, Decimal };

struct ExpectedMember {
    std::string name;    // the member's symbol
    uint32_t value;      // what each of its 32-bit words holds after a run on a good board
    Notation notation;   // a CRC reads best in hexadecimal, a count in decimal
    std::string source;  // where the value comes from, for a person
};

// Every member, in the record's order. Throws f303sim::ElfError when the image lacks the linker
// symbols that bound its programmed flash image.
std::vector<ExpectedMember> expected_members(const f303sim::ElfImage& image);

// The member of that name; throws std::out_of_range when there is none.
const ExpectedMember& member_named(const std::vector<ExpectedMember>& members,
                                   std::string_view name);

}  // namespace expected_record
