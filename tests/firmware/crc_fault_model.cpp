#include "crc_fault_model.h"

#include <numeric>
#include <string>
#include <vector>

#include "firmware_layout.h"

namespace {

// The unit keeps its running value inside; only what is read out is altered. A computation
// over some bytes therefore reads the true raw CRC XOR the fault, whatever the chunking.
struct FaultyUnit {
    uint32_t readout_xor;

    uint32_t raw_readout(const std::string& bytes) const {
        return ~selftest::crc32_of(bytes) ^ readout_xor;
    }
    // The streaming front end: the complement of its last readout, 0 when nothing was fed.
    uint32_t stream(const std::string& bytes) const {
        return bytes.empty() ? 0U : ~raw_readout(bytes);
    }
    // A direct calculate or accumulate, complemented by the caller.
    uint32_t direct(const std::string& bytes_since_restart) const {
        return ~raw_readout(bytes_since_restart);
    }
};

}  // namespace

uint32_t battery_failures_with_readout_xor(uint32_t readout_xor) {
    const FaultyUnit unit{readout_xor};
    const std::string digits = "123456789";
    uint32_t failures = 0;
    const auto check = [&failures](bool passed) { failures += passed ? 0U : 1U; };

    const uint32_t single = unit.stream(digits);
    check(single == selftest::crc32_of(digits));
    for (size_t split = 0; split <= 9; ++split) {
        check(unit.stream(digits) == single);  // two pieces, one stream
    }
    check(unit.stream(digits) == single);  // odd address
    std::string sweep(131, '\0');
    std::iota(sweep.begin(), sweep.end(), '\0');
    for (size_t length = 0; length <= 131; ++length) {
        const std::string bytes = sweep.substr(0, length);
        check(unit.stream(bytes) == (length == 0 ? 0U : selftest::crc32_of(bytes)));
    }
    // Direct unit: accumulate onto "1234" covers all nine; the software CRC of the tail is
    // compared only when that held.
    const bool accumulated_matches = unit.direct(digits) == single;
    check(accumulated_matches && unit.direct("56789") == selftest::crc32_of("56789"));
    check(unit.direct("12345678") == unit.stream("12345678"));  // words against bytes
    return failures;
}
