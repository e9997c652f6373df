/*
 * Keeps a listening socket and at most one accepted connection, both non-blocking, with client_ at
 * -1 while there is none. The caller takes a client with accept_client() and then reads and
 * writes; a call that finds the connection closed or broken drops it, after which accept_client()
 * can take the next one waiting.
 */
#include "tcp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f303sim {
namespace {

void set_non_blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

TcpEndpoint::TcpEndpoint(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    }
    const int on = 1;
    // Lets the port be bound again while connections of an earlier process on it still linger in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close(), which may change errno.
        const std::string error = std::strerror(errno);
        close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 error);
    }
    set_non_blocking(listener_);
    // getsockname() has put the bound port into `address`, which matters when port 0 was asked
    // for.
    port_ = ntohs(address.sin_port);
}

TcpEndpoint::~TcpEndpoint() {
    drop_client();
    close(listener_);
}

bool TcpEndpoint::accept_client() {
    if (client_ >= 0) {
        return false;
    }
    client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ < 0) {
        return false;
    }
    // Packets are small and each waits for an answer: send them at once.
    const int on = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

std::optional<std::string> TcpEndpoint::receive() {
    if (client_ < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // An empty string means connected with nothing new, unlike nullopt. After an interrupted
        // read the rest comes with the next call.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return bytes;
        }
        // Closed by the peer, or broken: its last bytes now, the end on the next call.
        drop_client();
        return bytes.empty() ? std::nullopt : std::optional<std::string>(bytes);
    }
}

bool TcpEndpoint::send_all(std::string_view bytes) {
    while (!bytes.empty() && client_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the process.
        const ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd writable{client_, POLLOUT, 0};
            // Waits without a time limit. A connection that breaks wakes it too, and the next
            // send() then fails and drops the client.
            poll(&writable, 1, -1);
        } else {
            drop_client();
        }
    }
    return client_ >= 0;
}

void TcpEndpoint::send_some(std::string_view bytes) {
    if (client_ >= 0 && !bytes.empty()) {
        const ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop_client();
        }
    }
}

void TcpEndpoint::drop_client() {
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
}

}  // namespace f303sim
