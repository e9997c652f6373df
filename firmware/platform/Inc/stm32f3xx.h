// STM32F303xC register map: the register blocks, addresses and bit names of the peripherals
// this firmware drives, as the device reference manual and the Cortex-M4 user guide name them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- memory map

constexpr uint32_t FLASH_BASE = 0x08000000U;

// A peripheral's address is its bus base plus its block offset, so USART1 sits at 0x40010000 +
// 0x3800 = 0x40013800. A wrong base moves every block built on it.
constexpr uint32_t APB2PERIPH_BASE = 0x40010000U;
constexpr uint32_t AHB1PERIPH_BASE = 0x40020000U;
constexpr uint32_t AHB2PERIPH_BASE = 0x48000000U;

constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800U;
constexpr uint32_t RCC_BASE = AHB1PERIPH_BASE + 0x1000U;
// The registers of the flash controller, not the flash contents: those start at FLASH_BASE, which
// the image checksum reads from.
constexpr uint32_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x2000U;
constexpr uint32_t CRC_BASE = AHB1PERIPH_BASE + 0x3000U;
// Ports lie 0x400 apart in letter order, so F, the sixth, is at 5 * 0x400 = 0x1400.
constexpr uint32_t GPIOA_BASE = AHB2PERIPH_BASE + 0x0000U;
constexpr uint32_t GPIOB_BASE = AHB2PERIPH_BASE + 0x0400U;
constexpr uint32_t GPIOC_BASE = AHB2PERIPH_BASE + 0x0800U;
constexpr uint32_t GPIOF_BASE = AHB2PERIPH_BASE + 0x1400U;

constexpr uint32_t SCS_BASE = 0xE000E000U;
constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010U;
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100U;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00U;

// ---------------------------------------------------------------- interrupt numbers

// Negative numbers are the processor's system exceptions, 0 and up the device interrupts.
enum IRQn_Type : int8_t {
    // Adding 16 to a value gives the processor's exception number: SysTick, -1, is exception 15
    // and HardFault, -13, is exception 3.
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    // From here the value is also the bit position in the NVIC's enable and pending arrays:
    // USART1, 37, is bit 5 of word 1. Its vector is entry 16 + 37 = 53 of the table.
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_TSC_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN_TX_IRQn = 19,
    USB_LP_CAN_RX0_IRQn = 20,
    CAN_RX1_IRQn = 21,
    CAN_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM15_IRQn = 24,
    TIM1_UP_TIM16_IRQn = 25,
    TIM1_TRG_COM_TIM17_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
    TIM8_BRK_IRQn = 43,
    TIM8_UP_IRQn = 44,
    TIM8_TRG_COM_IRQn = 45,
    TIM8_CC_IRQn = 46,
    ADC3_IRQn = 47,
    // The numbering has gaps, as here from 47 to 51, so each value is written out; counting on
    // from the previous name would bind later interrupts to the wrong vector.
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_IRQn = 59,
    DMA2_Channel5_IRQn = 60,
    ADC4_IRQn = 61,
    COMP1_2_3_IRQn = 64,
    COMP4_5_6_IRQn = 65,
    COMP7_IRQn = 66,
    USB_HP_IRQn = 74,
    USB_LP_IRQn = 75,
    USBWakeUp_RMP_IRQn = 76,
    FPU_IRQn = 81,
};

// The core implements the top four bits of each 8-bit priority field.
constexpr uint32_t __NVIC_PRIO_BITS = 4;

// ---------------------------------------------------------------- register blocks

struct RCC_TypeDef {
    // Here and in the blocks below, a member's position is its hardware offset: adding, dropping
    // or reordering one shifts all that follow. Volatile makes the compiler perform each access as
    // written, which polling a ready flag depends on.
    volatile uint32_t CR;
    volatile uint32_t CFGR;
    volatile uint32_t CIR;
    volatile uint32_t APB2RSTR;
    volatile uint32_t APB1RSTR;
    volatile uint32_t AHBENR;
    volatile uint32_t APB2ENR;
    volatile uint32_t APB1ENR;
    volatile uint32_t BDCR;
    volatile uint32_t CSR;
    volatile uint32_t AHBRSTR;
    volatile uint32_t CFGR2;
    volatile uint32_t CFGR3;
};
// Checking a late member catches a slip in any before it: CFGR3 is the thirteenth word, so 12 * 4
// = 0x30.
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14 && offsetof(RCC_TypeDef, CFGR3) == 0x30);

