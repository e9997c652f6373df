#include "cpu.h"

#include "hex.h"
#include "thumb.h"
#include "unicorn_status.h"

#include <algorithm>
#include <utility>

namespace f303sim {
namespace {

// A slice never runs longer than this, so that stop requests are seen promptly.
constexpr Picoseconds MAX_SLICE = milliseconds(1);
// Left unmapped: branching to an EXC_RETURN value there is how Unicorn signals a return.
constexpr uint64_t TOP_PAGE = 0xFFFFF000;

}  // namespace

struct Cpu::Mapping {
    Cpu* cpu;
    uint32_t base;
};

Cpu::Cpu(SystemInterface& system, ExceptionState& exceptions)
    : system_(system),
      exceptions_(exceptions),
      engine_(open_engine()),
      uc_(engine_.get()),
      block_facts_(uc_),
      idle_loops_(uc_) {
    map_memory();
    uc_hook hook = 0;
    check_unicorn(
        uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0),
        "adding the block hook");
    check_unicorn(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt),
                              this, 1, 0),
                  "adding the interrupt hook");
    check_unicorn(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                              reinterpret_cast<void*>(&Cpu::on_invalid_memory), this, 1, 0),
                  "adding the invalid memory hook");
    hz_ = system_.core_clock_hz();
    initial_context_ = save_context();
}

Cpu::~Cpu() = default;

void Cpu::EngineCloser::operator()(uc_engine* uc) const {
    // Nothing is left to tell of a failure once the engine is let go.
    static_cast<void>(uc_close(uc));
}

void Cpu::ContextFreer::operator()(uc_context* context) const {
    static_cast<void>(uc_context_free(context));
}

std::unique_ptr<uc_context, Cpu::ContextFreer> Cpu::save_context() const {
    uc_context* context = nullptr;
    check_unicorn(uc_context_alloc(uc_, &context), "making room for the registers");
    std::unique_ptr<uc_context, ContextFreer> saved(context);
    check_unicorn(uc_context_save(uc_, context), "saving the registers");
    return saved;
}

void Cpu::power_on(const std::vector<AddressRange>& changed) {
    check_unicorn(uc_context_restore(uc_, initial_context_.get()), "restoring the registers");
    // Unicorn finds the code to drop by fetching from its address as the core stands: with the
    // core as a lock-up left it, the fetch fails and nothing is dropped.
    for (const AddressRange& range : changed) {
        code_changed(range);
    }
    callback_failure_ = nullptr;
    idle_loops_ = IdleLoopDetector(uc_);
    actions_.clear();
    block_instructions_ = 0;
    stopped_at_block_.reset();
    cycles_ = 0;
    deadline_ = 0;
    block_limit_ = 0;
    hz_ = system_.core_clock_hz();
    anchor_cycles_ = 0;
    anchor_time_ = 0;
    block_address_ = 0;
    interrupt_number_ = 0;
    bus_error_write_ = false;
    stepping_ = false;
    stepped_ = 0;
    stop_requested_ = false;
    reset();
}

std::unique_ptr<uc_engine, Cpu::EngineCloser> Cpu::open_engine() {
    uc_engine* uc = nullptr;
    check_unicorn(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
                  "starting");
    std::unique_ptr<uc_engine, EngineCloser> engine(uc);
    check_unicorn(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "choosing the Cortex-M4");
    return engine;
}

