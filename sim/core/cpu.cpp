#include "cpu.h"

#include "hex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace f303sim {
namespace {

// A slice never runs longer than this, so that stop requests are seen promptly.
constexpr Picoseconds MAX_SLICE = milliseconds(1);
// Idle-loop detection: how far into a slice to look first, how long to wait after a miss,
// and how many blocks one round of a loop may have.
constexpr uint64_t PROBE_DELAY = 64;
constexpr uint64_t PROBE_INTERVAL = 4096;
constexpr unsigned PROBE_MAX_BLOCKS = 64;
constexpr size_t FACTS_CACHE_SIZE = size_t{1} << 16;
// Left unmapped: branching to an EXC_RETURN value there is how Unicorn signals a return.
constexpr uint64_t TOP_PAGE = 0xFFFFF000;

// qemu's ARM exception numbers, as Unicorn's interrupt hook reports them.
constexpr uint32_t EXCP_SWI = 2;
constexpr uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr uint32_t EXCP_DATA_ABORT = 4;
constexpr uint32_t EXCP_BKPT = 7;
constexpr uint32_t EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

constexpr uint32_t RESET_LR = 0xFFFFFFFFU;  // as the Cortex-M4 leaves it
constexpr uint32_t XPSR_THUMB = 1U << 24;
constexpr uint32_t XPSR_REALIGNED = 1U << 9;
constexpr uint32_t XPSR_IPSR_MASK = 0x1FF;
constexpr uint32_t XPSR_APSR_MASK = 0xF80F0000U;  // NZCVQ and GE
constexpr uint32_t CONTROL_SPSEL = 1U << 1;
constexpr uint32_t CONTROL_FPCA = 1U << 2;
constexpr uint32_t EXC_RETURN_BASE = 0xFFFFFFE1U;
constexpr uint32_t EXC_RETURN_THREAD = 1U << 3;
constexpr uint32_t EXC_RETURN_PSP = 1U << 2;
constexpr uint32_t EXC_RETURN_BASIC_FRAME = 1U << 4;
constexpr uint32_t BASIC_FRAME_WORDS = 8;
constexpr uint32_t EXTENDED_FRAME_WORDS = 26;  // plus S0-S15, FPSCR and a reserved word
constexpr uint32_t FP_FRAME_REGISTERS = 16;

constexpr int REGISTER_IDS[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

// What must be equal when an idle loop comes round: every register but the PC, which is.
constexpr size_t SNAPSHOT_SIZE = std::size(REGISTER_IDS) - 1;
constexpr std::array<int, SNAPSHOT_SIZE> SNAPSHOT_IDS = [] {
    std::array<int, SNAPSHOT_SIZE> ids{};
    size_t next = 0;
    for (const int id : REGISTER_IDS) {
        if (id != UC_ARM_REG_PC) {
            ids[next++] = id;
        }
    }
    return ids;
}();
using Snapshot = std::array<uint32_t, SNAPSHOT_SIZE>;

std::string exception_name(unsigned n) {
    switch (n) {
        case ExceptionState::HARD_FAULT:
            return "HardFault";
        case ExceptionState::NMI:
            return "NMI";
        default:
            return n >= ExceptionState::FIRST_IRQ
                       ? "interrupt " + std::to_string(n - ExceptionState::FIRST_IRQ)
                       : "exception " + std::to_string(n);
    }
}

}  // namespace

struct Cpu::Probe {
    bool active = false;
    uint32_t address = 0;
    uint64_t cycles = 0;
    unsigned blocks = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t drifting = 0;
    Snapshot registers{};
    uint64_t next_cycles = 0;
};

struct Cpu::Mapping {
    Cpu* cpu;
    uint32_t base;
};

namespace {

Snapshot take_snapshot(uc_engine* uc) {
    Snapshot values{};
    std::array<void*, SNAPSHOT_SIZE> pointers{};
    for (size_t i = 0; i < SNAPSHOT_SIZE; ++i) {
        pointers[i] = &values[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(SNAPSHOT_IDS.data()), pointers.data(),
                      static_cast<int>(SNAPSHOT_SIZE));
    return values;
}

}  // namespace

Cpu::Cpu(SystemInterface& system, ExceptionState& exceptions)
    : system_(system),
      exceptions_(exceptions),
      probe_(std::make_unique<Probe>()),
      facts_cache_(FACTS_CACHE_SIZE) {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
        UC_ERR_OK) {
        throw std::runtime_error("cannot start the CPU emulator");
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
    map_memory();
    uc_hook hook = 0;
    uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::on_invalid_memory),
                this, 1, 0);
    hz_ = system_.core_clock_hz();
}

