// Which functions' code an address belongs to, from the image's DWARF debug information: the
// innermost first, so that code the compiler inlined (an error handler folded into its caller)
// is still named after the function the source calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace f303sim {

// Empty when the image has no debug information covering `address`.
std::vector<std::string> functions_at(const ElfImage& image, uint32_t address);

}  // namespace f303sim
