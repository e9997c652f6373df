/*
 * Turns a debugger's requests into calls on the simulation, and the simulation's results into what
 * a debugger can be told. Memory requests are walked piece by piece: a piece inside a memory
 * region is taken in one run, anything else goes to the devices in accesses of one, two or four
 * bytes, and the first failure ends the walk with what was done so far. Both step() and
 * run_until() pass the core's stop through stop_from(), which reports the simulation's internal
 * stops as TimeReached.
 */
#include "debug_target.h"

#include "unreachable.h"

#include <algorithm>
#include <cstring>

namespace f303sim {
namespace {

// Only r0 gives its number; the others count up from it, 0 to 16 in the first feature and 17 (msp)
// to 22 (control) in the second. Moving or inserting an entry shifts the numbers that
// read_register() and write_register() cast to CoreRegister.
constexpr std::string_view DESCRIPTION = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

// Device registers are read and written in the widest naturally aligned access that fits.
unsigned access_size(uint32_t address, size_t remaining) {
    // Seven bytes from an address ending in 1 go as one byte, then two at 2, then four at 4.
    if (address % 4 == 0 && remaining >= 4) {
        return 4;
    }
    if (address % 2 == 0 && remaining >= 2) {
        return 2;
    }
    return 1;
}

}  // namespace

DebugTarget::DebugTarget(Simulation& simulation, const ElfImage& image)
    : simulation_(simulation), image_(image) {}

std::string_view DebugTarget::description_xml() {
    return DESCRIPTION;
}

std::optional<uint32_t> DebugTarget::read_register(unsigned number) const {
    if (number >= REGISTER_COUNT) {
        return std::nullopt;
    }
    return simulation_.cpu().read_register(static_cast<CoreRegister>(number));
}

bool DebugTarget::write_register(unsigned number, uint32_t value) {
    if (number >= REGISTER_COUNT) {
        return false;
    }
    simulation_.cpu().write_register(static_cast<CoreRegister>(number), value);
    return true;
}

std::optional<MemoryRegion> DebugTarget::region_at(uint32_t address) const {
    const std::vector<MemoryRegion> regions = simulation_.board().memory();
    const auto found = std::find_if(regions.begin(), regions.end(), [address](const auto& region) {
        // Comparing the offset rather than the end address also works for a region that reaches
        // the top of the 32-bit space, where base + size would wrap to 0.
        return address >= region.base && address - region.base < region.size;
    });
    return found == regions.end() ? std::nullopt : std::optional<MemoryRegion>(*found);
}

std::string DebugTarget::read_memory(uint32_t address, size_t length) {
    std::string bytes;
    while (bytes.size() < length) {
        const uint32_t at = address + static_cast<uint32_t>(bytes.size());
        const size_t remaining = length - bytes.size();
        if (const auto region = region_at(at)) {
            // At least one byte, since region_at() found `at` inside the region, and cut off at
            // its end: a read that crosses it looks up the next piece afresh.
            const size_t run = std::min<size_t>(remaining, region->base + region->size - at);
            bytes.append(reinterpret_cast<const char*>(region->bytes + (at - region->base)), run);
            continue;
        }
        const unsigned size = access_size(at, remaining);
        const std::optional<uint32_t> value = simulation_.board().bus().peek(at, size);
        if (!value) {
            break;
        }
        for (unsigned i = 0; i < size; ++i) {
            // Lowest byte first: a word of 0x11223344 is returned as 44 33 22 11.
            bytes.push_back(static_cast<char>(*value >> (8 * i)));
        }
    }
    return bytes;
}

size_t DebugTarget::write_memory(uint32_t address, std::string_view bytes) {
    Cpu& cpu = simulation_.cpu();
    size_t done = 0;
    while (done < bytes.size()) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const size_t remaining = bytes.size() - done;
        if (const auto region = region_at(at)) {
            // Flash too: a debugger programs it.
            const size_t run = std::min<size_t>(remaining, region->base + region->size - at);
            // The run counts as a whole: when it is refused, none of its bytes are added to
            // `done`.
            if (!cpu.write_memory(at, bytes.data() + done, run)) {
                break;
            }
            done += run;
            continue;
        }
        const unsigned size = access_size(at, remaining);
        uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the
            // higher bytes where char is signed.
            value |= uint32_t{static_cast<uint8_t>(bytes[done + i])} << (8 * i);
        }
        const uint32_t pc = cpu.read_register(CoreRegister::PC);
        // A real write to the device, where read_memory() only peeks, made at the present virtual
        // time and marked as the debugger's.
        if (!simulation_.board().write(at, size, value, {cpu.now(), pc, true})) {
            break;
        }
        done += size;
    }
    return done;
}