Cpu::~Cpu() {
    uc_close(uc_);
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
        uc_mmio_map(uc_, from, to - from, &Cpu::on_device_read, mapping.get(),
                    &Cpu::on_device_write, mapping.get());
        mappings_.push_back(std::move(mapping));
    };
    for (const MemoryRegion& region : regions) {
        map_devices(next, region.base);
        const uint32_t protection =
            UC_PROT_READ | UC_PROT_EXEC | (region.writable ? uint32_t{UC_PROT_WRITE} : 0U);
        if (uc_mem_map_ptr(uc_, region.base, region.size, protection, region.bytes) != UC_ERR_OK) {
            throw std::runtime_error("cannot map memory at " + hex(region.base));
        }
        next = uint64_t{region.base} + region.size;
    }
    map_devices(next, TOP_PAGE);
}

void Cpu::reset() {
    uint32_t vectors[2] = {0, 0};
    read_memory(exceptions_.vector_table(), vectors, sizeof vectors);
    write_register(CoreRegister::CONTROL, 0);
    write_register(CoreRegister::SP, vectors[0] & ~3U);  // the stack pointer is word-aligned
    write_register(CoreRegister::LR, RESET_LR);
    write_register(CoreRegister::XPSR, XPSR_THUMB);
    write_register(CoreRegister::PC, vectors[1] & ~1U);
    if ((vectors[1] & 1U) == 0) {
        take_fault(ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVSTATE, vectors[1],
                   "the reset vector " + hex(vectors[1]) + " is not a Thumb address");
    }
}

uint32_t Cpu::read_register(CoreRegister reg) const {
    uint32_t value = 0;
    uc_reg_read(uc_, REGISTER_IDS[static_cast<size_t>(reg)], &value);
    return value;
}

void Cpu::write_register(CoreRegister reg, uint32_t value) {
    // Unicorn takes bit 0 of a PC written as the Thumb state, which an M-profile core never
    // leaves; without it, xPSR would read and be stacked without its T bit.
    if (reg == CoreRegister::PC) {
        value |= 1U;
    }
    uc_reg_write(uc_, REGISTER_IDS[static_cast<size_t>(reg)], &value);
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
}

void Cpu::stop_on_reaching(uint32_t address) {
    actions_.emplace_back(address, [] { return true; });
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
    if (exceptions_.preempting(execution_priority()) != 0) {
        take_pending_exception();
        return halt_ ? Stop::Halted : Stop::Stepped;
    }
    // A hook on every instruction sees the one after the first; translations made without it
    // are dropped around the PC, and the block hook catches a branch into an older one.
    const uint32_t pc = read_register(CoreRegister::PC);
    uc_hook hook = 0;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_step), this, 1, 0);
    uc_ctl_remove_cache(uc_, pc, pc + 4);
    stepping_ = true;
    stepped_ = 0;
    exit_ = Exit::None;
    deadline_ = UINT64_MAX;
    const uc_err error = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
    after_stop();
    stepping_ = false;
    uc_hook_del(uc_, hook);
    uc_ctl_remove_cache(uc_, pc, pc + 4);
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
    probe_->active = false;
    probe_->next_cycles = cycles_ + PROBE_DELAY;
    const uint32_t pc = read_register(CoreRegister::PC);
    const uc_err error = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
    after_stop();
    handle_exit(error);
}

void Cpu::on_block(uc_engine* /*uc*/, uint64_t address, uint32_t size, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    if (cpu.stepping_) {
        if (cpu.stepped_ > 0) {
            cpu.exit_ = Exit::Deadline;
            cpu.stop_at_block(static_cast<uint32_t>(address));
        }
        return;
    }
    // CPSIE and MSR change the masks without an access the simulator sees.
    if (cpu.watching_masks_ && cpu.exceptions_.preempting(cpu.execution_priority()) != 0) {
        cpu.deadline_ = 0;
    }
    if (cpu.cycles_ >= cpu.deadline_ || cpu.stop_requested_.load(std::memory_order_relaxed)) {
        cpu.exit_ = Exit::Deadline;
        cpu.stop_at_block(static_cast<uint32_t>(address));  // the block does not run
        return;
    }
    // The block a stop interrupted runs on resuming without its actions: they have run.
    const bool resuming = cpu.resuming_at_ == address;
    cpu.resuming_at_.reset();
    bool stop_here = false;
    for (const auto& [where, action] : cpu.actions_) {
        if (where == address && !resuming) {
            stop_here = action() || stop_here;
        }
    }
    if (stop_here) {
        cpu.exit_ = Exit::Reached;
        cpu.resuming_at_ = static_cast<uint32_t>(address);
        cpu.stop_at_block(static_cast<uint32_t>(address));
        return;
    }
    const thumb::BlockFacts& block = cpu.facts(static_cast<uint32_t>(address), size);
    cpu.block_address_ = static_cast<uint32_t>(address);
    cpu.block_instructions_ = block.instructions;
    if (cpu.idle_skipping_) {
        cpu.watch_for_idle(static_cast<uint32_t>(address), block);
        if (cpu.exit_ == Exit::Halted) {
            return;
        }
    }
    cpu.cycles_ += block.instructions;
}

