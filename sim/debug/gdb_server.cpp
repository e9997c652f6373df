/*
 * Serves one debugger connection at a time and decides whether the board is held. service() takes
 * in a client and its bytes, handle() passes packets to the stub and moves state_ between Free,
 * Held and Running, and report_stop() turns a running target back to Held and sends the stop's
 * replies. The stub exists from the first attach() on, which must come before any event is
 * handled.
 */
#include "gdb_server.h"

#include <utility>

namespace f303sim {

GdbServer::GdbServer(DebugTarget& target, uint16_t port, bool hold_until_attached, Notifier notify)
    : target_(target),
      endpoint_(port),
      notify_(std::move(notify)),
      reader_(GdbStub::PACKET_SIZE),
      parked_(hold_until_attached) {}

bool GdbServer::holds_target() const {
    // parked_ counts only while no debugger is attached: one that resumes the board gets it
    // running even if it was parked.
    return state_ == State::Held || (state_ == State::Free && parked_);
}

void GdbServer::attach() {
    state_ = State::Held;
    // Half a packet from the last client must not be joined to the first bytes of this one.
    reader_ = rsp::Reader(GdbStub::PACKET_SIZE);
    stub_.emplace(target_);
    last_sent_.clear();
    notify_("debugger attached; the board is stopped");
}

void GdbServer::leave(const std::string& how) {
    target_.remove_all_breakpoints_and_watchpoints();
    endpoint_.drop_client();
    state_ = State::Free;
    // Firmware that has halted stays parked for the next debugger; otherwise the board is
    // released, even if it was first held until one attached.
    parked_ = halted_;
    notify_("debugger " + how + (parked_ || kill_requested_ ? "" : "; the board runs on"));
}

void GdbServer::service() {
    endpoint_.flush();
    leave_if_gone();
    if (!endpoint_.has_client()) {
        if (!endpoint_.accept_client()) {
            return;
        }
        attach();
    }
    // The last bytes of a client that then closed the connection come before the end.
    const std::string bytes = endpoint_.receive().value_or("");
    for (const rsp::Reader::Event& event : reader_.feed(bytes)) {
        // Both tests are needed: a client that merely closed its connection is still Held or
        // Running here, and its last packets are still handled.
        if (!endpoint_.has_client() && state_ == State::Free) {
            return;  // detached or killed by an earlier packet
        }
        handle(event);
    }
    leave_if_gone();
}

// The connection dropped, or was dropped for a client that stopped reading.
void GdbServer::leave_if_gone() {
    if (!endpoint_.has_client() && state_ != State::Free) {
        leave(endpoint_.dropped_slow_client() ? "dropped: it left the stub's replies unread"
                                              : "disconnected");
    }
}

void GdbServer::send(const std::string& payload) {
    last_sent_ = rsp::frame(payload);
    endpoint_.send(last_sent_);
}

void GdbServer::handle(const rsp::Reader::Event& event) {
    using Kind = rsp::Reader::Event::Kind;
    // Taken before the stub sees the packet, so the packet that switches acks off is itself still
    // acknowledged.
    const bool acks = !stub_->no_ack_mode();
    switch (event.kind) {
        case Kind::Packet:
            break;
        case Kind::BadChecksum:
            if (acks) {
                endpoint_.send("-");
            }
            return;
        case Kind::Oversize:
            if (acks) {
                // Acknowledged although refused: a "-" would ask for the same packet again.
                endpoint_.send("+");
            }
            send("E01");
            return;
        case Kind::Interrupt:
            if (state_ == State::Running) {
                state_ = State::Held;
                for (const std::string& reply :
                     stub_->stop_replies({DebugTarget::Stop::Kind::Interrupted, {}, {}})) {
                    send(reply);
                }
            }
            return;
        case Kind::Nak:
            endpoint_.send(last_sent_);
            return;
        case Kind::Ack:
            return;
    }
    if (acks) {
        endpoint_.send("+");
    }
    const GdbStub::Response response = stub_->handle(event.payload);
    // Sent before the switch below, as leave() drops the connection.
    for (const std::string& reply : response.replies) {
        send(reply);
    }
    switch (response.then) {
        case GdbStub::Response::Then::Reply:
            break;
        case GdbStub::Response::Then::Resume:
            state_ = State::Running;
            break;
        case GdbStub::Response::Then::Detach:
            leave("detached");
            break;
        case GdbStub::Response::Then::Kill:
            // Set first, since leave() words its message by it.
            kill_requested_ = true;
            leave("killed the run");
            break;
    }
}

void GdbServer::report_stop(const DebugTarget::Stop& stop) {
    halted_ = halted_ || stop.kind == DebugTarget::Stop::Kind::Halted;
    if (state_ == State::Running) {
        state_ = State::Held;
        for (const std::string& reply : stub_->stop_replies(stop)) {
            send(reply);
        }
        return;
    }
    // parked_ also keeps a halt that is reported again from being announced twice.
    if (!endpoint_.has_client() && stop.kind == DebugTarget::Stop::Kind::Halted && !parked_) {
        parked_ = true;
        notify_(stop.reason + "; waiting for a debugger on port " + std::to_string(port()));
    }
}

void GdbServer::report_exit() {
    if (endpoint_.has_client()) {
        // W00 tells GDB that the program exited with status 0.
        send("W00");
        endpoint_.drop_client();
    }
}

}  // namespace f303sim
