// Several boards judged at once: each on its own source, with its own monitor, clock and
// deadline, in one wait over all the sources. A board that fails or ends does not stop the
// others; the judging is the monitor's alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_identity.h"
#include "byte_source.h"
#include "line_monitor.h"

namespace crc_monitor {

inline constexpr int EXIT_PASS = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_BAD_INPUT = 2;
inline constexpr int EXIT_NO_SIGNAL = 3;
// Apart from bad usage, as f303sim's is: a script can tell its own mistake from a fault here.
inline constexpr int EXIT_INTERNAL = 4;

int exit_status(Verdict verdict);

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct BoardPlan {
    std::string source;  // as given
    std::string name;
};

// A board's name when none is given: short enough to start each of its lines. The path of a
// serial device without "/dev/", a TCP address without "tcp:", "stdin" for standard input.
std::string default_name(const std::string& source);

// The boards a command line names: every SOURCE in order, named by `--dut SOURCE=NAME` or by
// default. Throws UsageError, with one line of text, for standard input given twice, a source
// given twice, a --dut for a source not given or given twice, and two boards of one name.
std::vector<BoardPlan> plan_boards(const std::vector<std::string>& sources,
                                   const std::vector<std::string>& duts);

using WallClock = std::chrono::system_clock;

// "2024-05-09T19:56:36.123Z"
std::string utc_text(WallClock::time_point time);

// A file that receives a board's bytes as they are read.
struct Capture {
    std::filesystem::path path;
    std::ofstream file;
};

// The file in `directory` that holds the capture of each board planned, in the plan's order.
// Throws UsageError when two boards' names give one file name.
std::vector<std::filesystem::path> capture_paths(const std::vector<BoardPlan>& plan,
                                                 const std::filesystem::path& directory);

class Board {
  public:
    Board(std::string name, std::unique_ptr<ByteSource> source, const MonitorSettings& settings,
          std::optional<Capture> capture = std::nullopt);

    const std::string& name() const { return name_; }
    const ByteSource& source() const { return *source_; }
    ByteSource& source() { return *source_; }
    const BoardIdentity& identity() const { return identity_; }
    const LineMonitor& monitor() const { return monitor_; }
    LineMonitor& monitor() { return monitor_; }
    const std::optional<Capture>& capture() const { return capture_; }
    // Whether every byte read reached the capture; true without one.
    bool capture_written() const { return !capture_ || capture_->file.good(); }

    // When watching began and when the verdict came; equal until then.
    WallClock::time_point started() const { return started_; }
    WallClock::time_point ended() const { return ended_; }

    // Watching begins.
    void start(WallClock::time_point now);
    // Bytes read `arrival_s` seconds after watching began: captured, then judged.
    void take(std::string_view bytes, double arrival_s);
    // A verdict the bytes did not give: the source ended, or the deadline passed.
    void end(std::string_view how);
    void time_out();

  private:
    void note_verdict();

    std::string name_;
    std::unique_ptr<ByteSource> source_;
    BoardIdentity identity_;
    LineMonitor monitor_;
    std::optional<Capture> capture_;
    WallClock::time_point started_;
    WallClock::time_point ended_;
};

// Throws UsageError when two boards read one device or one peer under different names: one
// board would be judged, and counted, twice.
void refuse_shared_sources(const std::vector<std::unique_ptr<Board>>& boards);

// Told of each board's progress as it happens.
class BoardObserver {
  public:
    virtual ~BoardObserver() = default;
    // What came before the first line start, once it is known and before the first line.
    virtual void start_skipped(const Board& board, const SkippedStart& skipped) = 0;
    virtual void line_judged(const Board& board, const LineRecord& line) = 0;
    virtual void verdict_reached(const Board& board) = 0;
};

// Reads every board's source until each has its verdict.
void watch(const std::vector<std::unique_ptr<Board>>& boards, BoardObserver& observer);

// 0 when every board passes, 1 when any fails, 3 when none fails but some gave no signal.
int exit_status(const std::vector<std::unique_ptr<Board>>& boards);

}  // namespace crc_monitor
