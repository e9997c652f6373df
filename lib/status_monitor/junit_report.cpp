/*
 * Builds the whole XML document as one string and returns it; nothing is written out here. For
 * each board, junit_report calls test_suite, which renders one test_case per check and adds the
 * kept lines through system_out. Tallies are gathered while the cases are rendered, because the
 * opening tags that carry them stand in front of the cases in the text. Attribute values and
 * element text go through xml_text, so a board's raw bytes cannot break the markup.
 */
#include "junit_report.h"

#include <chrono>
#include <cstdio>

#include "board_checks.h"
#include "verdict_report.h"

namespace crc_monitor {
namespace {

// The length of the UTF-8 sequence that starts `bytes`, 0 when it is not one XML may carry:
// shortest form only, no surrogates, no U+FFFE or U+FFFF, no control characters but tab and
// line ends.
size_t xml_character(std::string_view bytes) {
    // No range check here, so `bytes` must not be empty; the loop in xml_text sees to that, and
    // the size test below covers the continuation bytes.
    const auto byte = [&bytes](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    }
    size_t length = 0;
    uint32_t code = 0;
    // The lead byte's range fixes the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
    // could only start overlong forms, and 0xF5 upwards would pass U+10FFFF, so these reach the
    // last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC.
    for (size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xC0u) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at) & 0x3Fu);
    }
    // Indexed by length: the smallest code that needs that many bytes. E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused as overlong.
    constexpr uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool allowed = code >= SHORTEST[length] && code <= 0x10FFFF && !surrogate &&
                         code != 0xFFFE && code != 0xFFFF;
    return allowed ? length : 0;
}

// The leading space lets calls be chained straight after an element name. Only the value is
// escaped, so `name` must already be a valid XML name.
std::string xml_attribute(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + xml_text(value, XmlPlace::Attribute) + "\"";
}

// Rounds to milliseconds: 1.25 becomes "1.250".
std::string junit_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A separator goes in only once the result holds something, so an empty list gives an empty string
// and leading empty texts leave no trace.
std::string joined(const std::vector<std::string>& texts, const char* between) {
    std::string result;
    for (const std::string& text : texts) {
        result += (result.empty() ? "" : between) + text;
    }
    return result;
}

// A kept line as it came, its usual line end as the end of the text line.
std::string raw_line(const LineRecord& line) {
    // Only a full "\r\n" is taken off. A text that ends in a bare line feed, or in no line end,
    // goes to printable whole, so an unusual ending is not hidden.
    const std::string_view text = line.text;
    return text.ends_with("\r\n") ? printable(text.substr(0, text.size() - 2)) : printable(text);
}

// Bracketed notes stand in for what the monitor skipped or dropped, so that a reader does not take
// the kept lines for the whole stream.
std::string system_out(const LineMonitor& monitor) {
    std::string text;
    if (const auto& skipped = monitor.skipped_start(); skipped && skipped->bytes > 0) {
        text += "[skipped " + std::to_string(skipped->bytes) +
                " bytes before the first line start: \"" + printable(skipped->text) + "\"]\n";
    }
    unsigned next = 1;
    for (const LineRecord& line : monitor.lines()) {
        if (line.number != next) {
            text += "[lines " + std::to_string(next) + " to " + std::to_string(line.number - 1) +
                    " not kept]\n";
        }
        text += raw_line(line) + "\n";
        next = line.number + 1;
    }
    return text;
}

// A passed case closes its own element, while the other outcomes wrap one child element. NoSignal
// leaves the switch for the code below it, as it alone needs the hint.
std::string test_case(const Board& board, const Check& check) {
    const std::string text = "    <testcase" + xml_attribute("classname", board.name()) +
                             xml_attribute("name", check.name);
    const std::string values = "expected: " + check.expected + "\nseen: " + check.seen + "\n";
    switch (check.outcome) {
        case CheckOutcome::Passed:
            return text + "/>\n";
        case CheckOutcome::Failed:
            // The reasons appear twice: on one line in the attribute, and one per line in the
            // body, followed by the expected and seen values.
            return text + ">\n      <failure" + xml_attribute("type", "FAIL") +
                   xml_attribute("message", joined(check.reasons, "; ")) + ">" +
                   xml_text(joined(check.reasons, "\n") + "\n" + values, XmlPlace::Content) +
                   "</failure>\n    </testcase>\n";
        case CheckOutcome::NotJudged:
            // front() requires that a check which was not judged carries at least one reason.
            return text + ">\n      <skipped" + xml_attribute("message", check.reasons.front()) +
                   "/>\n    </testcase>\n";
        case CheckOutcome::NoSignal:
            break;
    }
    const std::string hint =
        no_signal_hint(board.source().kind(), board.monitor().settings().expected.hse_input);
    return text + ">\n      <error" + xml_attribute("type", "NO SIGNAL") +
           xml_attribute("message", "NO SIGNAL: " + joined(check.reasons, "; ")) + ">" +
           xml_text(joined(check.reasons, "\n") + "\n" + hint + "\n", XmlPlace::Content) +
           "</error>\n    </testcase>\n";
}

