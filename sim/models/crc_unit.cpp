/*
 * Computes the CRC one bit at a time as data is written to DR. A write goes through feed, which
 * reverses the input, shifts it in and stores the outcome with load_register; a read of DR goes
 * through result, which reverses the output. Each fault acts at one point of that path, so an
 * error in the calculation register spreads into later data while a readout error does not. A
 * reset replaces state_ but keeps faults_ and the count of data writes.
 */
#include "crc_unit.h"

#include <algorithm>

namespace f303sim {
namespace {

constexpr uint32_t CR_WRITABLE = in(CrcUnit::REGISTERS, CrcUnit::CR).writable();
constexpr uint32_t IDR_WRITABLE = in(CrcUnit::REGISTERS, CrcUnit::IDR).writable();

constexpr uint32_t low_mask(unsigned bits) {
    // Shifting a 32-bit value by 32 is undefined, so the full mask is a case of its own; 7 bits
    // give 0x7F.
    return bits >= 32 ? 0xFFFFFFFFU : (1U << bits) - 1U;
}

// Bit order reversed within each `unit`-bit group of a `bits`-bit datum.
uint32_t reflect_groups(uint32_t data, unsigned bits, unsigned unit) {
    uint32_t result = 0;
    for (unsigned start = 0; start < bits; start += unit) {
        // With 16 bits in units of 8, 0x1234 becomes 0x482C: each byte is reversed and stays in
        // its place.
        result |= reflect(data >> start, unit) << start;
    }
    return result;
}

}  // namespace

CrcUnit::CrcUnit(const Faults& faults) : faults_(faults) {
    // The reset value too has to pass through the stuck bits, or the first CRC would start from a
    // value the faulty register cannot hold.
    load_register(state_.crc);
}

void CrcUnit::reset() {
    state_ = State{};
    // The stuck bits hold through a reset too.
    load_register(state_.crc);
}

void CrcUnit::power_on() {
    // Cleared here and not in reset, so lost_data_write counts across resets.
    data_writes_ = 0;
    Peripheral::power_on();
}

uint32_t reflect(uint32_t value, unsigned bits) {
    uint32_t result = 0;
    for (unsigned bit = 0; bit < bits; ++bit) {
        result = (result << 1U) | ((value >> bit) & 1U);
    }
    return result;
}

unsigned CrcUnit::width() const {
    constexpr unsigned widths[] = {32, 16, 8, 7};
    return widths[CR_POLYSIZE.extract(state_.cr)];
}

void CrcUnit::feed(uint32_t data, unsigned bits) {
    // REV_IN reverses by byte, half-word or word; a narrower write is reversed within itself.
    constexpr unsigned reversal_unit[] = {0, 8, 16, 32};
    const unsigned unit =
        faults_.input_reversal_lost ? 0U : reversal_unit[CR_REV_IN.extract(state_.cr)];
    if (unit != 0) {
        data = reflect_groups(data, bits, std::min(unit, bits));
    }
    // The unit shifts each datum in most significant bit first.
    const unsigned w = width();
    const uint32_t mask = low_mask(w);
    uint32_t crc = state_.crc & mask;
    // Counts from bits - 1 down to 0; the test comes before the decrement takes effect, so the
    // unsigned index ends the loop correctly. With width 8, polynomial 0x07 and a CRC of 0, the
    // byte 0x80 gives 0x07 after its first bit and 0x89 after its last.
    for (unsigned i = bits; i-- > 0;) {
        const uint32_t feedback = ((crc >> (w - 1U)) ^ (data >> i)) & 1U;
        crc = (crc << 1U) & mask;
        if (feedback != 0) {
            crc ^= polynomial() & mask;
        }
    }
    load_register(crc);
}

void CrcUnit::load_register(uint32_t value) {
    // The register takes a whole datum at a time, so a stuck bit shows between data.
    state_.crc = (value & ~faults_.register_stuck_low) | faults_.register_stuck_high;
}

uint32_t CrcUnit::result() const {
    const unsigned w = width();
    const uint32_t crc = state_.crc & low_mask(w);
    // Reversed within the CRC's own width, so a 7-bit result stays in the low 7 bits.
    return (state_.cr & CR_REV_OUT) != 0 && !faults_.output_reversal_lost ? reflect(crc, w) : crc;
}

std::optional<uint32_t> CrcUnit::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case DR:
            // The XOR comes first and stuck-high last, so a bit in both stuck masks reads 1.
            // state_.crc is left alone.
            value = ((result() ^ faults_.readout_xor) & ~faults_.readout_stuck_low) |
                    faults_.readout_stuck_high;
            break;
        case IDR:
            value = state_.idr;
            break;
        case CR:
            value = state_.cr;  // RESET always reads 0
            break;
        case INIT:
            value = initial_value();
            break;
        case POL:
            value = polynomial();
            break;
        default:
            return std::nullopt;
    }
    return extract_lanes(value, offset, size);
}

bool CrcUnit::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case DR: {
            // Counted before the comparison, so the first write is number 1 and a lost_data_write
            // of 0 matches none. The lost write still returns true, and the bus treats it as
            // taken.
            ++data_writes_;
            if (data_writes_ == faults_.lost_data_write) {
                return true;
            }
            if (size == 1 && faults_.byte_write_as_word) {
                // The multiplication copies the byte into all four lanes: 0xAB becomes 0xABABABAB.
                feed((value & 0xFFU) * 0x01010101U, 32);
            } else if (size == 4 && faults_.word_write_as_byte) {
                feed(value & 0xFFU, 8);
            } else {
                // Each write feeds exactly its own width.
                feed(value & low_mask(size * 8U), size * 8U);
            }
            return true;
        }
        case IDR:
            state_.idr = merge_lanes(state_.idr, offset, size, value) & IDR_WRITABLE;
            return true;
        case CR: {
            const uint32_t written = merge_lanes(state_.cr, offset, size, value);
            state_.cr =
                ((written & ~faults_.control_stuck_low) | faults_.control_stuck_high) & CR_WRITABLE;
            // Tests the value as written, before stuck bits and the writable mask. Only the
            // calculation register is reloaded; IDR, INIT and POL keep their contents.
            if ((written & CR_RESET) != 0 && !faults_.reset_ignored) {
                load_register(initial_value());
            }
            return true;
        }
        case INIT:
            // Leaves the running CRC as it is; the new value counts from the next RESET through
            // CR.
            state_.init = merge_lanes(state_.init, offset, size, value);
            return true;
        case POL:
            // Takes effect with the next datum fed, without restarting the calculation.
            state_.pol = merge_lanes(state_.pol, offset, size, value);
            return true;
        default:
            return false;
    }
}

}  // namespace f303sim
