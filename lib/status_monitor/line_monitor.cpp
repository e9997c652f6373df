/*
 * Turns a stream of bytes with arrival times into a verdict on the board. feed hands bytes to
 * look_for_start until the first line is located, then collects them in segment_ up to each line
 * feed and passes the line to judge_line, which checks its form, values and cadence. The verdict
 * leaves Pending once; after that feed, source_ended and time_out change nothing, and reasons
 * explains the result. No method reads a clock: times come in with feed, and the caller must call
 * time_out itself.
 */
#include "line_monitor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "counted.h"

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

// %g drops trailing zeros: 2.0 gives "2 s" and 1.5 gives "1.5 s".
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// `body` is a view into the line that was split and must not outlive it. Without a valid stamp it
// is the whole line, so a body shorter than the line is the sign of a stamp.
struct Stamped {
    std::optional<double> virtual_s;
    std::string_view body;
};

// f303sim --timestamps writes "[%12s] " in front of each line, the seconds with six decimals.
Stamped split_time_stamp(std::string_view line) {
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
    // Twelve digits at most keep `whole` far from overflow; a thirteenth would then fail the test
    // for the point.
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 12; ++at, ++digits) {
        whole = whole * 10 + static_cast<uint64_t>(line[at] - '0');
    }
    if (digits == 0 || at >= line.size() || line[at] != '.') {
        return {std::nullopt, line};
    }
    ++at;
    // Exactly six decimals, so `micros` needs no scaling: "[    1.500000] " gives 1 and 500000,
    // which makes 1.5 s.
    for (digits = 0; digits < 6; ++digits, ++at) {
        if (at >= line.size() || line[at] < '0' || line[at] > '9') {
            return {std::nullopt, line};
        }
        micros = micros * 10 + static_cast<uint64_t>(line[at] - '0');
    }
    // `at` never passes the end of the line, so substr cannot throw; a line that stops short just
    // compares unequal.
    if (line.substr(at, 2) != "] ") {
        return {std::nullopt, line};
    }
    return {static_cast<double>(whole) + static_cast<double>(micros) / 1e6, line.substr(at + 2)};
}

// Whether the bytes in front of the first label are what is left of a time stamp the stream
// began inside.
bool is_cut_time_stamp(std::string_view before_label) {
    // ends_with is tested first because it makes `end() - 2` valid. "500000] " counts as a cut
    // stamp, and so does "] " alone.
    return before_label.ends_with("] ") &&
           std::all_of(before_label.begin(), before_label.end() - 2,
                       [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ' '; });
}

