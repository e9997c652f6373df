#include "expectation.h"

#include <string_view>

#include "elf_image.h"
#include "firmware_layout.h"

namespace crc_monitor {
namespace {

constexpr std::string_view CHECK_INPUT = "123456789";
// The self-test battery sweeps every length from 0 to this against a bitwise software CRC-32,
// crossing its 64-byte staging buffer twice.
constexpr uint32_t LONGEST_SWEEP_LENGTH = 131;
// The battery's cases as it is designed: the check value; the check input streamed in two
// pieces split at each of its positions, both ends included; the check input at an odd
// address; the length sweep; the unit driven directly (a calculate then an accumulate); and
// input fed as 32-bit words.
constexpr uint32_t BATTERY_CASES =
    1 + (CHECK_INPUT.size() + 1) + 1 + (LONGEST_SWEEP_LENGTH + 1) + 1 + 1;

}  // namespace

Expectation expectation_from_elf(const std::string& elf_path) {
    const auto image = f303sim::ElfImage::load(elf_path);
    const auto flash = firmware_layout::flash_image(image);
    const uint32_t check = firmware_layout::crc32_of(CHECK_INPUT);
    return {check,
            ~check,
            0,
            BATTERY_CASES,
            static_cast<uint32_t>(flash.bytes.size()),
            firmware_layout::crc32_of(flash.bytes),
            elf_path,
            firmware_layout::hse_input(image)};
}

}  // namespace crc_monitor
