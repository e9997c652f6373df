// Reset and clock control (RM0316 RCC chapter) of the STM32F303xB/C: the oscillators with their
// start-up times, the PLL, the system clock switch, the bus prescalers, the USART1 kernel clock
// selection and the peripheral clock enables. The clock tree it implies is `clocks()`.
#pragma once

#include "peripheral.h"

namespace f303sim {

// A snapshot of the frequencies in hertz, computed afresh by each call of clocks(), so it does not
// follow later register writes.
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

// Keeps two kinds of data apart: `state_` is what a reset restores, while the board's values, the
// faults and the hold on the switch lie outside it and survive. Reads have no side effects, so the
// inherited peek() serves as it is.
class Rcc : public Peripheral {
  public:
    struct Board {
        uint32_t hse_hz = 8'000'000;  // the crystal
        Picoseconds hse_startup = milliseconds(2);
        // Runs from the moment the PLL is on and its source is ready, whichever comes later.
        Picoseconds pll_lock = microseconds(200);
        Picoseconds hsi_startup = microseconds(2);
    };
    // A fault leaves the ready time at NEVER while the on bit still reads as set, so firmware
    // polling the ready bit runs into its timeout, if it has one. Faults are looked at when a
    // start is timed; one already pending goes on.
    struct Faults {
        bool hse_never_ready = false;
        bool pll_never_locks = false;
    };

    // Fixed whatever HSITRIM holds. The PLL takes half of it, 4 MHz.
    static constexpr uint32_t HSI_HZ = 8'000'000;

    // Word offsets within the block. The low two bits of an access pick the byte lane, so 0x05 is
    // the second byte of CFGR. An offset not listed, such as 0x08, has no register.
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

