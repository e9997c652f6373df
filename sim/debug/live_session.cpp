#include "live_session.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "debug_target.h"
#include "gdb_server.h"

namespace f303sim {
namespace {

// How much virtual time runs between looks at the debugger and the terminal.
constexpr Picoseconds SLICE = milliseconds(5);
// The longest wait for input while the board stands still.
constexpr int IDLE_POLL_MS = 50;
// Typed characters held for the line at most, as a serial adapter's buffer holds them: past
// that the terminal is not read, and what it types waits in the kernel, which in turn holds
// the terminal back. Memory stays bounded however fast characters come.
constexpr size_t TYPED_BACKLOG = 4096;

// Nothing to wait on but the time when `request` is empty (its negative fd poll ignores).
void wait_for(pollfd request, int timeout_ms) {
    poll(&request, 1, timeout_ms);
}

}  // namespace

LiveSession::LiveSession(const LiveOptions& options, SimulationObserver& output)
    : options_(options), output_(output) {
    if (!options_.uart.empty()) {
        uart_ = SerialBridge::open(options_.uart);
    }
}

std::optional<std::string> LiveSession::uart_where() const {
    return uart_ ? std::optional<std::string>(uart_->where()) : std::nullopt;
}

void LiveSession::uart_byte(uint8_t byte, Picoseconds frame_start) {
    if (uart_) {
        unreceived_ += uart_->send(byte) ? 0 : 1;
    } else {
        output_.uart_byte(byte, frame_start);
    }
}

// The line carries one frame at a time: characters go to the receiver as it becomes free,
// queued there at most a slice ahead.
void LiveSession::pass_typed_characters(Usart& usart, Picoseconds now) {
    const Picoseconds frame = usart.frame_duration();
    size_t passed = 0;
    while (passed < typed_.size() && (frame == NEVER || line_free_at_ <= now + SLICE)) {
        usart.receive(static_cast<uint8_t>(typed_[passed++]));
        if (frame != NEVER) {  // else the receiver is off and the character is lost
            line_free_at_ = std::max(line_free_at_, now) + frame;
        }
    }
    typed_.erase(0, passed);
}

void LiveSession::led_changed(Picoseconds time, PinLevel level) {
    output_.led_changed(time, level);
}

void LiveSession::notice(Picoseconds time, const std::string& text) {
    output_.notice(time, text);
}

// One run's part in the slices of a live session: the debugger served and its kill heard,
// typed characters passed to the line, the board held while a debugger holds it, and slices
// paced to the wall clock.
class LiveSession::LiveRun : public RunParticipant {
  public:
    LiveRun(LiveSession& session, Simulation& simulation, DebugTarget& target, GdbServer* gdb)
        : session_(session),
          simulation_(simulation),
          target_(target),
          gdb_(gdb),
          pacer_(session.options_.paced) {}

    std::optional<RunSummary::End> before_slice() override {
        if (gdb_ != nullptr) {
            gdb_->service();
        }
        if (session_.uart_) {
            if (session_.typed_.size() < TYPED_BACKLOG) {
                session_.typed_ += session_.uart_->receive();
            }
            session_.pass_typed_characters(simulation_.board().usart1(), target_.now());
        }
        if (gdb_ != nullptr && gdb_->kill_requested()) {
            return RunSummary::End::KilledByDebugger;
        }
        return std::nullopt;
    }

    bool run_slice(Picoseconds until) override {
        const Picoseconds now = target_.now();
        if (gdb_ != nullptr && gdb_->holds_target()) {
            pacer_.pause();
            wait_for(gdb_->poll_request(), IDLE_POLL_MS);
            return false;
        }
        const Picoseconds allowed = pacer_.allowed(now);
        if (allowed < now + milliseconds(1)) {
            // Ahead of the wall clock: wait for it, or for the debugger.
            const Picoseconds ahead = now - std::min(allowed, now);
            const auto wait_ms = static_cast<int>(ahead / milliseconds(1)) + 1;
            wait_for(gdb_ != nullptr ? gdb_->poll_request() : pollfd{-1, 0, 0},
                     std::min(wait_ms, IDLE_POLL_MS));
            return false;
        }
        const DebugTarget::Stop stop = target_.run_until(std::min({until, now + SLICE, allowed}));
        if (stop.kind == DebugTarget::Stop::Kind::TimeReached) {
            return false;
        }
        // A debugger hears of the stop and decides what comes next, even after a halt.
        if (gdb_ != nullptr) {
            gdb_->report_stop(stop);
            return false;
        }
        return stop.kind == DebugTarget::Stop::Kind::Halted;
    }

  private:
    // Virtual time allowed to have passed by now, following the wall clock from where the board
    // last started running. A pause restarts the count, so time lost in a debugger is not run off
    // in a burst afterwards.
    class Pacer {
      public:
        explicit Pacer(bool on) : on_(on) {}

        Picoseconds allowed(Picoseconds virtual_now) {
            if (!on_) {
                return NEVER;
            }
            const auto wall = std::chrono::steady_clock::now();
            if (!anchored_) {
                anchored_ = true;
                anchor_virtual_ = virtual_now;
                anchor_wall_ = wall;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(wall - anchor_wall_).count();
            return anchor_virtual_ + static_cast<Picoseconds>(elapsed) * 1000;
        }
        void pause() { anchored_ = false; }

      private:
        bool on_;
        bool anchored_ = false;
        Picoseconds anchor_virtual_ = 0;
        std::chrono::steady_clock::time_point anchor_wall_;
    };

    LiveSession& session_;
    Simulation& simulation_;
    DebugTarget& target_;
    GdbServer* gdb_;
    Pacer pacer_;
};

RunSummary LiveSession::run(Simulation& simulation, const ElfImage& image, const RunLimits& limits,
                            const StopRequests* requests) {
    DebugTarget target(simulation, image);
    std::optional<GdbServer> gdb;
    if (options_.gdb_port) {
        gdb.emplace(target, *options_.gdb_port, options_.gdb_wait,
                    [this, &target](const std::string& text) { notice(target.now(), text); });
        notice(target.now(), "GDB server listening on 127.0.0.1:" + std::to_string(gdb->port()));
    }
    LiveRun live(*this, simulation, target, gdb ? &*gdb : nullptr);
    RunSummary summary = simulation.run(limits, requests, &live);
    if (gdb) {
        gdb->report_exit();
    }
    if (uart_) {
        summary.uart_bytes_unreceived = unreceived_;
    }
    return summary;
}

}  // namespace f303sim
