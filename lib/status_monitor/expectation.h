// What a good board sends: the members of its results record that its status line shows, as
// the firmware library works them out from the firmware's ELF file and the standard CRC-32.
#pragma once

#include <cstdint>
#include <string>

#include "firmware_layout.h"

namespace crc_monitor {

struct Expectation {
    uint32_t check_crc;  // standard CRC-32 of "123456789"
    uint32_t raw_crc;    // the CRC register before the final complement
    uint32_t failures;
    uint32_t cases;
    uint32_t image_len;  // bytes of the programmed flash image
    uint32_t image_crc;  // standard CRC-32 of those bytes
    std::string elf_path;
    // Not on the line: how the image starts its clock, which a board must match to send at all.
    selftest::HseInput hse_input;
};

// Throws f303sim::ElfError, with one line of text, for a missing or malformed ELF file.
Expectation expectation_from_elf(const std::string& elf_path);

}  // namespace crc_monitor
