// The system control block (ARMv7-M, Cortex-M4 generic user guide): CPU identification,
// interrupt control and state, vector table offset, application interrupt and reset control
// (with its write key), system control, configuration and control, system handler priorities
// and state, fault status and addresses, and the coprocessor access control register.
// Mapped at 0xE000ED00.
#pragma once

#include <functional>

#include "exceptions.h"
#include "peripheral.h"

namespace f303sim {

class Scb : public Peripheral {
  public:
    static constexpr uint32_t CPUID = 0x00;
    static constexpr uint32_t ICSR = 0x04;
    static constexpr uint32_t VTOR = 0x08;
    static constexpr uint32_t AIRCR = 0x0C;
    static constexpr uint32_t SCR = 0x10;
    static constexpr uint32_t CCR = 0x14;
    static constexpr uint32_t SHPR1 = 0x18;
    static constexpr uint32_t SHPR3 = 0x20;
    static constexpr uint32_t SHCSR = 0x24;
    static constexpr uint32_t CFSR = 0x28;
    static constexpr uint32_t HFSR = 0x2C;
    static constexpr uint32_t MMFAR = 0x34;
    static constexpr uint32_t BFAR = 0x38;
    static constexpr uint32_t CPACR = 0x88;

    static constexpr uint32_t AIRCR_VECTKEY = 0x05FAU;
    static constexpr uint32_t AIRCR_SYSRESETREQ = 1U << 2;
    static constexpr uint32_t CCR_STKALIGN = 1U << 9;

    explicit Scb(ExceptionState& exceptions) : exceptions_(exceptions) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    // The registers it holds itself; the exception state it shows is the board's to reset.
    void reset() override { state_ = State{}; }

    // Called when software requests a system reset, which the board decides how to honour.
    void on_reset_request(std::function<void()> listener) {
        on_reset_request_ = std::move(listener);
    }

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t scr = 0;
        uint32_t ccr = CCR_STKALIGN;
        uint32_t cpacr = 0;
    };

    static std::span<const StoredRegister<State>> stored();
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void write_icsr(uint32_t value);
    void write_shcsr(uint32_t value);

    ExceptionState& exceptions_;
    State state_;
    std::function<void()> on_reset_request_;
};

}  // namespace f303sim
