/*
 * Translates reads and writes of the NVIC register block into calls on ExceptionState, which holds
 * the enable, pending, active and priority state. Reads build a whole word and then extract the
 * bytes asked for; writes act per interrupt bit or per priority byte. Interrupt numbers in the
 * registers count from 0, so each is shifted by FIRST_IRQ before it reaches the exception state.
 */
#include "nvic.h"

namespace f303sim {
namespace {

// Must stay a power of two: one less than it serves as the mask for the offset within an array.
constexpr uint32_t BIT_ARRAY_SIZE = 0x80;
constexpr uint32_t IPR_SIZE = 0xF0;  // 240 priority bytes, of which 82 are implemented
constexpr Field STIR_INTID{0, 9, "INTID"};

}  // namespace

template <typename Bit>
uint32_t Nvic::collect(uint32_t offset, Bit bit) const {
    // Offset 0x104 is word 1 of its array, so first is 32 and bit 3 stands for interrupt 35,
    // exception 51.
    const unsigned first = ((offset & (BIT_ARRAY_SIZE - 1U)) / 4U) * 32U;
    uint32_t word = 0;
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned irq = first + i;
        // With 82 interrupts the third word fills only bits 0 to 17, and later words read as zero.
        if (irq < ExceptionState::IRQS && bit(ExceptionState::FIRST_IRQ + irq)) {
            word |= 1U << i;
        }
    }
    return word;
}

std::optional<uint32_t> Nvic::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3U;
    uint32_t value = 0;
    // Set and clear registers both read the state.
    if (word_offset < ISPR) {
        value = collect(word_offset, [this](unsigned n) { return exceptions_.enabled(n); });
    } else if (word_offset < IABR) {
        value = collect(word_offset, [this](unsigned n) { return exceptions_.pending(n); });
    } else if (word_offset < IABR + BIT_ARRAY_SIZE) {
        value = collect(word_offset, [this](unsigned n) { return exceptions_.active(n); });
    } else if (word_offset >= IPR && word_offset < IPR + IPR_SIZE) {
        for (unsigned byte = 0; byte < 4; ++byte) {
            const unsigned irq = word_offset - IPR + byte;
            // Bytes past the last interrupt read as zero, because priority_field() returns 0 from
            // COUNT up.
            value |= uint32_t{exceptions_.priority_field(ExceptionState::FIRST_IRQ + irq)}
                     << (8 * byte);
        }
    } else if (word_offset != STIR) {
        return std::nullopt;
    }
    return extract_lanes(value, offset, size);
}

bool Nvic::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3U;
    if (word_offset < IABR) {
        const uint32_t bits = place_lanes(offset, size, value);
        const unsigned first = ((word_offset & (BIT_ARRAY_SIZE - 1U)) / 4U) * 32U;
        const uint32_t group = word_offset / BIT_ARRAY_SIZE;  // 0 ISER, 1 ICER, 2 ISPR, 3 ICPR
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned irq = first + i;
            // A zero bit leaves its interrupt alone, so software can change one without reading
            // the register first.
            if (((bits >> i) & 1U) == 0 || irq >= ExceptionState::IRQS) {
                continue;
            }
            const unsigned n = ExceptionState::FIRST_IRQ + irq;
            if (group < 2) {
                exceptions_.set_enabled(n, group == 0);
            } else {
                // A write of 0x20 to offset 0x184 is group 3, word 1, bit 5: it clears pending on
                // interrupt 37, unless its idle handler's line is high.
                exceptions_.set_pending(n, group == 2);
            }
        }
        return true;
    }
    if (word_offset < IABR + BIT_ARRAY_SIZE) {
        return true;  // the active bits are read-only
    }
    if (word_offset >= IPR && word_offset < IPR + IPR_SIZE) {
        // Starts from the unaligned offset and covers just the bytes written, so a byte write to
        // IPR + 5 changes interrupt 5 alone.
        for (unsigned byte = 0; byte < size; ++byte) {
            const unsigned irq = (offset - IPR) + byte;
            exceptions_.set_priority_field(ExceptionState::FIRST_IRQ + irq,
                                           static_cast<uint8_t>(value >> (8 * byte)));
        }
        return true;
    }
    if (word_offset == STIR) {
        const unsigned irq = STIR_INTID.extract(value);
        // The nine-bit field reaches 511, far past the last interrupt. A disabled interrupt is
        // still pended here, and highest_pending() passes over it until it is enabled.
        if (irq < ExceptionState::IRQS) {
            exceptions_.set_pending(ExceptionState::FIRST_IRQ + irq);
        }
        return true;
    }
    return false;
}

}  // namespace f303sim
