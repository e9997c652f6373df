// The flash a programmer writes for an image, taken from its loadable segments alone: from the
// flash base up to the highest flash address a segment loads, by physical address. The firmware
// and the image report measure the same run from linker symbols, so this is the tests' own
// reading of the image length and bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "elf_image.h"
#include "memory_map.h"

inline std::vector<uint8_t> programmed_flash(const f303sim::ElfImage& image) {
    using f303sim::FLASH_BASE;
    constexpr uint64_t FLASH_END = uint64_t{FLASH_BASE} + f303sim::FLASH_SIZE;
    uint64_t end = FLASH_BASE;
    for (const f303sim::Segment& segment : image.segments()) {
        const uint64_t segment_end = segment.physical_address + uint64_t{segment.bytes.size()};
        if (segment.physical_address >= FLASH_BASE && segment_end <= FLASH_END) {
            end = std::max(end, segment_end);
        }
    }
    // Throws when the run has a gap: the firmware checksums one contiguous run.
    return image.programmed_bytes(FLASH_BASE, static_cast<uint32_t>(end - FLASH_BASE));
}
