// Reads back a VCD file of one-bit signals as f303sim writes it, failing the test on a timestamp
// that does not increase or a value for an undeclared signal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace traces {

struct Change {
    uint64_t tick;
    std::string signal;
    char value;
    bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& change);

struct Trace {
    std::vector<std::string> signals;  // in the order declared
    std::vector<Change> changes;       // the initial values at tick 0 first
    uint64_t end = 0;                  // the last timestamp
};

Trace read_trace(const std::string& text);
std::vector<Change> of_signal(const Trace& trace, const std::string& signal);

}  // namespace traces
