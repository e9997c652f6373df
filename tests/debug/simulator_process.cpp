/*
 * Runs the simulator as a child process with its standard output and error on two pipes, and
 * gathers what it prints into two growing strings. Both waits pump the pipes through the same poll
 * step, so output on one stream cannot block the child while a test waits on the other. Collecting
 * the exit status also marks the child as reaped, which the destructor relies on. The GDB helper
 * stands apart: it builds one shell command and returns its combined output.
 */
#include "simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    // Close-on-exec drops the original pipe ends at execv; the dup2 copies lack the flag, so the
    // child keeps its output streams.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(F303SIM));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(F303SIM, argv.data());
        // Reached only if execv failed; _exit skips the exit handlers and stdio buffers inherited
        // from the test.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

SimulatorProcess::~SimulatorProcess() {
    // A status already collected means the pid may belong to another process by now, so it must
    // not be signalled.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
}

bool SimulatorProcess::read_some(std::chrono::milliseconds timeout) {
    std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
    std::array<std::string*, 2> into{&out_, &err_};
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
        // A quiet interval counts as still open; true does not promise new data.
        return true;
    }
    bool open = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0) {
            continue;
        }
        // A hang-up can come with bytes still buffered, so the stream is closed only once read
        // returns nothing.
        if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
                open = true;
            } else {
                close(fds[i].fd);
                (i == 0 ? out_fd_ : err_fd_) = -1;
            }
        } else {
            open = true;
        }
    }
    return open;
}

TextMatch SimulatorProcess::wait_for_stderr(const std::string& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
    for (;;) {
        // Searches everything printed so far, so text that came during an earlier wait still
        // matches.
        if (auto match = first_match(err_, pattern)) {
            return *match;
        }
        if (std::chrono::steady_clock::now() > deadline ||
            !read_some(std::chrono::milliseconds(100))) {
            throw std::runtime_error("f303sim did not print what was awaited; it printed:\n" +
                                     err_);
        }
    }
}

void SimulatorProcess::interrupt() const {
    kill(pid_, SIGINT);
}

int SimulatorProcess::wait_for_exit() {
    const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
    while (read_some(std::chrono::milliseconds(100))) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("f303sim did not end; it printed:\n" + err_);
        }
    }
    int raw = 0;
    waitpid(pid_, &raw, 0);
    // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

std::string run_gdb(unsigned port, const std::vector<std::string>& commands) {
    std::string command = "timeout " + std::to_string(HANG_TIMEOUT.count()) +
                          " gdb-multiarch -q -nx -batch -x " GDB_COMMANDS " " FIRMWARE_ELF
                          " -ex 'target remote 127.0.0.1:" +
                          std::to_string(port) + "'";
    // Each command is wrapped in single quotes for the shell, so it must not contain one itself.
    for (const std::string& each : commands) {
        command += " -ex '" + each + "'";
    }
    command += " 2>&1 </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run gdb-multiarch");
    }
    std::string output;
    char buffer[4096];
    while (const size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}
