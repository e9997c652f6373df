// The stub on its socket, byte for byte: a client that misbehaves (bad checksums, nonsense,
// oversize packets, a dropped connection) gets answers or a clean reset and the stub keeps
// serving; Ctrl-C, resends, detaching and the firmware halting reach the client as GDB expects.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "loopback.h"
#include "simulator_process.h"
#include "text_pattern.h"

namespace {

class RawClient {
  public:
    explicit RawClient(unsigned port) : fd_(connect_loopback(port)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot connect to the stub");
        }
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send_bytes(const std::string& bytes) const {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `expected` many bytes have come (or the time-out against hangs).
    std::string receive(size_t expected) const {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + HANG_TIMEOUT;
        while (bytes.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }
    std::string exchange(const std::string& bytes, const std::string& expected) const {
        send_bytes(bytes);
        return receive(expected.size());
    }
    // Reads until `end` has come (or the time-out against hangs).
    std::string receive_through(const std::string& end) const {
        std::string bytes;
        while (bytes.find(end) == std::string::npos) {
            const std::string more = receive(1);
            if (more.empty()) {
                break;
            }
            bytes += more;
        }
        return bytes;
    }

  private:
    int fd_;
};

// A packet as a client sends it, with its checksum computed here.
std::string packet(const std::string& payload) {
    unsigned sum = 0;
    for (const char c : payload) {
        sum += static_cast<unsigned char>(c);
    }
    char checksum[4];
    std::snprintf(checksum, sizeof checksum, "#%02x", sum & 0xFFU);
    return "$" + payload + checksum;
}

std::string to_hex(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        hex += digits;
    }
    return hex;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// The first word of the flash image as objcopy wrote it beside the ELF: the initial stack
// pointer, as GDB reads it from memory.
std::string first_flash_word_hex() {
    std::string path = FIRMWARE_ELF;
    path.replace(path.rfind(".elf"), 4, ".bin");
    std::ifstream image(path, std::ios::binary);
    std::string word(4, '\0');
    image.read(word.data(), 4);
    return image ? to_hex(word) : "(cannot read " + path + ")";
}

std::string repeated(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

unsigned stub_port(SimulatorProcess& simulator) {
    return static_cast<unsigned>(
        std::stoul(simulator.wait_for_stderr("127\\.0\\.0\\.1:(\\d+)")[1]));
}

struct Exchange {
    const char* what;
    std::string sent;
    std::string answer;
};

TEST(RspSocket, ErrorsForBadPacketsAndServiceGoesOn) {
    SimulatorProcess simulator({FIRMWARE_ELF, "--gdb", "0", "--gdb-wait", "--fast"});
    const unsigned port = stub_port(simulator);
    const std::string stack_pointer = packet(first_flash_word_hex());
    // A row expecting nothing is followed by one that expects exactly what must come next, so
    // that a late answer cannot pass unseen.
    const std::vector<Exchange> exchanges = {
        {"bad checksum", "$g#00", "-"},
        {"unknown command", "$j#6a", "+$#00"},
        {"bad arguments", "$mzz,4#c1", "+$E01#a6"},
        {"interrupt while stopped", "\x03", ""},
        {"stop reason, and nothing from the interrupt", "$?#3f", "+$T05thread:1;#d7"},
        {"oversize", "$" + std::string(0x5000, 'm') + "#00", "+$E01#a6"},
        {"noise between packets", "xyz$?#3f", "+$T05thread:1;#d7"},
        {"memory", "$m8000000,4#25", "+" + stack_pointer},
        {"resend after a bad checksum at the client", "-", stack_pointer},
        {"continue: acknowledged, no answer while the board runs", "$c#63", "+"},
        {"interrupt while running", "\x03", packet("T02thread:1;")},
        {"stop reason after the interrupt", "$?#3f", "+" + packet("T02thread:1;")},
    };
    {
        const RawClient client(port);
        for (const Exchange& exchange : exchanges) {
            EXPECT_EQ(client.exchange(exchange.sent, exchange.answer), exchange.answer)
                << exchange.what;
        }
        // Dropped without a word, in the middle of a packet.
        client.send_bytes("$m8000");
    }
    simulator.wait_for_stderr("debugger disconnected");
    {
        const RawClient client(port);
        EXPECT_EQ(client.exchange("$?#3f", "+$T05thread:1;#d7"), "+$T05thread:1;#d7");
        EXPECT_EQ(client.exchange("$D#44", "+$OK#9a"), "+$OK#9a");
    }
    // Detached, the board runs on: its LED goes on toggling.
    simulator.wait_for_stderr("debugger detached; the board runs on\n[\\s\\S]*LED PB6");
    {
        const RawClient client(port);
        client.send_bytes("$k#6b");
        EXPECT_EQ(client.receive(1), "+");
    }
    EXPECT_EQ(simulator.wait_for_exit(), 0) << simulator.err();
}

// The firmware halting while a debugger lets it run is a stop: a console line saying why, then
// the stop reply.
TEST(RspSocket, FirmwareHaltingIsReportedAsAStop) {
    SimulatorProcess simulator(
        {FIRMWARE_ELF, "--gdb", "0", "--gdb-wait", "--fast", "--fault", "no-hse"});
    const RawClient client(stub_port(simulator));
    const std::string stop = packet("T05thread:1;");
    client.send_bytes("$c#63");
    const std::string answer = client.receive_through(stop);
    const auto console = whole_match(answer, "\\+\\$O([0-9a-f]+)#[0-9a-f]{2}\\$.*");
    ASSERT_TRUE(console) << answer;
    EXPECT_EQ(answer, "+" + packet("O" + (*console)[1]) + stop);
    const std::string text = from_hex((*console)[1]);
    EXPECT_NE(text.find("halted in Error_Handler"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(client.exchange("$?#3f", "+" + stop), "+" + stop);
    client.send_bytes("$k#6b");
    EXPECT_EQ(client.receive(1), "+");
    EXPECT_EQ(simulator.wait_for_exit(), 3) << simulator.err();  // a halted run
}

// A client that sends requests and leaves the replies unread is dropped once they pile up,
// the next is served, and Ctrl-C ends the run even while a client is stuck.
TEST(RspSocket, AClientThatLeavesRepliesUnreadIsDroppedAndTheNextServed) {
    SimulatorProcess simulator({FIRMWARE_ELF, "--gdb", "0", "--gdb-wait", "--fast"});
    const unsigned port = stub_port(simulator);
    // The largest reply there is: 8 KiB of flash in hex.
    const std::string memory_read = packet("m8000000,2000");
    {
        const RawClient flooding(port);
        flooding.send_bytes(repeated(memory_read, 1000));  // 16 MiB of replies
        simulator.wait_for_stderr("debugger dropped: it left the stub's replies unread");
    }
    const RawClient next(port);
    EXPECT_EQ(next.exchange("$?#3f", "+$T05thread:1;#d7"), "+$T05thread:1;#d7");
    // More than the connection holds, too little to be dropped at once.
    next.send_bytes(repeated(memory_read, 80));
    EXPECT_EQ(next.receive(1).substr(0, 1), "+");  // the stub has begun to answer
    simulator.interrupt();
    // The board never left the reset vector: no self-test, so no verdict.
    EXPECT_EQ(simulator.wait_for_exit(), 5) << simulator.err();
    EXPECT_NE(simulator.err().find("run ended: interrupted"), std::string::npos) << simulator.err();
}

}  // namespace
