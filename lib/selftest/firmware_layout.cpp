/*
 * Derives an image's extent, checksum, static RAM use and clock input from the linker symbols and
 * bytes of its ELF file. Symbols fetched with require_symbol are mandatory, while hse_bypass may
 * be absent and then gives an answer of its own.
 */
#include "firmware_layout.h"

#include <zlib.h>

#include "memory_map.h"

namespace selftest {

FlashImage flash_image(const f303sim::ElfImage& image) {
    const uint32_t sidata = image.require_symbol("_sidata").value;
    const uint32_t sdata = image.require_symbol("_sdata").value;
    const uint32_t edata = image.require_symbol("_edata").value;
    // The initial values of .data are stored in flash from _sidata but sized by their RAM
    // addresses: _sidata 0x08004000 with .data from 0x20000000 to 0x20000010 gives an end of
    // 0x08004010.
    const uint32_t end = sidata + (edata - sdata);
    // Keeps the unsigned length below from wrapping round, and refuses an empty image too.
    if (end <= f303sim::FLASH_BASE) {
        throw f303sim::ElfError("image ends below the flash base");
    }
    return {end, image.programmed_bytes(f303sim::FLASH_BASE, end - f303sim::FLASH_BASE)};
}

uint32_t crc32_of(std::span<const uint8_t> bytes) {
    // The inner call fetches zlib's starting value. Empty input gives 0, and the length must fit
    // zlib's uInt.
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

uint32_t crc32_of(std::string_view text) {
    return crc32_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

uint32_t static_ram_bytes(const f303sim::ElfImage& image) {
    const uint32_t data =
        image.require_symbol("_edata").value - image.require_symbol("_sdata").value;
    const uint32_t bss = image.require_symbol("_ebss").value - image.require_symbol("_sbss").value;
    return data + bss;
}

HseInput hse_input(const f303sim::ElfImage& image) {
    const auto symbol = image.symbol("hse_bypass");
    if (!symbol) {
        return HseInput::NotRecorded;
    }
    return symbol->value != 0 ? HseInput::Bypass : HseInput::Crystal;
}

const char* describe(HseInput input) {
    switch (input) {
        case HseInput::Crystal:
            return "crystal (HSE=crystal)";
        case HseInput::Bypass:
            return "external clock into OSC_IN (HSE=bypass)";
        case HseInput::NotRecorded:
            break;
    }
    return "not recorded";
}

}  // namespace selftest
