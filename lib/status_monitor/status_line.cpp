/*
 * Reads one status line strictly and says what is wrong with it. parse_status_line() walks the
 * line once against the FIELDS table and gives either all the numbers or the first departure from
 * the format; judge() then takes the parsed numbers and lists each one that differs from the
 * build's. Both report through Problem, which describe() turns into a sentence. printable() and
 * hex8() write bytes and values for people, here and in the reports.
 */
#include "status_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

namespace crc_monitor {
namespace {

enum class Notation { Hex, Decimal };

// The member pointer lets one loop in parse_fields() store each value in its own place.
struct FieldFormat {
    std::string_view label;  // with the space that separates it from the field before
    std::string_view name;
    Notation notation;
    uint32_t StatusFields::*member;
};

// The order is that of the line: each label is matched at the very front of what is left, so
// swapping two entries would reject good lines.
constexpr FieldFormat FIELDS[] = {
    {FIRST_LABEL, "CRC", Notation::Hex, &StatusFields::crc},
    {" raw=", "raw", Notation::Hex, &StatusFields::raw},
    {" fail=", "fail", Notation::Decimal, &StatusFields::failures},
    {" cases=", "cases", Notation::Decimal, &StatusFields::cases},
    {" image_len=", "image_len", Notation::Decimal, &StatusFields::image_len},
    {" image_crc=", "image_crc", Notation::Hex, &StatusFields::image_crc},
};

constexpr std::string_view LINE_END = "\r\n";
// Enough of a wrong line to recognise it by.
constexpr size_t EXCERPT_BYTES = 24;

// Cuts before escaping, so the result can be longer than the limit; of 25 bytes it shows the first
// 24 and the dots.
std::string quoted(std::string_view bytes) {
    const bool cut = bytes.size() > EXCERPT_BYTES;
    return "\"" + printable(bytes.substr(0, EXCERPT_BYTES)) + (cut ? "...\"" : "\"");
}

bool is_upper_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value's text runs to the next space or line end.
std::string_view value_text(std::string_view rest) {
    return rest.substr(0, rest.find_first_of(" \r\n"));
}

std::optional<uint32_t> hex_value(std::string_view text) {
    // std::from_chars alone would take lower case and shorter numbers, so the form is checked
    // first. Eight digits reach FFFFFFFF at most, which fits, so its result needs no check.
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), is_upper_hex_digit)) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

std::optional<uint32_t> decimal_value(std::string_view text) {
    // "0" passes and "007" does not. The empty test comes first because front() needs a character.
    if (text.empty() || (text.size() > 1 && text.front() == '0') ||
        !std::all_of(text.begin(), text.end(), is_decimal_digit)) {
        return std::nullopt;
    }
    uint32_t value = 0;
    // A text of digits alone can still be too large: 4294967295 is taken, 4294967296 is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;  // beyond 32 bits
    }
    return value;
}

Problem wrong_value(std::string field, std::string expected, uint32_t seen, bool hex,
                    std::string meaning) {
    return {std::move(field), std::move(expected), hex ? hex8(seen) : std::to_string(seen),
            std::move(meaning)};
}

}  // namespace

std::string describe(const Problem& problem) {
    std::string text = problem.field + ": expected " + problem.expected + ", seen " + problem.seen;
    if (!problem.meaning.empty()) {
        text += ": " + problem.meaning;
    }
    return text;
}

namespace {

// Each turn removes a label and its value from the front of rest: "CRC=CBF43926 raw=..." leaves "
// raw=...", which must start with the next label, space included. A doubled space or a missing
// field is therefore reported at the place where it occurs.
std::variant<StatusFields, Problem> parse_fields(std::string_view line) {
    StatusFields fields{};
    std::string_view rest = line;
    std::string_view after = "the line's start";
    for (const FieldFormat& format : FIELDS) {
        if (!rest.starts_with(format.label)) {
            return Problem{"format",
                           "\"" + std::string(format.label) + "\" after " + std::string(after),
                           quoted(rest), ""};
        }
        rest.remove_prefix(format.label.size());
        const std::string_view text = value_text(rest);
        const bool hex = format.notation == Notation::Hex;
        const std::optional<uint32_t> value = hex ? hex_value(text) : decimal_value(text);
        if (!value) {
            return Problem{std::string(format.name),
                           hex ? "eight upper-case hexadecimal digits"
                               : "a 32-bit decimal count without leading zeros",
                           quoted(text), ""};
        }
        fields.*format.member = *value;
        rest.remove_prefix(text.size());
        after = format.name;
    }
    // The last value stops at a space, CR or LF, so an extra field, a bare line feed or a line
    // that ends right after its last digit is caught here.
    if (rest != LINE_END) {
        return Problem{"format", "CR LF after image_crc", quoted(rest), ""};
    }
    return fields;
}

}  // namespace

