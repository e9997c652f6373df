// The state bring-up leaves the chip in, read from the simulated registers and RAM, with the
// clock frequencies worked out here from the RCC fields.
#include <gtest/gtest.h>

#include <map>

#include "board_run.h"

namespace {

using f303sim::milliseconds;

constexpr uint32_t RCC = 0x40021000;
constexpr uint32_t RCC_CFGR = RCC + 0x04;
constexpr uint32_t RCC_AHBENR = RCC + 0x14;
constexpr uint32_t RCC_APB2ENR = RCC + 0x18;
constexpr uint32_t RCC_APB1ENR = RCC + 0x1C;
constexpr uint32_t RCC_CFGR2 = RCC + 0x2C;
constexpr uint32_t RCC_CFGR3 = RCC + 0x30;
constexpr uint32_t FLASH_ACR = 0x40022000;
constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t SCB_CPACR = 0xE000ED88;
constexpr uint32_t USART1 = 0x40013800;
constexpr uint32_t CRC = 0x40023000;
constexpr uint32_t HSE_HZ = 8'000'000;

// A snapshot of the tick's registers together with the firmware variables that must agree with
// them, taken at chosen moments of bring-up.
struct TickState {
    uint32_t reload;
    uint32_t control;
    uint32_t priority;  // SysTick's field of SHPR3
    uint32_t tick_priority_variable;
    uint32_t core_clock_variable;
};

// The mask keeps SysTick's enable, interrupt and clock source bits and drops its count flag, which
// depends on when the register is read. SysTick's priority is the top byte of SHPR3: 0xF0000000
// gives 0xF0.
TickState tick_state(BoardRun& board) {
    return {board.device(SYST_RVR), board.device(SYST_CSR) & 0x7U, board.device(SCB_SHPR3) >> 24,
            board.word("uwTickPrio"), board.word("SystemCoreClock")};
}

// One board boots once for the whole suite. Hooks take snapshots of states that later code
// overwrites, and the tests compare these or read registers as they stand after the run. The state
// is static because gtest makes a new fixture object for each test.
class BringUp : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = std::make_unique<BoardRun>(firmware_elf());
        // The hooks must be in place before run_for, since bring-up passes each of these functions
        // during that run.
        board_->when_entering("main", [] {
            // The three register fields are placeholders: only the two variables are examined at
            // this point.
            at_main_ = {0, 0, 0, board_->word("uwTickPrio"), board_->word("SystemCoreClock")};
            cpacr_at_main_ = board_->device(SCB_CPACR);
        });
        board_->when_entering("SystemClock_Config", [] { before_switch_ = tick_state(*board_); });
        // Entry to MX_GPIO_Init stands for "after the switch", which holds as long as the firmware
        // calls it once SystemClock_Config has returned.
        board_->when_entering("MX_GPIO_Init", [] { after_switch_ = tick_state(*board_); });
        // This is port B's output data register, base 0x48000400 plus 0x14. It is sampled here
        // because a reading after the run could show a later state of the LED pin.
        board_->when_entering("MX_CRC_Init",
                              [] { led_output_at_crc_init_ = board_->device(0x48000414); });
        board_->run_for(milliseconds(5));
    }
    // Destroying the board here, while the suite is still current, lets its coverage files carry
    // the suite's name; static destruction would come too late for that.
    static void TearDownTestSuite() { board_.reset(); }

    // `width` must stay below 32, as a shift by the full word width is undefined. For example,
    // field(0x400, 8, 3) is 4.
    static uint32_t field(uint32_t value, unsigned shift, unsigned width) {
        return (value >> shift) & ((1U << width) - 1U);
    }

    static inline std::unique_ptr<BoardRun> board_;
    static inline TickState at_main_{};
    static inline TickState before_switch_{};
    static inline TickState after_switch_{};
    static inline uint32_t cpacr_at_main_ = 0;
    // Starts with all bits set so that the check for a low PB6 fails if the hook never fires.
    static inline uint32_t led_output_at_crc_init_ = 0xFFFFFFFF;
};

