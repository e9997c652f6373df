// Judges a stream of bytes from a board, line by line, as it arrives: skips the start-up noise
// before the first line start, checks every status line and the time from one line's start to
// the next, and reaches a verdict. Knows nothing of where the bytes come from, so that tests can
// feed it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expectation.h"
#include "status_line.h"

namespace crc_monitor {

enum class Verdict { Pending, Pass, Fail, NoSignal };

const char* to_string(Verdict verdict);

// Which clock the cadence is judged on.
enum class CadenceClock {
    Virtual,    // the simulator's time stamp in front of each line on standard input
    Arrival,    // when the line's first byte was read from a serial port or a socket
    NotJudged,  // standard input without time stamps: a saved capture arrives all at once
};

struct MonitorSettings {
    Expectation expected;
    unsigned lines_needed = 3;
    // A serial device or a socket, judged on arrival times alone; false for standard input,
    // whose cadence is that of the simulator's time stamps if its lines carry them.
    bool live_source = true;
    double arrival_tolerance_ms = 50;
    double timeout_s = 3;
    unsigned baud = 115200;  // to work out how long the board takes to send a line
};

struct LineRecord {
    unsigned number;                  // 1 for the first line judged
    double arrival_s;                 // since monitoring began, when the line's first byte was read
    std::optional<double> virtual_s;  // the time stamp, when the cadence is judged on it
    std::string text;                 // as received, with the line end
    size_t stamp_bytes;               // of the simulator's time stamp in front of the status line
    std::optional<double> period_ms;  // from the previous line's start, on the cadence clock
    std::vector<Problem> problems;    // none for a good line
    std::optional<StatusFields> fields;  // its values, when it has the status line's format
};

// What came before the first line start: a cut line, stray bytes.
struct SkippedStart {
    size_t bytes = 0;
    std::string text;  // the first of them
};

class LineMonitor {
  public:
    // Lines are cut off at this length: far beyond the longest status line (100 bytes, 115 with
    // the simulator's time stamp), so what exceeds it is not one.
    static constexpr size_t MAX_LINE_BYTES = 256;
    // The bound on virtual times: only the line's length and the tick's phase move them.
    static constexpr double VIRTUAL_TOLERANCE_MS = 1.0;
    // Lines kept from the start of a run and from its end: a report needs no more, and a run
    // of a million lines would otherwise hold all of them.
    static constexpr size_t KEPT_AT_EACH_END = 10;
    // Bytes kept while looking for the first line start: the longest time stamp the simulator
    // writes (22 bytes, with twelve digits of seconds) and all but the last byte of the label.
    static constexpr size_t LINE_START_LOOKBACK = 32;

    explicit LineMonitor(MonitorSettings settings);

    // Called with each line as it is judged, before it may be dropped from those kept.
    void on_line(std::function<void(const LineRecord&)> listener) {
        on_line_ = std::move(listener);
    }

    // Bytes read `arrival_s` seconds after monitoring began. Ignored once there is a verdict.
    void feed(std::string_view bytes, double arrival_s);
    // The source has no more bytes; `how` it ended starts the reason.
    void source_ended(std::string_view how = "the source ended");
    // When, in seconds since monitoring began, no further line having arrived means NO SIGNAL.
    double deadline_s() const;
    void time_out();

    Verdict verdict() const { return verdict_; }
    // The first and the last KEPT_AT_EACH_END lines judged; their numbers show any gap.
    const std::deque<LineRecord>& lines() const { return lines_; }
    unsigned lines_judged() const { return lines_judged_; }
    // Set once the first line start is found.
    const std::optional<SkippedStart>& skipped_start() const { return skipped_; }
    bool start_found() const { return start_found_; }
    CadenceClock cadence_clock() const { return clock_; }
    // How the cadence is judged, in words.
    std::string cadence_rule() const;
    // Why the verdict is what it is: the wrong fields of a failed line, or what was missing.
    std::vector<std::string> reasons() const;
    const MonitorSettings& settings() const { return settings_; }

  private:
    void look_for_start(char c, double arrival_s);
    void judge_line(std::string_view text, double start_s);
    void keep(LineRecord line);
    std::optional<Problem> cadence_problem(const LineRecord& line) const;
    // Moves the segment's first `bytes` to what was skipped.
    void skip(size_t bytes);

    MonitorSettings settings_;
    Verdict verdict_ = Verdict::Pending;
    std::deque<LineRecord> lines_;
    unsigned lines_judged_ = 0;
    std::function<void(const LineRecord&)> on_line_;
    std::optional<SkippedStart> skipped_;
    SkippedStart noise_;  // skipped so far, before the first line start
    bool start_found_ = false;
    CadenceClock clock_ = CadenceClock::NotJudged;
    bool stamped_lines_ = false;  // as the first line is
    std::string segment_;         // the line being received
    double segment_start_s_ = 0;
    std::vector<double> segment_arrivals_s_;  // of each byte, until the first line start
    size_t cut_stamp_bytes_ = 0;              // of the first line, begun inside its time stamp
    double last_line_end_s_ = 0;
    unsigned good_in_a_row_ = 0;
    std::string end_reason_;
};

}  // namespace crc_monitor
