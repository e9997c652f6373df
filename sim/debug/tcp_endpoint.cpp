#include "tcp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f303sim {
namespace {

// The most read from a client at one call: one that sends without pause cannot keep the
// simulation waiting here, nor grow what it sent without bound.
constexpr size_t CLIENT_READ_LIMIT = size_t{64} << 10;
// What the kernel holds for a client beside the queue: a fixed amount, rather than the
// megabytes its tuning grows to for a client that does not read.
constexpr int KERNEL_SEND_BUFFER = 256 * 1024;

void set_non_blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

TcpEndpoint::TcpEndpoint(uint16_t port, SlowClientLimits limits) : limits_(limits) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    }
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string error = std::strerror(errno);
        close(listener_);
        throw ListenError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
    }
    set_non_blocking(listener_);
    port_ = ntohs(address.sin_port);
}

TcpEndpoint::~TcpEndpoint() {
    drop_client();
    close(listener_);
}

pollfd TcpEndpoint::poll_request() const {
    if (client_ < 0) {
        return {listener_, POLLIN, 0};
    }
    return {client_, static_cast<short>(POLLIN | (queued_.empty() ? 0 : POLLOUT)), 0};
}

bool TcpEndpoint::accept_client() {
    if (client_ >= 0) {
        return false;
    }
    client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ < 0) {
        return false;
    }
    dropped_slow_client_ = false;
    // Packets are small and each waits for an answer: send them at once.
    const int on = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &KERNEL_SEND_BUFFER, sizeof KERNEL_SEND_BUFFER);
    return true;
}

std::optional<std::string> TcpEndpoint::receive() {
    if (client_ < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < CLIENT_READ_LIMIT) {
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return bytes;
        }
        // Closed by the peer, or broken: its last bytes now, the end on the next call.
        drop_client();
        return bytes.empty() ? std::nullopt : std::optional<std::string>(bytes);
    }
    return bytes;  // the rest on the next call
}

void TcpEndpoint::send(std::string_view bytes) {
    if (client_ < 0) {
        return;
    }
    if (queued_.empty()) {
        last_progress_ = std::chrono::steady_clock::now();
    }
    queued_.append(bytes);
    flush();
}

void TcpEndpoint::flush() {
    while (!queued_.empty() && client_ >= 0) {
        const ssize_t n = ::send(client_, queued_.data(), queued_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            queued_.erase(0, static_cast<size_t>(n));
            last_progress_ = std::chrono::steady_clock::now();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (queued_.size() > limits_.queued_bytes ||
                std::chrono::steady_clock::now() - last_progress_ > limits_.stall) {
                dropped_slow_client_ = true;
                drop_client();
            }
            return;
        } else {
            drop_client();
        }
    }
}

size_t TcpEndpoint::send_some(std::string_view bytes) {
    if (client_ < 0 || bytes.empty()) {
        return 0;
    }
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop_client();
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void TcpEndpoint::drop_client() {
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
    queued_.clear();
}

}  // namespace f303sim