TEST_F(BringUp, ClockTreeRunsAt72MHzFromTheCrystalThroughThePll) {
    const uint32_t cr = board_->device(RCC_CR);
    const uint32_t cfgr = board_->device(RCC_CFGR);
    EXPECT_NE(cr & (1U << 17), 0U) << "HSE ready";
    EXPECT_NE(cr & (1U << 25), 0U) << "PLL locked";
    // These two are assertions because the arithmetic below describes the clock only when the PLL,
    // fed by HSE, drives the system.
    ASSERT_EQ(field(cfgr, 2, 2), 2U) << "system clock switched to the PLL";
    ASSERT_EQ(field(cfgr, 16, 1), 1U) << "PLL fed by HSE";
    // The register fields are offset: PREDIV holds the divisor less 1 and PLLMUL the factor less
    // 2. Fields 0 and 7 therefore give 8 MHz / 1 * 9 = 72 MHz.
    const uint32_t prediv = field(board_->device(RCC_CFGR2), 0, 4) + 1;
    const uint32_t multiplier = field(cfgr, 18, 4) + 2;
    const uint32_t sysclk = HSE_HZ / prediv * multiplier;
    // AHB divider 1 (HPRE below 8); APB dividers: field 4 to 7 divide by 2 to 16.
    ASSERT_LT(field(cfgr, 4, 4), 8U);
    // A field of 4 gives 1 << 1 = 2 and a field of 7 gives 1 << 4 = 16, while values below 4 leave
    // the clock undivided. PCLK1 at 36 MHz thus needs a field of 4.
    const auto apb = [](uint32_t divider) { return divider < 4 ? 1U : 1U << (divider - 3); };
    const uint32_t pclk1 = sysclk / apb(field(cfgr, 8, 3));
    const uint32_t pclk2 = sysclk / apb(field(cfgr, 11, 3));
    EXPECT_EQ(sysclk, 72'000'000U);
    EXPECT_EQ(pclk1, 36'000'000U);
    EXPECT_EQ(pclk2, 72'000'000U);
    EXPECT_EQ(field(board_->device(RCC_CFGR3), 0, 2), 0U) << "USART1 clocked from PCLK2";

    // The simulator's own view of the clocks must match the values derived from the registers.
    // hclk is compared with sysclk because the AHB divider was found to be 1.
    const f303sim::Clocks model = board_->simulation().board().clocks();
    EXPECT_EQ(model.sysclk, sysclk);
    EXPECT_EQ(model.hclk, sysclk);
    EXPECT_EQ(model.pclk1, pclk1);
    EXPECT_EQ(model.pclk2, pclk2);
    EXPECT_EQ(model.usart1, pclk2);
}

TEST_F(BringUp, FlashRunsWithTwoWaitStatesAndPrefetch) {
    const uint32_t acr = board_->device(FLASH_ACR);
    EXPECT_EQ(field(acr, 0, 3), 2U);
    EXPECT_NE(acr & (1U << 4), 0U) << "prefetch enabled";
}

TEST_F(BringUp, TickIsOneMillisecondAtLowestPriorityBeforeAndAfterTheSwitch) {
    // With four priority bits the valid levels are 0 to 15, so 16 can only mean that no priority
    // has been chosen.
    EXPECT_EQ(at_main_.tick_priority_variable, 16U) << "not yet set";
    EXPECT_EQ(at_main_.core_clock_variable, 8'000'000U);

    // SysTick counts through zero, so its period is the reload value plus 1: 7999 at 8 MHz and
    // 71999 at 72 MHz both give 1 ms. Were the reload not renewed after the switch, ticks would
    // come nine times too often.
    EXPECT_EQ(before_switch_.reload + 1, 8'000'000U / 1000);
    EXPECT_EQ(before_switch_.control, 0x7U) << "enabled, interrupting, on the core clock";
    EXPECT_EQ(before_switch_.priority, 0xF0U) << "priority 15 in the top four bits";
    EXPECT_EQ(before_switch_.tick_priority_variable, 15U);
    EXPECT_EQ(before_switch_.core_clock_variable, 8'000'000U);

    EXPECT_EQ(after_switch_.reload + 1, 72'000'000U / 1000);
    EXPECT_EQ(after_switch_.control, 0x7U);
    EXPECT_EQ(after_switch_.priority, 0xF0U);
    EXPECT_EQ(after_switch_.tick_priority_variable, 15U);
    EXPECT_EQ(after_switch_.core_clock_variable, 72'000'000U);

    EXPECT_EQ(field(board_->device(SCB_AIRCR), 8, 3), 3U) << "four bits of pre-emption priority";
}

