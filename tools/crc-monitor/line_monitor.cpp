/*
 * Turns one board's byte stream into judged status lines and a single verdict. Bytes gather in a
 * segment up to each line end; the first segment settles where judging starts, and from there each
 * line is checked for its format, its values and its distance from the line before. One bad line
 * fails the board, enough good ones pass it, and a source that ends or falls silent first gives no
 * signal. Once the verdict is no longer pending, later bytes and events change nothing. The text
 * methods explain the outcome from the recorded lines and the count of skipped bytes.
 */
#include "line_monitor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace crc_monitor {
namespace {

// The firmware's report loop: send the line, then wait more than 500 and at most 501 ms.
constexpr double REPORT_WAIT_MIN_MS = 500.0;
constexpr double REPORT_WAIT_MAX_MS = 501.0;
// 8N1: a start bit, eight data bits and a stop bit per character.
constexpr double BITS_PER_CHARACTER = 10.0;

std::string milliseconds_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// The body is a view into the line that was split, so it is valid only as long as that line's
// text.
struct Stamped {
    std::optional<double> virtual_s;
    std::string_view body;
};

// f303sim --timestamps writes "[%12s] " in front of each line, the seconds with six decimals.
Stamped split_time_stamp(std::string_view line) {
    // Any mismatch hands back the whole line as the body, without a time, so an unstamped line is
    // still parsed as it stands. "[   12.500000] CRC=" gives 12.5 s and a body starting at "CRC=".
    size_t at = 0;
    if (line.empty() || line[at++] != '[') {
        return {std::nullopt, line};
    }
    while (at < line.size() && line[at] == ' ') {
        ++at;
    }
    uint64_t whole = 0;
    uint64_t micros = 0;
    size_t digits = 0;
    // Twelve digits at most keep the sum far from overflowing; a thirteenth is left standing where
    // the point must be, and the stamp is refused.
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 12; ++at, ++digits) {
        whole = whole * 10 + static_cast<uint64_t>(line[at] - '0');
    }
    if (digits == 0 || at >= line.size() || line[at++] != '.') {
        return {std::nullopt, line};
    }
    // Exactly six decimals are needed for the division by 1e6 to be right. A seventh digit fails
    // the comparison with "] " below.
    for (digits = 0; digits < 6; ++digits, ++at) {
        if (at >= line.size() || line[at] < '0' || line[at] > '9') {
            return {std::nullopt, line};
        }
        micros = micros * 10 + static_cast<uint64_t>(line[at] - '0');
    }
    if (line.substr(at, 2) != "] ") {
        return {std::nullopt, line};
    }
    return {static_cast<double>(whole) + static_cast<double>(micros) / 1e6, line.substr(at + 2)};
}

std::string plural(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

const char* to_string(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::NoSignal:
            return "NO SIGNAL";
        case Verdict::Pending:
            break;
    }
    return "PENDING";
}

LineMonitor::LineMonitor(MonitorSettings settings) : settings_(std::move(settings)) {}

// The chunks may cut lines anywhere. All bytes of one call share its arrival time, and a line is
// dated by the chunk that brought its first byte.
void LineMonitor::feed(std::string_view bytes, double arrival_s) {
    for (const char c : bytes) {
        // Tested for each byte, since a line completed earlier in this same chunk may have settled
        // the verdict; the rest of the chunk is then dropped.
        if (verdict_ != Verdict::Pending) {
            return;
        }
        if (segment_.empty()) {
            segment_start_s_ = arrival_s;
        }
        segment_ += c;
        if (c == '\n') {
            last_line_end_s_ = arrival_s;
            // The exchange empties the segment for the next line, while the old text lives on as a
            // temporary until take_segment returns, which keeps the views into it valid.
            take_segment(std::exchange(segment_, {}), segment_start_s_);
        } else if (segment_.size() >= MAX_LINE_BYTES) {
            // Once judging has begun, an endless line is a bad line. Before that it is only noise:
            // it is dropped, and the search goes on with the bytes that follow.
            if (start_found_) {
                LineRecord line{static_cast<unsigned>(lines_.size() + 1),
                                segment_start_s_,
                                std::nullopt,
                                segment_,
                                0,
                                std::nullopt,
                                {}};
                line.problems.push_back(
                    {"format", "a line end within " + std::to_string(MAX_LINE_BYTES) + " bytes",
                     std::to_string(segment_.size()) + " bytes without one", "not a status line"});
                lines_.push_back(std::move(line));
                verdict_ = Verdict::Fail;
            } else {
                skip(std::exchange(segment_, {}));  // still looking for the first line start
            }
        }
    }
}

