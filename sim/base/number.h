// How the simulator and its programs read a whole number a user gave: in decimal, or in
// hexadecimal after 0x. Nothing else is taken: no sign, no spaces, no trailing characters.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace f303sim {

// Nullopt for anything but such a number no larger than `limit`.
inline std::optional<uint64_t> parse_number(std::string_view text,
                                            uint64_t limit = std::numeric_limits<uint64_t>::max()) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit) {
        return std::nullopt;
    }
    return value;
}

}  // namespace f303sim