TEST_F(BringUp, FloatingPointCoprocessorsHaveFullAccessBeforeMain) {
    // Bits 20 to 23 hold two bits each for coprocessors 10 and 11, and both pairs must be 11. The
    // value was captured on entry to main, so start-up code has to have set it.
    EXPECT_EQ(field(cpacr_at_main_, 20, 4), 0xFU);
}

TEST_F(BringUp, PeripheralClocksAreOn) {
    const uint32_t ahb = board_->device(RCC_AHBENR);
    for (unsigned bit : {6U, 17U, 18U, 19U, 22U}) {  // CRC, ports A, B, C, F
        EXPECT_NE(ahb & (1U << bit), 0U) << "AHBENR bit " << bit;
    }
    EXPECT_NE(board_->device(RCC_APB2ENR) & (1U << 14), 0U) << "USART1";
    EXPECT_NE(board_->device(RCC_APB2ENR) & (1U << 0), 0U) << "SYSCFG";
    EXPECT_NE(board_->device(RCC_APB1ENR) & (1U << 28), 0U) << "PWR";
}

// Each port's registers after reset, and what bring-up may change: PB6 a low push-pull output at
// low speed, PA9 and PA10 on alternate function 7 at high speed. Nothing else.
TEST_F(BringUp, OnlyTheLedAndSerialPinsAreConfigured) {
    struct Port {
        char name;
        uint32_t base;
        uint32_t moder, ospeedr, pupdr;  // reset values
    };
    const Port ports[] = {{'A', 0x48000000, 0xA8000000, 0x0C000000, 0x64000000},
                          {'B', 0x48000400, 0x00000280, 0x000000C0, 0x00000100},
                          {'C', 0x48000800, 0, 0, 0},
                          {'F', 0x48001400, 0, 0, 0}};
    // Expected values start from the reset state and change only for the pins in use. Whole
    // registers are then compared, so a stray change to another pin fails too.
    for (const Port& port : ports) {
        SCOPED_TRACE(port.name);
        uint32_t moder = port.moder;
        uint32_t ospeedr = port.ospeedr;
        uint32_t afrh = 0;
        if (port.name == 'B') {
            // MODER has two bits per pin, so PB6 sits at bit 12: 0x00000280 becomes 0x00001280.
            moder = (moder & ~(0x3U << 12)) | (0x1U << 12);  // PB6 output
        }
        if (port.name == 'A') {
            // Pins 9 and 10 take bits 18 to 21, so 0xA8000000 becomes 0xA8280000. The debug pins'
            // settings in the upper bits must survive.
            moder = (moder & ~(0xFU << 18)) | (0xAU << 18);      // PA9, PA10 alternate
            ospeedr = (ospeedr & ~(0xFU << 18)) | (0xFU << 18);  // high speed
            // AFRH has four bits per pin starting at pin 8, which puts pin 9 at bit 4 and pin 10
            // at bit 8, giving 0x770.
            afrh = (0x7U << 4) | (0x7U << 8);                    // AF7 on pins 9 and 10
        }
        EXPECT_EQ(board_->device(port.base + 0x00), moder) << "MODER";
        EXPECT_EQ(board_->device(port.base + 0x04), 0U) << "OTYPER: push-pull";
        EXPECT_EQ(board_->device(port.base + 0x08), ospeedr) << "OSPEEDR";
        EXPECT_EQ(board_->device(port.base + 0x0C), port.pupdr) << "PUPDR";
        EXPECT_EQ(board_->device(port.base + 0x20), 0U) << "AFRL";
        EXPECT_EQ(board_->device(port.base + 0x24), afrh) << "AFRH";
    }
    EXPECT_EQ(led_output_at_crc_init_ & (1U << 6), 0U) << "PB6 low after bring-up";
}

