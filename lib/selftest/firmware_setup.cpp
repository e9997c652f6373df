#include "firmware_setup.h"

#include <limits>

#include "board_wiring.h"
#include "results_record.h"

namespace selftest {
namespace {

// The board's faults, and those that reach into the firmware's own state by its symbols.
std::vector<f303sim::FaultKind> fault_kinds(Faults& faults) {
    std::vector<f303sim::FaultKind> kinds = f303sim::board_fault_kinds(faults.plan.board);
    kinds.push_back({"tick-start", "tick-start=N", [&faults](const f303sim::FaultArgument& given) {
                         faults.tick_start = static_cast<uint32_t>(
                             given.number(std::numeric_limits<uint32_t>::max(), "a 32-bit number"));
                     }});
    return kinds;
}

// The linker script's names for the top of the stack and the bytes it reserves below it.
constexpr const char* STACK_TOP = "_estack";
constexpr const char* STACK_SIZE = "_Min_Stack_Size";

void start_tick_at(f303sim::Simulation& simulation, const f303sim::ElfImage& image,
                   uint32_t start) {
    const auto main = image.symbol("main");
    const auto tick = image.symbol("uwTick");
    // A Thumb function's symbol carries bit 0; its first instruction sits at the even address.
    if (!main || !tick || !simulation.write_on_reaching(main->value & ~1U, tick->value, start)) {
        throw f303sim::FaultError(
            "fault tick-start needs the symbols main and uwTick, which the image lacks");
    }
}

}  // namespace

Faults parse_faults(const std::vector<std::string>& arguments) {
    Faults faults;
    f303sim::apply_faults(arguments, fault_kinds(faults));
    faults.plan.given = arguments;
    return faults;
}

std::string fault_usages() {
    Faults unused;
    return f303sim::usages(fault_kinds(unused));
}

void set_up(f303sim::Simulation& simulation, const f303sim::ElfImage& image, const Faults& faults) {
    require_record_sizes(image);
    simulation.watch_led(LED);
    const auto top = image.symbol(STACK_TOP);
    const auto size = image.symbol(STACK_SIZE);
    if (top && size) {
        simulation.measure_stack(top->value, size->value);
    }
    if (faults.tick_start) {
        start_tick_at(simulation, image, *faults.tick_start);
    }
}

}  // namespace selftest
