// The status of a call into the Unicorn engine. The simulator relies on every call it makes: one
// that fails is the simulator's own error, not the program's, and ends the run as an internal
// error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <unicorn/unicorn.h>

namespace f303sim {

// Throws std::runtime_error naming `what` the call was doing and Unicorn's reason.
inline void check_unicorn(uc_err status, std::string_view what) {
    if (status != UC_ERR_OK) {
        throw std::runtime_error("CPU emulator error " + std::string(what) + ": " +
                                 uc_strerror(status));
    }
}

}  // namespace f303sim
