// How the simulator writes an address or a register value in its messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace f303sim {

// "0x08000000": eight upper-case hexadecimal digits.
inline std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace f303sim
