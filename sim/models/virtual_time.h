// Virtual time: what the simulated board experiences, counted in picoseconds from reset. Clock
// periods of the board's frequencies are not whole picoseconds, so conversions round in a
// stated direction and every model anchors its arithmetic to avoid accumulating the error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace f303sim {

using Picoseconds = uint64_t;

inline constexpr Picoseconds NEVER = std::numeric_limits<Picoseconds>::max();
inline constexpr uint64_t PICOSECONDS_PER_SECOND = 1'000'000'000'000;

constexpr Picoseconds microseconds(uint64_t us) {
    return us * 1'000'000;
}
constexpr Picoseconds milliseconds(uint64_t ms) {
    return ms * 1'000'000'000;
}

// How long `cycles` periods of an `hz` clock last, rounded down.
constexpr Picoseconds cycles_to_time(uint64_t cycles, uint64_t hz) {
    using Wide = unsigned __int128;
    return static_cast<Picoseconds>(Wide{cycles} * PICOSECONDS_PER_SECOND / hz);
}

// The first time at which `cycles` periods of an `hz` clock have completed.
constexpr Picoseconds cycles_to_time_ceil(uint64_t cycles, uint64_t hz) {
    using Wide = unsigned __int128;
    return static_cast<Picoseconds>((Wide{cycles} * PICOSECONDS_PER_SECOND + hz - 1) / hz);
}

// Whole periods of an `hz` clock that fit in `time`.
constexpr uint64_t time_to_cycles(Picoseconds time, uint64_t hz) {
    using Wide = unsigned __int128;
    return static_cast<uint64_t>(Wide{time} * hz / PICOSECONDS_PER_SECOND);
}

// Periods of an `hz` clock needed to cover at least `time`.
constexpr uint64_t time_to_cycles_ceil(Picoseconds time, uint64_t hz) {
    using Wide = unsigned __int128;
    return static_cast<uint64_t>((Wide{time} * hz + PICOSECONDS_PER_SECOND - 1) /
                                 PICOSECONDS_PER_SECOND);
}

// "12.345678" seconds with microsecond resolution, from integers only.
std::string format_seconds(Picoseconds time);

}  // namespace f303sim
