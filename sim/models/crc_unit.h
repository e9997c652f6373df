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

  private:
    static constexpr Field DR_FIELDS[] = {{0, 32, "DR"}};
    static constexpr Field IDR_FIELDS[] = {{0, 8, "IDR"}};
    static constexpr Field CR_FIELDS[] = {
        {0, 1, "RESET", Access::WriteOnly},
        {3, 2, "POLYSIZE"},
        {5, 2, "REV_IN"},
        {7, 1, "REV_OUT"},
    };
    static constexpr Field INIT_FIELDS[] = {{0, 32, "INIT"}};
    static constexpr Field POL_FIELDS[] = {{0, 32, "POL"}};

  public:
    static constexpr Register REGISTERS[] = {
        {"DR", DR, 0xFFFFFFFF, DR_FIELDS},
        {"IDR", IDR, 0, IDR_FIELDS},
        {"CR", CR, 0, CR_FIELDS},
        {"INIT", INIT, 0xFFFFFFFF, INIT_FIELDS},
        {"POL", POL, 0x04C11DB7, POL_FIELDS},
    };

    static constexpr uint32_t CR_RESET = in(REGISTERS, CR).bit("RESET");
    static constexpr Field CR_POLYSIZE = in(REGISTERS, CR).field("POLYSIZE");
    static constexpr Field CR_REV_IN = in(REGISTERS, CR).field("REV_IN");
    static constexpr uint32_t CR_REV_OUT = in(REGISTERS, CR).bit("REV_OUT");

    CrcUnit() = default;
    explicit CrcUnit(const Faults& faults);

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    void power_on() override;
    std::span<const Register> registers() const override { return REGISTERS; }
    // The faults from the next reset on.
    void set_faults(const Faults& faults) { faults_ = faults; }

    // The CRC width the POLYSIZE field selects.
    unsigned width() const;
    // Writes to the data register so far, lost ones included.
    uint64_t data_writes() const { return data_writes_; }

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t crc = in(REGISTERS, DR).reset;
        uint32_t idr = in(REGISTERS, IDR).reset;
        uint32_t cr = in(REGISTERS, CR).reset;
        uint32_t init = in(REGISTERS, INIT).reset;
        uint32_t pol = in(REGISTERS, POL).reset;
    };

    void feed(uint32_t data, unsigned bits);
    // Loads the calculation register, through its stuck bits.
    void load_register(uint32_t value);
    uint32_t result() const;
    // The registers as they hold what was written, flipped bits and all.
    uint32_t polynomial() const { return state_.pol ^ faults_.polynomial_flip; }
    uint32_t initial_value() const { return state_.init ^ faults_.init_flip; }

    Faults faults_;
    State state_;
    uint64_t data_writes_ = 0;
};

// The low `bits` bits of `value` in reverse order.
uint32_t reflect(uint32_t value, unsigned bits);

}  // namespace f303sim
