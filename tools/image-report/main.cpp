// Prints the size report of a firmware image, its worst-case stack depth, and the image length
// and CRC-32 that the firmware will show on its status line, computed here with zlib from the
// ELF file. The stack frames of the code generated at the link come from the compiler's
// call-graph files (-fcallgraph-info=su) in CALL_GRAPH_DIR; without it, from the code alone.
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "compiler_stack_usage.h"
#include "elf_image.h"
#include "firmware_layout.h"
#include "memory_map.h"
#include "stack_bound.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: image-report FIRMWARE.elf [CALL_GRAPH_DIR]\n");
        return 2;
    }
    try {
        const auto image = f303sim::ElfImage::load(argv[1]);
        const auto flash = selftest::flash_image(image);
        const auto compiler_frames = argc == 3
                                         ? compiler_stack_usage::read_call_graph_directory(argv[2])
                                         : std::map<std::string, compiler_stack_usage::Frame>{};
        const auto stack = stack_bound::analyse(image, compiler_frames);
        const auto reserved = image.symbol("_Min_Stack_Size");
        std::printf("%s\n", argv[1]);
        std::printf("  %-22s %s %10s\n", "section", "address", "bytes");
        for (const auto& section : image.sections()) {
            std::printf("  %-22s %08X %10u%s\n", section.name.c_str(), section.address,
                        section.size, section.has_file_bytes ? "" : "  (not in flash)");
        }
        std::printf("  flash image: %u bytes (0x%08X to 0x%08X)\n",
                    static_cast<unsigned>(flash.bytes.size()), f303sim::FLASH_BASE, flash.end);
        std::printf("  static RAM:  %u bytes (.data + .bss)\n", selftest::static_ram_bytes(image));
        for (const std::string& line : stack_bound::describe(
                 stack, reserved ? std::optional(reserved->value) : std::nullopt)) {
            std::printf("  %s\n", line.c_str());
        }
        std::printf("  8 MHz HSE:   %s\n", selftest::describe(selftest::hse_input(image)));
        std::printf("  expected on the status line: image_len=%u image_crc=%08X\n",
                    static_cast<unsigned>(flash.bytes.size()), selftest::crc32_of(flash.bytes));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image-report: %s\n", error.what());
        return 2;
    }
    return 0;
}