  private:
    static constexpr auto RO = Access::ReadOnly;
    static constexpr auto UNMODELLED = Access::Unmodelled;
    // An entry is first bit, width, name and access, read-write when left out: {3, 5} is bits 3 to
    // 7, mask 0xF8. The tables come before REGISTERS, whose constant initializer refers to them.
    static constexpr Field CR_FIELDS[] = {
        {0, 1, "HSION"},  {1, 1, "HSIRDY", RO},  {3, 5, "HSITRIM"}, {8, 8, "HSICAL", RO},
        {16, 1, "HSEON"}, {17, 1, "HSERDY", RO}, {18, 1, "HSEBYP"}, {19, 1, "CSSON", UNMODELLED},
        {24, 1, "PLLON"}, {25, 1, "PLLRDY", RO},
    };
    static constexpr Field CFGR_FIELDS[] = {
        {0, 2, "SW"},
        {2, 2, "SWS", RO},
        {4, 4, "HPRE"},
        {8, 3, "PPRE1"},
        {11, 3, "PPRE2"},
        {16, 1, "PLLSRC"},
        {17, 1, "PLLXTPRE"},
        {18, 4, "PLLMUL"},
        {22, 1, "USBPRE", UNMODELLED},
        {23, 1, "I2SSRC", UNMODELLED},
        {24, 3, "MCO", UNMODELLED},
    };
    static constexpr Field CFGR2_FIELDS[] = {
        {0, 4, "PREDIV"},
        {4, 5, "ADC12PRES", UNMODELLED},
        {9, 5, "ADC34PRES", UNMODELLED},
    };
    // USART1SW is the one selection here that clocks() follows; the others just read back what was
    // written.
    static constexpr Field CFGR3_FIELDS[] = {
        {0, 2, "USART1SW"},
        {4, 1, "I2C1SW", UNMODELLED},
        {5, 1, "I2C2SW", UNMODELLED},
        {8, 1, "TIM1SW", UNMODELLED},
        {9, 1, "TIM8SW", UNMODELLED},
        {16, 2, "USART2SW", UNMODELLED},
        {18, 2, "USART3SW", UNMODELLED},
        {20, 2, "UART4SW", UNMODELLED},
        {22, 2, "UART5SW", UNMODELLED},
    };
    // The enables gate the clocks of the blocks they name; a block that is not modelled has
    // its accesses reported whatever its clock.
    static constexpr Field AHBENR_FIELDS[] = {
        {0, 1, "DMA1EN"},   {1, 1, "DMA2EN"},   {2, 1, "SRAMEN"},  {4, 1, "FLITFEN"},
        {6, 1, "CRCEN"},    {17, 1, "IOPAEN"},  {18, 1, "IOPBEN"}, {19, 1, "IOPCEN"},
        {20, 1, "IOPDEN"},  {21, 1, "IOPEEN"},  {22, 1, "IOPFEN"}, {24, 1, "TSCEN"},
        {28, 1, "ADC12EN"}, {29, 1, "ADC34EN"},
    };
    static constexpr Field APB2ENR_FIELDS[] = {
        {0, 1, "SYSCFGEN"},  {11, 1, "TIM1EN"},  {12, 1, "SPI1EN"},  {13, 1, "TIM8EN"},
        {14, 1, "USART1EN"}, {16, 1, "TIM15EN"}, {17, 1, "TIM16EN"}, {18, 1, "TIM17EN"},
    };
    static constexpr Field APB1ENR_FIELDS[] = {
        {0, 1, "TIM2EN"},    {1, 1, "TIM3EN"},    {2, 1, "TIM4EN"},   {4, 1, "TIM6EN"},
        {5, 1, "TIM7EN"},    {11, 1, "WWDGEN"},   {14, 1, "SPI2EN"},  {15, 1, "SPI3EN"},
        {17, 1, "USART2EN"}, {18, 1, "USART3EN"}, {19, 1, "UART4EN"}, {20, 1, "UART5EN"},
        {21, 1, "I2C1EN"},   {22, 1, "I2C2EN"},   {23, 1, "USBEN"},   {25, 1, "CANEN"},
        {28, 1, "PWREN"},    {29, 1, "DACEN"},
    };
    // Resetting a peripheral through these is not modelled.
    static constexpr Field AHBRSTR_FIELDS[] = {
        {17, 1, "IOPARST", UNMODELLED},  {18, 1, "IOPBRST", UNMODELLED},
        {19, 1, "IOPCRST", UNMODELLED},  {20, 1, "IOPDRST", UNMODELLED},
        {21, 1, "IOPERST", UNMODELLED},  {22, 1, "IOPFRST", UNMODELLED},
        {24, 1, "TSCRST", UNMODELLED},   {28, 1, "ADC12RST", UNMODELLED},
        {29, 1, "ADC34RST", UNMODELLED},
    };
    // Unmodelled fields still count as writable, so a reset bit written as 1 reads back as 1 until
    // it is cleared.
    static constexpr Field APB2RSTR_FIELDS[] = {
        {0, 1, "SYSCFGRST", UNMODELLED},  {11, 1, "TIM1RST", UNMODELLED},
        {12, 1, "SPI1RST", UNMODELLED},   {13, 1, "TIM8RST", UNMODELLED},
        {14, 1, "USART1RST", UNMODELLED}, {16, 1, "TIM15RST", UNMODELLED},
        {17, 1, "TIM16RST", UNMODELLED},  {18, 1, "TIM17RST", UNMODELLED},
    };
    static constexpr Field APB1RSTR_FIELDS[] = {
        {0, 1, "TIM2RST", UNMODELLED},    {1, 1, "TIM3RST", UNMODELLED},
        {2, 1, "TIM4RST", UNMODELLED},    {4, 1, "TIM6RST", UNMODELLED},
        {5, 1, "TIM7RST", UNMODELLED},    {11, 1, "WWDGRST", UNMODELLED},
        {14, 1, "SPI2RST", UNMODELLED},   {15, 1, "SPI3RST", UNMODELLED},
        {17, 1, "USART2RST", UNMODELLED}, {18, 1, "USART3RST", UNMODELLED},
        {19, 1, "UART4RST", UNMODELLED},  {20, 1, "UART5RST", UNMODELLED},
        {21, 1, "I2C1RST", UNMODELLED},   {22, 1, "I2C2RST", UNMODELLED},
        {23, 1, "USBRST", UNMODELLED},    {25, 1, "CANRST", UNMODELLED},
        {28, 1, "PWRRST", UNMODELLED},    {29, 1, "DACRST", UNMODELLED},
    };

