// What the crc-selftest firmware drives on the board besides its serial line, which the board
// itself wires: the LED its report loop toggles after each status line.
#pragma once

#include "gpio.h"

namespace selftest {

// Push-pull, active high; low once configured, then toggled after each status line.
inline constexpr f303sim::Pin LED{'B', 6};

}  // namespace selftest
