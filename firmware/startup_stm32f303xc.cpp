// Vector table and reset sequence of the STM32F303xC.
#include <cstdint>

#include "memory_layout.h"
#include "spin_forever.h"
#include "stm32f3xx_it.h"
#include "system_stm32f3xx.h"

extern "C" {

// Moves whole words. Volatile stores keep it one aligned word per step and stop the compiler
// from turning the loops into library calls while RAM is not yet set up.
[[gnu::used]] static void InitialiseRam() {
    // _sidata is where the initial values sit in flash. The pointer steps along with the
    // destination, so the two sections must have the same layout and size.
    const auto* source = reinterpret_cast<const uint32_t*>(_sidata);
    // The bounds are compared as integers because the start and end symbols are separate objects
    // to C++, and ordering pointers into different objects is unspecified. The end is exclusive,
    // so an empty section copies nothing. Whole words are written, so both bounds must be
    // word-aligned: a section of 10 bytes would take three stores and touch 12.
    for (auto* word = reinterpret_cast<volatile uint32_t*>(_sdata);
         reinterpret_cast<uintptr_t>(word) < reinterpret_cast<uintptr_t>(_edata);
         ++word, ++source) {
        *word = *source;
    }
    // Static storage without an initial value must read as zero before the first constructor or
    // main looks at it. The same alignment rule holds here as for the copy above.
    for (auto* word = reinterpret_cast<volatile uint32_t*>(_sbss);
         reinterpret_cast<uintptr_t>(word) < reinterpret_cast<uintptr_t>(_ebss); ++word) {
        *word = 0U;
    }
}

// Setting the stack pointer and calling main are beyond C++, so the sequence itself is
// written out in instructions.
[[gnu::naked, noreturn]] void Reset_Handler() {
    // The order matters. The stack pointer comes first because the calls below may push, and
    // loading it here also serves an entry by a plain jump. SystemInit runs before RAM is set up,
    // so it must not read initialised statics, and what it stores in them is overwritten by
    // InitialiseRam. Constructors run from __libc_init_array need both sections ready, and main
    // needs the constructors. If main returns, the loop holds the core. InitialiseRam is called by
    // its symbol name, so renaming it means changing this text too.
    __asm volatile(
        "  ldr   sp, =_estack\n"
        "  bl    SystemInit\n"
        "  bl    InitialiseRam\n"
        "  bl    __libc_init_array\n"
        "  bl    main\n"
        "LoopForever:\n"
        "  b     LoopForever\n");
}

// Target of every device interrupt that has no handler of its own. Link-time optimisation makes
// the names of its aliases local; this one stays global, so that a board halted here is named
// after it rather than after an alias.
[[gnu::externally_visible]] void Default_Handler() {
    // The active exception number tells which interrupt led here. It can be read from IPSR and is
    // 16 more than the device number: 53 means interrupt 37, USART1.
    SPIN_FOREVER();
}

// An alias carries the attributes of its target (a global function that cannot throw).
#define DEFAULT_HANDLER_ALIAS(name) \
    void name() __attribute__((weak, alias("Default_Handler"), nothrow))
// Each alias is weak, so an ordinary definition of the same name in another source file replaces
// it at link time and the vector table needs no change. The name must match exactly: a misspelt
// handler links without complaint while the vector still leads to Default_Handler.
DEFAULT_HANDLER_ALIAS(WWDG_IRQHandler);
DEFAULT_HANDLER_ALIAS(PVD_IRQHandler);
DEFAULT_HANDLER_ALIAS(TAMP_STAMP_IRQHandler);
DEFAULT_HANDLER_ALIAS(RTC_WKUP_IRQHandler);
DEFAULT_HANDLER_ALIAS(FLASH_IRQHandler);
DEFAULT_HANDLER_ALIAS(RCC_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI0_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI1_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI2_TSC_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI3_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI4_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel1_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel2_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel3_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel4_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel5_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel6_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA1_Channel7_IRQHandler);
// One vector serves both ADC1 and ADC2, so a handler put here has to read the status flags to
// learn which of them asked.
DEFAULT_HANDLER_ALIAS(ADC1_2_IRQHandler);
DEFAULT_HANDLER_ALIAS(USB_HP_CAN_TX_IRQHandler);
DEFAULT_HANDLER_ALIAS(USB_LP_CAN_RX0_IRQHandler);
DEFAULT_HANDLER_ALIAS(CAN_RX1_IRQHandler);
DEFAULT_HANDLER_ALIAS(CAN_SCE_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI9_5_IRQHandler);
// This vector and the next two each join a TIM1 event with another timer, so using both timers
// means one handler that checks the flags of both.
DEFAULT_HANDLER_ALIAS(TIM1_BRK_TIM15_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM1_UP_TIM16_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM1_TRG_COM_TIM17_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM1_CC_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM2_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM3_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM4_IRQHandler);
DEFAULT_HANDLER_ALIAS(I2C1_EV_IRQHandler);
DEFAULT_HANDLER_ALIAS(I2C1_ER_IRQHandler);
DEFAULT_HANDLER_ALIAS(I2C2_EV_IRQHandler);
DEFAULT_HANDLER_ALIAS(I2C2_ER_IRQHandler);
DEFAULT_HANDLER_ALIAS(SPI1_IRQHandler);
DEFAULT_HANDLER_ALIAS(SPI2_IRQHandler);
// HAL_UART_Transmit polls its flags and needs no interrupt, so this may stay at the default while
// only polled transmit is used.
DEFAULT_HANDLER_ALIAS(USART1_IRQHandler);
DEFAULT_HANDLER_ALIAS(USART2_IRQHandler);
DEFAULT_HANDLER_ALIAS(USART3_IRQHandler);
DEFAULT_HANDLER_ALIAS(EXTI15_10_IRQHandler);
DEFAULT_HANDLER_ALIAS(RTC_Alarm_IRQHandler);
DEFAULT_HANDLER_ALIAS(USBWakeUp_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM8_BRK_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM8_UP_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM8_TRG_COM_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM8_CC_IRQHandler);
DEFAULT_HANDLER_ALIAS(ADC3_IRQHandler);
DEFAULT_HANDLER_ALIAS(SPI3_IRQHandler);
DEFAULT_HANDLER_ALIAS(UART4_IRQHandler);
DEFAULT_HANDLER_ALIAS(UART5_IRQHandler);
// Shared by TIM6 and the DAC underrun error.
DEFAULT_HANDLER_ALIAS(TIM6_DAC_IRQHandler);
DEFAULT_HANDLER_ALIAS(TIM7_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA2_Channel1_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA2_Channel2_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA2_Channel3_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA2_Channel4_IRQHandler);
DEFAULT_HANDLER_ALIAS(DMA2_Channel5_IRQHandler);
DEFAULT_HANDLER_ALIAS(ADC4_IRQHandler);
DEFAULT_HANDLER_ALIAS(COMP1_2_3_IRQHandler);
DEFAULT_HANDLER_ALIAS(COMP4_5_6_IRQHandler);
DEFAULT_HANDLER_ALIAS(COMP7_IRQHandler);
// The USB interrupts have two sets of positions: 19, 20 and 42, shared in part with CAN, or 74 to
// 76 when the remap bit in SYSCFG is set. A USB handler has to be defined under the names of the
// set in use.
DEFAULT_HANDLER_ALIAS(USB_HP_IRQHandler);
DEFAULT_HANDLER_ALIAS(USB_LP_IRQHandler);
DEFAULT_HANDLER_ALIAS(USBWakeUp_RMP_IRQHandler);
DEFAULT_HANDLER_ALIAS(FPU_IRQHandler);
#undef DEFAULT_HANDLER_ALIAS

// One vector word: the initial stack pointer, a handler, or zero for a reserved position.
union VectorWord {
    // Used by word 0 alone, which the core loads into the stack pointer at reset. Having a pointer
    // member lets the table hold the address as a constant, where a cast to an integer would not
    // be allowed in a constant initialiser.
    const void* stack_top;
    // Handlers are plain functions without arguments: the core itself saves the caller-saved
    // registers on entry, so no special prologue is needed.
    void (*handler)();
    // Written as a number so that a reserved position is plainly zero.
    uint32_t reserved;
};

// Keeps the place of a position without a handler. The core finds a vector by its position alone,
// so leaving one of these out would shift every later handler to the wrong interrupt.
constexpr VectorWord Absent{.reserved = 0U};

// Declared first so that the const table keeps external linkage for the debugger.
extern const VectorWord g_pfnVectors[98];

// Word 0 is the initial stack pointer, 1 to 15 the system exceptions, 16 + n device
// interrupt n. Handler addresses carry bit 0 set (Thumb) from the linker.
[[gnu::used, gnu::section(".isr_vector")]] constinit const VectorWord g_pfnVectors[98] = {
    {.stack_top = _estack},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    Absent,
    Absent,
    Absent,
    Absent,
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    Absent,
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    {.handler = WWDG_IRQHandler},                // 0
    {.handler = PVD_IRQHandler},                 // 1
    {.handler = TAMP_STAMP_IRQHandler},          // 2
    {.handler = RTC_WKUP_IRQHandler},            // 3
    {.handler = FLASH_IRQHandler},               // 4
    {.handler = RCC_IRQHandler},                 // 5
    {.handler = EXTI0_IRQHandler},               // 6
    {.handler = EXTI1_IRQHandler},               // 7
    {.handler = EXTI2_TSC_IRQHandler},           // 8
    {.handler = EXTI3_IRQHandler},               // 9
    {.handler = EXTI4_IRQHandler},               // 10
    {.handler = DMA1_Channel1_IRQHandler},       // 11
    {.handler = DMA1_Channel2_IRQHandler},       // 12
    {.handler = DMA1_Channel3_IRQHandler},       // 13
    {.handler = DMA1_Channel4_IRQHandler},       // 14
    {.handler = DMA1_Channel5_IRQHandler},       // 15
    {.handler = DMA1_Channel6_IRQHandler},       // 16
    {.handler = DMA1_Channel7_IRQHandler},       // 17
    {.handler = ADC1_2_IRQHandler},              // 18
    {.handler = USB_HP_CAN_TX_IRQHandler},       // 19
    {.handler = USB_LP_CAN_RX0_IRQHandler},      // 20
    {.handler = CAN_RX1_IRQHandler},             // 21
    {.handler = CAN_SCE_IRQHandler},             // 22
    {.handler = EXTI9_5_IRQHandler},             // 23
    {.handler = TIM1_BRK_TIM15_IRQHandler},      // 24
    {.handler = TIM1_UP_TIM16_IRQHandler},       // 25
    {.handler = TIM1_TRG_COM_TIM17_IRQHandler},  // 26
    {.handler = TIM1_CC_IRQHandler},             // 27
    {.handler = TIM2_IRQHandler},                // 28
    {.handler = TIM3_IRQHandler},                // 29
    {.handler = TIM4_IRQHandler},                // 30
    {.handler = I2C1_EV_IRQHandler},             // 31
    {.handler = I2C1_ER_IRQHandler},             // 32
    {.handler = I2C2_EV_IRQHandler},             // 33
    {.handler = I2C2_ER_IRQHandler},             // 34
    {.handler = SPI1_IRQHandler},                // 35
    {.handler = SPI2_IRQHandler},                // 36
    {.handler = USART1_IRQHandler},              // 37
    {.handler = USART2_IRQHandler},              // 38
    {.handler = USART3_IRQHandler},              // 39
    {.handler = EXTI15_10_IRQHandler},           // 40
    {.handler = RTC_Alarm_IRQHandler},           // 41
    {.handler = USBWakeUp_IRQHandler},           // 42
    {.handler = TIM8_BRK_IRQHandler},            // 43
    {.handler = TIM8_UP_IRQHandler},             // 44
    {.handler = TIM8_TRG_COM_IRQHandler},        // 45
    {.handler = TIM8_CC_IRQHandler},             // 46
    {.handler = ADC3_IRQHandler},                // 47
    Absent,                                      // 48
    Absent,                                      // 49
    Absent,                                      // 50
    {.handler = SPI3_IRQHandler},                // 51
    {.handler = UART4_IRQHandler},               // 52
    {.handler = UART5_IRQHandler},               // 53
    {.handler = TIM6_DAC_IRQHandler},            // 54
    {.handler = TIM7_IRQHandler},                // 55
    {.handler = DMA2_Channel1_IRQHandler},       // 56
    {.handler = DMA2_Channel2_IRQHandler},       // 57
    {.handler = DMA2_Channel3_IRQHandler},       // 58
    {.handler = DMA2_Channel4_IRQHandler},       // 59
    {.handler = DMA2_Channel5_IRQHandler},       // 60
    {.handler = ADC4_IRQHandler},                // 61
    Absent,                                      // 62
    Absent,                                      // 63
    {.handler = COMP1_2_3_IRQHandler},           // 64
    {.handler = COMP4_5_6_IRQHandler},           // 65
    {.handler = COMP7_IRQHandler},               // 66
    Absent,                                      // 67
    Absent,                                      // 68
    Absent,                                      // 69
    Absent,                                      // 70
    Absent,                                      // 71
    Absent,                                      // 72
    Absent,                                      // 73
    {.handler = USB_HP_IRQHandler},              // 74
    {.handler = USB_LP_IRQHandler},              // 75
    {.handler = USBWakeUp_RMP_IRQHandler},       // 76
    Absent,                                      // 77
    Absent,                                      // 78
    Absent,                                      // 79
    Absent,                                      // 80
    {.handler = FPU_IRQHandler},                 // 81
};
// 98 words are 16 for the core and 82 for device interrupts 0 to 81. This proves that each entry
// is exactly one word. It does not check the order, and entries left off the end would be filled
// with zero, so keep the numbers beside the entries in step.
static_assert(sizeof g_pfnVectors == 98U * sizeof(uint32_t));
}
