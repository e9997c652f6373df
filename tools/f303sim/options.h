// f303sim's command line read into what a run needs. Option values are taken as text and each is
// checked on its own, so that a bad one is refused in a short line of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "live_session.h"
#include "run_outputs.h"
#include "simulation.h"

namespace f303sim {

struct Options {
    std::string firmware;
    RunLimits limits;
    bool timestamps = false;
    OutputPaths outputs;
    // A debugger, a terminal or pacing make the run live: at the board's own speed unless
    // --fast.
    std::optional<LiveOptions> live;
    bool exact = false;               // idle loops executed, not skipped
    std::vector<std::string> faults;  // as given, each NAME[=VALUE]
};

// What a command line comes to: the options of a run; or, with no run, what to print and the
// exit status: the help or the version on standard output, a refusal on standard error.
struct CommandLine {
    std::optional<Options> options;
    int exit_status = 0;
    std::string output;
    std::string error;
};

CommandLine read_command_line(int argc, const char* const* argv);

}  // namespace f303sim
