// The flash memory interface's access control register (RM0316 embedded flash chapter): wait
// states, half-cycle access and the prefetch buffer. Programming and option bytes are not
// modelled; their registers are reported as such.
#pragma once

#include "peripheral.h"

namespace f303sim {

class FlashInterface : public Peripheral {
  public:
    static constexpr uint32_t ACR = 0x00;

  private:
    static constexpr Field ACR_FIELDS[] = {
        {0, 3, "LATENCY"},
        {3, 1, "HLFCYA", Access::Unmodelled},
        {4, 1, "PRFTBE"},
        {5, 1, "PRFTBS", Access::ReadOnly},
    };

  public:
    // The prefetch buffer is on from reset.
    static constexpr Register REGISTERS[] = {{"ACR", ACR, 0x00000030, ACR_FIELDS}};
    static constexpr uint32_t ACR_LATENCY_MASK = in(REGISTERS, ACR).bit("LATENCY");
    static constexpr uint32_t ACR_PRFTBE = in(REGISTERS, ACR).bit("PRFTBE");
    static constexpr uint32_t ACR_PRFTBS = in(REGISTERS, ACR).bit("PRFTBS");
    static constexpr uint32_t ACR_RESET = in(REGISTERS, ACR).reset;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { acr_ = ACR_RESET; }
    std::span<const Register> registers() const override { return REGISTERS; }

    uint32_t latency() const { return acr_ & ACR_LATENCY_MASK; }
    // While held, writes leave LATENCY as it is, as when a change of wait states does not take.
    void hold_latency(bool held) { latency_held_ = held; }
    // Wait states the reference manual requires at a system clock of `hz`.
    static uint32_t required_latency(uint32_t hz);

  private:
    uint32_t acr_ = ACR_RESET;
    bool latency_held_ = false;
};

}  // namespace f303sim
