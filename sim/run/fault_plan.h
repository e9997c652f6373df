// The faults a user asks to inject, read from `--fault NAME[=VALUE]` arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "input_error.h"

namespace f303sim {

class FaultError : public InputError {
  public:
    using InputError::InputError;
};

struct FaultPlan {
    BoardFaults board;
    // Written into uwTick when main is entered.
    std::optional<uint32_t> tick_start;
    std::vector<std::string> given;  // as written, for the record
};

// Throws FaultError, with a one-line message, for an unknown name or a bad value.
FaultPlan parse_faults(const std::vector<std::string>& arguments);

}  // namespace f303sim
