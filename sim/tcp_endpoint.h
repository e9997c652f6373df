// A TCP service on 127.0.0.1 (never another interface) for one client at a time: further
// connections wait until the present one ends. Nothing here blocks except send_all().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace f303sim {

class TcpEndpoint {
  public:
    // Port 0 takes any free port; port() tells which. Throws std::runtime_error.
    explicit TcpEndpoint(uint16_t port);
    ~TcpEndpoint();
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    uint16_t port() const { return port_; }
    int listening_fd() const { return listener_; }
    int client_fd() const { return client_; }
    bool has_client() const { return client_ >= 0; }

    // Takes a waiting connection when there is no client; true when one was taken.
    bool accept_client();
    // What the client sent since; nullopt when it has gone (the connection is then closed).
    std::optional<std::string> receive();
    // Waits until every byte is sent; false when the client has gone.
    bool send_all(std::string_view bytes);
    // Sends what the connection takes now and drops the rest, as a serial line does with
    // nobody reading.
    void send_some(std::string_view bytes);
    void drop_client();

  private:
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
};

}  // namespace f303sim