TEST_F(BringUp, SerialPortIs115200Baud8N1) {
    const uint32_t cr1 = board_->device(USART1 + 0x00);
    const uint32_t brr = board_->device(USART1 + 0x0C);
    EXPECT_EQ(brr, 625U);
    // The division leaves no remainder: 625 * 115200 is exactly 72,000,000.
    EXPECT_EQ(72'000'000U / brr, 115200U) << "exact rate with 16-fold oversampling";
    EXPECT_EQ(cr1 & 0x0DU, 0x0DU) << "enabled, transmitter and receiver on";
    // The word length is split over two separate bits, 28 and 12, and only both clear means 8 data
    // bits.
    EXPECT_EQ(cr1 & ((1U << 28) | (1U << 12)), 0U) << "8 data bits";
    EXPECT_EQ(cr1 & (1U << 10), 0U) << "no parity";
    EXPECT_EQ(cr1 & (1U << 15), 0U) << "16-fold oversampling";
    EXPECT_EQ(field(board_->device(USART1 + 0x04), 12, 2), 0U) << "1 stop bit";
    EXPECT_EQ(board_->device(USART1 + 0x08) & 0x300U, 0U) << "no flow control";
}

TEST_F(BringUp, CrcUnitComputesReflectedCrc32) {
    // The polynomial is in its normal, unreflected form; the reversal of input and output checked
    // below is what makes the result the reflected CRC.
    EXPECT_EQ(board_->device(CRC + 0x14), 0x04C11DB7U) << "POL";
    EXPECT_EQ(board_->device(CRC + 0x10), 0xFFFFFFFFU) << "INIT";
    const uint32_t cr = board_->device(CRC + 0x08);
    EXPECT_EQ(field(cr, 3, 2), 0U) << "32-bit polynomial";
    EXPECT_EQ(field(cr, 5, 2), 1U) << "input reversed by byte";
    EXPECT_EQ(field(cr, 7, 1), 1U) << "output reversed";
}

// The tick's milliseconds per interrupt are read from uwTickFreq, which starts at 1 and which a
// debugger may change: at 10, the tick interrupts every 10 ms and each adds 10 to uwTick.
TEST(Tick, CountsTheMillisecondsPerInterruptThatUwTickFreqHolds) {
    constexpr uint8_t MILLISECONDS_PER_TICK = 10;
    BoardRun board(firmware_elf());
    f303sim::Cpu& cpu = board.simulation().cpu();
    const uint32_t frequency = board.image().require_symbol("uwTickFreq").value;
    uint8_t at_main = 0;
    // Entry to main is late enough that start-up has already initialised the variable, which would
    // otherwise overwrite the change, and early enough to precede the tick's set-up.
    board.when_entering("main", [&] {
        // A failed assertion leaves only this lambda, not the test; at_main then stays 0 and the
        // check after the run fails as well.
        ASSERT_TRUE(cpu.read_memory(frequency, &at_main, 1));
        ASSERT_TRUE(cpu.write_memory(frequency, &MILLISECONDS_PER_TICK, 1));
    });
    std::vector<uint32_t> counter_at_each_tick;
    // The hook fires on entry to the handler, before it adds to uwTick, so the first reading is 0,
    // the second 10 and so on.
    board.when_entering("SysTick_Handler",
                        [&] { counter_at_each_tick.push_back(board.word("uwTick")); });
    board.run_for(milliseconds(100));

    EXPECT_EQ(at_main, 1U);
    // 1000 / 10 gives 100 interrupts a second, hence a period of 720,000 cycles, which still fits
    // SysTick's 24-bit reload.
    EXPECT_EQ(board.device(SYST_RVR) + 1, 72'000'000U / (1000 / MILLISECONDS_PER_TICK));
    // Without a minimum count, the loop below would pass on an empty list if the tick never ran.
    ASSERT_GE(counter_at_each_tick.size(), 5U);
    for (uint32_t i = 0; i < counter_at_each_tick.size(); ++i) {
        EXPECT_EQ(counter_at_each_tick[i], MILLISECONDS_PER_TICK * i) << "tick " << i;
    }
}

}  // namespace