void Cpu::on_step(uc_engine* uc, uint64_t /*address*/, uint32_t /*size*/, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    if (cpu.stepped_ > 0) {
        cpu.exit_ = Exit::Deadline;
        uc_emu_stop(uc);
        return;
    }
    ++cpu.stepped_;
    ++cpu.cycles_;
}

// While any code hook is installed, Unicorn leaves the PC at the start of the block before
// when a block hook stops it, though that block has run: the PC is set right afterwards.
void Cpu::stop_at_block(uint32_t address) {
    stopped_at_block_ = address;
    uc_emu_stop(uc_);
}

void Cpu::after_stop() {
    if (stopped_at_block_) {
        write_register(CoreRegister::PC, *stopped_at_block_);
        stopped_at_block_.reset();
    }
}

// Breakpoints and watchpoints: called before an instruction at a breakpoint's address, or
// before every instruction while watchpoints are set.
void Cpu::on_debug_instruction(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    // Stepping ends on its own after one instruction, whatever breakpoint it starts at.
    if (cpu.stepping_ || cpu.exit_ != Exit::None) {
        return;
    }
    const auto at = static_cast<uint32_t>(address);
    if (cpu.pending_watch_hit_) {
        cpu.stop_before(at, Exit::WatchedAccess);
    } else if (cpu.has_breakpoint(at)) {
        cpu.stop_before(at, Exit::DebugBreakpoint);
    }
}

void Cpu::on_watched_access(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                            int64_t /*value*/, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    if (cpu.pending_watch_hit_) {
        return;  // the first access of the instruction is the one reported
    }
    const bool write = type == UC_MEM_WRITE;
    const uint64_t end = address + static_cast<uint64_t>(size);
    for (const WatchpointHook& each : cpu.watchpoints_) {
        const Watchpoint& watch = each.watchpoint;
        const bool kind_matches =
            watch.kind == WatchKind::Access || (watch.kind == WatchKind::Write) == write;
        if (kind_matches && address < uint64_t{watch.address} + watch.length &&
            end > watch.address) {
            cpu.pending_watch_hit_ =
                WatchHit{watch, std::max(watch.address, static_cast<uint32_t>(address))};
            return;
        }
    }
}

// Ends the run before the instruction at `address`, in the block being run: the instructions
// of the block from there on were counted on entering it and are not run now.
void Cpu::stop_before(uint32_t address, Exit why) {
    uint32_t ran = 0;
    if (address > block_address_) {
        std::vector<uint8_t> code(address - block_address_);
        read_memory(block_address_, code.data(), code.size());
        ran = thumb::examine(code).instructions;
    }
    cycles_ -= block_instructions_ - std::min(ran, block_instructions_);
    block_instructions_ = ran;
    if (address == block_address_) {
        resuming_at_ = address;  // its actions have run
    }
    exit_ = why;
    uc_emu_stop(uc_);
}

bool Cpu::write_memory(uint32_t address, const void* bytes, size_t size) {
    if (uc_mem_write(uc_, address, bytes, size) != UC_ERR_OK) {
        return false;
    }
    forget_translations(address, size);
    return true;
}

void Cpu::forget_translations(uint32_t address, size_t size) {
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + size);
}

void Cpu::forget_all_translations() {
    for (const MemoryRegion& region : system_.memory()) {
        forget_translations(region.base, region.size);
    }
}

bool Cpu::has_breakpoint(uint32_t address) const {
    return std::any_of(breakpoints_.begin(), breakpoints_.end(),
                       [address](const BreakpointHook& each) { return each.address == address; });
}

bool Cpu::add_breakpoint(uint32_t address) {
    address &= ~1U;
    if (has_breakpoint(address)) {
        return true;
    }
    if (breakpoints_.size() >= MAX_BREAKPOINTS) {
        return false;
    }
    BreakpointHook breakpoint{address, 0};
    uc_hook_add(uc_, &breakpoint.hook, UC_HOOK_CODE,
                reinterpret_cast<void*>(&Cpu::on_debug_instruction), this, address, address);
    breakpoints_.push_back(breakpoint);
    // Code translated before the hook existed would not call it.
    forget_translations(address, 4);
    return true;
}

