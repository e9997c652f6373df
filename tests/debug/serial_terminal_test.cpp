// USART1 brought out of the simulator: a terminal on the pseudo-terminal or on the TCP port
// reads whole status lines as the firmware sends them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include "loopback.h"
#include "simulator_process.h"

namespace {

int open_terminal(const std::string& where) {
    if (where.rfind("/dev/", 0) == 0) {
        const int fd = open(where.c_str(), O_RDWR | O_NOCTTY);
        termios settings{};
        tcgetattr(fd, &settings);
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
        return fd;
    }
    return connect_loopback(port_of(where));
}

// Everything up to the end of the first line that starts after `fd` was opened.
std::string read_whole_line(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t first_end = text.find('\n');
        if (first_end != std::string::npos && text.find('\n', first_end + 1) != std::string::npos) {
            return text.substr(first_end + 1, text.find('\n', first_end + 1) - first_end);
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return "(no whole line: " + text + ")";
}

class SerialTerminal : public testing::TestWithParam<const char*> {};

TEST_P(SerialTerminal, ReadsWholeStatusLines) {
    SimulatorProcess simulator({FIRMWARE_ELF, "--uart", GetParam(), "--fast"});
    const std::string where = simulator.wait_for_stderr(std::regex("USART1 on (\\S+)"))[1];
    const int fd = open_terminal(where);
    ASSERT_GE(fd, 0) << where;
    // Typed characters go to the receiver, which the firmware leaves alone.
    ASSERT_EQ(write(fd, "hello\r", 6), 6);
    const std::string line = read_whole_line(fd);
    close(fd);
    EXPECT_TRUE(std::regex_match(line, std::regex("CRC=CBF43926 raw=340BC6D9 fail=0 cases=146 "
                                                  "image_len=\\d+ image_crc=[0-9A-F]{8}\r\n")))
        << line;
    EXPECT_TRUE(simulator.out().empty());  // the line goes to the terminal instead
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SerialTerminal, testing::Values("tcp:0", "pty"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 3);
                         });

}  // namespace
