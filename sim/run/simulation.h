// One run of a firmware image on the board: reset, execute until a limit or a halt, and
// collect what a person or a test wants to know about it. The command line is a thin layer
// over this.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "cpu.h"
#include "elf_image.h"
#include "fault_plan.h"
#include "inlined_functions.h"

namespace f303sim {

struct RunLimits {
    Picoseconds duration = NEVER;
    std::optional<uint64_t> lines;
};

struct SentLine {
    Picoseconds time;  // when its first frame started
    std::string text;  // without the line ending
};

struct LevelChange {
    Picoseconds time;
    PinLevel level;
};

// How deep the stack went: from its top down to the lowest word written in the region reserved
// for it.
struct StackUse {
    uint32_t used_bytes;
    uint32_t reserved_bytes;
};

struct RunSummary {
    enum class End {
        TimeLimit,
        LineLimit,
        Interrupted,
        OutputClosed,
        KilledByDebugger,
        Halted,
        LockedUp,
        ResetLoop  // system resets requested faster than Simulation allows (RESET_LOOP_*)
    };
    // Of events firmware may repeat without end, the first this many are kept and all counted.
    static constexpr size_t KEPT_EVENTS = 50;

    End end = End::TimeLimit;
    Picoseconds virtual_time = 0;
    uint64_t cycles = 0;
    uint64_t uart_bytes = 0;
    // With USART1 brought out to a terminal: the bytes that no terminal took.
    std::optional<uint64_t> uart_bytes_unreceived;
    std::vector<SentLine> lines;
    std::optional<Pin> led_pin;  // the LED the run watches, when it was given one
    std::vector<LevelChange> led;
    uint64_t led_toggles = 0;
    uint64_t system_resets = 0;  // requested by the firmware and carried out
    // Where the firmware stopped the board, and why: a halt, a lock-up or a reset loop.
    std::optional<Cpu::Halt> halt;
    std::string halted_in;           // the function, when the image names it
    std::string inlined_into;        // the function whose code holds halted_in's, if inlined
    std::vector<Cpu::Fault> faults;  // the first KEPT_EVENTS
    uint64_t fault_count = 0;
    std::vector<BusReport> reports;
    std::vector<std::string> notices;  // the first KEPT_EVENTS
    uint64_t notice_count = 0;
    std::vector<std::string> injected;
    std::optional<StackUse> stack;  // when the run was told where the stack is
};

// Asks a run to end before its limits, from outside it: a signal handler, which may only store
// to a lock-free atomic, or the output the status lines go to. Runs look at it every few
// milliseconds of virtual time.
struct StopRequests {
    std::atomic<bool> interrupted{false};    // Ctrl-C, or SIGTERM
    std::atomic<bool> output_closed{false};  // the reader of the status lines has gone

    std::optional<RunSummary::End> requested_end() const {
        if (interrupted.load()) {
            return RunSummary::End::Interrupted;
        }
        if (output_closed.load()) {
            return RunSummary::End::OutputClosed;
        }
        return std::nullopt;
    }
};

// Hears about the run as it goes, for live output.
class SimulationObserver {
  public:
    virtual ~SimulationObserver() = default;
    virtual void uart_byte(uint8_t byte, Picoseconds frame_start) = 0;
    virtual void led_changed(Picoseconds time, PinLevel level) = 0;
    virtual void notice(Picoseconds time, const std::string& text) = 0;
};

// Takes part in a run between its slices of virtual time: a debugger, a terminal, the wall
// clock. The run keeps its limits and its requests to stop; a participant serves what it serves
// between slices, may end the run, and runs each slice its own way: less far, or not at all while
// it holds the board still.
class RunParticipant {
  public:
    virtual ~RunParticipant() = default;
    // Before each slice: how the run ends, when the participant ends it.
    virtual std::optional<RunSummary::End> before_slice() = 0;
    // Runs the board towards `until`, no further; true when the firmware stopped it and that
    // ends the run.
    virtual bool run_slice(Picoseconds until) = 0;
};

class Simulation {
  public:
    // A firmware that requests system resets faster than this is resetting in a loop: the
    // request that would make RESET_LOOP_RESETS resets within RESET_LOOP_WINDOW of virtual time
    // is not carried out, and the run ends there. A boot loop (a fault early in start-up, a
    // handler that resets) comes round in milliseconds; a firmware that resets now and then on
    // purpose stays well below ten a second.
    static constexpr uint64_t RESET_LOOP_RESETS = 10;
    static constexpr Picoseconds RESET_LOOP_WINDOW = milliseconds(1000);

