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
    lines_ += byte == '\n' ? 1 : 0;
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

RunSummary LiveSession::run(Simulation& simulation, const ElfImage& image, const RunLimits& limits,
                            const StopRequests* requests) {
    DebugTarget target(simulation, image);
    std::optional<GdbServer> gdb;
    if (options_.gdb_port) {
        gdb.emplace(target, *options_.gdb_port, options_.gdb_wait,
                    [this, &target](const std::string& text) { notice(target.now(), text); });
        notice(target.now(), "GDB server listening on 127.0.0.1:" + std::to_string(gdb->port()));
    }
    const Picoseconds start = target.now();
    const Picoseconds end =
        limits.duration == NEVER ? NEVER : start + std::min(limits.duration, NEVER - start);
    Pacer pacer(options_.paced);
    RunSummary::End how = RunSummary::End::TimeLimit;
    for (;;) {
        if (gdb) {
            gdb->service();
        }
        if (uart_) {
            if (typed_.size() < TYPED_BACKLOG) {
                typed_ += uart_->receive();
            }
            pass_typed_characters(simulation.board().usart1(), target.now());
        }
        if (const auto requested = requests != nullptr ? requests->requested_end() : std::nullopt) {
            how = *requested;
            break;
        }
        if (gdb && gdb->kill_requested()) {
            how = RunSummary::End::KilledByDebugger;
            break;
        }
        if (limits.lines && lines_ >= *limits.lines) {
            how = RunSummary::End::LineLimit;
            break;
        }
        if (target.now() >= end) {
            break;
        }
        if (gdb && gdb->holds_target()) {
            pacer.pause();
            wait_for(gdb->poll_request(), IDLE_POLL_MS);
            continue;
        }
        const Picoseconds allowed = pacer.allowed(target.now());
        if (allowed < target.now() + milliseconds(1)) {
            // Ahead of the wall clock: wait for it, or for the debugger.
            const Picoseconds ahead = target.now() - std::min(allowed, target.now());
            const auto wait_ms = static_cast<int>(ahead / milliseconds(1)) + 1;
            wait_for(gdb ? gdb->poll_request() : pollfd{-1, 0, 0}, std::min(wait_ms, IDLE_POLL_MS));
            continue;
        }
        const Picoseconds until = std::min({end, target.now() + SLICE, allowed});
        const DebugTarget::Stop stop = target.run_until(until);
        if (stop.kind == DebugTarget::Stop::Kind::TimeReached) {
            continue;
        }
        if (gdb) {
            gdb->report_stop(stop);
        } else if (stop.kind == DebugTarget::Stop::Kind::Halted) {
            break;
        }
    }
    if (gdb) {
        gdb->report_exit();
    }
    // A run of no length collects the summary; a halted board stays reported as halted.
    RunSummary summary = simulation.run(RunLimits{0, std::nullopt});
    if (!Simulation::stopped_by_firmware(summary.end)) {
        summary.end = how;
    }
    if (uart_) {
        summary.uart_bytes_unreceived = unreceived_;
    }
    return summary;
}

}  // namespace f303sim