// Memory is mapped straight onto the board's bytes; everything else in the address space goes
// to the system, which decides between a device, a report and a bus error.
void Cpu::map_memory() {
    memory_ = system_.memory();
    std::vector<MemoryRegion> regions = memory_;
    std::sort(regions.begin(), regions.end(),
              [](const MemoryRegion& a, const MemoryRegion& b) { return a.base < b.base; });
    uint64_t next = 0;
    auto map_devices = [this](uint64_t from, uint64_t to) {
        if (to <= from) {
            return;
        }
        auto mapping = std::make_unique<Mapping>(Mapping{this, static_cast<uint32_t>(from)});
        check_unicorn(uc_mmio_map(uc_, from, to - from, &Cpu::on_device_read, mapping.get(),
                                  &Cpu::on_device_write, mapping.get()),
                      "mapping devices at " + hex(static_cast<uint32_t>(from)));
        mappings_.push_back(std::move(mapping));
    };
    for (const MemoryRegion& region : regions) {
        map_devices(next, region.base);
        const uint32_t protection =
            UC_PROT_READ | UC_PROT_EXEC | (region.writable ? uint32_t{UC_PROT_WRITE} : 0U);
        check_unicorn(uc_mem_map_ptr(uc_, region.base, region.size, protection, region.bytes),
                      "mapping memory at " + hex(region.base));
        next = uint64_t{region.base} + region.size;
    }
    map_devices(next, TOP_PAGE);
}

uint32_t Cpu::read_register(CoreRegister reg) const {
    uint32_t value = 0;
    check_unicorn(uc_reg_read(uc_, UNICORN_REGISTER_IDS[static_cast<size_t>(reg)], &value),
                  "reading a register");
    return value;
}

void Cpu::write_register(CoreRegister reg, uint32_t value) {
    // Unicorn takes bit 0 of a PC written as the Thumb state, which an M-profile core never
    // leaves; without it, xPSR would read and be stacked without its T bit.
    if (reg == CoreRegister::PC) {
        value |= 1U;
    }
    check_unicorn(uc_reg_write(uc_, UNICORN_REGISTER_IDS[static_cast<size_t>(reg)], &value),
                  "writing a register");
}

bool Cpu::read_memory(uint32_t address, void* bytes, size_t size) const {
    return uc_mem_read(uc_, address, bytes, size) == UC_ERR_OK;
}

uint16_t Cpu::halfword_at(uint32_t address) const {
    uint16_t value = 0;
    read_memory(address, &value, sizeof value);
    return value;
}

Picoseconds Cpu::now() const {
    return anchor_time_ + cycles_to_time(cycles_ - anchor_cycles_, hz_);
}

uint64_t Cpu::cycles_at(Picoseconds time) const {
    if (time == NEVER) {
        return UINT64_MAX;
    }
    if (time <= anchor_time_) {
        return anchor_cycles_;
    }
    return anchor_cycles_ + time_to_cycles_ceil(time - anchor_time_, hz_);
}

// A new core clock applies from now on: time so far was counted at the old one.
void Cpu::follow_core_clock() {
    const uint32_t hz = system_.core_clock_hz();
    if (hz != hz_) {
        anchor_time_ = now();
        anchor_cycles_ = cycles_;
        hz_ = hz;
    }
}

// The masks only raise the execution priority, so when nothing pre-empts without them nothing
// does with them: their registers are read only when something would.
unsigned Cpu::preempting_exception() const {
    if (exceptions_.preempting(exceptions_.execution_priority({})) == 0) {
        return 0;
    }
    return exceptions_.preempting(execution_priority());
}

PriorityMasks Cpu::masks() const {
    return {read_register(CoreRegister::PRIMASK) != 0,
            static_cast<uint8_t>(read_register(CoreRegister::BASEPRI)),
            read_register(CoreRegister::FAULTMASK) != 0};
}

void Cpu::set_halt(uint32_t pc, std::string reason) {
    halt_ = Halt{pc, std::move(reason)};
}

void Cpu::on_reaching(uint32_t address, std::function<void()> action) {
    actions_.emplace_back(address, [action = std::move(action)] {
        action();
        return false;
    });
    update_block_limit();
}

void Cpu::stop_on_reaching(uint32_t address) {
    actions_.emplace_back(address, [] { return true; });
    update_block_limit();
}