// Adds a likely cause to a format problem when the first label occurs again further on. The search
// starts at 1 to pass over the line's own label, and "image_crc=" does not match because it is
// lower case. In "CRC=CBF4CRC=CBF43926 raw=..." the first value is not eight digits, and the label
// is found again at 8.
std::variant<StatusFields, Problem> parse_status_line(std::string_view line) {
    auto parsed = parse_fields(line);
    // A transmission that stopped mid-line leaves the rest of the line to the next one.
    if (auto* problem = std::get_if<Problem>(&parsed);
        problem != nullptr && line.find(FIRST_LABEL, 1) != std::string_view::npos) {
        problem->meaning = "a line cut short, with the next one run into it";
    }
    return parsed;
}

std::vector<Problem> judge(const StatusFields& fields, const Expectation& expected) {
    std::vector<Problem> problems;
    if (fields.crc != expected.check_crc) {
        problems.push_back(
            wrong_value("CRC", hex8(expected.check_crc) + " (the standard CRC-32 of \"123456789\")",
                        fields.crc, true, "the CRC unit does not compute the standard CRC-32"));
    }
    if (fields.raw != expected.raw_crc) {
        problems.push_back(
            wrong_value("raw", hex8(expected.raw_crc) + " (the check value complemented)",
                        fields.raw, true, "the CRC unit's register holds a wrong result"));
    }
    if (fields.failures != expected.failures) {
        problems.push_back(
            wrong_value("fail", std::to_string(expected.failures), fields.failures, false,
                        "the self-test counted " + std::to_string(fields.failures) + " failures"));
    }
    if (fields.cases != expected.cases) {
        problems.push_back(
            wrong_value("cases", std::to_string(expected.cases) + " (the battery's cases)",
                        fields.cases, false, "the self-test battery did not run as it was built"));
    }
    const std::string from_elf = " (from " + expected.elf_path + ")";
    // Both values at zero are read as the firmware's refusal of its own image bounds, which takes
    // precedence over the other explanations of either field.
    const bool bounds_rejected = fields.image_len == 0 && fields.image_crc == 0;
    const bool same_length = fields.image_len == expected.image_len;
    if (!same_length) {
        problems.push_back(wrong_value(
            "image_len", std::to_string(expected.image_len) + from_elf, fields.image_len, false,
            bounds_rejected ? "the firmware found its own image bounds implausible"
                            : "this board runs another image"));
    }
    // The meaning is the first cause that fits. A CRC unit that fails its check value makes the
    // image CRC no evidence about the flash, so that is asked before the lengths are compared.
    if (fields.image_crc != expected.image_crc) {
        problems.push_back(wrong_value(
            "image_crc", hex8(expected.image_crc) + from_elf, fields.image_crc, true,
            bounds_rejected ? "the firmware found its own image bounds implausible"
            : fields.crc != expected.check_crc
                ? "computed by the same CRC unit, which fails its check value"
            : same_length ? "this board runs another image of the same length, or its flash is "
                            "corrupt"
                          : "this board runs another image"));
    }
    return problems;
}

std::string printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        switch (c) {
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\\':
            case '"':
                text += '\\';
                text += c;
                break;
            default:
                // Where char is signed, bytes from 0x80 up are negative and fail the first test;
                // where it is unsigned, they fail the second.
                if (c >= 0x20 && c < 0x7F) {
                    text += c;
                } else {
                    char escaped[8];
                    // Goes through unsigned char first, or a negative char would widen and print
                    // as FFFFFFFF instead of FF.
                    std::snprintf(escaped, sizeof escaped, "\\x%02X",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    text += escaped;
                }
        }
    }
    return text;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace crc_monitor
