// The Cortex-M4 core: the Unicorn engine executes the instructions; this class adds what
// Unicorn lacks on M-profile (exception entry and return, faults taken as on the chip) and
// keeps virtual time at one cycle per instruction of the current core clock.
//
// Time advances a translated block at a time: a block hook adds the block's instruction count
// and ends a run slice at the first block boundary at or after the next event of the system.
// A loop that provably repeats the same state (no stores, no device writes, registers equal on
// coming round) is skipped ahead to the next event; if nothing can ever end it, the core has
// halted.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_facts_cache.h"
#include "core_register.h"
#include "coverage_recorder.h"
#include "exceptions.h"
#include "idle_loop_detector.h"
#include "system_interface.h"

#include <unicorn/unicorn.h>

namespace f303sim {

class Cpu {
  public:
    enum class Stop {
        TimeReached,
        Halted,
        StopRequested,
        Stepped,
        Reached,
        Breakpoint,  // before the instruction at a breakpoint
        Watchpoint,  // after the instruction that made a watched access
    };
    enum class WatchKind { Write, Read, Access };
    struct Watchpoint {
        uint32_t address;
        uint32_t length;
        WatchKind kind;
        bool operator==(const Watchpoint&) const = default;
    };
    struct WatchHit {
        Watchpoint watchpoint;
        uint32_t address;  // the first watched byte the access touched
    };

    struct Halt {
        uint32_t pc;
        std::string reason;
        // A fault nothing could take: the chip's core stops fetching instructions.
        bool locked_up = false;
    };
    struct Fault {
        Picoseconds time;
        uint32_t pc;
        std::string description;
    };
    using FaultListener = std::function<void(const Fault&)>;

    Cpu(SystemInterface& system, ExceptionState& exceptions);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // The reset sequence: SP and PC from the first two words of the vector table, thread mode on
    // the main stack with nothing masked; a halt, a sleep or a stop the last run left behind is
    // forgotten. Time goes on, and the memories and the exception state are the system's: a
    // system reset resets the board first.
    void reset();
    // Powered up afresh, as when it was made: every register as the engine starts it, time back
    // at zero, no action on reaching an address and nothing pending; then the reset sequence.
    // Breakpoints, watchpoints and a coverage recorder stay. The memories are the system's to
    // renew; `changed` is where their bytes differ from those the last run saw.
    void power_on(const std::vector<AddressRange>& changed);
    // Runs until virtual time `until`, a halt, or a stop request.
    Stop run_until(Picoseconds until);
    // Executes one instruction (or takes one pending exception).
    Stop step();
    // Asks a running core to stop at the next block boundary; callable from another thread.
    void request_stop() {
        stop_requested_ = true;
        block_limit_ = 0;
    }
    // Calls `action` whenever execution enters a block at `address`, as it does at a
    // function's entry or a branch target. Checked per block, so it costs nothing per
    // instruction.
    void on_reaching(uint32_t address, std::function<void()> action);
    // Stops a run when execution enters a block at `address`, before the block, with
    // Stop::Reached; the next run starts with that block.
    void stop_on_reaching(uint32_t address);

    uint32_t read_register(CoreRegister reg) const;
    void write_register(CoreRegister reg, uint32_t value);
    bool read_memory(uint32_t address, void* bytes, size_t size) const;
    // Changes memory the core executes from or stores to directly, as a debugger does; code
    // translated from the old bytes is dropped.
    bool write_memory(uint32_t address, const void* bytes, size_t size);

    // How many breakpoints and watchpoints may be set at once. The chip's debug unit has 6
    // breakpoint and 4 watchpoint comparators; the simulator offers more, but each costs a hook
    // that the emulator checks as it translates or accesses memory.
    static constexpr size_t MAX_BREAKPOINTS = 64;
    static constexpr size_t MAX_WATCHPOINTS = 16;

