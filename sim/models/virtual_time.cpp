/*
 * Prints a virtual time as seconds with six decimals, dropping anything below a microsecond:
 * 1'500'000'000 ps gives "0.001500".
 */
#include "virtual_time.h"

#include <cstdio>

namespace f303sim {

std::string format_seconds(Picoseconds time) {
    const uint64_t micros = time / microseconds(1);
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu",
                  static_cast<unsigned long long>(micros / 1'000'000),
                  static_cast<unsigned long long>(micros % 1'000'000));
    return text;
}

}  // namespace f303sim
