#include "serial_bridge.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "number.h"
#include "tcp_endpoint.h"

namespace f303sim {
namespace {

// The most read from a terminal at one call, so that one typing without pause cannot keep
// the simulation here.
constexpr size_t TERMINAL_READ_LIMIT = size_t{64} << 10;

class PseudoTerminal : public SerialBridge {
  public:
    PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw SerialBridgeError(std::string("cannot open a pseudo-terminal: ") +
                                    std::strerror(errno));
        }
        path_ = ptsname(master_);
        // Raw: no echo of what the firmware sends back to it as if typed, no line editing.
        termios settings{};
        tcgetattr(master_, &settings);
        cfmakeraw(&settings);
        tcsetattr(master_, TCSANOW, &settings);
    }
    ~PseudoTerminal() override { close(master_); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    std::string where() const override { return path_; }

    bool send(uint8_t byte) override {
        // A full buffer (nobody reading) drops the character.
        return write(master_, &byte, 1) == 1;
    }

    std::string receive() override {
        std::string bytes;
        char buffer[256];
        while (bytes.size() < TERMINAL_READ_LIMIT) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EIO) {
                // The terminal program closed its side: what it left unread is stale.
                tcflush(master_, TCIOFLUSH);
            }
            return bytes;
        }
        return bytes;  // the rest on the next call
    }

  private:
    int master_;
    std::string path_;
};

class TcpSerial : public SerialBridge {
  public:
    explicit TcpSerial(uint16_t port) : endpoint_(port) {}

    std::string where() const override { return "127.0.0.1:" + std::to_string(endpoint_.port()); }

    bool send(uint8_t byte) override {
        const char c = static_cast<char>(byte);
        return endpoint_.send_some(std::string_view(&c, 1)) == 1;
    }

    std::string receive() override {
        endpoint_.accept_client();
        return endpoint_.receive().value_or("");
    }

  private:
    TcpEndpoint endpoint_;
};

}  // namespace

std::unique_ptr<SerialBridge> SerialBridge::open(std::string_view endpoint) {
    if (endpoint == "pty") {
        return std::make_unique<PseudoTerminal>();
    }
    constexpr std::string_view TCP = "tcp:";
    if (endpoint.substr(0, TCP.size()) == TCP) {
        const std::optional<uint64_t> port =
            parse_number(endpoint.substr(TCP.size()), std::numeric_limits<uint16_t>::max());
        if (!port) {
            throw SerialBridgeError("bad port in --uart " + std::string(endpoint));
        }
        try {
            return std::make_unique<TcpSerial>(static_cast<uint16_t>(*port));
        } catch (const std::runtime_error& failure) {
            throw SerialBridgeError(failure.what());
        }
    }
    throw SerialBridgeError("--uart takes pty or tcp:PORT, not '" + std::string(endpoint) + "'");
}

}  // namespace f303sim
