/*
 * Answers register reads and writes for the system control block. Most of what it shows lives in
 * the shared ExceptionState, so ICSR, SHCSR and the priority bytes are rebuilt from it on each
 * read, and writes become calls that pend, enable or prioritise exceptions. SCR, CCR and CPACR are
 * kept here. Accesses may be narrower than a word: each is reduced to its word offset, and the
 * lane helpers then select or merge the bytes concerned.
 */
#include "scb.h"

namespace f303sim {
namespace {

// Masks are looked up by name in the header's field tables at compile time, so a bit is moved in
// one place.
constexpr const Register& ICSR_REGISTER = in(Scb::REGISTERS, Scb::ICSR);
constexpr uint32_t ICSR_RETTOBASE = ICSR_REGISTER.bit("RETTOBASE");
constexpr Field ICSR_VECTPENDING = ICSR_REGISTER.field("VECTPENDING");
constexpr uint32_t ICSR_ISRPENDING = ICSR_REGISTER.bit("ISRPENDING");
constexpr uint32_t ICSR_PENDSTCLR = ICSR_REGISTER.bit("PENDSTCLR");
constexpr uint32_t ICSR_PENDSTSET = ICSR_REGISTER.bit("PENDSTSET");
constexpr uint32_t ICSR_PENDSVCLR = ICSR_REGISTER.bit("PENDSVCLR");
constexpr uint32_t ICSR_PENDSVSET = ICSR_REGISTER.bit("PENDSVSET");
constexpr uint32_t ICSR_NMIPENDSET = ICSR_REGISTER.bit("NMIPENDSET");
constexpr uint32_t VTOR_TBLOFF = in(Scb::REGISTERS, Scb::VTOR).writable();
// VECTKEY written, VECTKEYSTAT read.
constexpr Field AIRCR_KEY = in(Scb::REGISTERS, Scb::AIRCR).field("VECTKEY");
constexpr Field AIRCR_PRIGROUP = in(Scb::REGISTERS, Scb::AIRCR).field("PRIGROUP");
constexpr uint32_t AIRCR_RESET = in(Scb::REGISTERS, Scb::AIRCR).reset;
constexpr uint32_t CCR_WRITABLE = in(Scb::REGISTERS, Scb::CCR).writable();
// One past SHPR3's last byte. It equals SHCSR's offset, so range tests must exclude it.
constexpr uint32_t SHPR3_END = 0x24;
// Gives a bit position, not a mask, because the users shift by it.
consteval uint32_t shcsr_bit(std::string_view name) {
    return in(Scb::REGISTERS, Scb::SHCSR).field(name).shift;
}
// The three enables are adjacent, bits 16 to 18, so one shift plus an index reaches each.
constexpr uint32_t SHCSR_ENABLE_SHIFT = shcsr_bit("MEMFAULTENA");  // BUSFAULTENA, USGFAULTENA

// SHCSR's active and pended bits: which exception each stands for.
struct HandlerBit {
    uint32_t bit;
    unsigned exception;
    bool pended;  // else active
};
// Pended bits run usage, memory, bus (12 to 14), unlike the active bits, so each row names its
// exception instead of relying on order.
constexpr HandlerBit SHCSR_STATE_BITS[] = {
    {shcsr_bit("MEMFAULTACT"), ExceptionState::MEM_MANAGE, false},
    {shcsr_bit("BUSFAULTACT"), ExceptionState::BUS_FAULT, false},
    {shcsr_bit("USGFAULTACT"), ExceptionState::USAGE_FAULT, false},
    {shcsr_bit("SVCALLACT"), ExceptionState::SVCALL, false},
    {shcsr_bit("MONITORACT"), 12, false},
    {shcsr_bit("PENDSVACT"), ExceptionState::PENDSV, false},
    {shcsr_bit("SYSTICKACT"), ExceptionState::SYSTICK, false},
    {shcsr_bit("USGFAULTPENDED"), ExceptionState::USAGE_FAULT, true},
    {shcsr_bit("MEMFAULTPENDED"), ExceptionState::MEM_MANAGE, true},
    {shcsr_bit("BUSFAULTPENDED"), ExceptionState::BUS_FAULT, true},
    {shcsr_bit("SVCALLPENDED"), ExceptionState::SVCALL, true},
};
// The order must match SHCSR's enable bits: entry i belongs to bit 16 + i.
constexpr unsigned CONFIGURABLE_FAULTS[] = {ExceptionState::MEM_MANAGE, ExceptionState::BUS_FAULT,
                                            ExceptionState::USAGE_FAULT};

// System handlers with a priority byte in SHPR1-3; the others' bytes are reserved.
bool has_priority_byte(unsigned exception) {
    return exception == ExceptionState::MEM_MANAGE || exception == ExceptionState::BUS_FAULT ||
           exception == ExceptionState::USAGE_FAULT || exception == ExceptionState::SVCALL ||
           exception == 12 || exception == ExceptionState::PENDSV ||
           exception == ExceptionState::SYSTICK;
}

}  // namespace

// Registers that are plain storage, handled by the default cases of read() and write(). The table
// is static, so the returned span stays valid after the call.
std::span<const StoredRegister<Scb::State>> Scb::stored() {
    static constexpr StoredRegister<State> plain[] = {
        {&State::scr, in(REGISTERS, SCR)},
        {&State::cpacr, in(REGISTERS, CPACR)},
    };
    return plain;
}

uint32_t Scb::icsr() const {
    bool device_pending = false;
    // Starts at the first device interrupt, so a pending SysTick or PendSV does not raise
    // ISRPENDING.
    for (unsigned n = ExceptionState::FIRST_IRQ; n < ExceptionState::COUNT; ++n) {
        device_pending = device_pending || exceptions_.pending(n);
    }
    // The current exception number needs no shift because VECTACTIVE starts at bit 0. RETTOBASE is
    // set with no or one active exception: with only exception 15 running, these two parts give
    // 0x80F.
    return exceptions_.current() | (exceptions_.active_count() <= 1 ? ICSR_RETTOBASE : 0U) |
           ICSR_VECTPENDING.place(exceptions_.highest_pending()) |
           (device_pending ? ICSR_ISRPENDING : 0U) |
           (exceptions_.pending(ExceptionState::SYSTICK) ? ICSR_PENDSTSET : 0U) |
           (exceptions_.pending(ExceptionState::PENDSV) ? ICSR_PENDSVSET : 0U) |
           (exceptions_.pending(ExceptionState::NMI) ? ICSR_NMIPENDSET : 0U);
}

// Nothing is stored for SHCSR. write() also uses this value to fill in the bytes that a narrow
// write leaves out.
uint32_t Scb::shcsr() const {
    uint32_t value = 0;
    for (const HandlerBit& state : SHCSR_STATE_BITS) {
        const bool set = state.pended ? exceptions_.pending(state.exception)
                                      : exceptions_.active(state.exception);
        value |= (set ? 1U : 0U) << state.bit;
    }
    for (unsigned i = 0; i < 3; ++i) {
        value |= (exceptions_.enabled(CONFIGURABLE_FAULTS[i]) ? 1U : 0U)
                 << (SHCSR_ENABLE_SHIFT + i);
    }
    return value;
}

std::optional<uint32_t> Scb::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3U;
    uint32_t value = 0;
    // Handled before the switch, which has no cases for SHPR1 to SHPR3.
    if (word_offset >= SHPR1 && word_offset < SHPR3_END) {
        for (unsigned byte = 0; byte < 4; ++byte) {
            // SHPR1 begins with exception 4 and each byte is one exception: byte 3 of SHPR3 is 4 +
            // 8 + 3 = 15, SysTick. Reserved bytes stay zero.
            const unsigned exception = 4 + (word_offset - SHPR1) + byte;
            if (has_priority_byte(exception)) {
                value |= uint32_t{exceptions_.priority_field(exception)} << (8 * byte);
            }
        }
        return extract_lanes(value, offset, size);
    }
    switch (word_offset) {
        case CPUID:
            value = in(REGISTERS, CPUID).reset;
            break;
        case ICSR:
            value = icsr();
            break;
        case VTOR:
            value = exceptions_.vector_table();
            break;
        case AIRCR:
            // The upper half reads as 0xFA05, not the key 0x05FA, so writing a read value back
            // unchanged is ignored.
            value = AIRCR_RESET | AIRCR_PRIGROUP.place(exceptions_.priority_grouping());
            break;
        case CCR:
            value = state_.ccr;
            break;
        case SHCSR:
            value = shcsr();
            break;
        case CFSR:
            value = exceptions_.cfsr;
            break;
        case HFSR:
            value = exceptions_.hfsr;
            break;
        case MMFAR:
            value = exceptions_.mmfar;
            break;
        case BFAR:
            value = exceptions_.bfar;
            break;
        default:
            // Takes the original offset, not the word offset, since read_stored() is also given
            // the access size.
            return read_stored(state_, stored(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

// Each set bit is a request and zeros change nothing. The caller must therefore not merge in the
// present ICSR, or bits that read as pending would count as new requests.
void Scb::write_icsr(uint32_t value) {
    if ((value & ICSR_NMIPENDSET) != 0) {
        exceptions_.set_pending(ExceptionState::NMI);
    }
    // Set is tested first, so it wins if a write carries both the set and the clear bit.
    if ((value & ICSR_PENDSVSET) != 0) {
        exceptions_.set_pending(ExceptionState::PENDSV);
    } else if ((value & ICSR_PENDSVCLR) != 0) {
        exceptions_.set_pending(ExceptionState::PENDSV, false);
    }
    if ((value & ICSR_PENDSTSET) != 0) {
        exceptions_.set_pending(ExceptionState::SYSTICK);
    } else if ((value & ICSR_PENDSTCLR) != 0) {
        exceptions_.set_pending(ExceptionState::SYSTICK, false);
    }
}

// Here zeros do act: a clear pended bit withdraws the exception and a clear enable bit disables
// the fault. The value must be a complete word, with current state in the bytes not written.
void Scb::write_shcsr(uint32_t value) {
    for (const HandlerBit& state : SHCSR_STATE_BITS) {
        // Active bits are left alone: rewriting them is for context switchers, not modelled.
        if (state.pended) {
            exceptions_.set_pending(state.exception, ((value >> state.bit) & 1U) != 0);
        }
    }
    for (unsigned i = 0; i < 3; ++i) {
        exceptions_.set_enabled(CONFIGURABLE_FAULTS[i],
                                ((value >> (SHCSR_ENABLE_SHIFT + i)) & 1U) != 0);
    }
}

bool Scb::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3U;
    if (word_offset >= SHPR1 && word_offset < SHPR3_END) {
        for (unsigned byte = 0; byte < size; ++byte) {
            // Counts from the accessed byte, not the word, so that single priorities can be
            // written: a byte at 0x23 gives 4 + 11 + 0 = 15, and only SysTick changes.
            const unsigned exception = 4 + (offset - SHPR1) + byte;
            if (has_priority_byte(exception)) {
                exceptions_.set_priority_field(exception,
                                               static_cast<uint8_t>(value >> (8 * byte)));
            }
        }
        return true;
    }
    switch (word_offset) {
        case CPUID:
            break;  // read-only
        case ICSR:
            // Bytes outside the access are placed as zero and so request nothing.
            write_icsr(place_lanes(offset, size, value));
            break;
        case VTOR:
            // Merging keeps the bytes not written; the mask then drops bits outside TBLOFF, so
            // 0x08004040 is stored as 0x08004000.
            exceptions_.set_vector_table(
                merge_lanes(exceptions_.vector_table(), offset, size, value) & VTOR_TBLOFF);
            break;
        case AIRCR: {
            // Ignored unless the write carries the key in its upper half.
            const uint32_t written = place_lanes(offset, size, value);
            // Key and fields must come in the same write; one to the lower half alone has zero for
            // a key and does nothing. Writing 0x05FA0304 sets grouping 3 and requests a reset.
            if (AIRCR_KEY.extract(written) == AIRCR_VECTKEY) {
                exceptions_.set_priority_grouping(AIRCR_PRIGROUP.extract(written));
                if ((written & AIRCR_SYSRESETREQ) != 0 && on_reset_request_) {
                    // Runs inside the bus write. No state is touched after it, so the listener may
                    // call reset() on this block.
                    on_reset_request_();
                }
            }
            break;
        }
        case CCR:
            state_.ccr = merge_lanes(state_.ccr, offset, size, value) & CCR_WRITABLE;
            // Frame alignment is a flag in the exception state, so it has to follow each change of
            // STKALIGN.
            exceptions_.align_frames_to_8 = (state_.ccr & CCR_STKALIGN) != 0;
            break;
        case SHCSR:
            // Merged with the computed value so that a narrow write keeps the rest: byte 0x07 at
            // 0x26 enables the three faults and leaves bits 12 to 15 pended as they were.
            write_shcsr(merge_lanes(shcsr(), offset, size, value));
            break;
        case CFSR:
            // Ones clear and zeros keep: with 0x82 held, writing 0x80 leaves 0x02. Merging instead
            // of placing would also clear flags in bytes the access did not touch.
            exceptions_.cfsr &= ~place_lanes(offset, size, value);
            break;
        case HFSR:
            // Write one to clear, as for CFSR.
            exceptions_.hfsr &= ~place_lanes(offset, size, value);
            break;
        case MMFAR:
            exceptions_.mmfar = merge_lanes(exceptions_.mmfar, offset, size, value);
            break;
        case BFAR:
            exceptions_.bfar = merge_lanes(exceptions_.bfar, offset, size, value);
            break;
        default:
            return write_stored(state_, stored(), offset, size, value);
    }
    // Ignored writes, such as those to CPUID or to AIRCR without the key, still count as handled.
    return true;
}

}  // namespace f303sim
