// USART1 brought out of the simulator: a terminal on the pseudo-terminal or on the TCP port
// reads whole status lines as the firmware sends them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "command_output.h"
#include "json_document.h"
#include "loopback.h"
#include "scratch_directory.h"
#include "simulator_process.h"
#include "text_pattern.h"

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
    const std::string where = simulator.wait_for_stderr("USART1 on (\\S+)")[1];
    const int fd = open_terminal(where);
    ASSERT_GE(fd, 0) << where;
    // Typed characters go to the receiver, which the firmware leaves alone.
    ASSERT_EQ(write(fd, "hello\r", 6), 6);
    const std::string line = read_whole_line(fd);
    close(fd);
    EXPECT_TRUE(whole_match(line,
                            "CRC=CBF43926 raw=340BC6D9 fail=0 cases=146 "
                            "image_len=\\d+ image_crc=[0-9A-F]{8}\r\n"))
        << line;
    EXPECT_TRUE(simulator.out().empty());  // the line goes to the terminal instead
}

// The board does not wait for a terminal, and the summary counts what none took: on a TCP port
// with nobody connected, every byte; on a pseudo-terminal nobody opened, none, since it holds
// what is sent for a terminal that opens it later.
TEST_P(SerialTerminal, BytesNoTerminalTookAreCounted) {
    const std::string endpoint = GetParam();
    const ScratchDirectory directory("serial-terminal");
    const std::string json = (directory.path() / "run.json").string();
    SimulatorProcess simulator(
        {FIRMWARE_ELF, "--uart", endpoint, "--fast", "--seconds", "1.1", "--json", json});
    ASSERT_EQ(simulator.wait_for_exit(), 0) << simulator.err();
    const JsonValue summary = parse_json(slurp(json));
    const uint64_t sent = summary["uart_bytes"].unsigned_number();
    EXPECT_EQ(sent, 3U * 78U);  // three status lines
    const uint64_t unreceived = endpoint == "pty" ? 0 : sent;
    EXPECT_EQ(summary["uart_bytes_unreceived"].unsigned_number(), unreceived);
    EXPECT_NE(simulator.err().find(" on USART1, " + std::to_string(unreceived) +
                                   " of them taken by no terminal)"),
              std::string::npos)
        << simulator.err();
}

// A terminal that connects during the run takes every byte from then on: what it read and what
// no terminal took add up to what was sent.
TEST(SerialTerminalOnTcp, TakenAndUnreceivedBytesAddUpToWhatWasSent) {
    const ScratchDirectory directory("serial-terminal");
    const std::string json = (directory.path() / "run.json").string();
    SimulatorProcess simulator(
        {FIRMWARE_ELF, "--uart", "tcp:0", "--seconds", "1.6", "--json", json});
    const int fd = open_terminal(simulator.wait_for_stderr("USART1 on (\\S+)")[1]);
    ASSERT_GE(fd, 0);
    const timeval hang{HANG_TIMEOUT.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    std::string read_bytes;
    char buffer[256];
    for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;) {  // until the run ends
        read_bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    ASSERT_EQ(simulator.wait_for_exit(), 0) << simulator.err();
    const JsonValue summary = parse_json(slurp(json));
    EXPECT_GT(read_bytes.size(), 0U);
    EXPECT_EQ(read_bytes.size() + summary["uart_bytes_unreceived"].unsigned_number(),
              summary["uart_bytes"].unsigned_number());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SerialTerminal, testing::Values("tcp:0", "pty"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 3);
                         });

}  // namespace