  public:
    // HSICAL, the factory calibration, reads 0x40: any fixed value will do.
    static constexpr Register REGISTERS[] = {
        {"CR", CR, 0x00004083, CR_FIELDS},
        {"CFGR", CFGR, 0, CFGR_FIELDS},
        {"APB2RSTR", APB2RSTR, 0, APB2RSTR_FIELDS},
        {"APB1RSTR", APB1RSTR, 0, APB1RSTR_FIELDS},
        {"AHBENR", AHBENR, 0x00000014, AHBENR_FIELDS},  // SRAM and flash interface run
        {"APB2ENR", APB2ENR, 0, APB2ENR_FIELDS},
        {"APB1ENR", APB1ENR, 0, APB1ENR_FIELDS},
        {"AHBRSTR", AHBRSTR, 0, AHBRSTR_FIELDS},
        {"CFGR2", CFGR2, 0, CFGR2_FIELDS},
        {"CFGR3", CFGR3, 0, CFGR3_FIELDS},
    };

    // bit() gives a mask, so HSEON, bit 16, is 0x10000. in() and bit() run at compile time, and a
    // name missing from the table stops the build.
    static constexpr uint32_t CR_HSION = in(REGISTERS, CR).bit("HSION");
    static constexpr uint32_t CR_HSIRDY = in(REGISTERS, CR).bit("HSIRDY");
    static constexpr uint32_t CR_HSEON = in(REGISTERS, CR).bit("HSEON");
    static constexpr uint32_t CR_HSERDY = in(REGISTERS, CR).bit("HSERDY");
    static constexpr uint32_t CR_HSEBYP = in(REGISTERS, CR).bit("HSEBYP");
    static constexpr uint32_t CR_PLLON = in(REGISTERS, CR).bit("PLLON");
    static constexpr uint32_t CR_PLLRDY = in(REGISTERS, CR).bit("PLLRDY");

    static constexpr Field CR_HSITRIM = in(REGISTERS, CR).field("HSITRIM");
    static constexpr Field CFGR_SW = in(REGISTERS, CFGR).field("SW");
    static constexpr Field CFGR_SWS = in(REGISTERS, CFGR).field("SWS");
    static constexpr Field CFGR_HPRE = in(REGISTERS, CFGR).field("HPRE");
    static constexpr Field CFGR_PPRE1 = in(REGISTERS, CFGR).field("PPRE1");
    static constexpr Field CFGR_PPRE2 = in(REGISTERS, CFGR).field("PPRE2");
    static constexpr uint32_t CFGR_PLLSRC = in(REGISTERS, CFGR).bit("PLLSRC");
    static constexpr uint32_t CFGR_PLLXTPRE = in(REGISTERS, CFGR).bit("PLLXTPRE");
    static constexpr Field CFGR_PLLMUL = in(REGISTERS, CFGR).field("PLLMUL");
    static constexpr Field CFGR2_PREDIV = in(REGISTERS, CFGR2).field("PREDIV");
    static constexpr Field CFGR3_USART1SW = in(REGISTERS, CFGR3).field("USART1SW");

    // The clocks the board gates by these enables.
    static constexpr ClockGate CRC_CLOCK = {AHBENR, in(REGISTERS, AHBENR).bit("CRCEN")};
    static constexpr ClockGate USART1_CLOCK = {APB2ENR, in(REGISTERS, APB2ENR).bit("USART1EN")};
    static constexpr ClockGate GPIOA_CLOCK = {AHBENR, in(REGISTERS, AHBENR).bit("IOPAEN")};
    static constexpr ClockGate GPIOB_CLOCK = {AHBENR, in(REGISTERS, AHBENR).bit("IOPBEN")};
    static constexpr ClockGate GPIOC_CLOCK = {AHBENR, in(REGISTERS, AHBENR).bit("IOPCEN")};
    static constexpr ClockGate GPIOF_CLOCK = {AHBENR, in(REGISTERS, AHBENR).bit("IOPFEN")};

