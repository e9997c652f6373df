// The faults a user asks to inject, read from `--fault NAME[=VALUE]` arguments. The board's
// models have theirs here, each a property of its model; a program that knows the firmware on
// the board adds kinds of its own beside them, read by the same rules.
#pragma once

#include <cstdint>
#include <functional>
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

// One --fault argument: a name, and a value after '=' when there is one. What it takes is read
// with the checks below, each throwing FaultError in one line that names the fault.
class FaultArgument {
  public:
    explicit FaultArgument(const std::string& argument);

    const std::string& name() const { return name_; }
    bool has_value() const { return value_.has_value(); }
    void refuse_value() const;
    // The value, which the fault needs; `expected` says what it must be.
    const std::string& value(const char* expected) const;
    // The value as a number no larger than `limit`.
    uint64_t number(uint64_t limit, const char* expected) const;
    FaultError bad_value(const char* expected) const;

  private:
    std::string name_;
    std::optional<std::string> value_;
};

// A fault a user may inject: its name, how --fault writes it, and what it does.
struct FaultKind {
    std::string name;
    std::string usage;  // "uart-stall[=BYTES]"
    std::function<void(const FaultArgument&)> apply;
};

struct FaultPlan {
    BoardFaults board;
    std::vector<std::string> given;  // every fault injected, as written, for the record
};

// The faults of the board's models, each setting its part of `faults`.
std::vector<FaultKind> board_fault_kinds(BoardFaults& faults);

// Applies each argument, in order, with the kind it names. Throws FaultError, with a one-line
// message, for an unknown name (listing the kinds) or a bad value.
void apply_faults(const std::vector<std::string>& arguments, const std::vector<FaultKind>& kinds);

// Every kind as --fault writes it: "no-hse, pll-no-lock, uart-stall[=BYTES], ...".
std::string usages(const std::vector<FaultKind>& kinds);

}  // namespace f303sim
