// The simulated board as a debugger sees it: the core's registers numbered as in the target
// description given to GDB, memory (device registers read without side effects), breakpoints,
// watchpoints, single steps and runs that stop for them. Virtual time only moves inside step()
// and run_until().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulation.h"

namespace f303sim {

class DebugTarget {
  public:
    // r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control: in this order
    // in the target description and in CoreRegister.
    static constexpr unsigned REGISTER_COUNT = 23;

    struct Stop {
        enum class Kind {
            TimeReached,  // nothing stopped the run
            Stepped,
            Breakpoint,
            Watchpoint,
            Halted,       // the firmware can go no further
            Interrupted,  // the debugger asked
        };
        Kind kind = Kind::TimeReached;
        std::optional<Cpu::WatchHit> watch;
        std::string reason;  // for a halt
    };

    DebugTarget(Simulation& simulation, const ElfImage& image);

    // The target description GDB asks for: an M-profile core.
    static std::string_view description_xml();

    std::optional<uint32_t> read_register(unsigned number) const;
    bool write_register(unsigned number, uint32_t value);
    // The bytes from `address` on, up to the first one that cannot be read.
    std::string read_memory(uint32_t address, size_t length);
    // How many bytes from the start were written before one could not be.
    size_t write_memory(uint32_t address, std::string_view bytes);

    // False when all of the core's breakpoints or watchpoints are in use.
    bool add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    bool add_watchpoint(const Cpu::Watchpoint& watchpoint);
    bool remove_watchpoint(const Cpu::Watchpoint& watchpoint);
    // What a debugger leaving the board takes with it.
    void remove_all_breakpoints_and_watchpoints();

    Stop step();
    // Runs until virtual time `until` or a stop; a run starting on a breakpoint runs its
    // instruction first.
    Stop run_until(Picoseconds until);
    Picoseconds now() const { return simulation_.cpu().now(); }

  private:
    Stop stop_from(Cpu::Stop stop) const;
    std::optional<MemoryRegion> region_at(uint32_t address) const;

    Simulation& simulation_;
    const ElfImage& image_;
};

}  // namespace f303sim
