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

    static constexpr uint32_t CR_RESET = 1U << 0;
    static constexpr Field CR_POLYSIZE{3, 2};
    static constexpr Field CR_REV_IN{5, 2};
    static constexpr uint32_t CR_REV_OUT = 1U << 7;

    CrcUnit() = default;
    explicit CrcUnit(Faults faults) : faults_(faults) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { state_ = State{}; }

    // The CRC width the POLYSIZE field selects.
    unsigned width() const;

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t crc = 0xFFFFFFFFU;
        uint32_t idr = 0;
        uint32_t cr = 0;
        uint32_t init = 0xFFFFFFFFU;
        uint32_t pol = 0x04C11DB7U;
    };

    void feed(uint32_t data, unsigned bits);
    uint32_t result() const;

    Faults faults_;
    State state_;
};

// The low `bits` bits of `value` in reverse order.
uint32_t reflect(uint32_t value, unsigned bits);

}  // namespace f303sim