void Cpu::remove_breakpoint(uint32_t address) {
    address &= ~1U;
    const auto found =
        std::find_if(breakpoints_.begin(), breakpoints_.end(),
                     [address](const BreakpointHook& each) { return each.address == address; });
    if (found == breakpoints_.end()) {
        return;
    }
    uc_hook_del(uc_, found->hook);
    breakpoints_.erase(found);
    forget_translations(address, 4);
}

// A memory hook per watchpoint, over its bytes and the three before them (a wider access
// starting there overlaps them), and one code hook on every instruction while any is set, to
// end the run right after the instruction that made the access. Only the watchpoint's own hook
// is added or removed: the cost of a change does not grow with the number set.
bool Cpu::add_watchpoint(const Watchpoint& watchpoint) {
    if (watchpoints_.size() >= MAX_WATCHPOINTS) {
        return false;
    }
    const uint64_t first = watchpoint.address >= 3 ? watchpoint.address - 3U : 0U;
    const uint64_t last = uint64_t{watchpoint.address} + std::max(watchpoint.length, 1U) - 1;
    const int types = watchpoint.kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                      : watchpoint.kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                                           : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    WatchpointHook watch{watchpoint, 0};
    uc_hook_add(uc_, &watch.hook, types, reinterpret_cast<void*>(&Cpu::on_watched_access), this,
                first, last);
    watchpoints_.push_back(watch);
    if (watchpoints_.size() == 1) {
        uc_hook_add(uc_, &watch_instruction_hook_, UC_HOOK_CODE,
                    reinterpret_cast<void*>(&Cpu::on_debug_instruction), this, 1, 0);
    }
    // Code translated without the hooks would not call them.
    forget_all_translations();
    return true;
}

bool Cpu::remove_watchpoint(const Watchpoint& watchpoint) {
    const auto found = std::find_if(
        watchpoints_.begin(), watchpoints_.end(),
        [&watchpoint](const WatchpointHook& each) { return each.watchpoint == watchpoint; });
    if (found == watchpoints_.end()) {
        return false;
    }
    uc_hook_del(uc_, found->hook);
    watchpoints_.erase(found);
    if (watchpoints_.empty()) {
        uc_hook_del(uc_, watch_instruction_hook_);
        forget_all_translations();
    }
    return true;
}

void Cpu::remove_all_breakpoints_and_watchpoints() {
    while (!breakpoints_.empty()) {
        remove_breakpoint(breakpoints_.back().address);
    }
    while (!watchpoints_.empty()) {
        remove_watchpoint(watchpoints_.back().watchpoint);
    }
}

void Cpu::on_interrupt(uc_engine* uc, uint32_t number, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    cpu.interrupt_number_ = number;
    switch (number) {
        case EXCP_EXCEPTION_EXIT:
            cpu.exit_ = Exit::ExceptionReturn;
            break;
        case EXCP_SWI:
            cpu.exit_ = Exit::SupervisorCall;
            break;
        case EXCP_BKPT:
            cpu.exit_ = Exit::Breakpoint;
            break;
        case EXCP_PREFETCH_ABORT:
            cpu.exit_ = Exit::FetchAbort;
            break;
        default:
            cpu.exit_ = Exit::OtherException;
            break;
    }
    uc_emu_stop(uc);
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
    return where.cpu->device_read(static_cast<uint32_t>(where.base + offset), size);
}

void Cpu::on_device_write(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                          void* mapping) {
    const auto& where = *static_cast<Mapping*>(mapping);
    where.cpu->device_write(static_cast<uint32_t>(where.base + offset), size,
                            static_cast<uint32_t>(value));
}

uint64_t Cpu::device_read(uint32_t address, unsigned size) {
    ++device_reads_;
    if (system_.drifts(address)) {
        ++drifting_reads_;
    }
    const std::optional<uint32_t> value = system_.read(address, size, {now(), block_address_});
    if (!value) {
        // Taken at the end of the block, like an imprecise fault: stopping inside an access
        // would make Unicorn run the block again.
        bus_error_address_ = address;
        bus_error_write_ = false;
        deadline_ = 0;
        return 0;
    }
    return *value;
}

void Cpu::device_write(uint32_t address, unsigned size, uint32_t value) {
    ++device_writes_;
    if (!system_.write(address, size, value, {now(), block_address_})) {
        bus_error_address_ = address;
        bus_error_write_ = true;
        deadline_ = 0;
        return;
    }
    after_device_write();
}

