// The board's pins as a logic analyser clipped to each of them would record them, written as a
// Value Change Dump in virtual time: the LED on PB6, USART1's TX line on PA9 at bit-time
// resolution, and every other pin the firmware drives at some point of the run.
//
// A pin that nothing drives (an input, a pin not yet configured, an alternate function no model
// drives) is shown as 'z', except the serial line: the receiver at its other end holds it high,
// so PA9 reads 1 until the USART drives it and whenever it is idle.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "board.h"
#include "vcd_writer.h"

namespace f303sim {

class PinTrace {
  public:
    // Fine enough for 115200 baud (8680.6 ns a bit, so edges within 0.06% of a bit of their
    // time) and coarse enough for sigrok, which reads a VCD file one sample per tick.
    static constexpr Picoseconds RESOLUTION = 10'000;
    static constexpr const char* SCOPE = "STM32F303xC";

    // Records the board's pins from now on; the levels they have now are those at time 0. The
    // trace is held in memory until written, and must outlive the board's runs.
    explicit PinTrace(Board& board);
    PinTrace(const PinTrace&) = delete;
    PinTrace& operator=(const PinTrace&) = delete;

    // Writes the trace of the run up to `end`.
    void write(std::ostream& out, Picoseconds end) const;

    // "PB6_LED" for a pin the board wires to something, "PC13" for another.
    static std::string pin_name(char port, unsigned pin);

  private:
    // A pin numbered across the modelled ports.
    using PinIndex = uint16_t;
    struct Change {
        Picoseconds time;
        PinIndex pin;
        PinLevel level;
    };

    static PinIndex index(char port, unsigned pin);
    static char port_of(PinIndex index);
    static unsigned pin_of(PinIndex index);
    static VcdBit shown(PinIndex index, PinLevel level);
    std::vector<PinIndex> shown_pins() const;

    std::vector<PinLevel> initial_;
    // In the order they were heard: in time order for each pin, but the USART reports the TX
    // line's edges when its frame ends, after changes of other pins made meanwhile.
    std::vector<Change> changes_;
};

}  // namespace f303sim
