/*
 * Records the pin levels of a Board and writes them as a Value Change Dump. The constructor stores
 * the present levels in initial_ and registers a listener that appends later changes to changes_,
 * so it must run before the changes that are wanted. One number across the ports identifies a pin
 * in both, and is turned back into port and pin where a name or the wiring is needed. write()
 * picks the pins to show, then feeds a time-sorted copy of the changes to the VcdWriter.
 */
#include "pin_trace.h"

#include <algorithm>
#include <optional>

#include "simulation.h"

namespace f303sim {
namespace {

// Pins the board connects to something, always in the trace.
struct WiredPin {
    char port;
    unsigned pin;
    const char* function;
    std::optional<PinLevel> undriven;  // what the wiring makes of the pin when nothing drives it
};

constexpr WiredPin WIRED_PINS[] = {
    {LED_PORT, LED_PIN, "LED", std::nullopt},
    {Board::USART1_TX_PORT, Board::USART1_TX_PIN, "USART1_TX", PinLevel::High},
};

const WiredPin* wired(char port, unsigned pin) {
    const auto found =
        std::find_if(std::begin(WIRED_PINS), std::end(WIRED_PINS),
                     [&](const WiredPin& each) { return each.port == port && each.pin == pin; });
    return found == std::end(WIRED_PINS) ? nullptr : found;
}

// How to read a pin's undriven level, for the file's comment.
std::string undriven_legend() {
    std::string legend = "z: a pin nothing drives";
    for (const WiredPin& connection : WIRED_PINS) {
        if (connection.undriven) {
            legend += "; " + PinTrace::pin_name(connection.port, connection.pin) +
                      " undriven reads " + (*connection.undriven == PinLevel::High ? "1" : "0") +
                      ", held there by what it is wired to";
        }
    }
    return legend;
}

}  // namespace

// The port must be one of Board::GPIO_PORTS; another would give a number past the end of initial_.
// The numbering has to match the order in which the constructor fills initial_: pin 3 of the
// second port is GpioPort::PINS + 3.
PinTrace::PinIndex PinTrace::index(char port, unsigned pin) {
    const auto slot = std::find(Board::GPIO_PORTS.begin(), Board::GPIO_PORTS.end(), port);
    return static_cast<PinIndex>((slot - Board::GPIO_PORTS.begin()) * GpioPort::PINS + pin);
}

char PinTrace::port_of(PinIndex index) {
    return Board::GPIO_PORTS.at(index / GpioPort::PINS);
}

unsigned PinTrace::pin_of(PinIndex index) {
    return index % GpioPort::PINS;
}

std::string PinTrace::pin_name(char port, unsigned pin) {
    std::string name = std::string("P") + port + std::to_string(pin);
    if (const WiredPin* connection = wired(port, pin)) {
        name += std::string("_") + connection->function;
    }
    return name;
}

PinTrace::PinTrace(Board& board) {
    for (const char port : Board::GPIO_PORTS) {
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            initial_.push_back(board.gpio(port).level(pin));
        }
    }
    // The listener keeps a pointer to this object, which therefore has to stay at its address
    // while the board can still report changes.
    board.on_pin_change([this](char port, unsigned pin, Picoseconds time, PinLevel level) {
        changes_.push_back({time, index(port, pin), level});
    });
}

// A floating pin takes the level its wiring gives it, if any: the TX pin becomes One, while the
// LED, wired but without such a level, stays HighImpedance.
VcdBit PinTrace::shown(PinIndex index, PinLevel level) {
    if (level == PinLevel::Floating) {
        const WiredPin* connection = wired(port_of(index), pin_of(index));
        if (connection == nullptr || !connection->undriven) {
            return VcdBit::HighImpedance;
        }
        level = *connection->undriven;
    }
    return level == PinLevel::High ? VcdBit::One : VcdBit::Zero;
}

// The wired pins and those driven at some time, in port and pin order.
std::vector<PinTrace::PinIndex> PinTrace::shown_pins() const {
    std::vector<bool> driven(initial_.size(), false);
    for (std::size_t i = 0; i < initial_.size(); ++i) {
        const auto pin = static_cast<PinIndex>(i);
        driven[i] =
            initial_[i] != PinLevel::Floating || wired(port_of(pin), pin_of(pin)) != nullptr;
    }
    for (const Change& change : changes_) {
        driven[change.pin] = driven[change.pin] || change.level != PinLevel::Floating;
    }
    std::vector<PinIndex> pins;
    for (std::size_t i = 0; i < driven.size(); ++i) {
        if (driven[i]) {
            pins.push_back(static_cast<PinIndex>(i));
        }
    }
    return pins;
}

void PinTrace::write(std::ostream& out, Picoseconds end) const {
    const std::vector<PinIndex> pins = shown_pins();
    VcdHeader header{"f303sim", undriven_legend(), RESOLUTION, SCOPE, {}};
    // pins.size() is no valid signal number, so it marks the pins left out of the header.
    std::vector<std::size_t> signal_of(initial_.size(), pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        signal_of[pins[i]] = i;
        header.signals.push_back(
            {pin_name(port_of(pins[i]), pin_of(pins[i])), shown(pins[i], initial_[pins[i]])});
    }
    VcdWriter writer(out, header);

    std::vector<Change> ordered = changes_;
    // Stable, so that a pin's changes at one time keep their order and the last one wins.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Change& a, const Change& b) { return a.time < b.time; });
    for (const Change& change : ordered) {
        // A pin whose recorded levels were all Floating has changes but no signal, so its changes
        // are skipped. A change exactly at `end` is still written.
        if (signal_of[change.pin] < pins.size() && change.time <= end) {
            writer.change(change.time, signal_of[change.pin], shown(change.pin, change.level));
        }
    }
    writer.finish(end);
}

}  // namespace f303sim