void LineMonitor::skip(std::string_view bytes) {
    constexpr size_t KEPT_BYTES = 80;
    // The count covers all skipped bytes, but the text keeps only the first 80: with 70 kept, a
    // further 30 bytes add 10.
    noise_.bytes += bytes.size();
    noise_.text += bytes.substr(0, KEPT_BYTES - std::min(KEPT_BYTES, noise_.text.size()));
}

void LineMonitor::take_segment(std::string_view segment, double start_s) {
    // Only the format decides here: a well-formed first line with wrong values is judged and can
    // fail the board, while one that does not parse is taken for a cut line. Either way the next
    // line is judged.
    if (!start_found_) {
        start_found_ = true;
        // The stream may begin mid-line: its first line counts only when it is whole.
        if (!std::holds_alternative<StatusFields>(
                parse_status_line(split_time_stamp(segment).body))) {
            skip(segment);
            skipped_ = noise_;
            return;
        }
        skipped_ = noise_;
    }
    judge_line(segment, start_s);
}

void LineMonitor::judge_line(std::string_view text, double start_s) {
    const Stamped stamped = split_time_stamp(text);
    // The first judged line fixes, for the whole run, whether stamps are expected and which clock
    // measures the cadence.
    if (lines_.empty()) {
        stamped_lines_ = stamped.virtual_s.has_value();
        // A live source tells when each line came; a time stamp on it is only text, which a
        // capture replayed in one burst carries as well.
        clock_ = settings_.live_source ? CadenceClock::Arrival
                 : stamped_lines_      ? CadenceClock::Virtual
                                       : CadenceClock::NotJudged;
    }
    LineRecord line{static_cast<unsigned>(lines_.size() + 1),
                    start_s,
                    clock_ == CadenceClock::Virtual ? stamped.virtual_s : std::nullopt,
                    std::string(text),
                    text.size() - stamped.body.size(),
                    std::nullopt,
                    {}};
    // A line that breaks the pattern is judged no further. This also makes the virtual times below
    // present on both lines: this one matches the first, and the previous one was good or judging
    // would have stopped.
    if (stamped.virtual_s.has_value() != stamped_lines_) {
        line.problems.push_back(
            {"format",
             stamped_lines_ ? "a time stamp, as on the lines before" : "no time stamp, as before",
             "\"" + printable(text.substr(0, 24)) + "...\"", ""});
    } else {
        const auto parsed = parse_status_line(stamped.body);
        if (const auto* problem = std::get_if<Problem>(&parsed)) {
            line.problems.push_back(*problem);
        } else {
            line.problems = judge(std::get<StatusFields>(parsed), settings_.expected);
        }
        if (!lines_.empty()) {
            const LineRecord& previous = lines_.back();
            if (clock_ == CadenceClock::Virtual) {
                line.period_ms = (*stamped.virtual_s - *previous.virtual_s) * 1000.0;
            } else if (clock_ == CadenceClock::Arrival) {
                line.period_ms = (start_s - previous.arrival_s) * 1000.0;
            }
            // Must come before the line is added to lines_, because cadence_problem takes the last
            // entry there as the previous line.
            if (const auto late = cadence_problem(line)) {
                line.problems.push_back(*late);
            }
        }
    }
    const bool good = line.problems.empty();
    lines_.push_back(std::move(line));
    if (!good) {
        // A bad line ends the judging, so the count of good lines never has to be reset.
        verdict_ = Verdict::Fail;
    } else if (++good_in_a_row_ >= settings_.lines_needed) {
        verdict_ = Verdict::Pass;
    }
}