    // A debugger's breakpoints stop a run before the instruction at their address. Each costs
    // a code hook on its address while set. False when all are in use.
    bool add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    bool has_breakpoint(uint32_t address) const;
    // Watchpoints stop a run after the instruction whose load or store touched their bytes.
    // While any is set every instruction is seen by a code hook: a much slower run. False when
    // all are in use.
    bool add_watchpoint(const Watchpoint& watchpoint);
    bool remove_watchpoint(const Watchpoint& watchpoint);
    // What a debugger leaving the board takes with it.
    void remove_all_breakpoints_and_watchpoints();
    // The access that ended the last run with Stop::Watchpoint.
    const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }

    // Tells `recorder` every block that runs from now on, through a block hook of its own: a
    // core without a recorder pays nothing for it.
    void record_coverage(CoverageRecorder& recorder);

    Picoseconds now() const;
    uint64_t cycles() const { return cycles_; }
    const std::optional<Halt>& halt() const { return halt_; }
    void on_fault(FaultListener listener) { fault_listener_ = std::move(listener); }
    // Idle loops are run instruction by instruction when off: slower, same results. Either way
    // a loop that nothing can end is found, and halts the core.
    void set_idle_skipping(bool on) { idle_skipping_ = on; }

  private:
    enum class Exit {
        Reached,
        None,
        Deadline,
        ExceptionReturn,
        SupervisorCall,
        Breakpoint,
        DebugBreakpoint,
        WatchedAccess,
        FetchAbort,
        OtherException,
        Halted
    };
    struct Mapping;

