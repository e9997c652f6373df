/*
 * Words what a monitor found, for a person and as JSON. line_report() covers one judged line,
 * verdict_report() closes a board's output, and verdict_record() gives the same facts as data,
 * with the lines the monitor still holds. expected_line() and no_signal_hint() serve both forms,
 * so that the terminal and the record agree. The functions only read the monitor, and they count
 * on it having a reason to give for its verdict.
 */
#include "verdict_report.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

namespace crc_monitor {
namespace {

const char* const GREEN = "\033[32m";
const char* const RED = "\033[31m";
const char* const YELLOW = "\033[33m";
const char* const PLAIN = "\033[0m";

// The reset code closes each painted text, so the colour does not run on into what is printed
// next.
std::string painted(const std::string& text, const char* colour, bool on) {
    return on ? colour + text + PLAIN : text;
}

// The status line without the time stamp and without its line end when it has the usual one,
// escaped otherwise.
std::string shown(const LineRecord& line) {
    // stamp_bytes must not exceed the text's length, beyond which substr() throws.
    const std::string_view body = std::string_view(line.text).substr(line.stamp_bytes);
    // A line that ends in a bare line feed keeps it, visible as \n, since that is part of what is
    // wrong with it.
    if (body.ends_with("\r\n")) {
        return printable(body.substr(0, body.size() - 2));
    }
    return printable(body);
}

std::string line_time(const LineRecord& line) {
    char text[64];
    // Simulator stamps get six decimals and arrival times three, both padded to nine characters:
    // 1.5 gives " 1.500000 s" or "    1.500 s".
    if (line.virtual_s) {
        std::snprintf(text, sizeof text, "%9.6f s", *line.virtual_s);
    } else {
        std::snprintf(text, sizeof text, "%9.3f s", line.arrival_s);
    }
    // Copied out here because the buffer is used again for the period.
    std::string result = text;
    if (line.period_ms) {
        std::snprintf(text, sizeof text, "  +%.1f ms", *line.period_ms);
        result += text;
    }
    return result;
}

// "CRC, raw, fail"
std::string failed_fields(const LineRecord& line) {
    std::string fields;
    for (const Problem& problem : line.problems) {
        fields += (fields.empty() ? "" : ", ") + problem.field;
    }
    return fields;
}

}  // namespace

// Repeats the labels and the order of the FIELDS table in status_line.cpp, so a change to the
// line's format has to be made in both places. The line end is left out, as the text is for
// display.
std::string expected_line(const Expectation& expected) {
    return "CRC=" + hex8(expected.check_crc) + " raw=" + hex8(expected.raw_crc) +
           " fail=" + std::to_string(expected.failures) +
           " cases=" + std::to_string(expected.cases) +
           " image_len=" + std::to_string(expected.image_len) +
           " image_crc=" + hex8(expected.image_crc);
}

std::string line_report(const LineRecord& line, bool colour) {
    std::string mark;
    if (line.problems.empty()) {
        mark = painted("ok", GREEN, colour);
    } else {
        mark = painted("FAILED " + failed_fields(line), RED, colour);
    }
    std::string text = "line " + std::to_string(line.number) + "  " + line_time(line) + "  " +
                       mark + "  " + shown(line) + "\n";
    for (const Problem& problem : line.problems) {
        text += "    " + describe(problem) + "\n";
    }
    return text;
}

std::string no_signal_hint(SourceKind kind, selftest::HseInput hse_input) {
    // The wiring and clock input advice applies to a serial device alone; for other sources
    // hse_input has no effect.
    if (kind != SourceKind::Serial) {
        return "check that the board runs; on the simulator, its summary names where the "
               "firmware stopped (without its 8 MHz clock, in Error_Handler before any line)";
    }
    const std::string hint =
        "check the wiring (the adapter's RX on PA9, a common ground), the baud rate (the board "
        "sends 115200 8N1), that the board runs (reset it), and its 8 MHz clock: without it the "
        "firmware stops before it sends anything. ";
    switch (hse_input) {
        case selftest::HseInput::Crystal:
            return hint +
                   "This image expects a crystal; a board that feeds an external 8 MHz clock into "
                   "OSC_IN instead (as the STM32F3DISCOVERY does from its ST-LINK) needs make "
                   "firmware HSE=bypass";
        case selftest::HseInput::Bypass:
            return hint +
                   "This image expects an external clock into OSC_IN (HSE=bypass); a board with "
                   "a crystal needs the default build";
        // Leaves the switch for the return below, which gives the general advice without naming a
        // build to try.
        case selftest::HseInput::NotRecorded:
            break;
    }
    return hint + "The image does not record which HSE input it expects";
}

std::string verdict_report(const LineMonitor& monitor, SourceKind kind, bool colour) {
    const Verdict verdict = monitor.verdict();
    // Yellow covers both NoSignal and Pending.
    const char* colour_code = verdict == Verdict::Pass   ? GREEN
                              : verdict == Verdict::Fail ? RED
                                                         : YELLOW;
    // Without a judged line there was no cadence to judge, so its rule is left out.
    std::string text = monitor.lines().empty() ? "" : monitor.cadence_rule() + "\n";
    text += painted(to_string(verdict), colour_code, colour) + ": ";
    switch (verdict) {
        case Verdict::Pass:
            return text + monitor.reasons().front() +
                   "; the CRC unit computes the standard CRC-32 and the board runs the image of " +
                   monitor.settings().expected.elf_path + "\n";
        // Takes the last line kept as the one that failed. This rests on the monitor judging no
        // line after a failed one, and on a Fail having at least one line, since back() needs an
        // element.
        case Verdict::Fail: {
            // The expected and seen values are listed under the line.
            const LineRecord& line = monitor.lines().back();
            return text + "line " + std::to_string(line.number) + ": " + failed_fields(line) + "\n";
        }
        case Verdict::NoSignal:
        case Verdict::Pending:
            break;
    }
    return text + monitor.reasons().front() + "\n  " +
           no_signal_hint(kind, monitor.settings().expected.hse_input) + "\n";
}

nlohmann::json verdict_record(const LineMonitor& monitor, const ByteSource& source, int exit_status,
                              const std::string& started_utc) {
    const Expectation& expected = monitor.settings().expected;
    nlohmann::json lines = nlohmann::json::array();
    for (const LineRecord& line : monitor.lines()) {
        nlohmann::json problems = nlohmann::json::array();
        std::transform(line.problems.begin(), line.problems.end(), std::back_inserter(problems),
                       [](const Problem& problem) {
                           return nlohmann::json{{"field", problem.field},
                                                 {"expected", problem.expected},
                                                 {"seen", problem.seen},
                                                 {"meaning", problem.meaning}};
                       });
        // Each line has the same keys, with null for a time it lacks. The text is escaped whole,
        // time stamp and line end included: JSON strings must be UTF-8, and the library's dump()
        // by default throws on other bytes, which a disturbed line can hold.
        lines.push_back(
            {{"number", line.number},
             {"arrival_s", line.arrival_s},
             {"virtual_s", line.virtual_s ? nlohmann::json(*line.virtual_s) : nlohmann::json()},
             {"period_ms", line.period_ms ? nlohmann::json(*line.period_ms) : nlohmann::json()},
             {"text", printable(line.text)},
             {"good", line.problems.empty()},
             {"problems", problems}});
    }
    nlohmann::json reasons = monitor.reasons();
    // The hint is appended for NoSignal alone, while verdict_report() also prints it for a Pending
    // monitor.
    if (monitor.verdict() == Verdict::NoSignal) {
        reasons.push_back(no_signal_hint(source.kind(), expected.hse_input));
    }
    // Stays null until the first line start is found; a stream with nothing to skip then gives an
    // object with 0 bytes.
    nlohmann::json skipped;
    if (const auto& start = monitor.skipped_start()) {
        skipped = {{"bytes", start->bytes}, {"text", printable(start->text)}};
    }
    // The monitor keeps lines from both ends of a run: with 50 judged and 20 kept, 30 are left
    // out. The kept lines are among those judged, so the difference cannot wrap.
    const size_t left_out = monitor.lines_judged() - monitor.lines().size();
    return {{"verdict", to_string(monitor.verdict())},
            {"exit_status", exit_status},
            {"reasons", reasons},
            {"started_utc", started_utc},
            {"source", {{"kind", to_string(source.kind())}, {"name", source.name()}}},
            {"elf",
             {{"path", expected.elf_path},
              {"image_len", expected.image_len},
              {"image_crc", hex8(expected.image_crc)},
              {"hse_input", selftest::describe(expected.hse_input)}}},
            {"expected_line", expected_line(expected)},
            {"lines_needed", monitor.settings().lines_needed},
            {"cadence", monitor.cadence_rule()},
            {"skipped_start", skipped},
            {"lines_judged", monitor.lines_judged()},
            {"lines_left_out", left_out},
            {"lines", lines}};
}

}  // namespace crc_monitor
