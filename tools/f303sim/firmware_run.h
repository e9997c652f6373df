// A run of the crc-selftest firmware as f303sim's options ask for it: the image on the simulated
// board, set up by the firmware library (its LED, its faults, its record), the status lines on
// standard output, the messages and the summary with the record's verdict on standard error,
// the output files written whole.
#pragma once

#include "options.h"
#include "simulation.h"

namespace f303sim {

// The exit status: the record's verdict, or why there is none. Nothing is thrown: a bad input
// or an internal error is told on standard error in one line.
int run_firmware(const Options& options, StopRequests& requests);

}  // namespace f303sim