Cpu::Stop Cpu::run_until(Picoseconds until) {
    pending_watch_hit_.reset();
    for (;;) {
        system_.advance(now());
        follow_core_clock();
        if (halt_) {
            return Stop::Halted;
        }
        if (stop_requested_.exchange(false)) {
            return Stop::StopRequested;
        }
        if (now() >= until) {
            return Stop::TimeReached;
        }
        if (sleeping_) {
            sleep_until_woken();
            if (sleeping_) {
                const Picoseconds wake = std::min(until, system_.next_event());
                if (wake == NEVER) {
                    set_halt(read_register(CoreRegister::PC),
                             "asleep in WFI with nothing to wake it");
                    return Stop::Halted;
                }
                cycles_ = std::max(cycles_, cycles_at(wake));
                continue;
            }
        }
        take_pending_exception();
        if (halt_) {
            return Stop::Halted;
        }
        run_slice(std::min({until, system_.next_event(), now() + MAX_SLICE}));
        if (exit_ == Exit::Reached) {
            return Stop::Reached;
        }
        if (exit_ == Exit::DebugBreakpoint) {
            return Stop::Breakpoint;
        }
        // The access may have been the last instruction of a slice.
        if (pending_watch_hit_) {
            watch_hit_ = std::exchange(pending_watch_hit_, std::nullopt);
            return Stop::Watchpoint;
        }
    }
}

Cpu::Stop Cpu::step() {
    pending_watch_hit_.reset();
    system_.advance(now());
    follow_core_clock();
    if (halt_) {
        return Stop::Halted;
    }
    if (preempting_exception() != 0) {
        take_pending_exception();
        return halt_ ? Stop::Halted : Stop::Stepped;
    }
    // A hook on every instruction sees the one after the first; translations made without it
    // are dropped around the PC, and the block hook catches a branch into an older one.
    const uint32_t pc = read_register(CoreRegister::PC);
    uc_hook hook = 0;
    check_unicorn(
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_step), this, 1, 0),
        "adding the step hook");
    forget_translations(pc, 4);
    stepping_ = true;
    stepped_ = 0;
    exit_ = Exit::None;
    deadline_ = UINT64_MAX;
    update_block_limit();
    const uc_err error = emulate_from(pc);
    stepping_ = false;
    check_unicorn(uc_hook_del(uc_, hook), "removing the step hook");
    forget_translations(pc, 4);
    if (coverage_ != nullptr && stepped_ > 0) {
        coverage_->block_entered(pc, thumb::is_wide(halfword_at(pc)) ? 4 : 2);
        note_where_coverage_goes_on(error);
    }
    handle_exit(error);
    if (halt_) {
        return Stop::Halted;
    }
    if (pending_watch_hit_) {
        watch_hit_ = std::exchange(pending_watch_hit_, std::nullopt);
        return Stop::Watchpoint;
    }
    return Stop::Stepped;
}

void Cpu::run_slice(Picoseconds slice_end) {
    deadline_ = std::max(cycles_at(slice_end), cycles_ + 1);
    exit_ = Exit::None;
    watching_masks_ = exceptions_.preempting(exceptions_.execution_priority({})) != 0;
    idle_loops_.start_slice(cycles_);
    update_block_limit();
    const uc_err error = emulate_from(read_register(CoreRegister::PC));
    if (coverage_ != nullptr) {
        note_where_coverage_goes_on(error);
    }
    handle_exit(error);
}

uc_err Cpu::emulate_from(uint32_t pc) {
    const uc_err error = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
    after_stop();
    if (callback_failure_) {
        std::rethrow_exception(std::exchange(callback_failure_, nullptr));
    }
    return error;
}

void Cpu::note_where_coverage_goes_on(uc_err error) {
    if (error == UC_ERR_OK) {
        coverage_->continued_at(read_register(CoreRegister::PC) & ~1U);
    } else {
        coverage_->interrupted();
    }
}

void Cpu::record_coverage(CoverageRecorder& recorder) {
    coverage_ = &recorder;
    uc_hook hook = 0;
    // Added after the core's own block hook, which runs first: a block it stops before running
    // ends the hook calls for that block, so the recorder sees only blocks that run.
    check_unicorn(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK,
                              reinterpret_cast<void*>(&Cpu::on_covered_block), this, 1, 0),
                  "adding the coverage hook");
    forget_all_translations();  // translated without the hook's call
}