// A write may change the clock, bring an event nearer or make an exception due.
void Cpu::after_device_write() {
    follow_core_clock();
    deadline_ = std::min(deadline_, cycles_at(system_.next_event()));
    if (exceptions_.preempting(execution_priority()) != 0) {
        deadline_ = 0;
    }
    watching_masks_ =
        watching_masks_ || exceptions_.preempting(exceptions_.execution_priority({})) != 0;
}

const thumb::BlockFacts& Cpu::facts(uint32_t address, uint32_t size) {
    CachedFacts& entry = facts_cache_[(address >> 1) & (FACTS_CACHE_SIZE - 1)];
    if (entry.address != address || entry.size != size) {
        std::vector<uint8_t> code(size);
        read_memory(address, code.data(), size);
        entry = {address, size, thumb::examine(code)};
    }
    return entry.facts;
}

// Looks for a loop that comes round to the same block with every register equal, having
// stored nothing and written no device: its next rounds will do exactly the same until an
// event or an exception changes something, so they can be skipped.
void Cpu::watch_for_idle(uint32_t address, const thumb::BlockFacts& facts) {
    Probe& probe = *probe_;
    const bool disqualified = facts.may_store || facts.uses_coprocessor;
    if (!probe.active) {
        if (cycles_ < probe.next_cycles) {
            return;
        }
        if (disqualified) {
            probe.next_cycles = cycles_ + PROBE_INTERVAL;
            return;
        }
        probe = {true,
                 address,
                 cycles_,
                 0,
                 device_reads_,
                 device_writes_,
                 drifting_reads_,
                 take_snapshot(uc_),
                 probe.next_cycles};
        return;
    }
    if (disqualified || device_writes_ != probe.writes || drifting_reads_ != probe.drifting ||
        ++probe.blocks > PROBE_MAX_BLOCKS) {
        probe.active = false;
        probe.next_cycles = cycles_ + PROBE_INTERVAL;
        return;
    }
    if (address != probe.address) {
        return;
    }
    probe.active = false;
    probe.next_cycles = cycles_ + PROBE_INTERVAL;
    if (take_snapshot(uc_) != probe.registers) {
        return;
    }
    settle_idle_loop(address, cycles_ - probe.cycles);
}

void Cpu::settle_idle_loop(uint32_t address, uint64_t period) {
    const Probe& probe = *probe_;
    const bool polls_devices = device_reads_ != probe.reads;
    const int priority = execution_priority();
    // Nothing can break the loop: no exception may pre-empt it, and what it reads never
    // changes.
    if (!exceptions_.may_preempt(priority) && (!polls_devices || system_.next_event() == NEVER)) {
        const uint32_t ipsr = read_register(CoreRegister::XPSR) & XPSR_IPSR_MASK;
        std::string reason = "spinning with no interrupt able to end it";
        if (read_register(CoreRegister::PRIMASK) != 0) {
            reason = "spinning with interrupts masked";
        } else if (ipsr != 0) {
            reason = "spinning in the handler of " + exception_name(ipsr);
        }
        set_halt(address, reason);
        exit_ = Exit::Halted;
        stop_at_block(address);
        return;
    }
    // Whole periods that end before the deadline: the block about to run then crosses it, as
    // it would have without skipping. A period ending on the deadline would let one run too many.
    cycles_ += (deadline_ - cycles_ - 1) / period * period;
}

