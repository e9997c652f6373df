// The SysTick timer (ARMv7-M, Cortex-M4 generic user guide): a 24-bit down-counter clocked by
// the processor clock or, on the STM32F3, by HCLK/8; it reloads after reaching zero, sets
// COUNTFLAG and may pend the SysTick exception each time it counts from 1 to 0. Mapped at
// 0xE000E010.
#pragma once

#include "interrupt_line.h"
#include "peripheral.h"

namespace f303sim {

class SysTick : public Peripheral {
  public:
    static constexpr uint32_t CTRL = 0x0;
    static constexpr uint32_t LOAD = 0x4;
    static constexpr uint32_t VAL = 0x8;
    static constexpr uint32_t CALIB = 0xC;

  private:
    static constexpr Field CTRL_FIELDS[] = {
        {0, 1, "ENABLE"},
        {1, 1, "TICKINT"},
        {2, 1, "CLKSOURCE"},
        {16, 1, "COUNTFLAG", Access::ReadToClear},
    };
    static constexpr Field LOAD_FIELDS[] = {{0, 24, "RELOAD"}};
    // Any write clears the counter.
    static constexpr Field VAL_FIELDS[] = {{0, 24, "CURRENT", Access::WriteOneToClear}};
    static constexpr Field CALIB_FIELDS[] = {
        {0, 24, "TENMS", Access::ReadOnly},
        {30, 1, "SKEW", Access::ReadOnly},
        {31, 1, "NOREF", Access::ReadOnly},
    };

  public:
    // TENMS: 9000 edges of HCLK/8 at the STM32F3's 72 MHz maximum make 1 ms.
    static constexpr Register REGISTERS[] = {
        {"CTRL", CTRL, 0, CTRL_FIELDS},
        {"LOAD", LOAD, 0, LOAD_FIELDS},
        {"VAL", VAL, 0, VAL_FIELDS},
        {"CALIB", CALIB, 9000, CALIB_FIELDS},
    };

    static constexpr uint32_t CTRL_ENABLE = in(REGISTERS, CTRL).bit("ENABLE");
    static constexpr uint32_t CTRL_TICKINT = in(REGISTERS, CTRL).bit("TICKINT");
    static constexpr uint32_t CTRL_CLKSOURCE = in(REGISTERS, CTRL).bit("CLKSOURCE");
    static constexpr uint32_t CTRL_COUNTFLAG = in(REGISTERS, CTRL).bit("COUNTFLAG");

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;
    bool drifts(uint32_t offset) const override;
    std::span<const Register> registers() const override { return REGISTERS; }

    // HCLK; the counter runs on it or on an eighth of it.
    void set_core_clock(uint32_t hz);
    // Pulsed at each count from 1 to 0 with TICKINT set.
    InterruptLine& interrupt() { return interrupt_; }

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t ctrl = in(REGISTERS, CTRL).reset;
        uint32_t load = in(REGISTERS, LOAD).reset;
        bool countflag = false;
        // The counter held `anchor_value` at `anchor_time`; clock edges are counted from there.
        Picoseconds anchor_time = 0;
        uint32_t anchor_value = 0;
        uint64_t next_zero = UINT64_MAX;  // clock edges after the anchor of the next 1 -> 0
        Picoseconds next_zero_time = NEVER;
    };

    uint32_t clock_hz() const;
    bool running() const;
    uint64_t counted_since_anchor(Picoseconds now) const;
    uint32_t value_at(uint64_t counted) const;
    // Applies a change of settings at now_: the counter keeps its present value, and counting
    // goes on from there under the new settings.
    template <typename Change>
    void reconfigure(Change change);
    void schedule_next_zero();

    InterruptLine interrupt_;
    uint32_t core_hz_ = 8'000'000;
    State state_;
};

}  // namespace f303sim
