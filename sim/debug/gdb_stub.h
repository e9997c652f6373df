// The commands of the GDB remote serial protocol that gdb-multiarch uses with a bare-metal
// target, carried out on a DebugTarget: one packet's payload in, the reply out. Framing,
// acknowledgements and the connection are the server's business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "debug_target.h"

namespace f303sim {

class GdbStub {
  public:
    // Largest packet payload accepted, as announced in qSupported.
    static constexpr size_t PACKET_SIZE = 0x4000;

    struct Response {
        enum class Then {
            Reply,   // send `reply`, stay stopped
            Resume,  // no reply now: the stop reply follows when the target stops
            Detach,  // send `reply`, let the target run and close the connection
            Kill,    // no reply: end the simulation
        };
        Then then = Then::Reply;
        std::vector<std::string> replies;  // packet payloads, in order
    };

    explicit GdbStub(DebugTarget& target) : target_(target) {}

    Response handle(std::string_view packet);
    // What tells the debugger that the target stopped: the stop reply, after a console line
    // when the firmware halted.
    std::vector<std::string> stop_replies(const DebugTarget::Stop& stop);
    bool no_ack_mode() const { return no_ack_mode_; }

  private:
    Response query(std::string_view packet);
    std::string read_registers() const;
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args) const;
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string change_point(bool insert, std::string_view args);
    Response resume(std::string_view action);
    Response step();
    std::string features(std::string_view args) const;
    std::string stop_reply(const DebugTarget::Stop& stop) const;

    DebugTarget& target_;
    bool no_ack_mode_ = false;
    DebugTarget::Stop last_stop_{DebugTarget::Stop::Kind::Stepped, std::nullopt, {}};
};

}  // namespace f303sim