    // Throws ElfError when the image does not fit the board.
    Simulation(const ElfImage& image, const FaultPlan& faults,
               SimulationObserver* observer = nullptr);

    // Power-cycles the board and the core for another run of the image with `faults`, as a new
    // Simulation would start it but without loading the image again or translating its code
    // again where the bytes are the same. What the last run was told to watch, measure or write
    // is forgotten with its summary; coverage, once recorded, goes on adding up.
    void power_cycle(const FaultPlan& faults);

    // Runs from where the last run stopped (from reset the first time), until a limit, a halt,
    // a request to stop or the participant's end. A board the firmware halted is reported so,
    // whatever else ended the run.
    RunSummary run(const RunLimits& limits, const StopRequests* requests = nullptr,
                   RunParticipant* participant = nullptr);
    // Runs the core towards `until`, as Cpu::run_until does. A system reset the firmware
    // requests on the way is carried out when the core stops for it: the board resets and the
    // core starts again from the reset vector; the run goes on from there with the next call.
    // Halted once the resets make a loop, as for a halt of the core.
    Cpu::Stop run_core(Picoseconds until);
    // One instruction, as Cpu::step does, a system reset it requests carried out.
    Cpu::Stop step_core();
    // Where the board stopped for a reset loop, once it has: it runs no further.
    const std::optional<Cpu::Halt>& reset_loop() const { return reset_loop_; }

    // Whether the firmware stopped the run itself: a halt, a lock-up or a reset loop.
    static bool stopped_by_firmware(RunSummary::End end) {
        return end == RunSummary::End::Halted || end == RunSummary::End::LockedUp ||
               end == RunSummary::End::ResetLoop;
    }

    // Writes `value` into the word at `address` whenever execution reaches `pc`, as a debugger
    // stopped there would: a fault that puts the firmware in a state it does not reach by
    // itself. False when `address` is in none of the board's memories.
    bool write_on_reaching(uint32_t pc, uint32_t address, uint32_t value);
    // Follows an LED on `pin` from now on: its changes go into the summary and to the observer.
    void watch_led(Pin pin);
    // Records which code runs from now on, for a coverage report; until then nothing is.
    const CoverageRecorder& record_coverage();
    // Measures the stack in the region [top - size, top) from now on: how deep it goes, by the
    // lowest word written. False, measuring nothing, for a region that is empty or wraps.
    bool measure_stack(uint32_t top, uint32_t size);
    // How deep the stack has gone so far, when it is measured.
    std::optional<StackUse> stack_use() const;

    Board& board() { return board_; }
    const Board& board() const { return board_; }
    Cpu& cpu() { return cpu_; }
    const Cpu& cpu() const { return cpu_; }

  private:
    void record_byte(const Usart::Frame& frame);
    void record_notice(const std::string& text);
    // Runs the core towards `until`: true when the firmware stopped the board.
    bool run_slice(Picoseconds until);
    // Carries out a system reset the core stopped for; Halted when that made a reset loop.
    Cpu::Stop after_core_stop(Cpu::Stop stop);
    void carry_out_reset_request();

    const ElfImage& image_;
    SimulationObserver* observer_;
    Board board_;
    Cpu cpu_;
    RunSummary summary_;
    std::string partial_line_;
    Picoseconds partial_line_start_ = 0;
    std::optional<uint64_t> line_limit_;
    bool reset_requested_ = false;
    std::deque<Picoseconds> recent_resets_;  // the last RESET_LOOP_RESETS, oldest first
    std::optional<Cpu::Halt> reset_loop_;
    std::optional<CoverageRecorder> coverage_;
    // The stack's reserved region, [low, high).
    std::optional<std::pair<uint32_t, uint32_t>> stack_region_;
};

}  // namespace f303sim
