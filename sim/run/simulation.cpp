/*
 * Hooks the board's and the core's callbacks up to one summary, then drives the core in short
 * slices until something ends the run. A system reset requested while the core executes is only
 * noted; after_core_stop() carries it out once the core has returned, so a participant has to go
 * through run_core() or step_core() and not call the core itself. run() looks at its limits
 * between slices. The summary carries over from one run() to the next and starts afresh only in
 * power_cycle().
 */
#include "simulation.h"

#include <algorithm>

namespace f303sim {
namespace {

// How often a run looks at its limits and at the interrupt flag, in virtual time.
constexpr Picoseconds CHECK_INTERVAL = milliseconds(10);

// Whether the image programs a section at `address`. Elsewhere nothing is named: the debug
// information of functions the linker dropped still claims the addresses from 0.
bool holds_code(const ElfImage& image, uint32_t address) {
    return std::any_of(image.sections().begin(), image.sections().end(),
                       [address](const Section& section) {
                           // With the lower bound checked first, the offset into the section
                           // cannot wrap, whereas address + size could for a section at the top of
                           // the address space.
                           return section.has_file_bytes && address >= section.address &&
                                  address - section.address < section.size;
                       });
}

// Every word of the stack's region starts out holding its paint; a word that no longer does
// has been written. A store of exactly the paint would go unseen, which is why the paint
// differs from word to word and looks like neither an address nor a small number. Watching
// the stores instead would slow every load and store the core makes.
constexpr uint32_t STACK_PAINT = 0xA5A5A5A5;

uint32_t stack_paint(uint32_t address) {
    // At 0x20000100 the paint is 0x85A5A4A5, so an unwritten word copied to another place in the
    // region does not pass for unwritten there.
    return STACK_PAINT ^ address;
}

// The region's first whole word.
uint32_t first_stack_word(uint32_t low) {
    return (low + 3) & ~3U;
}

}  // namespace

Simulation::Simulation(const ElfImage& image, const FaultPlan& faults, SimulationObserver* observer)
    : image_(image), observer_(observer), board_(faults.board), cpu_(board_, board_.exceptions()) {
    board_.program(image);
    summary_.injected = faults.given;
    board_.on_uart_transmit([this](const Usart::Frame& frame) { record_byte(frame); });
    board_.on_pin_change([this](char port, unsigned pin, Picoseconds time, PinLevel level) {
        // An empty led_pin compares unequal to every pin, so nothing is recorded until watch_led()
        // has been called.
        if (summary_.led_pin != Pin{port, pin}) {
            return;
        }
        // Only a step between two driven levels is a toggle: Low, High, Floating, Low counts one.
        if (!summary_.led.empty() && summary_.led.back().level != PinLevel::Floating &&
            level != PinLevel::Floating) {
            ++summary_.led_toggles;
        }
        summary_.led.push_back({time, level});
        if (observer_ != nullptr) {
            observer_->led_changed(time, level);
        }
    });
    board_.on_notice([this](const std::string& text) { record_notice(text); });
    board_.on_reset_request([this] {
        reset_requested_ = true;
        cpu_.request_stop();
    });
    cpu_.on_fault([this](const Cpu::Fault& fault) {
        // The 51st fault is counted but not kept. Each fault is a notice too and so uses up part
        // of the notices' own allowance.
        if (++summary_.fault_count <= RunSummary::KEPT_EVENTS) {
            summary_.faults.push_back(fault);
        }
        record_notice("fault: " + fault.description);
    });
    cpu_.reset();
}

void Simulation::power_cycle(const FaultPlan& faults) {
    // Cleared before the board powers on, so that anything it reports while doing so lands in the
    // new summary.
    summary_ = RunSummary{};
    summary_.injected = faults.given;
    partial_line_.clear();
    partial_line_start_ = 0;
    line_limit_.reset();
    reset_requested_ = false;
    recent_resets_.clear();
    reset_loop_.reset();
    stack_region_.reset();
    cpu_.power_on(board_.power_on(faults.board));
}

bool Simulation::write_on_reaching(uint32_t pc, uint32_t address, uint32_t value) {
    if (!board_.read_word(address)) {
        return false;
    }
    cpu_.on_reaching(pc, [this, address, value] { board_.write_word(address, value); });
    return true;
}

void Simulation::watch_led(Pin pin) {
    summary_.led_pin = pin;
}

const CoverageRecorder& Simulation::record_coverage() {
    if (!coverage_) {
        coverage_.emplace();
        cpu_.record_coverage(*coverage_);
    }
    return *coverage_;
}

bool Simulation::measure_stack(uint32_t top, uint32_t size) {
    if (size == 0 || size > top) {
        return false;
    }
    stack_region_.emplace(top - size, top);
    // Painting overwrites what the region holds, so it has to come before the firmware keeps
    // anything there that it needs.
    for (uint32_t address = first_stack_word(top - size); address + 4 <= top; address += 4) {
        board_.write_word(address, stack_paint(address));
    }
    return true;
}

std::optional<StackUse> Simulation::stack_use() const {
    if (!stack_region_) {
        return std::nullopt;
    }
    const auto [low, high] = *stack_region_;
    // Scans upwards, so the first word without its paint is the deepest one written. In a region
    // of 1024 bytes from 0x20000000, a first changed word at 0x20000300 gives 256 bytes used, even
    // if words above it were skipped and still hold their paint.
    for (uint32_t address = first_stack_word(low); address + 4 <= high; address += 4) {
        if (board_.read_word(address) != stack_paint(address)) {
            return StackUse{high - address, high - low};
        }
    }
    return StackUse{0, high - low};
}

void Simulation::record_notice(const std::string& text) {
    const uint64_t count = ++summary_.notice_count;
    // Notices 1 to 50 are kept and shown, the 51st shows one closing line in place of its text,
    // and later ones only raise the count.
    if (count > RunSummary::KEPT_EVENTS + 1) {
        return;
    }
    std::string shown = text;
    if (count > RunSummary::KEPT_EVENTS) {
        shown = "further notices are counted in the summary, not shown";
    } else {
        summary_.notices.push_back(text);
    }
    if (observer_ != nullptr) {
        observer_->notice(cpu_.now(), shown);
    }
}

void Simulation::record_byte(const Usart::Frame& frame) {
    const auto byte = static_cast<uint8_t>(frame.data);
    ++summary_.uart_bytes;
    if (partial_line_.empty()) {
        partial_line_start_ = frame.start;
    }
    if (observer_ != nullptr) {
        observer_->uart_byte(byte, frame.start);
    }
    if (byte != '\n') {
        partial_line_.push_back(static_cast<char>(byte));
        return;
    }
    if (!partial_line_.empty() && partial_line_.back() == '\r') {
        partial_line_.pop_back();
    }
    summary_.lines.push_back({partial_line_start_, partial_line_});
    partial_line_.clear();
    // Stops the core at the line that reaches the limit instead of letting it finish the slice;
    // run() then finds the limit met.
    if (line_limit_ && summary_.lines.size() >= *line_limit_) {
        cpu_.request_stop();
    }
}

Cpu::Stop Simulation::run_core(Picoseconds until) {
    return reset_loop_ ? Cpu::Stop::Halted : after_core_stop(cpu_.run_until(until));
}

Cpu::Stop Simulation::step_core() {
    return reset_loop_ ? Cpu::Stop::Halted : after_core_stop(cpu_.step());
}

Cpu::Stop Simulation::after_core_stop(Cpu::Stop stop) {
    if (!reset_requested_) {
        return stop;
    }
    carry_out_reset_request();
    return reset_loop_ ? Cpu::Stop::Halted : stop;
}

// The core stopped at the first block boundary after the request: the instructions that
// followed it in its block ran, as a few do on the chip before the reset takes hold.
void Simulation::carry_out_reset_request() {
    reset_requested_ = false;
    const Picoseconds now = cpu_.now();
    // The front is the reset ten back. With resets every 50 ms from 0 to 450 ms, a request at 500
    // ms finds 500 - 0 below 1000 and makes a loop; had it come at 1000 ms, it would be carried
    // out and the oldest time dropped.
    if (recent_resets_.size() == RESET_LOOP_RESETS &&
        now - recent_resets_.front() < RESET_LOOP_WINDOW) {
        // The core is not reset here, so its PC still tells where the request left it.
        reset_loop_ = Cpu::Halt{
            cpu_.read_register(CoreRegister::PC),
            "a system reset requested after " + std::to_string(RESET_LOOP_RESETS) + " within " +
                std::to_string(RESET_LOOP_WINDOW / milliseconds(1)) + " ms of virtual time"};
        return;
    }
    if (recent_resets_.size() == RESET_LOOP_RESETS) {
        recent_resets_.pop_front();
    }
    recent_resets_.push_back(now);
    ++summary_.system_resets;
    board_.reset();
    cpu_.reset();
}

bool Simulation::run_slice(Picoseconds until) {
    return run_core(until) == Cpu::Stop::Halted;
}

RunSummary Simulation::run(const RunLimits& limits, const StopRequests* requests,
                           RunParticipant* participant) {
    line_limit_ = limits.lines;
    const Picoseconds start = cpu_.now();
    // Capping the duration at NEVER - start keeps the sum from overflowing. The limit counts from
    // this call: 25 ms asked for at 20 ms ends at 45 ms.
    const Picoseconds end =
        limits.duration == NEVER ? NEVER : start + std::min(limits.duration, NEVER - start);
    RunSummary::End how = RunSummary::End::TimeLimit;
    for (;;) {
        if (const auto ended =
                participant != nullptr ? participant->before_slice() : std::nullopt) {
            how = *ended;
            break;
        }
        if (const auto requested = requests != nullptr ? requests->requested_end() : std::nullopt) {
            how = *requested;
            break;
        }
        // Counts the lines since the last power-on, not since this call, so a later run() whose
        // limit is already reached ends at once.
        if (line_limit_ && summary_.lines.size() >= *line_limit_) {
            how = RunSummary::End::LineLimit;
            break;
        }
        if (cpu_.now() >= end) {
            break;
        }
        const Picoseconds until = std::min(end, cpu_.now() + CHECK_INTERVAL);
        // `how` still says TimeLimit at this break; the halt or the reset loop replaces it below.
        if (participant != nullptr ? participant->run_slice(until) : run_slice(until)) {
            break;
        }
    }
    summary_.virtual_time = cpu_.now();
    summary_.cycles = cpu_.cycles();
    if (cpu_.halt()) {
        summary_.halt = cpu_.halt();
    } else if (reset_loop_) {
        summary_.halt = reset_loop_;
    }
    if (reset_loop_) {
        how = RunSummary::End::ResetLoop;
    } else if (summary_.halt) {
        how = summary_.halt->locked_up ? RunSummary::End::LockedUp : RunSummary::End::Halted;
    }
    summary_.end = how;
    if (summary_.halt && holds_code(image_, summary_.halt->pc)) {
        // Debug information sees through inlining; symbols name the enclosing function.
        const std::vector<std::string> scopes = functions_at(image_, summary_.halt->pc);
        if (scopes.empty()) {
            summary_.halted_in = image_.function_at(summary_.halt->pc).value_or("");
        } else {
            summary_.halted_in = scopes.front();
            summary_.inlined_into = scopes.size() > 1 ? scopes[1] : "";
        }
    }
    summary_.reports = board_.bus().reports();
    summary_.stack = stack_use();
    return summary_;
}

}  // namespace f303sim
