/*
 * Writes a waveform dump as a stream, holding back one tick at a time. Once declare() has named
 * the signals, change() only stores into pending_; enter_tick() has that written when time reaches
 * a later tick, as differences from written_, and finish() writes what is left. pending_, written_
 * and identifiers_ share the signal's index.
 */
#include "vcd_writer.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace f303sim {
namespace {

constexpr char FIRST_IDENTIFIER_CHAR = '!';
constexpr std::size_t IDENTIFIER_CHARS = '~' - '!' + 1;

bool has_white_space(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

void require_name(const std::string& name, const char* what) {
    if (name.empty() || has_white_space(name)) {
        throw VcdError(std::string("VCD ") + what + " name '" + name +
                       "' is empty or has white space");
    }
}

}  // namespace

// Least significant digit first: 0 gives "!", 93 gives "~", 94 gives "!" followed by a double
// quote.
std::string VcdWriter::identifier(std::size_t index) {
    std::string code;
    do {
        code.push_back(static_cast<char>(FIRST_IDENTIFIER_CHAR + index % IDENTIFIER_CHARS));
        index /= IDENTIFIER_CHARS;
    } while (index != 0);
    return code;
}

std::string VcdWriter::timescale(Picoseconds resolution) {
    static constexpr std::array<const char*, 5> units = {"ps", "ns", "us", "ms", "s"};
    Picoseconds unit = 1;
    for (const char* name : units) {
        const Picoseconds number = resolution / unit;
        // 10000 is too large a count of ps but is 10 of ns. A resolution of 0 matches no unit and
        // throws, which keeps it out of tick()'s division.
        if (resolution % unit == 0 && (number == 1 || number == 10 || number == 100)) {
            return std::to_string(number) + " " + name;
        }
        unit *= 1000;
    }
    throw VcdError("a VCD timescale cannot be " + std::to_string(resolution) + " ps");
}

VcdWriter::VcdWriter(std::ostream& out, const VcdHeader& header)
    : VcdWriter(out, header, SignalsLater{}) {
    declare(header.scope, header.signals);
}

VcdWriter::VcdWriter(std::ostream& out, const VcdHeader& header, SignalsLater /*unused*/)
    : out_(out), resolution_(header.resolution) {
    const std::string scale = timescale(header.resolution);
    out_ << "$version " << header.version << " $end\n";
    if (!header.comment.empty()) {
        out_ << "$comment " << header.comment << " $end\n";
    }
    out_ << "$timescale " << scale << " $end\n";
}

void VcdWriter::declare(const std::string& scope, const std::vector<VcdSignal>& signals) {
    // All names are checked before the scope line goes out, so a refusal leaves no half-written
    // scope.
    require_name(scope, "scope");
    for (const VcdSignal& signal : signals) {
        require_name(signal.name, "signal");
    }
    out_ << "$scope module " << scope << " $end\n";
    for (std::size_t i = 0; i < signals.size(); ++i) {
        identifiers_.push_back(identifier(i));
        out_ << "$var wire 1 " << identifiers_.back() << " " << signals[i].name << " $end\n";
        pending_.push_back(signals[i].initial);
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
    written_ = pending_;
}

// Half a tick rounds up: at 10000 ps, 14999 is tick 1 and 15000 is tick 2. The + 1 matters at a
// resolution of 1, where 0 >= 0 would add a tick to every time.
uint64_t VcdWriter::tick(Picoseconds time) const {
    // To the nearest tick, without overflowing near the end of time.
    return time / resolution_ + (time % resolution_ >= (resolution_ + 1) / 2 ? 1U : 0U);
}

void VcdWriter::change(Picoseconds time, std::size_t signal, VcdBit value) {
    // Must come before the store: it writes the earlier tick's values, which the new one would
    // otherwise replace.
    enter_tick(tick(time));
    pending_.at(signal) = value;
}

void VcdWriter::finish(Picoseconds end) {
    const uint64_t last = tick(end);
    enter_tick(last);
    write_pending();
    // Skipped when a change already stamped this tick, or when the end is tick 0, which $dumpvars
    // stamped.
    if (last > last_timestamp_) {
        out_ << "#" << last << "\n";
    }
    out_.flush();
}

void VcdWriter::enter_tick(uint64_t tick) {
    if (tick < tick_) {
        throw VcdError("VCD change at tick " + std::to_string(tick) + " after one at tick " +
                       std::to_string(tick_));
    }
    if (tick > tick_) {
        write_pending();
        tick_ = tick;
    }
}

// The values at the end of the present tick: all of them the first time, which may include
// changes at time 0; afterwards those that differ from what was written.
void VcdWriter::write_pending() {
    // The first call comes while tick_ is still 0, so the fixed #0 is right.
    if (!dumped_) {
        out_ << "#0\n$dumpvars\n";
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            out_ << static_cast<char>(pending_[i]) << identifiers_[i] << "\n";
        }
        out_ << "$end\n";
        written_ = pending_;
        dumped_ = true;
        return;
    }
    bool stamped = false;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        // A signal that went 0, 1, 0 within the tick is skipped, and a tick with no difference
        // gets no timestamp.
        if (pending_[i] == written_[i]) {
            continue;
        }
        if (!stamped) {
            out_ << "#" << tick_ << "\n";
            last_timestamp_ = tick_;
            stamped = true;
        }
        out_ << static_cast<char>(pending_[i]) << identifiers_[i] << "\n";
        written_[i] = pending_[i];
    }
}

}  // namespace f303sim