void Cpu::handle_exit(int error) {
    const uint32_t pc = read_register(CoreRegister::PC);
    if (error != UC_ERR_OK) {
        const uint32_t invalid = invalid_address_.value_or(0);
        invalid_address_.reset();
        switch (error) {
            case UC_ERR_INSN_INVALID: {
                // WFE, YIELD and SEV stop Unicorn just past themselves; on the chip they may
                // complete at once. A second stop at the same PC is the next instruction.
                if (thumb::is_ignorable_hint(halfword_at(pc - 2)) && resumed_hint_pc_ != pc) {
                    resumed_hint_pc_ = pc;
                    return;
                }
                take_fault(
                    ExceptionState::USAGE_FAULT, ExceptionState::CFSR_UNDEFINSTR, pc,
                    "undefined instruction " + hex(halfword_at(pc)).substr(6) + " at " + hex(pc));
                return;
            }
            case UC_ERR_READ_UNMAPPED:
            case UC_ERR_WRITE_UNMAPPED:
            case UC_ERR_WRITE_PROT:
            case UC_ERR_READ_PROT:
                exceptions_.bfar = invalid;
                take_fault(ExceptionState::BUS_FAULT,
                           ExceptionState::CFSR_PRECISERR | ExceptionState::CFSR_BFARVALID, pc,
                           std::string(bus_error_write_ ? "write to " : "read of ") + hex(invalid) +
                               (error == UC_ERR_WRITE_PROT ? ", which is read-only"
                                                           : ", where nothing is mapped") +
                               " (in the block at " + hex(pc) + ")");
                return;
            case UC_ERR_FETCH_UNMAPPED:
            case UC_ERR_FETCH_PROT:
                take_fault(ExceptionState::BUS_FAULT, ExceptionState::CFSR_IBUSERR, pc,
                           "instruction fetch from " + hex(pc));
                return;
            default:
                take_fault(ExceptionState::HARD_FAULT, 0, pc,
                           std::string("CPU emulator error: ") +
                               uc_strerror(static_cast<uc_err>(error)) + " at " + hex(pc));
                return;
        }
    }
    resumed_hint_pc_ = 1;
    switch (exit_) {
        case Exit::None:
            // Unicorn returns early, without an error, after WFI.
            if (thumb::is_wfi(halfword_at(pc - 2))) {
                sleeping_ = true;
            }
            break;
        case Exit::ExceptionReturn:
            return_from_exception(pc | 1U);
            break;
        case Exit::SupervisorCall:
            if (exceptions_.group_priority(ExceptionState::SVCALL) < execution_priority()) {
                exceptions_.set_pending(ExceptionState::SVCALL);
                take_pending_exception();
            } else {
                take_fault(ExceptionState::HARD_FAULT, 0, pc - 2,
                           "SVC at " + hex(pc - 2) + " where it cannot be taken");
            }
            break;
        case Exit::Breakpoint:
            exceptions_.hfsr |= ExceptionState::HFSR_DEBUGEVT;
            take_fault(ExceptionState::HARD_FAULT, 0, pc,
                       "BKPT at " + hex(pc) + " with no debugger attached");
            break;
        case Exit::FetchAbort:
            take_fault(ExceptionState::BUS_FAULT, ExceptionState::CFSR_IBUSERR, pc,
                       "instruction fetch from " + hex(pc) + ", where there is no code");
            break;
        case Exit::OtherException: {
            uint32_t cause = ExceptionState::CFSR_UNDEFINSTR;
            unsigned kind = ExceptionState::USAGE_FAULT;
            switch (interrupt_number_) {
                case EXCP_NOCP:
                    cause = ExceptionState::CFSR_NOCP;
                    break;
                case EXCP_INVSTATE:
                    cause = ExceptionState::CFSR_INVSTATE;
                    break;
                case EXCP_UNALIGNED:
                    cause = ExceptionState::CFSR_UNALIGNED;
                    break;
                case EXCP_DATA_ABORT:
                    cause = ExceptionState::CFSR_PRECISERR;
                    kind = ExceptionState::BUS_FAULT;
                    break;
                default:  // EXCP_UDEF and the like
                    break;
            }
            take_fault(
                kind, cause, pc,
                "processor exception " + std::to_string(interrupt_number_) + " at " + hex(pc));
            break;
        }
        default:
            break;
    }
    if (bus_error_address_) {
        const uint32_t address = *bus_error_address_;
        bus_error_address_.reset();
        uint32_t cause = ExceptionState::CFSR_IMPRECISERR;
        if (!bus_error_write_) {
            cause = ExceptionState::CFSR_PRECISERR | ExceptionState::CFSR_BFARVALID;
            exceptions_.bfar = address;
        }
        take_fault(ExceptionState::BUS_FAULT, cause, pc,
                   std::string(bus_error_write_ ? "write to " : "read of ") + hex(address) +
                       ", where nothing is mapped (in the block before " + hex(pc) + ")");
    }
}

void Cpu::sleep_until_woken() {
    // WFI wakes for an interrupt that would pre-empt were PRIMASK clear.
    PriorityMasks woken_by = masks();
    woken_by.primask = false;
    if (exceptions_.preempting(exceptions_.execution_priority(woken_by)) != 0) {
        sleeping_ = false;
    }
}

void Cpu::take_pending_exception() {
    const unsigned n = exceptions_.preempting(execution_priority());
    if (n != 0) {
        sleeping_ = false;
        enter_exception(n, read_register(CoreRegister::PC));
    }
}

void Cpu::take_fault(unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                     const std::string& description) {
    take_fault_at(execution_priority(), kind, cfsr_bits, return_address, description);
}

