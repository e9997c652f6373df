// Reset and clock control: oscillators, PLL, bus clocks and peripheral clock enables.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct RCC_PLLInitTypeDef {
    uint32_t PLLState;   // RCC_PLL_NONE, RCC_PLL_OFF, RCC_PLL_ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_*
    uint32_t PLLMUL;     // RCC_PLL_MUL*
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_* mask of the oscillators to act on
    uint32_t HSEState;        // RCC_HSE_*
    uint32_t HSEPredivValue;  // RCC_HSE_PREDIV_*: HSE divider in front of the PLL
    uint32_t HSIState;        // RCC_HSI_*
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    uint32_t ClockType;       // RCC_CLOCKTYPE_* mask of the clocks to configure
    uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_*
    uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIV*
    uint32_t APB1CLKDivider;  // RCC_HCLK_DIV*
    uint32_t APB2CLKDivider;  // RCC_HCLK_DIV*
};

struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_* mask of the kernel clocks to select
    uint32_t Usart1ClockSelection;  // RCC_USART1CLKSOURCE_*
};

constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2U;
constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x4U;
constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x8U;

constexpr uint32_t RCC_HSE_OFF = 0x0U;
constexpr uint32_t RCC_HSE_ON = RCC_CR_HSEON;
constexpr uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;

constexpr uint32_t RCC_HSE_PREDIV_DIV1 = 0x0U;  // the PREDIV field: divide by value + 1

constexpr uint32_t RCC_HSI_OFF = 0x0U;
constexpr uint32_t RCC_HSI_ON = RCC_CR_HSION;

constexpr uint32_t RCC_PLL_NONE = 0x0U;
constexpr uint32_t RCC_PLL_OFF = 0x1U;
constexpr uint32_t RCC_PLL_ON = 0x2U;

constexpr uint32_t RCC_PLLSOURCE_HSI = 0x0U;  // HSI / 2
constexpr uint32_t RCC_PLLSOURCE_HSE = RCC_CFGR_PLLSRC;

// The PLLMUL field holds the factor minus two: x9 is 7.
constexpr uint32_t RCC_PLL_MUL9 = 0x7U << RCC_CFGR_PLLMUL_Pos;

constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1U;
constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8U;

constexpr uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSI;
constexpr uint32_t RCC_SYSCLKSOURCE_HSE = RCC_CFGR_SW_HSE;
constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;

// AHB divider, as the CFGR.HPRE field (values below 8 divide by one).
constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0U << RCC_CFGR_HPRE_Pos;

// APB dividers, as the CFGR.PPRE1 field; PPRE2 takes the same values three bits higher.
constexpr uint32_t RCC_HCLK_DIV1 = 0x0U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_HCLK_DIV2 = 0x4U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_HCLK_DIV4 = 0x5U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_HCLK_DIV8 = 0x6U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_HCLK_DIV16 = 0x7U << RCC_CFGR_PPRE1_Pos;

constexpr uint32_t RCC_PERIPHCLK_USART1 = 0x1U;

constexpr uint32_t RCC_USART1CLKSOURCE_PCLK2 = 0x0U << RCC_CFGR3_USART1SW_Pos;
constexpr uint32_t RCC_USART1CLKSOURCE_SYSCLK = 0x1U << RCC_CFGR3_USART1SW_Pos;
constexpr uint32_t RCC_USART1CLKSOURCE_LSE = 0x2U << RCC_CFGR3_USART1SW_Pos;
constexpr uint32_t RCC_USART1CLKSOURCE_HSI = 0x3U << RCC_CFGR3_USART1SW_Pos;

constexpr uint32_t FLASH_LATENCY_0 = 0x0U;  // SYSCLK up to 24 MHz
constexpr uint32_t FLASH_LATENCY_1 = 0x1U;  // up to 48 MHz
constexpr uint32_t FLASH_LATENCY_2 = 0x2U;  // up to 72 MHz

// Sets a clock-enable bit and reads it back: the read stalls until the enable has reached the
// peripheral, so the next access to it is clocked.
inline void rcc_enable_clock(volatile uint32_t& enable_register, uint32_t enable_bit) {
    enable_register = enable_register | enable_bit;
    const volatile uint32_t settled = enable_register & enable_bit;
    static_cast<void>(settled);
}

#define __HAL_RCC_CRC_CLK_ENABLE() rcc_enable_clock(RCC->AHBENR, RCC_AHBENR_CRCEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE() rcc_enable_clock(RCC->AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() rcc_enable_clock(RCC->AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() rcc_enable_clock(RCC->AHBENR, RCC_AHBENR_GPIOCEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() rcc_enable_clock(RCC->AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() rcc_enable_clock(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_USART1_CLK_ENABLE() rcc_enable_clock(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() rcc_enable_clock(RCC->APB1ENR, RCC_APB1ENR_PWREN)

extern "C" {
// Starts the HSE and the PLL as asked. HAL_TIMEOUT when an oscillator or the PLL does not
// become ready in time; HAL_ERROR for a request this layer does not carry out.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// Sets the flash latency, switches the system clock and sets the bus dividers; updates
// SystemCoreClock and re-derives the 1 ms tick.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);

uint32_t HAL_RCC_GetSysClockFreq();
uint32_t HAL_RCC_GetHCLKFreq();
uint32_t HAL_RCC_GetPCLK1Freq();
uint32_t HAL_RCC_GetPCLK2Freq();
// Kernel clock of one peripheral named by its RCC_PERIPHCLK_* bit.
uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk);
}
