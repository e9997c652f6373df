/*
 * Decides which exception runs next and whether it may interrupt what runs now. Request lines,
 * software pends and enable bits feed highest_pending(), which picks a winner by full priority;
 * preempting() then compares that winner's group priority with the level execution_priority()
 * works out. activate() and deactivate() move an exception from pending to active and back out,
 * and a request line still high pends it again at the end.
 */
#include "exceptions.h"

#include <algorithm>

namespace f303sim {
namespace {

constexpr unsigned RESET = 1;

// Whether exception `a` is taken before `b`: lower priority value, then lower number.
bool precedes(const ExceptionState& state, unsigned a, unsigned b) {
    const int pa = state.priority(a);
    const int pb = state.priority(b);
    return pa != pb ? pa < pb : a < b;
}

}  // namespace

void ExceptionState::set_pending(unsigned n, bool pending) {
    if (n < COUNT && n != 0) {
        // While the handler is active a clear does take effect, even with the line high;
        // deactivate() looks at the line again later.
        pending_[n] = pending || (line_high_[n] && !active_[n]);
    }
}

void ExceptionState::set_line(unsigned n, bool high) {
    if (n < COUNT && n != 0) {
        line_high_[n] = high;
        // Dropping the line does not withdraw a request already pending: the bit stays until
        // activate() or a clear.
        pending_[n] = pending_[n] || (high && !active_[n]);
    }
}

bool ExceptionState::enabled(unsigned n) const {
    if (n >= COUNT || n == 0) {
        return false;
    }
    switch (n) {
        case MEM_MANAGE:
        case BUS_FAULT:
        case USAGE_FAULT:
            return enabled_[n];
        default:
            // System exceptions ignore their enable bit here: SVCALL (11) is enabled although
            // enabled_[11] starts false.
            return n < FIRST_IRQ || enabled_[n];
    }
}

void ExceptionState::set_enabled(unsigned n, bool enabled) {
    if (n < COUNT) {
        enabled_[n] = enabled;
    }
}

void ExceptionState::set_source_running(unsigned n, bool running) {
    if (n < COUNT) {
        source_running_[n] = running;
    }
}

void ExceptionState::set_priority_field(unsigned n, uint8_t field) {
    if (n > HARD_FAULT && n < COUNT) {
        priority_[n] = field & PRIORITY_BITS_MASK;
    }
}

int ExceptionState::priority(unsigned n) const {
    if (n == RESET || n == NMI || n == HARD_FAULT) {
        // Gives Reset -3, NMI -2 and HardFault -1, all above any configurable priority, which
        // starts at 0.
        return static_cast<int>(n) - 4;
    }
    return priority_field(n);
}

int ExceptionState::group_priority(unsigned n) const {
    if (priority(n) < 0) {
        return priority(n);
    }
    return group_of(priority_field(n));
}

int ExceptionState::group_of(uint8_t field) const {
    // PRIGROUP g leaves bits [7:g+1] to the group priority and [g:0] to the sub-priority.
    const unsigned group_mask = (0xFFU << (prigroup_ + 1U)) & 0xFFU;
    // With PRIGROUP 5 the mask is 0xC0, so field 0x70 falls in group 0x40. With 7 the mask is 0,
    // so no configurable exception pre-empts another.
    return static_cast<int>(field & group_mask);
}

int ExceptionState::execution_priority(const PriorityMasks& masks) const {
    int running = THREAD_PRIORITY;
    if (active_.any()) {
        for (unsigned n = 1; n < COUNT; ++n) {
            if (active_[n]) {
                running = std::min(running, group_priority(n));
            }
        }
    }
    // A BASEPRI of 0 means no masking; taken as a priority it would block every configurable
    // exception.
    if ((masks.basepri & PRIORITY_BITS_MASK) != 0) {
        running = std::min(running, group_of(masks.basepri & PRIORITY_BITS_MASK));
    }
    if (masks.primask) {
        running = std::min(running, 0);
    }
    if (masks.faultmask) {
        running = std::min(running, -1);
    }
    return running;
}

unsigned ExceptionState::highest_pending() const {
    if (pending_.none()) {
        return 0;
    }
    unsigned best = 0;
    for (unsigned n = 1; n < COUNT; ++n) {
        if (pending_[n] && enabled(n) && (best == 0 || precedes(*this, n, best))) {
            best = n;
        }
    }
    return best;
}

unsigned ExceptionState::preempting(int execution_priority) const {
    const unsigned best = highest_pending();
    // Grouping only drops low bits, so if the winner cannot pre-empt, no other pending exception
    // can. An equal group priority waits.
    return best != 0 && group_priority(best) < execution_priority ? best : 0U;
}

bool ExceptionState::may_preempt(int execution_priority) const {
    for (unsigned n = 1; n < COUNT; ++n) {
        // Device interrupts count even when idle, so source_running_ matters only for system
        // exceptions such as SysTick.
        const bool could_pend = pending_[n] || source_running_[n] || (n >= FIRST_IRQ);
        if (could_pend && enabled(n) && group_priority(n) < execution_priority) {
            return true;
        }
    }
    return false;
}

unsigned ExceptionState::fault_target(unsigned fault, int execution_priority) const {
    if (enabled(fault) && group_priority(fault) < execution_priority) {
        return fault;
    }
    // HardFault's own level is -1, so a fault raised at -1 or -2 has nowhere to go and gives 0.
    return execution_priority > group_priority(HARD_FAULT) ? HARD_FAULT : 0U;
}

void ExceptionState::activate(unsigned n) {
    pending_[n] = false;
    active_[n] = true;
}

void ExceptionState::deactivate(unsigned n) {
    if (n < COUNT) {
        active_[n] = false;
        pending_[n] = pending_[n] || line_high_[n];
    }
}

unsigned ExceptionState::active_count() const {
    return static_cast<unsigned>(active_.count());
}

}  // namespace f303sim
