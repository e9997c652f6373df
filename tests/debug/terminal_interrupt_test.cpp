// `make debug` as a person at a terminal uses it: the debug session script on a pseudo-terminal,
// under a shell that stands in for make. Ctrl-C typed there is GDB's alone: the board stops,
// the simulator and everything above GDB run on, and quitting GDB ends the simulator's run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "simulator_process.h"

namespace {

// A shell command run as the only job of a terminal, and what the terminal shows.
class Terminal {
  public:
    explicit Terminal(const std::string& command) {
        winsize size{};
        size.ws_row = 200;  // no paging by GDB
        size.ws_col = 200;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("TERM", "dumb", 1);  // no colours or cursor movements
            execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
            _exit(127);
        }
        if (pid_ < 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
    }
    ~Terminal() {
        // Hanging up ends the session; the script's exit takes the simulator with it.
        close(master_);
        if (!ended_) {
            waitpid(pid_, nullptr, 0);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void type(std::string_view keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until `text` shows after what earlier waits found; false on a time-out or when the
    // terminal closed first.
    bool wait_for(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
        for (;;) {
            const size_t found = screen_.find(text, seen_);
            if (found != std::string::npos) {
                seen_ = found + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !read_some()) {
                return false;
            }
        }
    }
    const std::string& screen() const { return screen_; }

  private:
    bool read_some() {
        pollfd readable{master_, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {  // EIO once every process on the terminal has gone
            waitpid(pid_, nullptr, 0);
            ended_ = true;
            return false;
        }
        screen_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string screen_;
    size_t seen_ = 0;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// True once `text` is in the file, waiting for it against hangs.
bool file_shows(const std::filesystem::path& path, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
    while (file_text(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(50000);
    }
    return true;
}

TEST(DebugSessionAtATerminal, CtrlCStopsTheBoardAndTheSimulatorRunsOn) {
    const std::filesystem::path log =
        std::filesystem::path(FIRMWARE_ELF).parent_path() / "f303sim-debug.log";
    Terminal terminal(DEBUG_SESSION_SCRIPT " " F303SIM " " FIRMWARE_ELF " " GDB_COMMANDS
                                           "; echo \"session ended: $?\"");
    ASSERT_TRUE(terminal.wait_for("(gdb) ")) << terminal.screen();
    terminal.type("continue\n");
    ASSERT_TRUE(terminal.wait_for("Continuing.")) << terminal.screen();
    // The self-test is over once the first status line has gone and the LED is lit.
    ASSERT_TRUE(file_shows(log, "LED PB6 high")) << file_text(log);

    terminal.type("\x03");
    ASSERT_TRUE(terminal.wait_for("Program received signal SIGINT")) << terminal.screen();
    terminal.type("results\n");
    EXPECT_TRUE(terminal.wait_for("results: PASS")) << terminal.screen();
    terminal.type("quit\n");
    ASSERT_TRUE(terminal.wait_for("(y or n)")) << terminal.screen();
    terminal.type("y\n");
    // The shell above the script was not interrupted either: it goes on after it.
    EXPECT_TRUE(terminal.wait_for("session ended: 0")) << terminal.screen();

    const std::string messages = file_text(log);
    EXPECT_NE(messages.find("debugger detached"), std::string::npos) << messages;
    EXPECT_NE(messages.find("run ended: interrupted"), std::string::npos) << messages;
}

}  // namespace
