// The firmware's self-test results record: the one list of its members, each with its size, how
// a person reads it and what a good board leaves in it. Expected values are worked out from the
// firmware's ELF file and the standard CRC-32 alone, never copied from the firmware's source:
// crc-monitor judges the status line by them, f303sim the whole record, and the GDB command file
// is generated from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "elf_image.h"

namespace selftest {

enum class Notation { Hex, Decimal };

// What a good board leaves in each word of a member, and where that comes from, for a person.
struct Expectation {
    uint32_t value;
    std::string source;
};

// What the expectations of one image are made from: its programmed flash image.
struct ImageFacts {
    std::string path;
    uint32_t flash_bytes;
    uint32_t flash_crc;
};

struct RecordMember {
    std::string_view name;  // the member's symbol
    uint32_t words;         // of 32 bits: crc_splits holds one per split of the check input
    Notation notation;      // a CRC reads best in hexadecimal, a count in decimal
    Expectation (*expected)(const ImageFacts& image);
};

// Every member, in the record's order.
std::span<const RecordMember> record_members();

struct ExpectedMember {
    std::string name;
    uint32_t words;
    Notation notation;
    Expectation expected;
};

// Every member with its expectation for `image`. Throws f303sim::ElfError when the image lacks
// the linker symbols that bound its programmed flash image.
std::vector<ExpectedMember> expected_members(const f303sim::ElfImage& image);

// The member of that name; throws std::out_of_range when there is none.
const ExpectedMember& member_named(const std::vector<ExpectedMember>& members,
                                   std::string_view name);

// Throws f303sim::ElfError when the symbol table gives a member another size than the record's:
// it would be read short, or, sized by a corrupt table, for gigabytes.
void require_record_sizes(const f303sim::ElfImage& image);

// A member as a board holds it.
struct MemberValue {
    std::string name;
    Notation notation;
    std::vector<uint32_t> words;
};

// The members the image names, read from the board's memory; empty when the image has no record.
std::vector<MemberValue> read_record(const f303sim::Board& board, const f303sim::ElfImage& image);

}  // namespace selftest
