// f303sim: runs an STM32F303xC firmware image on the simulated board. The serial line goes to
// standard output as it is sent; everything the simulator says goes to standard error. The
// command line is read and the run made by the library beside this file; here are only what a
// process owns: its signals and its exit status.
#include <csignal>
#include <cstdio>

#include "exit_status.h"
#include "firmware_run.h"
#include "options.h"

namespace {

f303sim::StopRequests stop_requests;

// Ctrl-C and SIGTERM (a service manager's, or kill's) end the run as its limits do: its files
// written whole, its verdict given.
extern "C" void on_interrupt(int signal) {
    stop_requests.interrupted = true;
    std::signal(signal, SIG_DFL);  // a second one ends at once
}

int run(int argc, char** argv) {
    const f303sim::CommandLine command_line = f303sim::read_command_line(argc, argv);
    std::fputs(command_line.output.c_str(), stdout);
    std::fputs(command_line.error.c_str(), stderr);
    if (!command_line.options) {
        return command_line.exit_status;
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::signal(SIGPIPE, SIG_IGN);
    return f303sim::run_firmware(*command_line.options, stop_requests);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::fputs("f303sim: internal error\n", stderr);
        return f303sim::EXIT_INTERNAL;
    }
}
