// The register traffic of chosen peripherals, one line per access as the model takes it: the
// virtual time, who made it (the pc of the instruction block, or the debugger), the register,
// the direction and the value with its fields decoded by name, from the model's own register
// table. What a firmware engineer reads when bring-up goes wrong.
#pragma once

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "board.h"

namespace f303sim {

class RegisterTraceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RegisterTrace {
  public:
    // Traces the modelled peripherals named in `peripherals` (as the memory map names them:
    // RCC, USART1, GPIOA, ...), or every one when it is empty. Throws RegisterTraceError for a
    // name that is not one of them.
    RegisterTrace(Board& board, std::ostream& out, const std::set<std::string>& peripherals);
    RegisterTrace(const RegisterTrace&) = delete;
    RegisterTrace& operator=(const RegisterTrace&) = delete;

    // One access as a line, without its newline.
    static std::string line(const Bus::Window& window, uint32_t offset, const BusAccess& access,
                            uint32_t value);

  private:
    std::ostream& out_;
    std::set<std::string> traced_;
};

}  // namespace f303sim