struct FLASH_TypeDef {
    volatile uint32_t ACR;
    volatile uint32_t KEYR;
    volatile uint32_t OPTKEYR;
    volatile uint32_t SR;
    volatile uint32_t CR;
    volatile uint32_t AR;
    // Holds the unused word at 0x18, so that OBR lands at 0x1C.
    uint32_t RESERVED;
    volatile uint32_t OBR;
    volatile uint32_t WRPR;
};
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14 && offsetof(FLASH_TypeDef, OBR) == 0x1C &&
              offsetof(FLASH_TypeDef, WRPR) == 0x20);

struct GPIO_TypeDef {
    volatile uint32_t MODER;
    volatile uint32_t OTYPER;
    volatile uint32_t OSPEEDR;
    volatile uint32_t PUPDR;
    volatile uint32_t IDR;
    volatile uint32_t ODR;
    // A write of 1 to bits 0 to 15 sets that pin, to bits 16 to 31 clears it, and zeros change
    // nothing. For PB6 that is bit 6 or bit 22, with no read-modify-write of ODR that an interrupt
    // could split.
    volatile uint32_t BSRR;
    volatile uint32_t LCKR;
    // Four bits per pin, pins 0 to 7 in the first word and 8 to 15 in the second. PA9 and PA10
    // therefore take their function 7 in AFR[1], bits 4 to 7 and 8 to 11.
    volatile uint32_t AFR[2];
    volatile uint32_t BRR;
};
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20 && offsetof(GPIO_TypeDef, BRR) == 0x28);

struct USART_TypeDef {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t CR3;
    // With 16-fold oversampling this is the peripheral clock over the baud rate: 72 MHz / 115200 =
    // 625.
    volatile uint32_t BRR;
    volatile uint32_t GTPR;
    volatile uint32_t RTOR;
    volatile uint32_t RQR;
    volatile uint32_t ISR;
    volatile uint32_t ICR;
    volatile uint32_t RDR;
    volatile uint32_t TDR;
};
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C && offsetof(USART_TypeDef, TDR) == 0x28);

struct CRC_TypeDef {
    // The width of a write decides how much is fed in: a byte access consumes one byte, a word
    // access four. Reading gives the current CRC, so data written here cannot be read back.
    volatile uint32_t DR;
    volatile uint8_t IDR;
    // With the 8-bit IDR, these two fill one word and put CR at 0x08.
    uint8_t RESERVED0;
    uint16_t RESERVED1;
    volatile uint32_t CR;
    uint32_t RESERVED2;
    volatile uint32_t INIT;
    volatile uint32_t POL;
};
static_assert(offsetof(CRC_TypeDef, CR) == 0x08 && offsetof(CRC_TypeDef, POL) == 0x14);

struct SysTick_Type {
    volatile uint32_t CTRL;
    volatile uint32_t LOAD;
    volatile uint32_t VAL;
    volatile uint32_t CALIB;
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08 && offsetof(SysTick_Type, CALIB) == 0x0C);

struct NVIC_Type {
    // Writing 1 here enables an interrupt and writing 1 to ICER disables it; zeros have no effect
    // in either, so neither needs a read first.
    volatile uint32_t ISER[8];
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];
    // IABR starts at 0x200 and takes 32 bytes; 56 more words (224 bytes) bring IP to 0x300.
    uint32_t RESERVED4[56];
    // One byte per interrupt, with the priority in its upper four bits: priority 15 is stored as
    // 0xF0.
    volatile uint8_t IP[240];
};
static_assert(offsetof(NVIC_Type, ICER) == 0x80 && offsetof(NVIC_Type, IP) == 0x300);

