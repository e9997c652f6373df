// The GDB stub on a TCP port of 127.0.0.1: one debugger at a time, its packets framed,
// acknowledged and answered, and whether it holds the board stopped. When a debugger leaves,
// by detaching or by dropping the connection, its breakpoints and watchpoints go with it, the
// board runs on, and the port takes the next debugger.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "debug_target.h"
#include "gdb_stub.h"
#include "rsp_packet.h"
#include "tcp_endpoint.h"

namespace f303sim {

class GdbServer {
  public:
    using Notifier = std::function<void(const std::string&)>;

    // `hold_until_attached`: the board stays stopped until a debugger lets it run.
    GdbServer(DebugTarget& target, uint16_t port, bool hold_until_attached, Notifier notify);

    uint16_t port() const { return endpoint_.port(); }
    // What to wait on for the debugger's next move, or for room for what it has not yet read.
    pollfd poll_request() const { return endpoint_.poll_request(); }
    // Takes a waiting debugger, reads what it sent and answers. Never blocks. A debugger that
    // stops reading what the stub sends is dropped as if it had disconnected.
    void service();
    // Whether the board must stay stopped now.
    bool holds_target() const;
    // The board stopped by itself while running: a breakpoint, a watchpoint, a halt.
    void report_stop(const DebugTarget::Stop& stop);
    // The run is over: the debugger hears that the program exited.
    void report_exit();
    bool kill_requested() const { return kill_requested_; }

  private:
    enum class State { Free, Held, Running };

    void attach();
    void leave(const std::string& how);
    void leave_if_gone();
    void handle(const rsp::Reader::Event& event);
    void send(const std::string& payload);

    DebugTarget& target_;
    TcpEndpoint endpoint_;
    Notifier notify_;
    rsp::Reader reader_;
    std::optional<GdbStub> stub_;  // one per connection
    State state_ = State::Free;
    bool parked_;  // stopped with no debugger: before the first one, or halted
    bool halted_ = false;
    bool kill_requested_ = false;
    std::string last_sent_;
};

}  // namespace f303sim