// Each case adds to `tests` and to at most one other tally, so the passed cases are what remains.
struct Counts {
    size_t tests = 0;
    size_t failures = 0;
    size_t errors = 0;
    size_t skipped = 0;

    void add(CheckOutcome outcome) {
        ++tests;
        failures += outcome == CheckOutcome::Failed ? 1 : 0;
        errors += outcome == CheckOutcome::NoSignal ? 1 : 0;
        skipped += outcome == CheckOutcome::NotJudged ? 1 : 0;
    }
    std::string attributes() const {
        return xml_attribute("tests", std::to_string(tests)) +
               xml_attribute("failures", std::to_string(failures)) +
               xml_attribute("errors", std::to_string(errors)) +
               xml_attribute("skipped", std::to_string(skipped));
    }
};

double board_seconds(const Board& board) {
    return std::chrono::duration<double>(board.ended() - board.started()).count();
}

// The board's suite; its cases counted into `all` as well.
std::string test_suite(const Board& board, const Expectation& expected, Counts& all) {
    const LineMonitor& monitor = board.monitor();
    Counts counts;
    std::string cases;
    // Rendering and counting share this pass; counts.attributes() below is right only once the
    // loop is done.
    for (const Check& check : checks(monitor)) {
        counts.add(check.outcome);
        all.add(check.outcome);
        cases += test_case(board, check);
    }
    // The strings are owned by the pairs, as several come from temporaries. Entries with an empty
    // value, such as the capture of a board without one, are left out below.
    const std::pair<const char*, std::string> named[] = {
        {"board", board.name()},
        {"identity", describe(board.identity())},
        {"source", board.source().description()},
        {"verdict", to_string(monitor.verdict())},
        {"elf", expected.elf_path},
        {"image_len", std::to_string(expected.image_len)},
        {"image_crc", hex8(expected.image_crc)},
        {"capture", board.capture() ? board.capture()->path.string() : ""},
    };
    std::string properties;
    for (const auto& [name, value] : named) {
        if (!value.empty()) {
            properties += "      <property" + xml_attribute("name", name) +
                          xml_attribute("value", value) + "/>\n";
        }
    }
    return "  <testsuite" + xml_attribute("name", board.name()) + counts.attributes() +
           xml_attribute("time", junit_seconds(board_seconds(board))) +
           xml_attribute("timestamp", utc_text(board.started())) + ">\n    <properties>\n" +
           properties + "    </properties>\n" + cases + "    <system-out>" +
           xml_text(system_out(monitor), XmlPlace::Content) + "</system-out>\n  </testsuite>\n";
}

}  // namespace

std::string xml_text(std::string_view bytes, XmlPlace place) {
    std::string text;
    while (!bytes.empty()) {
        const size_t length = xml_character(bytes);
        // An invalid byte is written alone and decoding resumes at the next one, so in E2 41 the
        // E2 is escaped and the "A" survives.
        if (length == 0) {
            text += printable(bytes.substr(0, 1));
            bytes.remove_prefix(1);
            continue;
        }
        const char c = bytes.front();
        const bool in_attribute = place == XmlPlace::Attribute;
        // Looking at the first byte is enough: the bytes of a longer sequence are all 0x80 or
        // above and fall to the default, which copies the sequence whole.
        switch (c) {
            case '&':
                text += "&amp;";
                break;
            case '<':
                text += "&lt;";
                break;
            // Escaped everywhere, so that "]]>", which XML forbids in content, cannot appear.
            case '>':
                text += "&gt;";
                break;
            case '"':
                text += in_attribute ? "&quot;" : "\"";
                break;
            case '\r':
                text += "&#13;";  // a parser would turn a bare one into a line feed
                break;
            case '\n':
                // A parser normalises a literal line feed or tab in an attribute to a space; the
                // reference survives.
                text += in_attribute ? "&#10;" : "\n";
                break;
            case '\t':
                text += in_attribute ? "&#9;" : "\t";
                break;
            default:
                text.append(bytes.substr(0, length));
                break;
        }
        bytes.remove_prefix(length);
    }
    return text;
}

std::string junit_report(const std::vector<std::unique_ptr<Board>>& boards,
                         const Expectation& expected) {
    Counts all;
    // The run's time is that of the longest board, not the sum: boards of 3 s and 5 s give
    // "5.000".
    double all_seconds = 0;
    std::string suites;
    for (const auto& board : boards) {
        suites += test_suite(*board, expected, all);
        all_seconds = std::max(all_seconds, board_seconds(*board));
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
           xml_attribute("name", "crc-monitor") + all.attributes() +
           xml_attribute("time", junit_seconds(all_seconds)) + ">\n" + suites + "</testsuites>\n";
}

}  // namespace crc_monitor
