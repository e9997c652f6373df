// What crc-monitor tells a person about several boards at once, and the record of a run: each
// line of a board starts with its name when there are several, then a summary table.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "board_run.h"

namespace crc_monitor {

// Prints each board's lines, skipped start and verdict as they come, in the words of the
// single-board report; with several boards, each line after its board's name, aligned.
class TerminalReport : public BoardObserver {
  public:
    TerminalReport(const std::vector<std::unique_ptr<Board>>& boards, bool colour,
                   std::function<void(const std::string&)> print);

    // What is watched, against which ELF file, and the line a good board sends.
    void header(const Expectation& expected) const;
    void start_skipped(const Board& board, const SkippedStart& skipped) override;
    void line_judged(const Board& board, const LineRecord& line) override;
    void verdict_reached(const Board& board) override;

  private:
    void print(const Board& board, const std::string& text) const;

    const std::vector<std::unique_ptr<Board>>& boards_;
    bool colour_;
    std::function<void(const std::string&)> print_;
    size_t name_width_ = 0;  // 0 for a single board, whose lines have no name
};

// board, identity, verdict, lines judged, first failure: one row per board, then the count of
// each verdict.
std::string summary_table(const std::vector<std::unique_ptr<Board>>& boards);

// The run: the ELF file, when it began and ended, the exit status, and each board's record:
// its name, identity, source, start and end, verdict and reasons, each check with the values
// expected and seen, and the lines kept with their times.
nlohmann::json run_record(const std::vector<std::unique_ptr<Board>>& boards,
                          const Expectation& expected, WallClock::time_point started,
                          WallClock::time_point ended);

}  // namespace crc_monitor
