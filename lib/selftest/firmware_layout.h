// Facts about a built firmware image read from its ELF file alone: how far the programmed flash
// image reaches, its CRC-32, how much static RAM it takes and which HSE input it expects.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "elf_image.h"

namespace selftest {

struct FlashImage {
    uint32_t end;                // one past the last programmed byte
    std::vector<uint8_t> bytes;  // from the flash base up to end
};

// The programmed image ends with the initial values of .data:
// _sidata + (_edata - _sdata). Throws ElfError when a symbol or a byte is missing.
FlashImage flash_image(const f303sim::ElfImage& image);

// The standard CRC-32, computed by zlib: what the firmware reports for the same bytes.
uint32_t crc32_of(std::span<const uint8_t> bytes);
uint32_t crc32_of(std::string_view text);

// .data plus .bss, from the linker symbols.
uint32_t static_ram_bytes(const f303sim::ElfImage& image);

// The HSE input an image was built for: a crystal, or an external clock fed into OSC_IN with
// the oscillator bypassed. The image records it in its absolute symbol hse_bypass.
enum class HseInput { Crystal, Bypass, NotRecorded };

HseInput hse_input(const f303sim::ElfImage& image);
// "crystal (HSE=crystal)", "external clock into OSC_IN (HSE=bypass)", "not recorded"
const char* describe(HseInput input);

}  // namespace selftest
