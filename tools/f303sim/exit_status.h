// f303sim's exit statuses, with what each means as --help tells it.
#pragma once

#include <string>

#include "simulation.h"

namespace f303sim {

// Holds the exit statuses and builds the help text that explains them; the digits in that text are
// typed by hand, so a changed constant needs its line in the text changed too.
inline constexpr int EXIT_PASS = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_BAD_INPUT = 2;
inline constexpr int EXIT_HALTED = 3;
inline constexpr int EXIT_INTERNAL = 4;
inline constexpr int EXIT_NO_VERDICT = 5;

namespace exit_status_text {

// Stops in the middle of a sentence, without a line break: exit_status_help continues it with the
// reset limits.
inline constexpr const char* BEFORE_RESET_LOOP =
    "Exit status:\n"
    "  0  PASS: the run ended (at its limit, at Ctrl-C or SIGTERM, when standard output\n"
    "     closed, or at the debugger's kill) after the self-test, and every member of the\n"
    "     results record holds what a good board leaves, worked out from the ELF file and the\n"
    "     standard CRC-32\n"
    "  1  FAIL: as for 0, but the board failed its self-test; the summary names the members\n"
    "     that differ\n"
    "  2  a bad option, a bad firmware file, an output file or port that cannot be used (an\n"
    "     output may not be the firmware file or another output's file, by any name), or an\n"
    "     output file that could not be written whole when the run ended, which is removed\n"
    "  3  the firmware stopped the board: halted (Error_Handler, a fault handler), locked up by\n"
    "     a fault no handler could take, or reset in a loop: ";
inline constexpr const char* AFTER_RESET_LOOP =
    "  4  internal error of the simulator\n"
    "  5  no verdict: the run ended before the self-test finished (no whole status line, no\n"
    "     LED toggle), or the image has no results record to judge";

}  // namespace exit_status_text

// The bound on system resets as the simulation sets it.
inline std::string exit_status_help() {
    // The limits come from Simulation's constants, so the help follows when they change. The
    // division gives whole milliseconds: a window of 1.5 ms would read as 1. The std::string
    // around the second piece is needed, because two plain literals cannot be joined with +.
    return exit_status_text::BEFORE_RESET_LOOP + std::string("a system reset requested\n") +
           "     after " + std::to_string(Simulation::RESET_LOOP_RESETS) + " within " +
           std::to_string(Simulation::RESET_LOOP_WINDOW / milliseconds(1)) +
           " ms of virtual time is not carried out, and the run ends\n     there\n" +
           exit_status_text::AFTER_RESET_LOOP;
}

}  // namespace f303sim
