// Reset and clock control (RM0316 RCC chapter) of the STM32F303xB/C: the oscillators with their
// start-up times, the PLL, the system clock switch, the bus prescalers, the USART1 kernel clock
// selection and the peripheral clock enables. The clock tree it implies is `clocks()`.
#pragma once

#include "peripheral.h"

namespace f303sim {

struct Clocks {
    uint32_t sysclk = 0;
    uint32_t hclk = 0;  // the core, AHB and SysTick
    uint32_t pclk1 = 0;
    uint32_t pclk2 = 0;
    uint32_t usart1 = 0;  // 0 when its selected source is not running

    bool operator==(const Clocks&) const = default;
};

// An enable bit of one of the clock-enable registers: what a peripheral needs to be clocked.
struct ClockGate {
    uint32_t enable_register;  // AHBENR, APB2ENR or APB1ENR
    uint32_t bit;
};

class Rcc : public Peripheral {
  public:
    struct Board {
        uint32_t hse_hz = 8'000'000;  // the crystal
        Picoseconds hse_startup = milliseconds(2);
        Picoseconds pll_lock = microseconds(200);
        Picoseconds hsi_startup = microseconds(2);
    };
    struct Faults {
        bool hse_never_ready = false;
        bool pll_never_locks = false;
    };

    static constexpr uint32_t HSI_HZ = 8'000'000;

    static constexpr uint32_t CR = 0x00;
    static constexpr uint32_t CFGR = 0x04;
    static constexpr uint32_t APB2RSTR = 0x0C;
    static constexpr uint32_t APB1RSTR = 0x10;
    static constexpr uint32_t AHBENR = 0x14;
    static constexpr uint32_t APB2ENR = 0x18;
    static constexpr uint32_t APB1ENR = 0x1C;
    static constexpr uint32_t AHBRSTR = 0x28;
    static constexpr uint32_t CFGR2 = 0x2C;
    static constexpr uint32_t CFGR3 = 0x30;

    static constexpr uint32_t CR_HSION = 1U << 0;
    static constexpr uint32_t CR_HSIRDY = 1U << 1;
    static constexpr uint32_t CR_HSEON = 1U << 16;
    static constexpr uint32_t CR_HSERDY = 1U << 17;
    static constexpr uint32_t CR_HSEBYP = 1U << 18;
    static constexpr uint32_t CR_PLLON = 1U << 24;
    static constexpr uint32_t CR_PLLRDY = 1U << 25;

    static constexpr Field CR_HSITRIM{3, 5};
    static constexpr Field CFGR_SW{0, 2};
    static constexpr Field CFGR_SWS{2, 2};
    static constexpr Field CFGR_HPRE{4, 4};
    static constexpr Field CFGR_PPRE1{8, 3};
    static constexpr Field CFGR_PPRE2{11, 3};
    static constexpr uint32_t CFGR_PLLSRC = 1U << 16;
    static constexpr uint32_t CFGR_PLLXTPRE = 1U << 17;
    static constexpr Field CFGR_PLLMUL{18, 4};

    static constexpr uint32_t SOURCE_HSI = 0;
    static constexpr uint32_t SOURCE_HSE = 1;
    static constexpr uint32_t SOURCE_PLL = 2;

    Rcc(const Board& board, const Faults& faults) : board_(board), faults_(faults) {}
    Rcc() : Rcc(Board{}, Faults{}) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { state_ = State{}; }
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;

    Clocks clocks() const;
    bool enabled(ClockGate gate) const;

    // While held, SWS stays with the present source whatever SW selects, as when a switch does
    // not take; released, it follows SW again.
    void hold_clock_switch(bool held);

  private:
    // What a reset restores, at its reset values.
    struct State {
        bool hsi_on = true;
        bool hsi_ready = true;
        bool hse_on = false;
        bool hse_bypass = false;
        bool hse_ready = false;
        bool pll_on = false;
        bool pll_ready = false;
        Picoseconds hsi_ready_at = NEVER;
        Picoseconds hse_ready_at = NEVER;
        Picoseconds pll_ready_at = NEVER;
        uint32_t cr_trim = CR_HSITRIM.place(16);
        uint32_t cfgr = 0;  // without SWS, which follows the switch
        uint32_t sws = SOURCE_HSI;
        uint32_t cfgr2 = 0;
        uint32_t cfgr3 = 0;
        uint32_t ahbenr = 0x00000014;  // SRAM and flash interface clocks run from reset
        uint32_t apb2enr = 0;
        uint32_t apb1enr = 0;
        uint32_t ahbrstr = 0;
        uint32_t apb2rstr = 0;
        uint32_t apb1rstr = 0;
    };

    static std::span<const StoredRegister<State>> stored();
    uint32_t cfgr_value() const;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    // The oscillator (HSI or HSE) the system clock depends on, directly or through the PLL.
    bool system_clock_uses(uint32_t oscillator) const;
    bool pll_source_ready() const;
    void start_pll_lock(Picoseconds from);
    void follow_clock_switch();
    uint32_t pll_hz() const;

    Board board_;
    Faults faults_;
    bool switch_held_ = false;
    State state_;
};

}  // namespace f303sim