bool DebugTarget::add_breakpoint(uint32_t address) {
    return simulation_.cpu().add_breakpoint(address);
}

void DebugTarget::remove_breakpoint(uint32_t address) {
    simulation_.cpu().remove_breakpoint(address);
}

bool DebugTarget::add_watchpoint(const Cpu::Watchpoint& watchpoint) {
    return simulation_.cpu().add_watchpoint(watchpoint);
}

bool DebugTarget::remove_watchpoint(const Cpu::Watchpoint& watchpoint) {
    return simulation_.cpu().remove_watchpoint(watchpoint);
}

void DebugTarget::remove_all_breakpoints_and_watchpoints() {
    simulation_.cpu().remove_all_breakpoints_and_watchpoints();
}

DebugTarget::Stop DebugTarget::stop_from(Cpu::Stop stop) const {
    const Cpu& cpu = simulation_.cpu();
    switch (stop) {
        case Cpu::Stop::Breakpoint:
            return {Stop::Kind::Breakpoint, std::nullopt, {}};
        case Cpu::Stop::Watchpoint:
            return {Stop::Kind::Watchpoint, cpu.watch_hit(), {}};
        case Cpu::Stop::Stepped:
            return {Stop::Kind::Stepped, std::nullopt, {}};
        case Cpu::Stop::Halted: {
            // With no halt recorded in the CPU, the stop came from a reset loop, and reset_loop()
            // must then hold a value.
            const bool looped = !cpu.halt();
            const Cpu::Halt& halt = looped ? *simulation_.reset_loop() : *cpu.halt();
            // An address in no known function leaves out the "in" part, so the text is "firmware
            // halted: " and the reason.
            const std::string function = image_.function_at(halt.pc).value_or("");
            return {Stop::Kind::Halted, std::nullopt,
                    (looped ? "firmware reset in a loop" : "firmware halted") +
                        (function.empty() ? "" : " in " + function) + ": " + halt.reason};
        }
        case Cpu::Stop::StopRequested:
            // A stop requested for a system reset, carried out, or for the run's line limit,
            // which is the run's to end: nothing the debugger needs to hear of.
        case Cpu::Stop::TimeReached:
        case Cpu::Stop::Reached:
            // An empty Stop has the kind TimeReached, so the caller sees a run that nothing
            // stopped.
            return {};
    }
    unreachable();
}

DebugTarget::Stop DebugTarget::step() {
    return stop_from(simulation_.step_core());
}

DebugTarget::Stop DebugTarget::run_until(Picoseconds until) {
    const Cpu& cpu = simulation_.cpu();
    if (cpu.has_breakpoint(cpu.read_register(CoreRegister::PC))) {
        Stop stepped = step();
        // A watchpoint or a halt met in that one instruction is the result of the whole run; going
        // on would lose it.
        if (stepped.kind != Stop::Kind::Stepped) {
            return stepped;
        }
    }
    // Each turn keeps the same `until`, so internal stops do not lengthen the run.
    for (;;) {
        const Cpu::Stop stop = simulation_.run_core(until);
        // Reached: an action of the simulation itself (a word written on reaching an address).
        if (stop != Cpu::Stop::Reached) {
            return stop_from(stop);
        }
    }
}

}  // namespace f303sim
