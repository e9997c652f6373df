// The crc-selftest firmware on a simulated board: the faults a run of it may inject, its own
// beside the board's, and a run made ready for it: its record's sizes checked, its LED watched,
// its stack measured where its linker script reserves it, its faults injected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "fault_plan.h"
#include "simulation.h"

namespace selftest {

struct Faults {
    f303sim::FaultPlan plan;  // the board's
    // Written into uwTick, the millisecond tick, when main is entered: tick-start=N.
    std::optional<uint32_t> tick_start;
};

// Throws f303sim::FaultError, with a one-line message, for an unknown fault or a bad value.
Faults parse_faults(const std::vector<std::string>& arguments);
// Every fault as --fault writes it: "no-hse, pll-no-lock, ..., tick-start=N".
std::string fault_usages();

// Throws f303sim::ElfError when the image's results record has members of other sizes than the
// record's, f303sim::FaultError when a fault needs a symbol the image lacks.
void set_up(f303sim::Simulation& simulation, const f303sim::ElfImage& image, const Faults& faults);

}  // namespace selftest