    struct EngineCloser {
        void operator()(uc_engine* uc) const;
    };
    struct ContextFreer {
        void operator()(uc_context* context) const;
    };
    static std::unique_ptr<uc_engine, EngineCloser> open_engine();
    std::unique_ptr<uc_context, ContextFreer> save_context() const;
    // Nothing may be thrown through the emulator, whose generated code cannot be unwound: what
    // a callback throws is kept, the run stopped, and thrown again once the emulator returns.
    template <typename Body>
    auto within_callback(Body body) -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            if (!callback_failure_) {
                callback_failure_ = std::current_exception();
            }
            // Its own status could add nothing to the failure already kept.
            static_cast<void>(uc_emu_stop(uc_));
            return decltype(body())();
        }
    }
    // Runs the emulator from `pc` until a callback stops it; throws what a callback threw.
    uc_err emulate_from(uint32_t pc);

    // cpu.cpp: the memory-mapped devices, time and the run loop.
    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                                  int64_t value, void* self);
    static uint64_t on_device_read(uc_engine* uc, uint64_t offset, unsigned size, void* mapping);
    static void on_device_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                void* mapping);
    static void on_covered_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_step(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    void map_memory();
    uint64_t device_read(uint32_t address, unsigned size);
    void device_write(uint32_t address, unsigned size, uint32_t value);
    void after_device_write();
    // What a block needs only now and then, kept out of the block hook's own code: whether
    // the block at `address` runs or the run stops before it, its facts examined, a look for
    // an idle loop; then the limit of the next blocks' shortest path.
    // Out of line, so that the hook's shortest path needs no stack frame.
    [[gnu::cold, gnu::noinline]] void enter_block(uint32_t address, uint32_t size);
    void see_to_block(uint32_t address, uint32_t size);
    [[gnu::cold]] bool may_run_block(uint32_t address);
    void update_block_limit();
    [[gnu::cold]] void skip_idle_loop(uint32_t address, const IdleLoop& loop);
    void run_slice(Picoseconds slice_end);
    PriorityMasks masks() const;
    int execution_priority() const { return exceptions_.execution_priority(masks()); }
    // The pending exception that pre-empts the running code, or 0.
    unsigned preempting_exception() const;
    void set_halt(uint32_t pc, std::string reason);
    void stop_at_block(uint32_t address);
    void after_stop();
    void forget_translations(uint32_t address, size_t size);
    // The bytes in `range` changed without the core: code translated from the old ones, and
    // what was learnt of it, is dropped.
    void code_changed(AddressRange range);
    void follow_core_clock();
    uint64_t cycles_at(Picoseconds time) const;
    uint16_t halfword_at(uint32_t address) const;
    void note_where_coverage_goes_on(uc_err error);

    // cpu_exceptions.cpp: what ends a run slice, and exceptions taken and returned from.
    static void on_interrupt(uc_engine* uc, uint32_t number, void* self);
    void handle_exit(int error);
    void take_pending_exception();
    void sleep_until_woken();
    void enter_exception(unsigned n, uint32_t return_address);
    void return_from_exception(uint32_t exc_return);
    void take_fault(unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                    const std::string& description);
    void take_fault_at(int priority, unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                       const std::string& description);
    void report_fault(uint32_t pc, const std::string& description);
    void lock_up(uint32_t pc, const std::string& reason);
    // Why a loop nothing can end has halted the core.
    std::string spin_reason() const;
    // Whether [address, address + size) lies within one of the board's memories.
    bool in_memory(uint32_t address, uint32_t size, bool writable) const;

    // cpu_debug.cpp: breakpoints and watchpoints.
    static void on_debug_instruction(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_watched_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                                  int64_t value, void* self);
    void stop_before(uint32_t address, Exit why);
    void forget_all_translations();

    SystemInterface& system_;
    ExceptionState& exceptions_;
    std::unique_ptr<uc_engine, EngineCloser> engine_;
    uc_engine* const uc_;                                        // engine_'s, for the calls into it
    std::unique_ptr<uc_context, ContextFreer> initial_context_;  // the registers as powered up
    std::exception_ptr callback_failure_;
    BlockFactsCache block_facts_;
    IdleLoopDetector idle_loops_;
    bool idle_skipping_ = true;
    std::vector<MemoryRegion> memory_;
    std::vector<std::unique_ptr<Mapping>> mappings_;
    std::vector<std::pair<uint32_t, std::function<bool()>>> actions_;
    std::optional<uint32_t> resuming_at_;  // a block a stop on reaching it must let run
    uint32_t block_instructions_ = 0;      // counted for the block at block_address_
    std::optional<uint32_t> stopped_at_block_;

    struct BreakpointHook {
        uint32_t address;
        uc_hook hook;
    };
    struct WatchpointHook {
        Watchpoint watchpoint;
        uc_hook hook;
    };
    std::vector<BreakpointHook> breakpoints_;
    std::vector<WatchpointHook> watchpoints_;
    uc_hook watch_instruction_hook_ = 0;         // on every instruction while any watchpoint is set
    std::optional<WatchHit> pending_watch_hit_;  // seen during an instruction still running
    std::optional<WatchHit> watch_hit_;

    // Virtual time: cycles_ counts from reset; the clock ran at hz_ since anchor_cycles_.
    uint64_t cycles_ = 0;
    uint64_t deadline_ = 0;
    // Below it a block takes the shortest path: the deadline or the idle-loop detector's next
    // look, whichever comes first, or 0 while anything else needs every block seen (a step,
    // masks watched, actions, a stop requested). Atomic for request_stop's thread; read
    // relaxed on every block, a plain load.
    std::atomic<uint64_t> block_limit_{0};
    uint32_t hz_ = 0;
    uint64_t anchor_cycles_ = 0;
    Picoseconds anchor_time_ = 0;

    Exit exit_ = Exit::None;
    uint32_t block_address_ = 0;
    uint32_t interrupt_number_ = 0;
    std::optional<uint32_t> bus_error_address_;
    bool bus_error_write_ = false;
    std::optional<uint32_t> invalid_address_;
    uint32_t resumed_hint_pc_ = 1;  // odd: no hint skipped yet
    bool sleeping_ = false;
    // An exception is pending but masked: blocks check whether the masks were lifted.
    bool watching_masks_ = false;
    bool stepping_ = false;
    unsigned stepped_ = 0;

    CoverageRecorder* coverage_ = nullptr;

    std::atomic<bool> stop_requested_{false};
    std::optional<Halt> halt_;
    FaultListener fault_listener_;
};

}  // namespace f303sim
