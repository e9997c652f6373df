// A TCP service on 127.0.0.1 (never another interface) for one client at a time: further
// connections wait until the present one ends. Nothing here blocks: what the connection does
// not take at once waits in a queue, and a client that lets too much wait, or for too long,
// is dropped so that it cannot hold up the simulation or the clients after it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace f303sim {

// What a client may leave unread before it is dropped.
struct SlowClientLimits {
    size_t queued_bytes = size_t{1} << 20;
    // How long queued bytes may wait with the connection taking none of them.
    std::chrono::milliseconds stall = std::chrono::seconds(5);
};

// The port cannot be had: most often another program listens on it.
class ListenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TcpEndpoint {
  public:
    // Port 0 takes any free port; port() tells which. Throws ListenError when the port cannot
    // be listened on, std::runtime_error when no socket can be had.
    explicit TcpEndpoint(uint16_t port, SlowClientLimits limits = {});
    ~TcpEndpoint();
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    uint16_t port() const { return port_; }
    bool has_client() const { return client_ >= 0; }
    // What to wait on: a connection to take, or the client's bytes and, while some of ours
    // wait to go, room for them.
    pollfd poll_request() const;
    // Whether the last client was dropped for leaving what was sent to it unread.
    bool dropped_slow_client() const { return dropped_slow_client_; }

    // Takes a waiting connection when there is no client; true when one was taken.
    bool accept_client();
    // What the client sent since, up to 64 KiB at a time; nullopt when it has gone (the
    // connection is then closed).
    std::optional<std::string> receive();
    // Queues the bytes behind any still waiting and sends what the connection takes now.
    void send(std::string_view bytes);
    // Sends more of what is queued; drops a client past its limits.
    void flush();
    // Sends what the connection takes now and drops the rest, as a serial line does with
    // nobody reading; how many bytes it took.
    size_t send_some(std::string_view bytes);
    void drop_client();

  private:
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    SlowClientLimits limits_;
    std::string queued_;
    std::chrono::steady_clock::time_point last_progress_;  // the queue last shrank or filled
    bool dropped_slow_client_ = false;
};

}  // namespace f303sim
