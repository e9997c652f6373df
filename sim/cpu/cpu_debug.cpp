// A debugger's breakpoints and watchpoints, as hooks of the CPU emulator.
#include "cpu.h"

#include "hex.h"
#include "thumb.h"
#include "unicorn_status.h"

#include <algorithm>
#include <vector>

namespace f303sim {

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
        cpu.within_callback([&cpu, at] { cpu.stop_before(at, Exit::WatchedAccess); });
    } else if (cpu.has_breakpoint(at)) {
        cpu.within_callback([&cpu, at] { cpu.stop_before(at, Exit::DebugBreakpoint); });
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
        check_unicorn(uc_mem_read(uc_, block_address_, code.data(), code.size()),
                      "reading the block at " + hex(block_address_));
        ran = thumb::examine(code).instructions;
    }
    cycles_ -= block_instructions_ - std::min(ran, block_instructions_);
    if (coverage_ != nullptr) {
        coverage_->cut_at(address);
    }
    block_instructions_ = ran;
    if (address == block_address_) {
        resuming_at_ = address;  // its actions have run
    }
    exit_ = why;
    check_unicorn(uc_emu_stop(uc_), "stopping before an instruction");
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
    check_unicorn(
        uc_hook_add(uc_, &breakpoint.hook, UC_HOOK_CODE,
                    reinterpret_cast<void*>(&Cpu::on_debug_instruction), this, address, address),
        "adding a breakpoint's hook");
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
    check_unicorn(uc_hook_del(uc_, found->hook), "removing a breakpoint's hook");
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
    check_unicorn(uc_hook_add(uc_, &watch.hook, types,
                              reinterpret_cast<void*>(&Cpu::on_watched_access), this, first, last),
                  "adding a watchpoint's hook");
    watchpoints_.push_back(watch);
    if (watchpoints_.size() == 1) {
        check_unicorn(uc_hook_add(uc_, &watch_instruction_hook_, UC_HOOK_CODE,
                                  reinterpret_cast<void*>(&Cpu::on_debug_instruction), this, 1, 0),
                      "adding the watchpoints' instruction hook");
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
    check_unicorn(uc_hook_del(uc_, found->hook), "removing a watchpoint's hook");
    watchpoints_.erase(found);
    if (watchpoints_.empty()) {
        check_unicorn(uc_hook_del(uc_, watch_instruction_hook_),
                      "removing the watchpoints' instruction hook");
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

}  // namespace f303sim
