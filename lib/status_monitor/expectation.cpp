/*
 * Loads the ELF file once and picks, by name, the values its results record should hold.
 */
#include "expectation.h"

#include "elf_image.h"
#include "firmware_layout.h"
#include "results_record.h"

namespace crc_monitor {

Expectation expectation_from_elf(const std::string& elf_path) {
    const auto image = f303sim::ElfImage::load(elf_path);
    const auto members = selftest::expected_members(image);
    const auto value = [&members](std::string_view name) {
        return selftest::member_named(members, name).expected.value;
    };
    // The initialisers are positional: two of the six integers swapped would still compile, so
    // keep them in Expectation's order.
    return {value("crc_single"),
            value("crc_raw"),
            value("crc_failures"),
            value("crc_cases"),
            value("image_bytes"),
            value("image_crc"),
            elf_path,
            selftest::hse_input(image)};
}

}  // namespace crc_monitor