std::optional<Problem> LineMonitor::cadence_problem(const LineRecord& line) const {
    // The first line has no predecessor, and without a clock no line has a period; neither is a
    // problem.
    if (!line.period_ms) {
        return std::nullopt;
    }
    // The board starts the next line once it has sent this one and waited.
    const size_t sent = lines_.back().text.size() - lines_.back().stamp_bytes;
    // The simulator's stamp is left out of the count because the board never sent it. 80
    // characters at 115200 baud are 800 bits, about 6.9 ms.
    const double sending_ms =
        static_cast<double>(sent) * BITS_PER_CHARACTER * 1000.0 / settings_.baud;
    const double tolerance =
        clock_ == CadenceClock::Virtual ? VIRTUAL_TOLERANCE_MS : settings_.arrival_tolerance_ms;
    // With those 6.9 ms and a tolerance of 50 ms, periods from about 456.9 to 557.9 ms are
    // accepted, both limits included.
    const double shortest = REPORT_WAIT_MIN_MS + sending_ms - tolerance;
    const double longest = REPORT_WAIT_MAX_MS + sending_ms + tolerance;
    if (*line.period_ms >= shortest && *line.period_ms <= longest) {
        return std::nullopt;
    }
    const char* clock = clock_ == CadenceClock::Virtual ? "virtual" : "arrival";
    return Problem{"cadence",
                   milliseconds_text(shortest) + " to " + milliseconds_text(longest) +
                       " from the previous line's start (" + clock + " time)",
                   milliseconds_text(*line.period_ms),
                   *line.period_ms > longest ? "the board reports late or lost a line"
                                             : "the board reports faster than its loop can"};
}

// An unfinished line is mentioned but not judged. The recorded lines can be called good because a
// bad one would have ended the pending state.
void LineMonitor::source_ended() {
    if (verdict_ != Verdict::Pending) {
        return;
    }
    verdict_ = Verdict::NoSignal;
    const std::string cut = segment_.empty() ? "" : ", in the middle of a line";
    if (lines_.empty()) {
        end_reason_ = "the source ended before any status line" + cut;
    } else {
        end_reason_ = "the source ended after " + plural(lines_.size(), "good status line") +
                      " of the " + std::to_string(settings_.lines_needed) + " needed" + cut;
    }
}

// Counted from the last line end, not the last byte: a stream of bytes without line ends does not
// put the deadline off.
double LineMonitor::deadline_s() const {
    return last_line_end_s_ + settings_.timeout_s;
}

void LineMonitor::time_out() {
    if (verdict_ != Verdict::Pending) {
        return;
    }
    verdict_ = Verdict::NoSignal;
    const std::string waited = seconds_text(settings_.timeout_s);
    // Bytes of a line still being gathered are not in the noise count yet, so they are added to
    // tell a garbled link from a silent one.
    const size_t bytes = noise_.bytes + segment_.size();
    if (!lines_.empty()) {
        end_reason_ =
            "no status line for " + waited + " after line " + std::to_string(lines_.size());
    } else if (bytes > 0) {
        end_reason_ = plural(bytes, "byte") + " arrived but no status line within " + waited +
                      " (a wrong baud rate garbles every line)";
    } else {
        end_reason_ = "nothing arrived within " + waited;
    }
}

std::string LineMonitor::cadence_rule() const {
    const std::string window = "500 to 501 ms plus the line's sending time, within ";
    switch (clock_) {
        case CadenceClock::Virtual:
            return "cadence judged on the simulator's virtual time stamps: " + window + "±" +
                   milliseconds_text(VIRTUAL_TOLERANCE_MS);
        case CadenceClock::Arrival:
            return "cadence judged on arrival times: " + window + "±" +
                   milliseconds_text(settings_.arrival_tolerance_ms) + " for the link's latency" +
                   (stamped_lines_ ? "; time stamps not trusted on a live source" : "");
        case CadenceClock::NotJudged:
            break;
    }
    // The clock is chosen only with the first judged line, so an empty list has to be told apart
    // from input without stamps.
    return lines_.empty() ? "cadence not judged: no status line"
                          : "cadence not judged: standard input without time stamps carries no "
                            "clock worth trusting";
}

std::vector<std::string> LineMonitor::reasons() const {
    std::vector<std::string> reasons;
    switch (verdict_) {
        case Verdict::Pass:
            reasons.push_back(plural(lines_.size(), "good status line") + " in a row");
            break;
        case Verdict::Fail: {
            // Fail is set only right after the bad line was recorded, so the last line exists and
            // is the one to blame. Each of its problems becomes a reason of its own.
            const LineRecord& line = lines_.back();
            std::transform(line.problems.begin(), line.problems.end(), std::back_inserter(reasons),
                           [&line](const Problem& problem) {
                               return "line " + std::to_string(line.number) + ": " +
                                      describe(problem);
                           });
            break;
        }
        case Verdict::NoSignal:
            reasons.push_back(end_reason_);
            break;
        case Verdict::Pending:
            break;
    }
    return reasons;
}

}  // namespace crc_monitor