struct SCB_Type {
    volatile uint32_t CPUID;
    volatile uint32_t ICSR;
    volatile uint32_t VTOR;
    volatile uint32_t AIRCR;
    volatile uint32_t SCR;
    volatile uint32_t CCR;
    // The index is the exception number less 4, so SysTick, exception 15, has its priority in
    // SHP[11].
    volatile uint8_t SHP[12];  // system handler priorities, exceptions 4 to 15
    volatile uint32_t SHCSR;
    volatile uint32_t CFSR;
    volatile uint32_t HFSR;
    volatile uint32_t DFSR;
    volatile uint32_t MMFAR;
    volatile uint32_t BFAR;
    volatile uint32_t AFSR;
    volatile uint32_t PFR[2];
    volatile uint32_t DFR;
    volatile uint32_t ADR;
    volatile uint32_t MMFR[4];
    volatile uint32_t ISAR[5];
    // Covers 0x74 to 0x87, so that CPACR falls at 0x88.
    uint32_t RESERVED0[5];
    volatile uint32_t CPACR;
};
static_assert(offsetof(SCB_Type, SHP) == 0x18 && offsetof(SCB_Type, CPACR) == 0x88);

// Instances. Macros, because a constant pointer made from an integer is not a constant
// expression in C++ and would otherwise cost a run-time initialiser.
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(GPIOF_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define CRC (reinterpret_cast<CRC_TypeDef*>(CRC_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

// ---------------------------------------------------------------- RCC bits

constexpr uint32_t RCC_CR_HSION = 1U << 0;
// Set by the hardware once the oscillator is stable. Like HSERDY and PLLRDY, it has to be waited
// for after the matching ON bit is set, before the clock is used.
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
constexpr uint32_t RCC_CR_HSEON = 1U << 16;
constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
constexpr uint32_t RCC_CR_PLLON = 1U << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;

constexpr uint32_t RCC_CFGR_SW_Pos = 0;
constexpr uint32_t RCC_CFGR_SW = 0x3U << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0U;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1U;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2U;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
// SW requests a system clock source and SWS reports the one in use, with the same codes two bits
// higher: the PLL is written as 0x2 and read back as 0x8. The switch is complete only when SWS
// agrees.
constexpr uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
// The field value indexes AHBPrescTable: 0 to 7 leave the clock undivided, and 8 gives a shift of
// 1, a division by 2.
constexpr uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PLLSRC = 1U << 16;  // 0: HSI / 2, 1: HSE / PREDIV
constexpr uint32_t RCC_CFGR_PLLMUL_Pos = 18;
// Holds the factor less two: x9 is stored as 7.
constexpr uint32_t RCC_CFGR_PLLMUL = 0xFU << RCC_CFGR_PLLMUL_Pos;

constexpr uint32_t RCC_CFGR2_PREDIV_Pos = 0;
constexpr uint32_t RCC_CFGR2_PREDIV = 0xFU << RCC_CFGR2_PREDIV_Pos;

constexpr uint32_t RCC_CFGR3_USART1SW_Pos = 0;
constexpr uint32_t RCC_CFGR3_USART1SW = 0x3U << RCC_CFGR3_USART1SW_Pos;

constexpr uint32_t RCC_AHBENR_CRCEN = 1U << 6;
constexpr uint32_t RCC_AHBENR_GPIOAEN = 1U << 17;
constexpr uint32_t RCC_AHBENR_GPIOBEN = 1U << 18;
constexpr uint32_t RCC_AHBENR_GPIOCEN = 1U << 19;
constexpr uint32_t RCC_AHBENR_GPIOFEN = 1U << 22;
constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 0;
constexpr uint32_t RCC_APB2ENR_USART1EN = 1U << 14;
constexpr uint32_t RCC_APB1ENR_PWREN = 1U << 28;

// ---------------------------------------------------------------- FLASH bits

constexpr uint32_t FLASH_ACR_LATENCY = 0x7U << 0;
constexpr uint32_t FLASH_ACR_PRFTBE = 1U << 4;

// ---------------------------------------------------------------- USART bits

constexpr uint32_t USART_CR1_UE = 1U << 0;
constexpr uint32_t USART_CR1_RE = 1U << 2;
constexpr uint32_t USART_CR1_TE = 1U << 3;
constexpr uint32_t USART_CR1_PS = 1U << 9;
constexpr uint32_t USART_CR1_PCE = 1U << 10;
constexpr uint32_t USART_CR1_M0 = 1U << 12;
constexpr uint32_t USART_CR1_OVER8 = 1U << 15;
constexpr uint32_t USART_CR1_M1 = 1U << 28;
// The two word-length bits are not adjacent, so a change has to clear both through this mask; both
// clear means 8 data bits.
constexpr uint32_t USART_CR1_M = USART_CR1_M0 | USART_CR1_M1;

constexpr uint32_t USART_CR2_CLKEN = 1U << 11;
constexpr uint32_t USART_CR2_STOP_Pos = 12;
constexpr uint32_t USART_CR2_STOP = 0x3U << USART_CR2_STOP_Pos;
constexpr uint32_t USART_CR2_LINEN = 1U << 14;

constexpr uint32_t USART_CR3_IREN = 1U << 1;
constexpr uint32_t USART_CR3_HDSEL = 1U << 3;
constexpr uint32_t USART_CR3_SCEN = 1U << 5;
constexpr uint32_t USART_CR3_RTSE = 1U << 8;
constexpr uint32_t USART_CR3_CTSE = 1U << 9;
constexpr uint32_t USART_CR3_ONEBIT = 1U << 11;

constexpr uint32_t USART_ISR_TC = 1U << 6;
// TXE means the data register can take another byte; TC means the last frame has left the line
// driver completely. A sender waits on TXE between bytes and on TC at the end.
constexpr uint32_t USART_ISR_TXE = 1U << 7;
constexpr uint32_t USART_ISR_TEACK = 1U << 21;
constexpr uint32_t USART_ISR_REACK = 1U << 22;

// ---------------------------------------------------------------- CRC bits

constexpr uint32_t CRC_CR_RESET = 1U << 0;
constexpr uint32_t CRC_CR_POLYSIZE_Pos = 3;
constexpr uint32_t CRC_CR_POLYSIZE = 0x3U << CRC_CR_POLYSIZE_Pos;
constexpr uint32_t CRC_CR_POLYSIZE_0 = 0x1U << CRC_CR_POLYSIZE_Pos;
constexpr uint32_t CRC_CR_POLYSIZE_1 = 0x2U << CRC_CR_POLYSIZE_Pos;
constexpr uint32_t CRC_CR_REV_IN_Pos = 5;
// The value 1 reverses bits within each byte, as the reflected CRC needs: '1', 0x31, enters as
// 0x8C. The values 2 and 3 reverse across half-words and words.
constexpr uint32_t CRC_CR_REV_IN = 0x3U << CRC_CR_REV_IN_Pos;
constexpr uint32_t CRC_CR_REV_IN_0 = 0x1U << CRC_CR_REV_IN_Pos;
constexpr uint32_t CRC_CR_REV_IN_1 = 0x2U << CRC_CR_REV_IN_Pos;
// Reverses the result as it is read. The final inversion is left to software: for "123456789" the
// unit gives 0x340BC6D9, whose complement is 0xCBF43926.
constexpr uint32_t CRC_CR_REV_OUT = 1U << 7;

// ---------------------------------------------------------------- SysTick, SCB bits

constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1U << 0;
constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1U << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1U << 2;  // 1: the core clock
// The counter has 24 bits and a period lasts LOAD + 1 clocks: a 1 ms tick at 72 MHz needs 71999,
// and the longest period there is about 233 ms.
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFU;

constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFU << SCB_AIRCR_VECTKEY_Pos;
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAU;  // writes without this key are ignored
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
// A new grouping goes in together with the key. The upper half reads back as a different value, so
// a read-modify-write must clear the key field before inserting the key.
constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7U << SCB_AIRCR_PRIGROUP_Pos;

// Two bits per coprocessor, CP10 at 20 and CP11 at 22, each set to 3 for full access. Without it,
// the first floating-point instruction faults.
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFU << 20;

// ---------------------------------------------------------------- core intrinsics

#if defined(__arm__)
inline void __disable_irq() {
    // Masks every interrupt of configurable priority, the tick included; NMI and HardFault can
    // still enter. The memory clobber keeps the compiler from moving memory accesses across the
    // instruction.
    __asm volatile("cpsid i" ::: "memory");
}
// Data synchronisation barrier: every memory access before it has completed.
inline void __DSB() {
    __asm volatile("dsb 0xF" ::: "memory");
}
// Instruction synchronisation barrier: the instructions after it are fetched afresh, under the
// settings that earlier ones made.
inline void __ISB() {
    // SystemInit runs this after the barrier above: the write to CPACR completes first, then later
    // instructions are fetched with the coprocessor access in force.
    __asm volatile("isb 0xF" ::: "memory");
}
#else
// Host builds of the firmware sources supply it from their test double.
void __disable_irq();
#endif
