// The CRC calculation unit (RM0316 CRC chapter): a programmable-polynomial CRC of 7, 8, 16 or
// 32 bits fed through its data register, with optional bit reversal of input and output.
#pragma once

#include "peripheral.h"

namespace f303sim {

class CrcUnit : public Peripheral {
  public:
    struct Faults {
        uint32_t readout_xor = 0;  // every data-register read returns the true value XOR this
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
    explicit CrcUnit(Faults faults) : faults_(faults) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { state_ = State{}; }
    std::span<const Register> registers() const override { return REGISTERS; }

    // The CRC width the POLYSIZE field selects.
    unsigned width() const;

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
    uint32_t result() const;

    Faults faults_;
    State state_;
};

// The low `bits` bits of `value` in reverse order.
uint32_t reflect(uint32_t value, unsigned bits);

}  // namespace f303sim