    // The numbers are those of the SW and SWS fields, so `sws` and the extracted SW are compared
    // with them directly and placed in CFGR without translation.
    static constexpr uint32_t SOURCE_HSI = 0;
    static constexpr uint32_t SOURCE_HSE = 1;
    static constexpr uint32_t SOURCE_PLL = 2;

    Rcc(const Board& board, const Faults& faults) : board_(board), faults_(faults) {}
    Rcc() : Rcc(Board{}, Faults{}) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    // Also drops any start-up or lock in progress, and puts the system clock back on the HSI at
    // once, even while the switch is held.
    void reset() override { state_ = State{}; }
    std::span<const Register> registers() const override { return REGISTERS; }
    void advance(Picoseconds now) override;
    // The earliest pending ready time. A write can change it, so a caller that kept an earlier
    // answer has to ask again.
    Picoseconds next_event() const override;

    Clocks clocks() const;
    // Looks at the enable bit alone, not at whether the bus clock behind it runs. A gate naming a
    // register other than the three gives false.
    bool enabled(ClockGate gate) const;
    // The faults from the next reset on.
    void set_faults(const Faults& faults) { faults_ = faults; }

    // While held, SWS stays with the present source whatever SW selects, as when a switch does
    // not take; released, it follows SW again.
    void hold_clock_switch(bool held);

  private:
    // What a reset restores, at its reset values.
    struct State {
        // The HSI is on and ready from the start, so CR reads 0x4083 after a reset, as its table
        // entry says.
        bool hsi_on = true;
        bool hsi_ready = true;
        bool hse_on = false;
        bool hse_bypass = false;
        bool hse_ready = false;
        bool pll_on = false;
        bool pll_ready = false;
        // NEVER means nothing is pending. A time is set when a start begins and goes back to NEVER
        // when its ready flag is set, so a ready flag and a pending time do not occur together.
        Picoseconds hsi_ready_at = NEVER;
        Picoseconds hse_ready_at = NEVER;
        Picoseconds pll_ready_at = NEVER;
        // Held in place, not shifted down: 0x4083 & 0xF8 = 0x80, a trim of 16.
        uint32_t cr_trim = in(REGISTERS, CR).reset & CR_HSITRIM.mask();
        // PLLXTPRE is kept out as well; it lives in bit 0 of `cfgr2`.
        uint32_t cfgr = in(REGISTERS, CFGR).reset;  // without SWS, which follows the switch
        // What the system clock runs from now, which may differ from SW; follow_clock_switch()
        // moves it.
        uint32_t sws = SOURCE_HSI;
        uint32_t cfgr2 = in(REGISTERS, CFGR2).reset;
        // From here on the words are reached through stored() by pointer to member, so another
        // plain register needs a member here, a table above and an entry there.
        uint32_t cfgr3 = in(REGISTERS, CFGR3).reset;
        uint32_t ahbenr = in(REGISTERS, AHBENR).reset;
        uint32_t apb2enr = in(REGISTERS, APB2ENR).reset;
        uint32_t apb1enr = in(REGISTERS, APB1ENR).reset;
        uint32_t ahbrstr = in(REGISTERS, AHBRSTR).reset;
        uint32_t apb2rstr = in(REGISTERS, APB2RSTR).reset;
        uint32_t apb1rstr = in(REGISTERS, APB1RSTR).reset;
    };

    static std::span<const StoredRegister<State>> stored();
    uint32_t cfgr_value() const;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    // The oscillator (HSI or HSE) the system clock depends on, directly or through the PLL.
    bool system_clock_uses(uint32_t oscillator) const;
    bool pll_source_ready() const;
    // May be called after any change: it does nothing unless the PLL is on, unlocked and not yet
    // locking, with its source ready.
    void start_pll_lock(Picoseconds from);
    // To be called after a change to SW, to a ready flag or to the hold, or SWS would stay behind.
    void follow_clock_switch();
    uint32_t pll_hz() const;

    Board board_;
    Faults faults_;
    bool switch_held_ = false;
    State state_;
};

}  // namespace f303sim
