// The nested vectored interrupt controller's registers (ARMv7-M, Cortex-M4 generic user guide):
// set/clear enable, set/clear pending, active bits, priorities and the software trigger, for
// the device interrupts of the STM32F303xC. Mapped at 0xE000E100, with the software trigger
// register 0xE00 bytes further on.
#pragma once

#include "exceptions.h"
#include "peripheral.h"

namespace f303sim {

class Nvic : public Peripheral {
  public:
    static constexpr uint32_t ISER = 0x000;
    static constexpr uint32_t ICER = 0x080;
    static constexpr uint32_t ISPR = 0x100;
    static constexpr uint32_t ICPR = 0x180;
    static constexpr uint32_t IABR = 0x200;
    static constexpr uint32_t IPR = 0x300;
    static constexpr uint32_t STIR = 0xE00;

    explicit Nvic(ExceptionState& exceptions) : exceptions_(exceptions) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    // Its registers show the exception state, which the board resets.
    void reset() override {}

  private:
    // One bit per interrupt of the 32 that the word at `offset` covers.
    template <typename Bit>
    uint32_t collect(uint32_t offset, Bit bit) const;

    ExceptionState& exceptions_;
};

}  // namespace f303sim