void Cpu::on_covered_block(uc_engine* /*uc*/, uint64_t address, uint32_t size, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    // A single step records its one instruction itself.
    if (!cpu.stepping_) {
        cpu.within_callback(
            [&] { cpu.coverage_->block_entered(static_cast<uint32_t>(address), size); });
    }
}

// Runs before every block, so the block on its way, below the block limit and with its facts
// known, takes the shortest path: one comparison, a cache hit, the count; the rest is out of
// line.
void Cpu::on_block(uc_engine* /*uc*/, uint64_t address, uint32_t size, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    const auto block = static_cast<uint32_t>(address);
    if (cpu.cycles_ < cpu.block_limit_.load(std::memory_order_relaxed)) [[likely]] {
        if (const thumb::BlockFacts* facts = cpu.block_facts_.known_facts(block, size);
            facts != nullptr) [[likely]] {
            cpu.block_address_ = block;
            cpu.block_instructions_ = facts->instructions;
            cpu.cycles_ += facts->instructions;
            return;
        }
    }
    cpu.enter_block(block, size);
}

void Cpu::enter_block(uint32_t address, uint32_t size) {
    within_callback([this, address, size] { see_to_block(address, size); });
}

void Cpu::see_to_block(uint32_t address, uint32_t size) {
    if ((stepping_ || watching_masks_ || cycles_ >= deadline_ ||
         stop_requested_.load(std::memory_order_relaxed) || !actions_.empty()) &&
        !may_run_block(address)) {
        update_block_limit();
        return;
    }
    const thumb::BlockFacts& facts = block_facts_.facts(address, size);
    block_address_ = address;
    block_instructions_ = facts.instructions;
    if (const std::optional<IdleLoop> loop = idle_loops_.watch(address, facts, cycles_)) {
        skip_idle_loop(address, *loop);
        if (exit_ == Exit::Halted) {
            return;
        }
    }
    cycles_ += facts.instructions;
    update_block_limit();
}

void Cpu::update_block_limit() {
    const bool every_block = stepping_ || watching_masks_ || !actions_.empty();
    block_limit_ = every_block ? 0 : std::min(deadline_, idle_loops_.next_look());
    // A stop requested from another thread since must not be lost: with both atomics in one
    // order, this load sees it if the store of the limit above overwrote its 0.
    if (stop_requested_) {
        block_limit_ = 0;
    }
}

bool Cpu::may_run_block(uint32_t address) {
    if (stepping_) {
        if (stepped_ > 0) {
            exit_ = Exit::Deadline;
            stop_at_block(address);
        }
        return false;  // the step hook counts the one instruction
    }
    // CPSIE and MSR change the masks without an access the simulator sees.
    if (watching_masks_ && preempting_exception() != 0) {
        deadline_ = 0;
    }
    if (cycles_ >= deadline_ || stop_requested_.load(std::memory_order_relaxed)) {
        exit_ = Exit::Deadline;
        stop_at_block(address);  // the block does not run
        return false;
    }
    // The block a stop interrupted runs on resuming without its actions: they have run.
    const bool resuming = resuming_at_ == address;
    resuming_at_.reset();
    bool stop_here = false;
    for (const auto& [where, action] : actions_) {
        if (where == address && !resuming) {
            stop_here = action() || stop_here;
        }
    }
    if (stop_here) {
        exit_ = Exit::Reached;
        resuming_at_ = address;
        stop_at_block(address);
        return false;
    }
    return true;
}

void Cpu::on_step(uc_engine* uc, uint64_t /*address*/, uint32_t /*size*/, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    if (cpu.stepped_ > 0) {
        cpu.exit_ = Exit::Deadline;
        cpu.within_callback([uc] { check_unicorn(uc_emu_stop(uc), "stopping after a step"); });
        return;
    }
    ++cpu.stepped_;
    ++cpu.cycles_;
}

// While any code hook is installed, Unicorn leaves the PC at the start of the block before
// when a block hook stops it, though that block has run: the PC is set right afterwards.
void Cpu::stop_at_block(uint32_t address) {
    stopped_at_block_ = address;
    check_unicorn(uc_emu_stop(uc_), "stopping at a block");
}

