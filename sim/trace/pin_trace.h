// The board's pins as a logic analyser clipped to each of them would record them, written as a
// Value Change Dump in virtual time: USART1's TX line on PA9 at bit-time resolution, the pins the
// caller says are wired to something (an LED), and every other pin the firmware drives at some
// point of the run.
//
// A pin that nothing drives (an input, a pin not yet configured, an alternate function no model
// drives) is shown as 'z', except the serial line: the receiver at its other end holds it high,
// so PA9 reads 1 until the USART drives it and whenever it is idle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "vcd_writer.h"

namespace f303sim {

// The trace's temporary file of changes cannot be made or written: a full disk, most often.
class PinTraceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A pin connected to something outside the chip, always in the trace under a name that says
// what: "PB6_LED".
struct WiredPin {
    Pin pin;
    std::string function;
    std::optional<PinLevel> undriven;  // what the wiring makes of the pin when nothing drives it
};

class PinTrace {
  public:
    // Fine enough for 115200 baud (8680.6 ns a bit, so edges within 0.06% of a bit of their
    // time) and coarse enough for sigrok, which reads a VCD file one sample per tick.
    static constexpr Picoseconds RESOLUTION = 10'000;
    static constexpr const char* SCOPE = "STM32F303xC";

    // Records the board's pins from now on for `out`, those in `wiring` among them; the levels
    // they have now are those at time 0. The file's first lines are written at once: a stream
    // that fails them is bad now. The trace must outlive the board's runs. Throws PinTraceError.
    PinTrace(Board& board, std::ostream& out, const std::vector<WiredPin>& wiring = {});
    PinTrace(const PinTrace&) = delete;
    PinTrace& operator=(const PinTrace&) = delete;

    // Writes the rest of the trace, up to `end`. Throws PinTraceError when a change could not
    // be kept during the run.
    void finish(Picoseconds end);

  private:
    // A pin numbered across the modelled ports.
    using PinIndex = uint16_t;
    struct Change {
        Picoseconds time;
        PinIndex pin;
        PinLevel level;
    };
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    static PinIndex index(char port, unsigned pin);
    static char port_of(PinIndex index);
    static unsigned pin_of(PinIndex index);
    const WiredPin* wired(PinIndex index) const;
    // "PB6_LED" for a pin wired to something, "PC13" for another.
    std::string pin_name(PinIndex index) const;
    VcdBit shown(PinIndex index, PinLevel level) const;
    void hear(const Change& change);
    void spool(const Change& change);
    std::vector<PinIndex> shown_pins() const;

    const Board& board_;
    std::vector<WiredPin> wiring_;
    VcdWriter writer_;
    std::vector<PinLevel> initial_;
    std::vector<bool> driven_;  // at some time of the run
    // Changes heard but not final yet, in time order: one heard later may come before them.
    std::vector<Change> recent_;
    // The final changes in time order, on disk: the file's header names only the pins driven
    // during the run, so it can be written only at the end, and a long run's trace does not
    // belong in memory.
    std::unique_ptr<std::FILE, FileCloser> spooled_;
    // Why a change could not be spooled, told when the trace is finished: the pins change
    // inside the CPU emulator, which no exception may cross.
    std::string spool_error_;
};

}  // namespace f303sim
