#include "results_record.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "counted.h"
#include "firmware_layout.h"

namespace selftest {
namespace {

constexpr std::string_view CHECK_INPUT = "123456789";
// The direct-unit case: a calculate over the first four bytes of the check input, then an
// accumulate and a fresh calculate over the other five.
constexpr std::string_view PREFIX_INPUT = CHECK_INPUT.substr(0, 4);
constexpr std::string_view SUFFIX_INPUT = CHECK_INPUT.substr(4);
// The word-format case: the check input's first eight bytes, as two words and as bytes.
constexpr std::string_view EIGHT_BYTES_INPUT = CHECK_INPUT.substr(0, 8);
// The twelve settings bytes the firmware checksums without checking: "WN" and ten more.
constexpr std::string_view SETTINGS_INPUT{"WN\x01\x00\x04\x00\x10\x20\x30\x40\x50\x60", 12};
// The check input is streamed in two pieces split at each of its positions, both ends included.
constexpr uint32_t SPLITS = CHECK_INPUT.size() + 1;
// The self-test battery sweeps every length from 0 to this against a bitwise software CRC-32,
// crossing its 64-byte staging buffer twice.
constexpr uint32_t LONGEST_SWEEP_LENGTH = 131;
// The battery's cases as it is designed: the check value; the splits; the check input at an odd
// address; the length sweep; the unit driven directly (a calculate then an accumulate); and
// input fed as 32-bit words.
constexpr uint32_t BATTERY_CASES = 1 + SPLITS + 1 + (LONGEST_SWEEP_LENGTH + 1) + 1 + 1;
// The platform's status of a transmission that completed.
constexpr uint32_t TRANSMIT_OK = 0;

Expectation standard_crc_of(std::string_view text) {
    return {crc32_of(text), "the standard CRC-32 of \"" + std::string(text) + "\""};
}

Expectation check_value(const ImageFacts& /*image*/) {
    return {crc32_of(CHECK_INPUT), "the check value"};
}

constexpr RecordMember RECORD[] = {
    {"crc_single", 1, Notation::Hex,
     [](const ImageFacts&) { return standard_crc_of(CHECK_INPUT); }},
    {"crc_raw", 1, Notation::Hex,
     [](const ImageFacts&) {
         return Expectation{~crc32_of(CHECK_INPUT), "the check value complemented"};
     }},
    {"crc_splits", SPLITS, Notation::Hex, check_value},
    {"crc_unaligned", 1, Notation::Hex, check_value},
    {"crc_prefix", 1, Notation::Hex,
     [](const ImageFacts&) { return standard_crc_of(PREFIX_INPUT); }},
    {"crc_accumulated", 1, Notation::Hex, check_value},
    {"crc_tail_calculate", 1, Notation::Hex,
     [](const ImageFacts&) { return standard_crc_of(SUFFIX_INPUT); }},
    {"crc_words8", 1, Notation::Hex,
     [](const ImageFacts&) { return standard_crc_of(EIGHT_BYTES_INPUT); }},
    {"crc_bytes8", 1, Notation::Hex,
     [](const ImageFacts&) { return standard_crc_of(EIGHT_BYTES_INPUT); }},
    {"crc_settings", 1, Notation::Hex,
     [](const ImageFacts&) {
         return Expectation{crc32_of(SETTINGS_INPUT),
                            "the standard CRC-32 of the 12 settings bytes"};
     }},
    {"crc_failures", 1, Notation::Decimal,
     [](const ImageFacts&) {
         return Expectation{0, "no failed comparison"};
     }},
    {"crc_cases", 1, Notation::Decimal,
     [](const ImageFacts&) {
         return Expectation{BATTERY_CASES, "the battery's cases"};
     }},
    {"crc_input_error", 1, Notation::Decimal,
     [](const ImageFacts&) {
         return Expectation{0, "no call with a null buffer"};
     }},
    {"uart_status", 1, Notation::Decimal,
     [](const ImageFacts&) {
         return Expectation{TRANSMIT_OK, "the last transmission completed"};
     }},
    {"image_crc", 1, Notation::Hex,
     [](const ImageFacts& image) {
         return Expectation{image.flash_crc,
                            "the CRC-32 of the programmed flash image in " + image.path};
     }},
    {"image_bytes", 1, Notation::Decimal,
     [](const ImageFacts& image) {
         return Expectation{image.flash_bytes,
                            "the length of the programmed flash image in " + image.path};
     }},
};

}  // namespace

std::span<const RecordMember> record_members() {
    return RECORD;
}

std::vector<ExpectedMember> expected_members(const f303sim::ElfImage& image) {
    const FlashImage flash = flash_image(image);
    const ImageFacts facts{image.path(), static_cast<uint32_t>(flash.bytes.size()),
                           crc32_of(flash.bytes)};
    std::vector<ExpectedMember> members;
    std::transform(std::begin(RECORD), std::end(RECORD), std::back_inserter(members),
                   [&facts](const RecordMember& member) {
                       return ExpectedMember{std::string(member.name), member.words,
                                             member.notation, member.expected(facts)};
                   });
    return members;
}

const ExpectedMember& member_named(const std::vector<ExpectedMember>& members,
                                   std::string_view name) {
    const auto found =
        std::find_if(members.begin(), members.end(),
                     [name](const ExpectedMember& each) { return each.name == name; });
    if (found == members.end()) {
        throw std::out_of_range("no results-record member " + std::string(name));
    }
    return *found;
}

void require_record_sizes(const f303sim::ElfImage& image) {
    for (const RecordMember& member : RECORD) {
        const auto symbol = image.symbol(member.name);
        const uint32_t size = member.words * 4;
        if (symbol && symbol->size != size) {
            throw f303sim::ElfError(
                image.path() + ": the results-record member " + std::string(member.name) + " is " +
                f303sim::counted(symbol->size, "byte", "bytes") +
                " in the symbol table, not the record's " + std::to_string(size));
        }
    }
}

std::vector<MemberValue> read_record(const f303sim::Board& board, const f303sim::ElfImage& image) {
    std::vector<MemberValue> record;
    for (const RecordMember& member : RECORD) {
        const auto symbol = image.symbol(member.name);
        if (!symbol) {
            continue;
        }
        MemberValue value{std::string(member.name), member.notation, {}};
        for (uint32_t i = 0; i < member.words; ++i) {
            value.words.push_back(board.read_word(symbol->value + 4 * i).value_or(0));
        }
        record.push_back(std::move(value));
    }
    return record;
}

}  // namespace selftest