// Where the line starts in `before_label`, its bytes in front of the first label: at the time
// stamp that ends there, or else at the label.
size_t line_start(std::string_view before_label) {
    // The last bracket is the one that matters, as earlier ones may be noise: "xx[    1.500000] "
    // gives 2.
    const size_t stamp = before_label.rfind('[');
    if (stamp != std::string_view::npos) {
        const Stamped split = split_time_stamp(before_label.substr(stamp));
        // An empty body means that the stamp reaches right up to the label, with no stray bytes
        // between.
        if (split.virtual_s && split.body.empty()) {
            return stamp;
        }
    }
    return before_label.size();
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

void LineMonitor::feed(std::string_view bytes, double arrival_s) {
    for (const char c : bytes) {
        // Tested for each byte, since a line in the middle of a chunk can settle the verdict; the
        // rest of the chunk is then ignored.
        if (verdict_ != Verdict::Pending) {
            return;
        }
        if (!start_found_) {
            look_for_start(c, arrival_s);
            continue;
        }
        // A line is dated by its first byte, not by its line feed. The first line found by its
        // label already has bytes in segment_ and gets its time from look_for_start.
        if (segment_.empty()) {
            segment_start_s_ = arrival_s;
        }
        segment_ += c;
        if (c == '\n') {
            last_line_end_s_ = arrival_s;
            // std::exchange empties segment_ for the next line and returns a temporary that lives
            // until judge_line is done, so anything kept from the view must be copied.
            judge_line(std::exchange(segment_, {}), segment_start_s_);
        } else if (segment_.size() >= MAX_LINE_BYTES) {
            // Bounds the memory a stream without line ends can take. The piece is recorded as a
            // failed line without being parsed.
            LineRecord line{
                lines_judged_ + 1, segment_start_s_, std::nullopt, segment_, 0, std::nullopt, {},
                std::nullopt};
            line.problems.push_back(
                {"format", "a line end within " + std::to_string(MAX_LINE_BYTES) + " bytes",
                 std::to_string(segment_.size()) + " bytes without one", "not a status line"});
            keep(std::move(line));
            verdict_ = Verdict::Fail;
        }
    }
}

// The stream may begin in the middle of a line, after stray bytes from a reset: only that is
// skipped. The first line starts at the first label, or at the time stamp in front of it; a
// line without the label can only be the end of a cut one, so the first line end starts the
// next.
void LineMonitor::look_for_start(char c, double arrival_s) {
    // segment_ and segment_arrivals_s_ grow together, one time per byte, so that the line's start
    // can still be dated after the bytes in front of it are cut away.
    segment_ += c;
    segment_arrivals_s_.push_back(arrival_s);
    if (c == '\n') {
        last_line_end_s_ = arrival_s;
        skip(segment_.size());
        start_found_ = true;
        skipped_ = noise_;
    } else if (segment_.ends_with(FIRST_LABEL)) {
        const std::string_view before_label =
            std::string_view(segment_).substr(0, segment_.size() - FIRST_LABEL.size());
        // Only when nothing was skipped can these bytes be the very start of the stream. They stay
        // in segment_, and judge_line takes them off by their count.
        if (noise_.bytes == 0 && is_cut_time_stamp(before_label)) {
            cut_stamp_bytes_ = before_label.size();  // the stream began inside it
        } else {
            // `before_label` looks into segment_, which skip shortens: line_start has to finish
            // first, and the view must not be used afterwards.
            skip(line_start(before_label));
        }
        // After the skip, the front entry is the arrival of the line's own first byte; the label
        // is still there, so the list is not empty.
        segment_start_s_ = segment_arrivals_s_.front();
        start_found_ = true;
        skipped_ = noise_;
    } else if (segment_.size() >= MAX_LINE_BYTES) {
        // What may still turn out to be a time stamp and the first label stays.
        skip(segment_.size() - LINE_START_LOOKBACK);
    }
    if (start_found_) {
        segment_arrivals_s_.clear();
    }
}

// Every skipped byte is counted, but only the first 80 are kept as text: with 70 kept, a skip of
// 30 adds 10. The inner min stops the unsigned subtraction from wrapping.
void LineMonitor::skip(size_t bytes) {
    constexpr size_t KEPT_BYTES = 80;
    noise_.bytes += bytes;
    noise_.text +=
        segment_.substr(0, std::min(bytes, KEPT_BYTES - std::min(KEPT_BYTES, noise_.text.size())));
    segment_.erase(0, bytes);
    // The same number of times must go, or the remaining bytes would be dated wrongly.
    segment_arrivals_s_.erase(segment_arrivals_s_.begin(),
                              segment_arrivals_s_.begin() + static_cast<ptrdiff_t>(bytes));
}

void LineMonitor::judge_line(std::string_view text, double start_s) {
    Stamped stamped = split_time_stamp(text);
    // The first line settles, for the whole run, whether lines carry stamps and which clock judges
    // the cadence.
    if (lines_.empty()) {
        if (cut_stamp_bytes_ > 0) {
            stamped.body = text.substr(cut_stamp_bytes_);  // a stamp without its time
        }
        stamped_lines_ = stamped.body.size() < text.size();
        // A live source tells when each line came; a time stamp on it is only text, which a
        // capture replayed in one burst carries as well.
        clock_ = settings_.live_source ? CadenceClock::Arrival
                 : stamped_lines_      ? CadenceClock::Virtual
                                       : CadenceClock::NotJudged;
    }
    LineRecord line{lines_judged_ + 1,
                    start_s,
                    clock_ == CadenceClock::Virtual ? stamped.virtual_s : std::nullopt,
                    std::string(text),
                    text.size() - stamped.body.size(),
                    std::nullopt,
                    {},
                    std::nullopt};
    // A line that breaks the first line's pattern fails on that alone; it is neither parsed nor
    // timed.
    if ((stamped.body.size() < text.size()) != stamped_lines_) {
        line.problems.push_back(
            {"format",
             stamped_lines_ ? "a time stamp, as on the lines before" : "no time stamp, as before",
             "\"" + printable(text.substr(0, 24)) + "...\"", ""});
    } else {
        const auto parsed = parse_status_line(stamped.body);
        if (const auto* problem = std::get_if<Problem>(&parsed)) {
            line.problems.push_back(*problem);
        } else {
            // The fields are kept even when judge finds fault with them, so a failed line can
            // still show its values.
            line.fields = std::get<StatusFields>(parsed);
            line.problems = judge(*line.fields, settings_.expected);
        }
        // keep has not run yet, so lines_.back() is still the previous line.
        if (!lines_.empty()) {
            const LineRecord& previous = lines_.back();
            // A first line with a cut stamp has no virtual time, so the second line then gets no
            // period. Any later line that gets here has a complete stamp, which makes reading its
            // own time valid.
            if (clock_ == CadenceClock::Virtual && previous.virtual_s) {
                line.period_ms = (*line.virtual_s - *previous.virtual_s) * 1000.0;
            } else if (clock_ == CadenceClock::Arrival) {
                line.period_ms = (start_s - previous.arrival_s) * 1000.0;
            }
            if (const auto late = cadence_problem(line)) {
                line.problems.push_back(*late);
            }
        }
    }
    // Must be read before the record is moved away on the next line.
    const bool good = line.problems.empty();
    keep(std::move(line));
    if (!good) {
        // The count of good lines needs no reset, because a single bad line ends the run.
        verdict_ = Verdict::Fail;
    } else if (++good_in_a_row_ >= settings_.lines_needed) {
        verdict_ = Verdict::Pass;
    }
}

// The callback runs before the caller sets the verdict, so even for the deciding line it sees
// Pending.
void LineMonitor::keep(LineRecord line) {
    ++lines_judged_;
    if (on_line_) {
        on_line_(line);
    }
    lines_.push_back(std::move(line));
    if (lines_.size() > 2 * KEPT_AT_EACH_END) {
        lines_.erase(lines_.begin() + KEPT_AT_EACH_END);
    }
}

// Must be called before keep, as it takes lines_.back() for the previous line; a period is set
// only when there is one.
std::optional<Problem> LineMonitor::cadence_problem(const LineRecord& line) const {
    if (!line.period_ms) {
        return std::nullopt;
    }
    // The board starts the next line once it has sent this one and waited.
    const size_t sent = lines_.back().text.size() - lines_.back().stamp_bytes;
    // The stamp is left out because the board did not send it. For 96 bytes at 115200 baud this is
    // 96 * 10 * 1000 / 115200, about 8.3 ms, so the window before tolerance is 508.3 to 509.3 ms.
    const double sending_ms =
        static_cast<double>(sent) * BITS_PER_CHARACTER * 1000.0 / settings_.baud;
    const double tolerance =
        clock_ == CadenceClock::Virtual ? VIRTUAL_TOLERANCE_MS : settings_.arrival_tolerance_ms;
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

void LineMonitor::source_ended(std::string_view how) {
    if (verdict_ != Verdict::Pending) {
        return;
    }
    verdict_ = Verdict::NoSignal;
    // An unfinished line is not judged, only mentioned in the reason.
    const std::string cut = segment_.empty() ? "" : ", in the middle of a line";
    if (lines_.empty()) {
        end_reason_ = std::string(how) + " before any status line" + cut;
    } else {
        // While the verdict is pending no line has failed, so the lines judged are all good ones.
        end_reason_ = std::string(how) + " after " +
                      f303sim::counted(lines_judged_, "good status line", "good status lines") +
                      " of the " + std::to_string(settings_.lines_needed) + " needed" + cut;
    }
}

// Only a line end moves the deadline; bytes that trickle in without one do not extend it.
double LineMonitor::deadline_s() const {
    return last_line_end_s_ + settings_.timeout_s;
}

void LineMonitor::time_out() {
    if (verdict_ != Verdict::Pending) {
        return;
    }
    verdict_ = Verdict::NoSignal;
    const std::string waited = seconds_text(settings_.timeout_s);
    // With no line judged yet, the skipped bytes and the unfinished segment together are
    // everything that arrived.
    const size_t bytes = noise_.bytes + segment_.size();
    if (!lines_.empty()) {
        end_reason_ =
            "no status line for " + waited + " after line " + std::to_string(lines_judged_);
    } else if (bytes > 0) {
        end_reason_ = f303sim::counted(bytes, "byte", "bytes") +
                      " arrived but no status line within " + waited +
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
    return lines_.empty() ? "cadence not judged: no status line"
                          : "cadence not judged: standard input without time stamps carries no "
                            "clock worth trusting";
}

std::vector<std::string> LineMonitor::reasons() const {
    std::vector<std::string> reasons;
    switch (verdict_) {
        case Verdict::Pass:
            reasons.push_back(
                f303sim::counted(lines_judged_, "good status line", "good status lines") +
                " in a row");
            break;
        case Verdict::Fail: {
            // Each path to Fail keeps the bad line first and feed takes nothing after it, so the
            // last line is the one to explain.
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
