// USART1's line brought out of the simulator for a terminal program: a pseudo-terminal that
// picocom or socat opens, or a TCP port on 127.0.0.1. Characters the firmware sends go out;
// characters typed come back for the USART's receiver. The board never waits for a terminal:
// what none takes is lost, as on a serial line with nobody listening. A pseudo-terminal holds
// what is sent until a terminal reads it, as much as its buffer takes (some 20 KB); a TCP port
// takes nothing while no terminal is connected.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "input_error.h"

namespace f303sim {

class SerialBridgeError : public InputError {
  public:
    using InputError::InputError;
};

class SerialBridge {
  public:
    virtual ~SerialBridge() = default;

    // "pty" or "tcp:PORT" (0 for any free port). Throws SerialBridgeError.
    static std::unique_ptr<SerialBridge> open(std::string_view endpoint);

    // Where a terminal connects: a device path or "127.0.0.1:PORT".
    virtual std::string where() const = 0;
    // Whether the terminal's side took the byte.
    virtual bool send(uint8_t byte) = 0;
    // Characters typed since the last call; accepts a waiting terminal first. Never blocks.
    virtual std::string receive() = 0;
};

}  // namespace f303sim
