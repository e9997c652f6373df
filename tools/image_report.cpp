// Prints the size report of a firmware image and the image length and CRC-32 that the
// firmware will show on its status line, computed here with zlib from the ELF file.
#include <cstdio>
#include <exception>

#include "elf_image.h"
#include "firmware_layout.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: image-report FIRMWARE.elf\n");
        return 2;
    }
    try {
        const auto image = f303sim::ElfImage::load(argv[1]);
        const auto flash = firmware_layout::flash_image(image);
        std::printf("%s\n", argv[1]);
        std::printf("  %-22s %s %10s\n", "section", "address", "bytes");
        for (const auto& section : image.sections()) {
            std::printf("  %-22s %08X %10u%s\n", section.name.c_str(), section.address,
                        section.size, section.has_file_bytes ? "" : "  (not in flash)");
        }
        std::printf("  flash image: %u bytes (0x%08X to 0x%08X)\n",
                    static_cast<unsigned>(flash.bytes.size()), firmware_layout::FLASH_BASE,
                    flash.end);
        std::printf("  static RAM:  %u bytes (.data + .bss)\n",
                    firmware_layout::static_ram_bytes(image));
        std::printf("  8 MHz HSE:   %s\n",
                    firmware_layout::describe(firmware_layout::hse_input(image)));
        std::printf("  expected on the status line: image_len=%u image_crc=%08X\n",
                    static_cast<unsigned>(flash.bytes.size()),
                    firmware_layout::crc32_of(flash.bytes));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image-report: %s\n", error.what());
        return 2;
    }
    return 0;
}