// A fault is judged against `priority`: that of the running code, or of the exception being
// entered for a fault during its entry. One that nothing can take (it arises in HardFault or
// NMI, or escalates there) locks the core up, as on the chip.
void Cpu::take_fault_at(int priority, unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                        const std::string& description) {
    report_fault(return_address, description);
    exceptions_.cfsr |= cfsr_bits;
    const unsigned target = exceptions_.fault_target(kind, priority);
    if (target == 0) {
        lock_up(return_address, "a fault where no handler can take it: " + description);
        return;
    }
    if (target != kind) {
        exceptions_.hfsr |= ExceptionState::HFSR_FORCED;
    }
    enter_exception(target, return_address);
}

void Cpu::report_fault(uint32_t pc, const std::string& description) {
    if (fault_listener_) {
        fault_listener_(Fault{now(), pc, description});
    }
}

void Cpu::lock_up(uint32_t pc, const std::string& reason) {
    set_halt(pc, reason);
    halt_->locked_up = true;
}

bool Cpu::in_memory(uint32_t address, uint32_t size, bool writable) const {
    return std::any_of(memory_.begin(), memory_.end(), [&](const MemoryRegion& region) {
        return (region.writable || !writable) && address >= region.base &&
               uint64_t{address} + size <= uint64_t{region.base} + region.size;
    });
}

bool Cpu::enter_exception(unsigned n, uint32_t return_address) {
    const uint32_t xpsr = read_register(CoreRegister::XPSR);
    const uint32_t control = read_register(CoreRegister::CONTROL);
    const bool from_thread = (xpsr & XPSR_IPSR_MASK) == 0;
    const bool on_psp = from_thread && (control & CONTROL_SPSEL) != 0;
    const bool fp_context = (control & CONTROL_FPCA) != 0;
    const uint32_t words = fp_context ? EXTENDED_FRAME_WORDS : BASIC_FRAME_WORDS;

    uint32_t frame = read_register(CoreRegister::SP) - words * 4;
    const bool realigned = exceptions_.align_frames_to_8 && (frame & 4U) != 0;
    if (realigned) {
        frame -= 4;
    }
    // A frame that cannot be pushed is a bus fault of the entry, judged at the priority of the
    // exception being entered; the fault's own entry pushes at the same stack pointer, so it
    // ends in a lock-up once it reaches HardFault.
    if (!in_memory(frame, words * 4, true)) {
        take_fault_at(exceptions_.group_priority(n), ExceptionState::BUS_FAULT,
                      ExceptionState::CFSR_STKERR, return_address,
                      "the exception frame for " + exception_name(n) + " cannot be stacked at " +
                          hex(frame) + ", which is not RAM");
        return false;
    }
    // A vector that cannot be fetched makes the entry a HardFault, whose vector is in the same
    // table; none there either, or one missing for HardFault or NMI, locks the core up.
    const uint32_t vector_address = exceptions_.vector_table() + 4 * n;
    if (!in_memory(vector_address, 4, false)) {
        const std::string description = "the vector of " + exception_name(n) + " at " +
                                        hex(vector_address) + " cannot be fetched";
        report_fault(return_address, description);
        const uint32_t hard_fault_vector =
            exceptions_.vector_table() + 4 * ExceptionState::HARD_FAULT;
        if (exceptions_.priority(n) < 0 || !in_memory(hard_fault_vector, 4, false)) {
            lock_up(return_address, description);
            return false;
        }
        exceptions_.hfsr |= ExceptionState::HFSR_VECTTBL;
        n = ExceptionState::HARD_FAULT;
    }
    std::array<uint32_t, EXTENDED_FRAME_WORDS> stacked{};
    constexpr CoreRegister saved[] = {CoreRegister::R0, CoreRegister::R1,  CoreRegister::R2,
                                      CoreRegister::R3, CoreRegister::R12, CoreRegister::LR};
    for (size_t i = 0; i < std::size(saved); ++i) {
        stacked[i] = read_register(saved[i]);
    }
    stacked[6] = return_address & ~1U;
    stacked[7] = (xpsr & ~XPSR_REALIGNED) | (realigned ? XPSR_REALIGNED : 0U);
    if (fp_context) {
        for (uint32_t i = 0; i < FP_FRAME_REGISTERS; ++i) {
            uc_reg_read(uc_, UC_ARM_REG_S0 + static_cast<int>(i), &stacked[8 + i]);
        }
        uc_reg_read(uc_, UC_ARM_REG_FPSCR, &stacked[8 + FP_FRAME_REGISTERS]);
    }
    uc_mem_write(uc_, frame, stacked.data(), size_t{words} * 4);
    write_register(CoreRegister::SP, frame);
    // Handler mode runs on the main stack with no floating-point context yet.
    write_register(CoreRegister::CONTROL, control & ~(CONTROL_SPSEL | CONTROL_FPCA));
    write_register(CoreRegister::LR, EXC_RETURN_BASE | (fp_context ? 0U : EXC_RETURN_BASIC_FRAME) |
                                         (from_thread ? EXC_RETURN_THREAD : 0U) |
                                         (on_psp ? EXC_RETURN_PSP : 0U));
    write_register(CoreRegister::XPSR, (xpsr & XPSR_APSR_MASK) | XPSR_THUMB | n);
    uint32_t vector = 0;
    read_memory(exceptions_.vector_table() + 4 * n, &vector, sizeof vector);
    write_register(CoreRegister::PC, vector & ~1U);
    exceptions_.activate(n);
    exceptions_.set_current(n);
    if ((vector & 1U) == 0) {
        take_fault(
            ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVSTATE, vector,
            "the vector of " + exception_name(n) + ", " + hex(vector) + ", is not a Thumb address");
    }
    return true;
}

