#include "fault_plan.h"

#include <limits>

#include "number.h"

namespace f303sim {
namespace {

constexpr const char* KNOWN =
    "no-hse, pll-no-lock, uart-stall[=BYTES], uart-stall-ms=A:B, crc-readout-xor=K, "
    "tick-start=N";

FaultError bad_value(const std::string& name, const std::string& value, const char* expected) {
    return FaultError("bad value '" + value + "' for fault " + name + ": expected " + expected);
}

void require_value(const std::string& name, const std::optional<std::string>& value,
                   const char* expected) {
    if (!value) {
        throw FaultError("fault " + name + " needs a value: " + name + "=" + expected);
    }
}

uint64_t require_number(const std::string& name, const std::optional<std::string>& value,
                        uint64_t limit, const char* expected) {
    require_value(name, value, expected);
    const auto number = parse_number(*value, limit);
    if (!number) {
        throw bad_value(name, *value, expected);
    }
    return *number;
}

void refuse_value(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        throw FaultError("fault " + name + " takes no value");
    }
}

}  // namespace

FaultPlan parse_faults(const std::vector<std::string>& arguments) {
    FaultPlan plan;
    constexpr uint64_t WORD = std::numeric_limits<uint32_t>::max();
    for (const std::string& argument : arguments) {
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        }
        if (name == "no-hse") {
            refuse_value(name, value);
            plan.board.rcc.hse_never_ready = true;
        } else if (name == "pll-no-lock") {
            refuse_value(name, value);
            plan.board.rcc.pll_never_locks = true;
        } else if (name == "uart-stall") {
            plan.board.usart1.stall_after_frames =
                value ? require_number(name, value, std::numeric_limits<uint64_t>::max() - 1,
                                       "a number of bytes")
                      : 0U;
        } else if (name == "uart-stall-ms") {
            const char* expected = "A:B, milliseconds of virtual time with A < B";
            require_value(name, value, expected);
            const size_t colon = value->find(':');
            const auto from = parse_number(value->substr(0, colon), WORD);
            const auto until = colon == std::string::npos
                                   ? std::nullopt
                                   : parse_number(value->substr(colon + 1), WORD);
            if (!from || !until || *from >= *until) {
                throw bad_value(name, *value, expected);
            }
            plan.board.usart1.stall_from = milliseconds(*from);
            plan.board.usart1.stall_until = milliseconds(*until);
        } else if (name == "crc-readout-xor") {
            plan.board.crc.readout_xor =
                static_cast<uint32_t>(require_number(name, value, WORD, "a 32-bit number"));
        } else if (name == "tick-start") {
            plan.tick_start =
                static_cast<uint32_t>(require_number(name, value, WORD, "a 32-bit number"));
        } else {
            throw FaultError("unknown fault '" + name + "' (known: " + KNOWN + ")");
        }
        plan.given.push_back(argument);
    }
    return plan;
}

}  // namespace f303sim
