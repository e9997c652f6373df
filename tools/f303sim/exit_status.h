// f303sim's exit statuses, with what each means as --help tells it.
#pragma once

namespace f303sim {

inline constexpr int EXIT_PASS = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_BAD_INPUT = 2;
inline constexpr int EXIT_HALTED = 3;
inline constexpr int EXIT_INTERNAL = 4;
inline constexpr int EXIT_NO_VERDICT = 5;

inline constexpr const char* EXIT_STATUS_HELP =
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
    "  3  the firmware stopped the board: halted (Error_Handler, a fault handler, a system\n"
    "     reset request) or locked up by a fault no handler could take\n"
    "  4  internal error of the simulator\n"
    "  5  no verdict: the run ended before the self-test finished (no whole status line, no\n"
    "     LED toggle), or the image has no results record to judge";

}  // namespace f303sim
