// A board's verdict taken apart into the checks a report lists: the line's format, the CRC unit,
// the self-test's failures, the image, the cadence, and whether lines came at all. Read from the
// monitor's judgement, never judged again.
#pragma once

#include <string>
#include <vector>

#include "line_monitor.h"

namespace crc_monitor {

enum class CheckOutcome {
    Passed,     // on every line judged
    Failed,     // on the line that failed the board
    NotJudged,  // no line showed it
    NoSignal,   // the lines stopped before the verdict
};

const char* to_string(CheckOutcome outcome);

struct Check {
    std::string name;  // "CRC unit"
    CheckOutcome outcome;
    std::string expected;  // "CRC=CBF43926 raw=340BC6D9"
    std::string seen;      // on the failing line, or else the last one; empty when none showed it
    // Failed and NoSignal: the terminal report's words ("line 1: CRC: expected ..."); NotJudged:
    // why not.
    std::vector<std::string> reasons;
};

std::vector<Check> checks(const LineMonitor& monitor);

}  // namespace crc_monitor
