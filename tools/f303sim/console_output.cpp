#include "console_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "board_wiring.h"

namespace f303sim {
namespace {

// Whether standard output and standard error go to the same place, a terminal most often.
bool output_shared_with_errors() {
    struct stat out {};
    struct stat err {};
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

ConsoleOutput::ConsoleOutput(bool timestamps, StopRequests& requests)
    : timestamps_(timestamps), requests_(requests) {}

void ConsoleOutput::uart_byte(uint8_t byte, Picoseconds frame_start) {
    if (requests_.output_closed) {
        return;
    }
    if (timestamps_ && at_line_start_) {
        std::printf("[%12s] ", format_seconds(frame_start).c_str());
    }
    // errno is read right after the call that failed: a later call that succeeds may change it.
    bool closed = std::putchar(byte) == EOF && errno == EPIPE;
    at_line_start_ = byte == '\n';
    if (at_line_start_ && std::fflush(stdout) != 0 && errno == EPIPE) {
        closed = true;
    }
    if (closed) {
        requests_.output_closed = true;
    }
}

void ConsoleOutput::led_changed(Picoseconds time, PinLevel level) {
    std::fprintf(stderr, "f303sim: [%s] LED %s %s\n", format_seconds(time).c_str(),
                 to_string(selftest::LED).c_str(), to_string(level));
}

void ConsoleOutput::notice(Picoseconds time, const std::string& text) {
    std::fprintf(stderr, "f303sim: [%s] %s\n", format_seconds(time).c_str(), text.c_str());
}

void ConsoleOutput::finish() const {
    std::fflush(stdout);
    if (!at_line_start_ && output_shared_with_errors()) {
        std::fputc('\n', stderr);
    }
}

}  // namespace f303sim