void Cpu::return_from_exception(uint32_t exc_return) {
    // Only handler mode knows EXC_RETURN values: in thread mode the branch goes to the
    // address, in the part of the memory map that never executes.
    if ((read_register(CoreRegister::XPSR) & XPSR_IPSR_MASK) == 0) {
        const uint32_t target = exc_return & ~1U;
        take_fault(ExceptionState::MEM_MANAGE, ExceptionState::CFSR_IACCVIOL, target,
                   "instruction fetch from " + hex(target) + ", which never executes");
        return;
    }
    const unsigned returning = exceptions_.current();
    const uint32_t kind = exc_return & 0xFU;
    if ((exc_return & 0xFFFFFFE0U) != 0xFFFFFFE0U || (kind != 1 && kind != 9 && kind != 0xD)) {
        take_fault(ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVPC, exc_return,
                   "return from " + exception_name(returning) + " to the invalid EXC_RETURN " +
                       hex(exc_return));
        return;
    }
    const bool to_psp = (exc_return & EXC_RETURN_PSP) != 0;
    const bool fp_context = (exc_return & EXC_RETURN_BASIC_FRAME) == 0;
    const uint32_t words = fp_context ? EXTENDED_FRAME_WORDS : BASIC_FRAME_WORDS;
    const uint32_t frame = read_register(to_psp ? CoreRegister::PSP : CoreRegister::SP);
    std::array<uint32_t, EXTENDED_FRAME_WORDS> stacked{};
    if (!read_memory(frame, stacked.data(), size_t{words} * 4)) {
        lock_up(exc_return, "the exception frame at " + hex(frame) + " cannot be read back");
        return;
    }
    exceptions_.deactivate(returning);
    constexpr CoreRegister restored[] = {CoreRegister::R0, CoreRegister::R1,  CoreRegister::R2,
                                         CoreRegister::R3, CoreRegister::R12, CoreRegister::LR};
    for (size_t i = 0; i < std::size(restored); ++i) {
        write_register(restored[i], stacked[i]);
    }
    if (fp_context) {
        for (uint32_t i = 0; i < FP_FRAME_REGISTERS; ++i) {
            uc_reg_write(uc_, UC_ARM_REG_S0 + static_cast<int>(i), &stacked[8 + i]);
        }
        uc_reg_write(uc_, UC_ARM_REG_FPSCR, &stacked[8 + FP_FRAME_REGISTERS]);
    }
    const uint32_t xpsr = stacked[7];
    const uint32_t after = frame + words * 4 + ((xpsr & XPSR_REALIGNED) != 0 ? 4U : 0U);
    const uint32_t control = read_register(CoreRegister::CONTROL);
    write_register(CoreRegister::XPSR, xpsr & ~XPSR_REALIGNED);
    if (to_psp) {
        write_register(CoreRegister::PSP, after);
        write_register(CoreRegister::CONTROL, control | CONTROL_SPSEL);
    } else {
        write_register(CoreRegister::SP, after);
    }
    const uint32_t fpca = fp_context ? CONTROL_FPCA : 0U;
    write_register(CoreRegister::CONTROL,
                   (read_register(CoreRegister::CONTROL) & ~CONTROL_FPCA) | fpca);
    write_register(CoreRegister::PC, stacked[6] & ~1U);
    exceptions_.set_current(xpsr & XPSR_IPSR_MASK);
}

}  // namespace f303sim
