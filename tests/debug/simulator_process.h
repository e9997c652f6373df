// f303sim started as a user starts it, with what it prints read as it comes, and gdb-multiarch
// run in batch mode against it. Waits are for output, with a time-out only against hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "text_pattern.h"

// Generous: only a hang should ever reach it, even on a loaded machine.
inline constexpr std::chrono::seconds HANG_TIMEOUT{120};

class SimulatorProcess {
  public:
    explicit SimulatorProcess(const std::vector<std::string>& arguments);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // The first match of `pattern` in standard error, waiting for it; throws on a time-out or
    // when the process ends first.
    TextMatch wait_for_stderr(const std::string& pattern);
    // Sends SIGINT, as Ctrl-C at its terminal does.
    void interrupt() const;
    // Waits for the process to end; its exit status.
    int wait_for_exit();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads whatever is available within `timeout`; false when both streams have ended.
    bool read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    int status_ = -1;
};

// gdb-multiarch in batch mode on the firmware, connected to `port`, with the project's command
// file loaded, running `commands` in order; everything it printed.
std::string run_gdb(unsigned port, const std::vector<std::string>& commands);
