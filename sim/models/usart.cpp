#include "usart.h"

#include <algorithm>
#include <bit>

namespace f303sim {
namespace {

// Frame format fields, which can change only while the USART is disabled.
constexpr uint32_t CR1_FRAME_FIELDS =
    Usart::CR1_M1 | Usart::CR1_M0 | Usart::CR1_OVER8 | Usart::CR1_PCE | Usart::CR1_PS;
constexpr uint32_t CR1_WRITABLE = in(Usart::REGISTERS, Usart::CR1).writable();
constexpr uint32_t CR2_WRITABLE = in(Usart::REGISTERS, Usart::CR2).writable();
constexpr uint32_t BRR_WRITABLE = in(Usart::REGISTERS, Usart::BRR).writable();
constexpr uint32_t TDR_WRITABLE = in(Usart::REGISTERS, Usart::TDR).writable();
// With OVER8, BRR[2:0] holds USARTDIV[3:1].
constexpr Field BRR_FRACTION_OVER8{0, 3};
constexpr Field BRR_MANTISSA{4, 12};

}  // namespace

Usart::FrameShape Usart::shape() const {
    // M1:M0 = 00 is 8 data bits, 01 is 9, 10 is 7, parity included.
    unsigned data_bits = 8;
    if ((state_.cr1 & CR1_M1) != 0) {
        data_bits = 7;
    } else if ((state_.cr1 & CR1_M0) != 0) {
        data_bits = 9;
    }
    // STOP: 1, 0.5, 2 or 1.5 stop bits.
    constexpr unsigned stop_halves[] = {2, 1, 4, 3};
    return {data_bits, stop_halves[CR2_STOP.extract(state_.cr2)]};
}

Picoseconds Usart::half_bit_time(Picoseconds start, uint64_t half) const {
    // Oversampling by 16: baud = fck / USARTDIV and BRR is USARTDIV. By 8: baud =
    // 2 fck / USARTDIV, BRR[2:0] holding USARTDIV[3:1].
    const bool over8 = (state_.cr1 & CR1_OVER8) != 0;
    const uint64_t usartdiv =
        over8 ? ((state_.brr & BRR_MANTISSA.mask()) | (BRR_FRACTION_OVER8.extract(state_.brr) << 1))
              : state_.brr;
    const uint64_t half_bit_clocks_times_4 = usartdiv * (over8 ? 1U : 2U);
    // A half bit is usartdiv / (2 fck) seconds (or / (4 fck) with OVER8).
    return start + cycles_to_time(half * half_bit_clocks_times_4, uint64_t{kernel_hz_} * 4U);
}

Picoseconds Usart::frame_duration() const {
    if (kernel_hz_ == 0 || state_.brr == 0) {
        return NEVER;
    }
    return half_bit_time(0, shape().half_bits());
}

bool Usart::transmitter_on() const {
    return (state_.cr1 & (CR1_UE | CR1_TE)) == (CR1_UE | CR1_TE);
}

bool Usart::receiver_on() const {
    return (state_.cr1 & (CR1_UE | CR1_RE)) == (CR1_UE | CR1_RE);
}

uint32_t Usart::isr() const {
    // The enables are taken into account in the kernel clock's domain: without that clock,
    // say with the LSE selected but not started, they are never acknowledged.
    const bool clocked = kernel_hz_ != 0;
    return (state_.ore ? ISR_ORE : 0U) | (state_.rxne ? ISR_RXNE : 0U) | (state_.tc ? ISR_TC : 0U) |
           (state_.tdr_full ? 0U : ISR_TXE) | (state_.receiving.end != NEVER ? ISR_BUSY : 0U) |
           (transmitter_on() && clocked ? ISR_TEACK : 0U) |
           (receiver_on() && clocked ? ISR_REACK : 0U);
}

void Usart::update_interrupt() {
    interrupt_.set_level(((state_.cr1 & CR1_TXEIE) != 0 && !state_.tdr_full) ||
                         ((state_.cr1 & CR1_TCIE) != 0 && state_.tc) ||
                         ((state_.cr1 & CR1_RXNEIE) != 0 && (state_.rxne || state_.ore)) ||
                         ((state_.cr3 & CR3_EIE) != 0 && state_.ore));
}

// Reading RDR takes the received character: RXNE clears.
std::optional<uint32_t> Usart::read(uint32_t offset, unsigned size) {
    const std::optional<uint32_t> value = peek(offset, size);
    if ((offset & ~3U) == RDR) {
        state_.rxne = false;
        update_interrupt();
    }
    return value;
}

std::optional<uint32_t> Usart::peek(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case CR1:
            value = state_.cr1;
            break;
        case CR2:
            value = state_.cr2;
            break;
        case BRR:
            value = state_.brr;
            break;
        case RQR:
        case ICR:
            value = 0;  // write-only
            break;
        case ISR:
            value = isr();
            break;
        case RDR:
            value = state_.rdr;
            break;
        case TDR:
            value = state_.tdr;
            break;
        default:
            return read_stored(state_, stored(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

std::span<const StoredRegister<Usart::State>> Usart::stored() {
    static constexpr StoredRegister<State> plain[] = {
        {&State::cr3, in(REGISTERS, CR3)},
        {&State::gtpr, in(REGISTERS, GTPR)},
        {&State::rtor, in(REGISTERS, RTOR)},
    };
    return plain;
}

bool Usart::write(uint32_t offset, unsigned size, uint32_t value) {
    const bool enabled = (state_.cr1 & CR1_UE) != 0;
    switch (offset & ~3U) {
        case CR1:
            write_cr1(merge_lanes(state_.cr1, offset, size, value));
            break;
        case CR2:
            // Every field here except the address may change only while disabled.
            if (!enabled) {
                state_.cr2 = merge_lanes(state_.cr2, offset, size, value) & CR2_WRITABLE;
            }
            break;
        case BRR:
            if (!enabled) {
                state_.brr = merge_lanes(state_.brr, offset, size, value) & BRR_WRITABLE;
            }
            break;
        case RQR:
            if ((place_lanes(offset, size, value) & RQR_RXFRQ) != 0) {
                state_.rxne = false;
            }
            break;
        case ISR:
        case RDR:
            break;  // read-only
        case ICR: {
            const uint32_t clear = place_lanes(offset, size, value);
            if ((clear & ICR_TCCF) != 0) {
                state_.tc = false;
            }
            if ((clear & ICR_ORECF) != 0) {
                state_.ore = false;
            }
            break;
        }
        case TDR:
            // Writing while TXE is clear overwrites the byte still waiting.
            state_.tdr =
                static_cast<uint16_t>(merge_lanes(state_.tdr, offset, size, value) & TDR_WRITABLE);
            state_.tdr_full = true;
            state_.tc = false;
            if (next_transmit_start() <= now_) {
                start_transmit(now_);
            }
            break;
        default:
            if (!write_stored(state_, stored(), offset, size, value)) {
                return false;
            }
            break;
    }
    update_interrupt();
    return true;
}

void Usart::write_cr1(uint32_t value) {
    const uint32_t before = state_.cr1;
    uint32_t written = value & CR1_WRITABLE;
    if ((before & CR1_UE) != 0) {
        written = (written & ~CR1_FRAME_FIELDS) | (before & CR1_FRAME_FIELDS);
    }
    state_.cr1 = written;
    if ((before & CR1_UE) != 0 && (written & CR1_UE) == 0) {
        disable();
        return;
    }
    // Enabling the transmitter first sends an idle frame.
    const bool was_transmitting = (before & (CR1_UE | CR1_TE)) == (CR1_UE | CR1_TE);
    if (transmitter_on() && !was_transmitting) {
        const Picoseconds idle = frame_duration();
        state_.idle_until = idle == NEVER ? NEVER : now_ + idle;
    }
}

// Whatever was on its way out or coming in is lost; the interrupt request drops.
void Usart::reset() {
    state_ = State{};
    update_interrupt();
}

// Clearing UE stops the prescalers and outputs at once and discards what was going on.
void Usart::disable() {
    state_.shifting = false;
    state_.tdr_full = false;
    state_.tc = true;
    state_.idle_until = 0;
    state_.rxne = false;
    state_.ore = false;
    state_.arriving.clear();
    state_.receiving = {0, 0, NEVER};
}

Picoseconds Usart::next_transmit_start() const {
    if (!state_.tdr_full || !transmitter_on() || frame_duration() == NEVER ||
        state_.frames_started >= faults_.stall_after_frames) {
        return NEVER;
    }
    Picoseconds at = std::max(now_, state_.idle_until);
    if (state_.shifting) {
        at = std::max(at, state_.shift.end);
    }
    if (at >= faults_.stall_from && at < faults_.stall_until) {
        at = faults_.stall_until;
    }
    return at;
}

void Usart::start_transmit(Picoseconds at) {
    state_.shift = {state_.tdr, at, at + frame_duration()};
    state_.shifting = true;
    state_.tdr_full = false;
    ++state_.frames_started;
}

Picoseconds Usart::untold_tx_levels_from() const {
    return state_.shifting ? std::min(state_.shift.start, now_) : now_;
}

void Usart::finish_transmit() {
    emit_waveform(state_.shift);  // while still shifting: these edges are not told yet
    state_.shifting = false;
    if (on_transmit_) {
        on_transmit_(state_.shift);
    }
    if (!state_.tdr_full) {
        state_.tc = true;
    }
}

void Usart::finish_receive() {
    const Frame frame = state_.receiving;
    // A frame completing while RDR is still unread is an overrun, unless overrun detection is
    // disabled, in which case it replaces the unread data.
    if (state_.rxne && (state_.cr3 & CR3_OVRDIS) == 0) {
        state_.ore = true;
    } else {
        state_.rdr = frame.data;
        state_.rxne = true;
    }
    state_.receiving = {0, 0, NEVER};
    if (!state_.arriving.empty()) {
        state_.receiving = {state_.arriving.front(), frame.end, frame.end + frame_duration()};
        state_.arriving.pop_front();
    }
    if (on_receive_) {
        on_receive_(frame);
    }
}

void Usart::receive(uint16_t data) {
    if (!receiver_on() || frame_duration() == NEVER) {
        return;  // nobody is listening: the frame is lost
    }
    if (state_.receiving.end == NEVER) {
        state_.receiving = {data, now_, now_ + frame_duration()};
    } else {
        state_.arriving.push_back(data);
    }
}

Picoseconds Usart::next_event() const {
    const Picoseconds transmit_end = state_.shifting ? state_.shift.end : NEVER;
    const Picoseconds transmit_start = state_.shifting ? NEVER : next_transmit_start();
    return std::min({transmit_end, transmit_start, state_.receiving.end});
}

void Usart::advance(Picoseconds now) {
    while (next_event() <= now) {
        const Picoseconds at = next_event();
        if (state_.shifting && state_.shift.end == at) {
            finish_transmit();
            // The next byte, already waiting, follows without a gap.
            now_ = at;
            if (next_transmit_start() == at) {
                start_transmit(at);
            }
        } else if (state_.receiving.end == at) {
            finish_receive();
        } else {
            start_transmit(at);
        }
    }
    now_ = now;
    update_interrupt();
}

void Usart::emit_waveform(const Frame& frame) const {
    if (!on_tx_level_) {
        return;
    }
    const FrameShape format = shape();
    const unsigned parity_bits = (state_.cr1 & CR1_PCE) != 0 ? 1U : 0U;
    const unsigned payload_bits = format.data_bits - parity_bits;
    const uint32_t payload = frame.data & ((1U << payload_bits) - 1U);
    // Parity makes the count of ones even (PS=0) or odd (PS=1).
    const uint32_t parity =
        (static_cast<uint32_t>(std::popcount(payload)) + ((state_.cr1 & CR1_PS) != 0 ? 1U : 0U)) &
        1U;
    uint32_t data_bits = 0;  // in the order they go out
    for (unsigned i = 0; i < payload_bits; ++i) {
        const unsigned source = (state_.cr2 & CR2_MSBFIRST) != 0 ? payload_bits - 1 - i : i;
        data_bits |= ((payload >> source) & 1U) << i;
    }
    data_bits |= parity_bits != 0 ? parity << payload_bits : 0U;
    if ((state_.cr2 & CR2_DATAINV) != 0) {
        data_bits = ~data_bits & ((1U << format.data_bits) - 1U);
    }
    const bool inverted = (state_.cr2 & CR2_TXINV) != 0;
    bool level = !inverted;  // idle
    auto drive = [&](bool bit, unsigned bit_index) {
        const bool pin = bit != inverted;
        if (pin != level) {
            level = pin;
            on_tx_level_(half_bit_time(frame.start, 2ULL * bit_index), pin);
        }
    };
    drive(false, 0);  // start bit
    for (unsigned i = 0; i < format.data_bits; ++i) {
        drive(((data_bits >> i) & 1U) != 0, i + 1);
    }
    drive(true, format.data_bits + 1);  // stop bits, then idle
}

}  // namespace f303sim
