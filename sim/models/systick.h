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

    static constexpr uint32_t CTRL_ENABLE = 1U << 0;
    static constexpr uint32_t CTRL_TICKINT = 1U << 1;
    static constexpr uint32_t CTRL_CLKSOURCE = 1U << 2;
    static constexpr uint32_t CTRL_COUNTFLAG = 1U << 16;
    static constexpr uint32_t COUNTER_MASK = 0x00FFFFFFU;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;
    bool drifts(uint32_t offset) const override;

    // HCLK; the counter runs on it or on an eighth of it.
    void set_core_clock(uint32_t hz);
    // Pulsed at each count from 1 to 0 with TICKINT set.
    InterruptLine& interrupt() { return interrupt_; }

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t ctrl = 0;
        uint32_t load = 0;
        bool countflag = false;
        // The counter held `anchor_value` at `anchor_time`; clock edges are counted from there.
        Picoseconds anchor_time = 0;
        uint32_t anchor_value = 0;
        uint64_t next_zero = UINT64_MAX;  // clock edges after the anchor of the next 1 -> 0
    };

    uint32_t clock_hz() const;
    bool running() const;
    uint64_t counted_since_anchor(Picoseconds now) const;
    uint32_t value_at(uint64_t counted) const;
    // Applies a change of settings at now_: the counter keeps its present value, and counting
    // goes on from there under the new settings.
    template <typename Change>
    void reconfigure(Change change);

    InterruptLine interrupt_;
    uint32_t core_hz_ = 8'000'000;
    State state_;
};

}  // namespace f303sim
