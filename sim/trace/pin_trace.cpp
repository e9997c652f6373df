/*
 * Gathers the board's pin changes during a run and writes them as a VCD waveform at its end. Which
 * pins get a signal is known only then, and VCD declares its signals before the first change, so
 * the changes wait in a temporary file. hear() holds recent ones in time order until the board can
 * report nothing earlier, then spool() puts them in the file; finish() declares the signals and
 * replays it.
 */
#include "pin_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace f303sim {
namespace {

std::string wired_name(const WiredPin& connection) {
    return to_string(connection.pin) + "_" + connection.function;
}

// How to read a pin's undriven level, for the file's comment.
std::string undriven_legend(const std::vector<WiredPin>& wiring) {
    std::string legend = "z: a pin nothing drives";
    for (const WiredPin& connection : wiring) {
        if (connection.undriven) {
            legend += "; " + wired_name(connection) + " undriven reads " +
                      (*connection.undriven == PinLevel::High ? "1" : "0") +
                      ", held there by what it is wired to";
        }
    }
    return legend;
}

// Put first, the serial line's entry is the one wired() finds, even if the caller lists the same
// pin.
std::vector<WiredPin> with_serial_line(std::vector<WiredPin> wiring) {
    // The serial line's receiver at the other end holds it high while nothing drives it.
    wiring.insert(
        wiring.begin(),
        WiredPin{{Board::USART1_TX_PORT, Board::USART1_TX_PIN}, "USART1_TX", PinLevel::High});
    return wiring;
}

}  // namespace

// Numbers the pins port by port: pin 3 of the second port is PINS + 3, which port_of() and
// pin_of() take apart again. `port` must be one of GPIO_PORTS, or the index lies past the last
// pin.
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

const WiredPin* PinTrace::wired(PinIndex index) const {
    const Pin pin{port_of(index), pin_of(index)};
    const auto found = std::find_if(wiring_.begin(), wiring_.end(),
                                    [pin](const WiredPin& each) { return each.pin == pin; });
    return found == wiring_.end() ? nullptr : &*found;
}

std::string PinTrace::pin_name(PinIndex index) const {
    const WiredPin* connection = wired(index);
    return connection != nullptr ? wired_name(*connection)
                                 : to_string(Pin{port_of(index), pin_of(index)});
}

PinTrace::PinTrace(Board& board, std::ostream& out, const std::vector<WiredPin>& wiring)
    : board_(board),
      wiring_(with_serial_line(wiring)),
      writer_(out, {"f303sim", undriven_legend(wiring_), RESOLUTION, SCOPE, {}},
              VcdWriter::SignalsLater{}),
      spooled_(std::tmpfile()) {
    out.flush();
    if (!spooled_) {
        throw PinTraceError(std::string("cannot make a temporary file for the pin trace: ") +
                            std::strerror(errno));
    }
    // Goes through the pins in the order index() numbers them, since both vectors are looked up by
    // that index.
    for (const char port : Board::GPIO_PORTS) {
        for (unsigned pin = 0; pin < GpioPort::PINS; ++pin) {
            const PinLevel level = board.gpio(port).level(pin);
            initial_.push_back(level);
            // A wired pin counts as driven from the start and so gets a signal even if it never
            // changes.
            driven_.push_back(level != PinLevel::Floating || wired(index(port, pin)) != nullptr);
        }
    }
    board.on_pin_change([this](char port, unsigned pin, Picoseconds time, PinLevel level) {
        hear({time, index(port, pin), level});
    });
}

VcdBit PinTrace::shown(PinIndex index, PinLevel level) const {
    if (level == PinLevel::Floating) {
        const WiredPin* connection = wired(index);
        if (connection == nullptr || !connection->undriven) {
            return VcdBit::HighImpedance;
        }
        // A floating pin is shown at the level its wiring holds it at: USART1_TX reads as 1.
        level = *connection->undriven;
    }
    return level == PinLevel::High ? VcdBit::One : VcdBit::Zero;
}

// A change goes after those heard before it at the same time or earlier, so that a pin's
// changes at one time keep their order and the last one wins; those before the time from which
// changes may still be heard are final.
void PinTrace::hear(const Change& change) {
    driven_[change.pin] = driven_[change.pin] || change.level != PinLevel::Floating;
    // With changes at 10, 20 and 20 held, one at 15 goes in second and one at 20 goes last. If the
    // board may still report changes from 20 on, 10 and 15 are then spooled and the 20s stay.
    const auto place =
        std::upper_bound(recent_.begin(), recent_.end(), change.time,
                         [](Picoseconds time, const Change& other) { return time < other.time; });
    recent_.insert(place, change);
    const Picoseconds untold = board_.pin_changes_untold_from();
    const auto final_end =
        std::find_if(recent_.begin(), recent_.end(),
                     [untold](const Change& other) { return other.time >= untold; });
    std::for_each(recent_.begin(), final_end, [this](const Change& other) { spool(other); });
    recent_.erase(recent_.begin(), final_end);
}

void PinTrace::spool(const Change& change) {
    // The first failure ends the spooling; finish() throws it before anything is declared, instead
    // of this callback throwing into the running board.
    if (spool_error_.empty() && std::fwrite(&change, sizeof change, 1, spooled_.get()) != 1) {
        spool_error_ =
            std::string("cannot keep the pin changes in a temporary file: ") + std::strerror(errno);
    }
}

// The wired pins and those driven at some time, in port and pin order.
std::vector<PinTrace::PinIndex> PinTrace::shown_pins() const {
    std::vector<PinIndex> pins;
    for (std::size_t i = 0; i < driven_.size(); ++i) {
        if (driven_[i]) {
            pins.push_back(static_cast<PinIndex>(i));
        }
    }
    return pins;
}

void PinTrace::finish(Picoseconds end) {
    std::for_each(recent_.begin(), recent_.end(), [this](const Change& change) { spool(change); });
    recent_.clear();
    if (!spool_error_.empty()) {
        throw PinTraceError(spool_error_);
    }
    const std::vector<PinIndex> pins = shown_pins();
    std::vector<VcdSignal> signals;
    // pins.size() marks a pin without a signal. With pins 0 and 5 shown, entry 0 holds 0, entry 5
    // holds 1 and the others 2.
    std::vector<std::size_t> signal_of(initial_.size(), pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        signal_of[pins[i]] = i;
        signals.push_back({pin_name(pins[i]), shown(pins[i], initial_[pins[i]])});
    }
    writer_.declare(SCOPE, signals);

    // Moving the position is also what stdio requires between writing a stream and reading it, and
    // it flushes changes still buffered.
    if (std::fseek(spooled_.get(), 0, SEEK_SET) != 0) {
        throw PinTraceError(std::string("cannot read back the pin trace's changes: ") +
                            std::strerror(errno));
    }
    std::vector<Change> batch(4096);
    for (;;) {
        const std::size_t count =
            std::fread(batch.data(), sizeof(Change), batch.size(), spooled_.get());
        for (std::size_t i = 0; i < count; ++i) {
            const Change& change = batch[i];
            if (signal_of[change.pin] < pins.size() && change.time <= end) {
                writer_.change(change.time, signal_of[change.pin], shown(change.pin, change.level));
            }
        }
        // A short count means the end of the file or an error, told apart by ferror() below.
        if (count < batch.size()) {
            break;
        }
    }
    // A read that failed part way would leave the trace short of changes while looking whole.
    if (std::ferror(spooled_.get()) != 0) {
        throw PinTraceError("cannot read back the pin trace's changes");
    }
    writer_.finish(end);
}

}  // namespace f303sim
