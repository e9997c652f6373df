// The firmware's status line, read strictly: its exact format, then each value against what
// the build says a good board sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expectation.h"

namespace crc_monitor {

struct StatusFields {
    uint32_t crc;
    uint32_t raw;
    uint32_t failures;
    uint32_t cases;
    uint32_t image_len;
    uint32_t image_crc;
};

// What every status line begins with: the label of its first field.
inline constexpr std::string_view FIRST_LABEL = "CRC=";

// One thing wrong with a line: a value that differs from the expected one, or a departure from
// the format.
struct Problem {
    std::string field;     // as labelled in the line ("CRC", "image_crc"), or "format", "cadence"
    std::string expected;  // with where it comes from: "637E75D6 (from fw.elf)"
    std::string seen;
    std::string meaning;  // what it says about the board; empty when the values say it all
};

// "image_crc: expected 637E75D6 (from fw.elf), seen 12345678: this board runs another image"
std::string describe(const Problem& problem);

// `line` is everything up to and including its line feed. The fields, or the first place where
// the line departs from the format: field order and labels, eight upper-case hexadecimal
// digits, decimal counts without leading zeros, CR LF at the end.
std::variant<StatusFields, Problem> parse_status_line(std::string_view line);

// Every field that differs from the expectation, in the order of the line.
std::vector<Problem> judge(const StatusFields& fields, const Expectation& expected);

// Bytes as a C string literal's contents: printable ASCII as it is, the rest escaped.
std::string printable(std::string_view bytes);

// Eight upper-case hexadecimal digits, as the line writes a CRC.
std::string hex8(uint32_t value);

}  // namespace crc_monitor