void Cpu::after_stop() {
    if (stopped_at_block_) {
        write_register(CoreRegister::PC, *stopped_at_block_);
        stopped_at_block_.reset();
    }
}

bool Cpu::write_memory(uint32_t address, const void* bytes, size_t size) {
    if (uc_mem_write(uc_, address, bytes, size) != UC_ERR_OK) {
        return false;
    }
    code_changed({address, static_cast<uint32_t>(size)});
    return true;
}

void Cpu::code_changed(AddressRange range) {
    forget_translations(range.address, range.size);
    block_facts_.forget(range);
}

void Cpu::forget_translations(uint32_t address, size_t size) {
    if (size == 0) {
        return;  // Unicorn refuses an empty range
    }
    check_unicorn(uc_ctl_remove_cache(uc_, address, uint64_t{address} + size),
                  "dropping translated code");
}

bool Cpu::on_invalid_memory(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int /*size*/,
                            int64_t /*value*/, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    cpu.invalid_address_ = static_cast<uint32_t>(address);
    cpu.bus_error_write_ = type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED;
    return false;
}

uint64_t Cpu::on_device_read(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* mapping) {
    const auto& where = *static_cast<Mapping*>(mapping);
    return where.cpu->within_callback(
        [&] { return where.cpu->device_read(static_cast<uint32_t>(where.base + offset), size); });
}

void Cpu::on_device_write(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                          void* mapping) {
    const auto& where = *static_cast<Mapping*>(mapping);
    where.cpu->within_callback([&] {
        where.cpu->device_write(static_cast<uint32_t>(where.base + offset), size,
                                static_cast<uint32_t>(value));
    });
}

uint64_t Cpu::device_read(uint32_t address, unsigned size) {
    idle_loops_.count_device_read(system_.drifts(address));
    const std::optional<uint32_t> value = system_.read(address, size, {now(), block_address_});
    if (!value) {
        // Taken at the end of the block, like an imprecise fault: stopping inside an access
        // would make Unicorn run the block again.
        bus_error_address_ = address;
        bus_error_write_ = false;
        deadline_ = 0;
        update_block_limit();
        return 0;
    }
    return *value;
}

void Cpu::device_write(uint32_t address, unsigned size, uint32_t value) {
    idle_loops_.count_device_write();
    if (!system_.write(address, size, value, {now(), block_address_})) {
        bus_error_address_ = address;
        bus_error_write_ = true;
        deadline_ = 0;
        update_block_limit();
        return;
    }
    after_device_write();
}

// A write may change the clock, bring an event nearer or make an exception due.
void Cpu::after_device_write() {
    follow_core_clock();
    deadline_ = std::min(deadline_, cycles_at(system_.next_event()));
    if (preempting_exception() != 0) {
        deadline_ = 0;
    }
    watching_masks_ =
        watching_masks_ || exceptions_.preempting(exceptions_.execution_priority({})) != 0;
    update_block_limit();
}

// A waiting loop that nothing can end halts the core; any other is skipped to the deadline when
// idle skipping is on.
void Cpu::skip_idle_loop(uint32_t address, const IdleLoop& loop) {
    // Nothing could break the loop: no exception may pre-empt it, and what it reads never
    // changes.
    const bool endless = !exceptions_.may_preempt(execution_priority()) &&
                         (!loop.polls_devices || system_.next_event() == NEVER);
    // Without skipping, a loop something can end runs on as it is, whether it waits or not.
    if (!(endless || idle_skipping_) || !idle_loops_.registers_unchanged()) {
        return;
    }
    if (endless) {
        set_halt(address, spin_reason());
        exit_ = Exit::Halted;
        stop_at_block(address);
        return;
    }
    // Whole periods that end before the deadline: the block about to run then crosses it, as
    // it would have without skipping. A period ending on the deadline would let one run too many.
    cycles_ += (deadline_ - cycles_ - 1) / loop.period * loop.period;
}

}  // namespace f303sim
