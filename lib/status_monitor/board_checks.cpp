/*
 * Rewrites a monitor's judgement as a list of named checks, each with what was wanted, what was
 * seen and why it failed. Problems on the failing line are sorted by their field label and by
 * whether the line could be read: format for a line without values, the value checks for wrong
 * values, cadence for a start at the wrong time. Those three kinds share one function, which ranks
 * a failure above missing evidence. The monitor is read through a const reference, and no state is
 * kept here between calls.
 */
#include "board_checks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

namespace crc_monitor {
namespace {

// Compared with a problem's field to tell timing from content, so it must equal the label the
// monitor puts on its timing problems.
constexpr std::string_view CADENCE = "cadence";
const char* const NO_LINE = "no status line";

// A check on values of the line: its fields, by their labels on the line.
struct ValueCheck {
    const char* name;
    std::array<std::string_view, 2> fields;
};

// The order here is the order in the result. The labels must match both the table in field_text()
// and the fields of the monitor's problems; a label missing from that table would drop out of the
// text without an error.
constexpr ValueCheck VALUE_CHECKS[] = {
    {"CRC unit", {"CRC", "raw"}},
    {"self-test failures", {"fail", "cases"}},
    {"image", {"image_len", "image_crc"}},
};

// "CRC=CBF43926 raw=340BC6D9": the fields of a check as the line writes them.
std::string field_text(const StatusFields& fields, const ValueCheck& check) {
    // This table, not the order of a check's own labels, sets the order of the text.
    const std::pair<std::string_view, std::string> all[] = {
        {"CRC", hex8(fields.crc)},
        {"raw", hex8(fields.raw)},
        {"fail", std::to_string(fields.failures)},
        {"cases", std::to_string(fields.cases)},
        {"image_len", std::to_string(fields.image_len)},
        {"image_crc", hex8(fields.image_crc)},
    };
    std::string text;
    for (const auto& [label, value] : all) {
        if (std::find(check.fields.begin(), check.fields.end(), label) != check.fields.end()) {
            // The first pair gets no leading space: 0 failures in 5 cases give "fail=0 cases=5".
            text += (text.empty() ? "" : " ") + std::string(label) + "=" + value;
        }
    }
    return text;
}

// The failing line's problems that `belongs` picks, in the terminal report's words.
template <typename Belongs>
std::vector<std::string> failures(const LineMonitor& monitor, Belongs belongs) {
    std::vector<std::string> reasons;
    // Without a Fail verdict the list stays empty, which outcome_of() reads as "not failed".
    if (monitor.verdict() != Verdict::Fail) {
        return reasons;
    }
    // Takes the last line kept as the failing one. A Fail verdict must therefore come with at
    // least one line, since back() on an empty list is undefined.
    const LineRecord& line = monitor.lines().back();
    for (const Problem& problem : line.problems) {
        if (belongs(line, problem)) {
            reasons.push_back("line " + std::to_string(line.number) + ": " + describe(problem));
        }
    }
    return reasons;
}

// Failed when the failing line failed it, else passed when a line showed it.
Check outcome_of(std::string name, std::string expected, std::string seen,
                 std::vector<std::string> failed, bool judged, std::string why_not) {
    // Tested before `judged`, so a check with a recorded problem is reported as failed even if no
    // line counts as showing it.
    if (!failed.empty()) {
        return {std::move(name), CheckOutcome::Failed, std::move(expected), std::move(seen),
                std::move(failed)};
    }
    if (!judged) {
        // The seen text is dropped and the explanation becomes the single reason.
        return {std::move(name),
                CheckOutcome::NotJudged,
                std::move(expected),
                "",
                {std::move(why_not)}};
    }
    return {std::move(name), CheckOutcome::Passed, std::move(expected), std::move(seen), {}};
}

// A line that could not be read has no values, and each of its problems but a late start is
// one of format.
Check format_check(const LineMonitor& monitor) {
    const auto& lines = monitor.lines();
    return outcome_of("line format",
                      "CRC=, raw=, fail=, cases=, image_len=, image_crc= in this order, "
                      "hexadecimal CRCs of eight upper-case digits, decimal counts, CR LF",
                      lines.empty() ? "" : printable(lines.back().text),
                      failures(monitor,
                               [](const LineRecord& line, const Problem& problem) {
                                   // A timing problem on an unreadable line is left to
                                   // cadence_check(), so it is not listed twice.
                                   return !line.fields && problem.field != CADENCE;
                               }),
                      !lines.empty(), NO_LINE);
}

// The values as the last line that had them shows them.
Check value_check(const LineMonitor& monitor, const ValueCheck& check) {
    const Expectation& expected = monitor.settings().expected;
    // Filled by position: the order must follow the declaration of StatusFields, or the wanted
    // text would show values under the wrong labels.
    const StatusFields wanted{expected.check_crc, expected.raw_crc,   expected.failures,
                              expected.cases,     expected.image_len, expected.image_crc};
    const auto& lines = monitor.lines();
    const auto with_values = std::find_if(lines.rbegin(), lines.rend(),
                                          [](const LineRecord& line) { return line.fields; });
    const bool judged = with_values != lines.rend();
    return outcome_of(check.name, field_text(wanted, check),
                      judged ? field_text(*with_values->fields, check) : "",
                      failures(monitor,
                               [&check](const LineRecord& line, const Problem& problem) {
                                   // A field problem on a line without values belongs to
                                   // format_check(), hence the test on the line's fields first.
                                   return line.fields &&
                                          std::find(check.fields.begin(), check.fields.end(),
                                                    problem.field) != check.fields.end();
                               }),
                      judged, lines.empty() ? NO_LINE : "no line in the status line's format");
}

Check cadence_check(const LineMonitor& monitor) {
    const auto& lines = monitor.lines();
    // A line without a period is passed over, so the newest measured one is shown; 500.26 becomes
    // "500.3 ms".
    const auto timed = std::find_if(lines.rbegin(), lines.rend(),
                                    [](const LineRecord& line) { return line.period_ms; });
    std::string period;
    if (timed != lines.rend()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f ms", *timed->period_ms);
        period = text;
    }
    // When nothing was timed, the reason is the monitor's own rule if it does not judge this
    // clock, else the lack of a second line.
    return outcome_of(
        "cadence", "500 to 501 ms plus the line's sending time from one line's start to the next",
        period,
        failures(monitor, [](const LineRecord&,
                             const Problem& problem) { return problem.field == CADENCE; }),
        timed != lines.rend(),
        monitor.cadence_clock() == CadenceClock::NotJudged ? monitor.cadence_rule()
                                                           : "no second line to time");
}

// Whether the lines kept coming until the verdict.
Check signal_check(const LineMonitor& monitor) {
    const std::string wanted = std::to_string(monitor.settings().lines_needed) +
                               " good status lines in a row, none later than the time-out";
    // Built here directly because outcome_of() has no NoSignal result. A Fail verdict still passes
    // this check: lines came until the board was judged.
    if (monitor.verdict() == Verdict::NoSignal) {
        return {"signal", CheckOutcome::NoSignal, wanted, "", monitor.reasons()};
    }
    const unsigned lines = monitor.lines_judged();
    return {"signal",
            CheckOutcome::Passed,
            wanted,
            std::to_string(lines) + (lines == 1 ? " status line" : " status lines"),
            {}};
}

}  // namespace

const char* to_string(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::Passed:
            return "passed";
        case CheckOutcome::Failed:
            return "failed";
        case CheckOutcome::NotJudged:
            return "not judged";
        case CheckOutcome::NoSignal:
            // Leaves the switch for the final return, so the function returns text even for a
            // value outside the enumeration.
            break;
    }
    return "no signal";
}

// Gives six checks in a fixed order: format, the three value checks, cadence, signal. Each is
// present whatever the verdict, with its outcome telling whether it could be judged.
std::vector<Check> checks(const LineMonitor& monitor) {
    std::vector<Check> result = {format_check(monitor)};
    std::transform(std::begin(VALUE_CHECKS), std::end(VALUE_CHECKS), std::back_inserter(result),
                   [&monitor](const ValueCheck& check) { return value_check(monitor, check); });
    result.push_back(cadence_check(monitor));
    result.push_back(signal_check(monitor));
    return result;
}

}  // namespace crc_monitor
