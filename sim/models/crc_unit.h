// The CRC calculation unit (RM0316 CRC chapter): a programmable-polynomial CRC of 7, 8, 16 or
// 32 bits fed through its data register, with optional bit reversal of input and output.
#pragma once

#include "peripheral.h"

namespace f303sim {

class CrcUnit : public Peripheral {
  public:
    // Permanent faults of the unit, each a property of one of its parts.
    struct Faults {
        uint32_t readout_xor = 0;  // every data-register read returns the true value XOR this
        // Bits of the data register's read value stuck at 0 or at 1.
        uint32_t readout_stuck_low = 0;
        uint32_t readout_stuck_high = 0;
        // Bits of the internal calculation register stuck at 0 or at 1: the error enters the
        // computation, whatever is read out.
        uint32_t register_stuck_low = 0;
        uint32_t register_stuck_high = 0;
        // Bits of the polynomial and initial-value registers that hold the opposite of what
        // was written.
        uint32_t polynomial_flip = 0;
        uint32_t init_flip = 0;
        // Bits of the control register (POLYSIZE, REV_IN, REV_OUT) stuck at 0 or at 1.
        uint32_t control_stuck_low = 0;
        uint32_t control_stuck_high = 0;
        bool input_reversal_lost = false;   // REV_IN kept in CR but not applied to the data
        bool output_reversal_lost = false;  // REV_OUT kept in CR but not applied to the result
        bool reset_ignored = false;         // CR's RESET bit does not reload the initial value
        // A byte-lane fault: an 8-bit write to DR fed as 32 bits (the byte in every lane, as the
        // bus carries it), or a 32-bit write fed as its lowest byte.
        bool byte_write_as_word = false;
        bool word_write_as_byte = false;
        uint64_t lost_data_write = 0;  // the n-th write to DR, counted from 1, is dropped; 0: none
    };

    static constexpr uint32_t DR = 0x00;
    static constexpr uint32_t IDR = 0x04;
    static constexpr uint32_t CR = 0x08;
    static constexpr uint32_t INIT = 0x10;
    static constexpr uint32_t POL = 0x14;

    static constexpr uint32_t CR_RESET = 1U << 0;
    static constexpr Field CR_POLYSIZE{3, 2};
    static constexpr Field CR_REV_IN{5, 2};
    static constexpr uint32_t CR_REV_OUT = 1U << 7;

    CrcUnit() = default;
    explicit CrcUnit(const Faults& faults);

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;

    // The CRC width the POLYSIZE field selects.
    unsigned width() const;
    // Writes to the data register so far, lost ones included.
    uint64_t data_writes() const { return data_writes_; }

  private:
    void feed(uint32_t data, unsigned bits);
    // Loads the calculation register, through its stuck bits.
    void load_register(uint32_t value);
    uint32_t result() const;
    // The registers as they hold what was written, flipped bits and all.
    uint32_t polynomial() const { return pol_ ^ faults_.polynomial_flip; }
    uint32_t initial_value() const { return init_ ^ faults_.init_flip; }

    Faults faults_;
    uint32_t crc_ = 0xFFFFFFFFU;
    uint32_t idr_ = 0;
    uint32_t cr_ = 0;
    uint32_t init_ = 0xFFFFFFFFU;
    uint32_t pol_ = 0x04C11DB7U;
    uint64_t data_writes_ = 0;
};

// The low `bits` bits of `value` in reverse order.
uint32_t reflect(uint32_t value, unsigned bits);

}  // namespace f303sim
