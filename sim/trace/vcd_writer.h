// A Value Change Dump (IEEE 1364 section 18) of one-bit signals in one scope: the header, the
// values at time 0 in $dumpvars, then only the values that change, under timestamps that only
// increase. Waveform viewers (GTKWave, PulseView) and sigrok read it.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual_time.h"

namespace f303sim {

enum class VcdBit : char { Zero = '0', One = '1', Unknown = 'x', HighImpedance = 'z' };

struct VcdSignal {
    std::string name;  // no white space
    VcdBit initial;
};

struct VcdHeader {
    std::string version;         // the tool that wrote the file
    std::string comment;         // how to read the values; may be empty
    Picoseconds resolution = 1;  // 1, 10 or 100 times a power of 1000 picoseconds
    std::string scope;           // no white space
    std::vector<VcdSignal> signals;
};

class VcdError : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

class VcdWriter {
  public:
    // Writes the header. Throws VcdError for a resolution VCD cannot state or a name with white
    // space in it.
    VcdWriter(std::ostream& out, const VcdHeader& header);
    // Writes the header's first lines, which name no signal, so that a file that takes no bytes
    // is found out before the signals are known; declare() writes the rest. The header's scope
    // and signals are not used.
    struct SignalsLater {};
    VcdWriter(std::ostream& out, const VcdHeader& header, SignalsLater);
    // The scope and the signals, once, before any change.
    void declare(const std::string& scope, const std::vector<VcdSignal>& signals);

    // Signal `signal` (its index in the header) takes `value` at `time`, rounded to the nearest
    // tick of the resolution. Of several values a signal takes within one tick the last is
    // written, and only when it differs from the one written before. Throws VcdError when
    // `time` falls in a tick before that of the previous change.
    void change(Picoseconds time, std::size_t signal, VcdBit value);
    // Writes the last changes and a final timestamp at `end`, so that a viewer shows the signals
    // up to there. Nothing may follow.
    void finish(Picoseconds end);

    // The identifier code of the signal at `index`: printable characters, base 94.
    static std::string identifier(std::size_t index);
    // "10 ns" for 10000 picoseconds.
    static std::string timescale(Picoseconds resolution);

  private:
    uint64_t tick(Picoseconds time) const;
    void enter_tick(uint64_t tick);
    void write_pending();

    std::ostream& out_;
    Picoseconds resolution_;
    std::vector<std::string> identifiers_;
    std::vector<VcdBit> pending_;  // the values at the end of the present tick
    std::vector<VcdBit> written_;
    uint64_t tick_ = 0;
    uint64_t last_timestamp_ = 0;
    bool dumped_ = false;  // $dumpvars written
};

}  // namespace f303sim
