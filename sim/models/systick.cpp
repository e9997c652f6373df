#include "systick.h"

namespace f303sim {
namespace {

constexpr uint32_t CTRL_WRITABLE = in(SysTick::REGISTERS, SysTick::CTRL).writable();
constexpr uint32_t CALIB_VALUE = in(SysTick::REGISTERS, SysTick::CALIB).reset;

}  // namespace

uint32_t SysTick::clock_hz() const {
    return (state_.ctrl & CTRL_CLKSOURCE) != 0 ? core_hz_ : core_hz_ / 8U;
}

bool SysTick::running() const {
    return (state_.ctrl & CTRL_ENABLE) != 0 && clock_hz() != 0;
}

uint64_t SysTick::counted_since_anchor(Picoseconds now) const {
    return running() ? time_to_cycles(now - state_.anchor_time, clock_hz()) : 0U;
}

// The counter after `counted` edges from the anchor. From a value v > 0 it reaches 0 after v
// edges; from 0 the next edge reloads LOAD. After each zero the next edge reloads, so zeros
// repeat every LOAD + 1 edges; with LOAD = 0 the counter stays at 0.
uint32_t SysTick::value_at(uint64_t counted) const {
    if (counted == 0) {
        return state_.anchor_value;
    }
    const uint64_t period = uint64_t{state_.load} + 1U;
    const uint64_t first_zero = state_.anchor_value != 0 ? state_.anchor_value : period;
    if (counted < first_zero) {
        return static_cast<uint32_t>(first_zero - counted);
    }
    if (state_.load == 0) {
        return 0;
    }
    const uint64_t into_period = (counted - first_zero) % period;
    return into_period == 0 ? 0U : static_cast<uint32_t>(period - into_period);
}

template <typename Change>
void SysTick::reconfigure(Change change) {
    state_.anchor_value = value_at(counted_since_anchor(now_));
    state_.anchor_time = now_;
    change();
    state_.next_zero = UINT64_MAX;
    if (running()) {
        if (state_.anchor_value != 0) {
            state_.next_zero = state_.anchor_value;
        } else if (state_.load != 0) {
            state_.next_zero = uint64_t{state_.load} + 1U;
        }
    }
    schedule_next_zero();
}

// Kept in time as well as in edges, so that advancing to a time before it costs one comparison
// rather than a conversion: the edges counted by a time reach next_zero exactly from then on.
void SysTick::schedule_next_zero() {
    state_.next_zero_time =
        state_.next_zero == UINT64_MAX
            ? NEVER
            : state_.anchor_time + cycles_to_time_ceil(state_.next_zero, clock_hz());
}

void SysTick::advance(Picoseconds now) {
    if (now >= state_.next_zero_time) {
        const uint64_t counted = counted_since_anchor(now);
        // The exception's pending bit holds one request however many zeros passed.
        state_.countflag = true;
        if ((state_.ctrl & CTRL_TICKINT) != 0) {
            interrupt_.pulse();
        }
        if (state_.load == 0) {
            state_.next_zero = UINT64_MAX;
        } else {
            const uint64_t period = uint64_t{state_.load} + 1U;
            state_.next_zero += ((counted - state_.next_zero) / period + 1U) * period;
        }
        schedule_next_zero();
    }
    now_ = now;
}

Picoseconds SysTick::next_event() const {
    return state_.next_zero_time;
}

bool SysTick::drifts(uint32_t offset) const {
    return (offset & ~3U) == VAL && running();
}

void SysTick::set_core_clock(uint32_t hz) {
    if (hz != core_hz_) {
        reconfigure([&] { core_hz_ = hz; });
    }
}

// Stopped, with nothing left to request.
void SysTick::reset() {
    state_ = State{};
    state_.anchor_time = now_;
    interrupt_.set_armed(false);
}

// Reading CTRL clears COUNTFLAG.
std::optional<uint32_t> SysTick::read(uint32_t offset, unsigned size) {
    const std::optional<uint32_t> value = peek(offset, size);
    if ((offset & ~3U) == CTRL) {
        state_.countflag = false;
    }
    return value;
}

std::optional<uint32_t> SysTick::peek(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case CTRL:
            value = state_.ctrl | (state_.countflag ? CTRL_COUNTFLAG : 0U);
            break;
        case LOAD:
            value = state_.load;
            break;
        case VAL:
            value = value_at(counted_since_anchor(now_));
            break;
        case CALIB:
            value = CALIB_VALUE;
            break;
        default:
            return std::nullopt;
    }
    return extract_lanes(value, offset, size);
}

bool SysTick::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case CTRL: {
            const uint32_t written = merge_lanes(state_.ctrl, offset, size, value) & CTRL_WRITABLE;
            reconfigure([&] { state_.ctrl = written; });
            interrupt_.set_armed(running() && (state_.ctrl & CTRL_TICKINT) != 0);
            break;
        }
        case LOAD: {
            const uint32_t written =
                merge_lanes(state_.load, offset, size, value) & in(REGISTERS, LOAD).writable();
            // A new reload value is taken at the next reload.
            reconfigure([&] { state_.load = written; });
            break;
        }
        case VAL:
            // Any write clears the counter and COUNTFLAG; the next edge reloads.
            reconfigure([&] {
                state_.anchor_value = 0;
                state_.countflag = false;
            });
            break;
        case CALIB:
            break;  // read-only
        default:
            return false;
    }
    return true;
}

}  // namespace f303sim
