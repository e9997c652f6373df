#include "expected_record.h"

#include <algorithm>
#include <stdexcept>

#include "firmware_layout.h"

namespace expected_record {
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
// The self-test battery sweeps every length from 0 to this against a bitwise software CRC-32,
// crossing its 64-byte staging buffer twice.
constexpr uint32_t LONGEST_SWEEP_LENGTH = 131;
// The battery's cases as it is designed: the check value; the check input streamed in two
// pieces split at each of its positions, both ends included; the check input at an odd
// address; the length sweep; the unit driven directly (a calculate then an accumulate); and
// input fed as 32-bit words.
constexpr uint32_t BATTERY_CASES =
    1 + (CHECK_INPUT.size() + 1) + 1 + (LONGEST_SWEEP_LENGTH + 1) + 1 + 1;
// The platform's status of a transmission that completed.
constexpr uint32_t TRANSMIT_OK = 0;

std::string crc_of_text(std::string_view text) {
    return "the standard CRC-32 of \"" + std::string(text) + "\"";
}

}  // namespace

std::vector<ExpectedMember> expected_members(const f303sim::ElfImage& image) {
    using firmware_layout::crc32_of;
    const firmware_layout::FlashImage flash = firmware_layout::flash_image(image);
    const uint32_t check = crc32_of(CHECK_INPUT);
    return {
        {"crc_single", check, Notation::Hex, crc_of_text(CHECK_INPUT)},
        {"crc_raw", ~check, Notation::Hex, "the check value complemented"},
        {"crc_splits", check, Notation::Hex, "the check value"},
        {"crc_unaligned", check, Notation::Hex, "the check value"},
        {"crc_prefix", crc32_of(PREFIX_INPUT), Notation::Hex, crc_of_text(PREFIX_INPUT)},
        {"crc_accumulated", check, Notation::Hex, "the check value"},
        {"crc_tail_calculate", crc32_of(SUFFIX_INPUT), Notation::Hex, crc_of_text(SUFFIX_INPUT)},
        {"crc_words8", crc32_of(EIGHT_BYTES_INPUT), Notation::Hex, crc_of_text(EIGHT_BYTES_INPUT)},
        {"crc_bytes8", crc32_of(EIGHT_BYTES_INPUT), Notation::Hex, crc_of_text(EIGHT_BYTES_INPUT)},
        {"crc_settings", crc32_of(SETTINGS_INPUT), Notation::Hex,
         "the standard CRC-32 of the 12 settings bytes"},
        {"crc_failures", 0, Notation::Decimal, "no failed comparison"},
        {"crc_cases", BATTERY_CASES, Notation::Decimal, "the battery's cases"},
        {"crc_input_error", 0, Notation::Decimal, "no call with a null buffer"},
        {"uart_status", TRANSMIT_OK, Notation::Decimal, "the last transmission completed"},
        {"image_crc", crc32_of(flash.bytes), Notation::Hex,
         "the CRC-32 of the programmed flash image in " + image.path()},
        {"image_bytes", static_cast<uint32_t>(flash.bytes.size()), Notation::Decimal,
         "the length of the programmed flash image in " + image.path()},
    };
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

}  // namespace expected_record
