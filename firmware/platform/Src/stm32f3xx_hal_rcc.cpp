// Reset and clock control: oscillators, PLL, system clock switch and bus clocks.
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

namespace {

// Wait limits, in ticks, for what the configuration does not set itself.
constexpr uint32_t PLL_TIMEOUT_VALUE = 2U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000U;

// Polls until (register & mask) == expected, or more than timeout ticks have passed.
HAL_StatusTypeDef wait_for(const volatile uint32_t& reg, uint32_t mask, uint32_t expected,
                           uint32_t timeout) {
    const uint32_t start = HAL_GetTick();
    while ((reg & mask) != expected) {
        if ((HAL_GetTick() - start) > timeout) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

bool system_clock_uses_hse() {
    const uint32_t sws = RCC->CFGR & RCC_CFGR_SWS;
    return sws == RCC_CFGR_SWS_HSE ||
           (sws == RCC_CFGR_SWS_PLL && (RCC->CFGR & RCC_CFGR_PLLSRC) == RCC_PLLSOURCE_HSE);
}

HAL_StatusTypeDef configure_hse(uint32_t hse_state) {
    if (hse_state != RCC_HSE_OFF && hse_state != RCC_HSE_ON && hse_state != RCC_HSE_BYPASS) {
        return HAL_ERROR;
    }
    if (system_clock_uses_hse()) {
        // The running system clock cannot be switched off; leaving it as it is succeeds.
        return hse_state == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    // The bypass bit may change only while the oscillator is off.
    RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_HSEBYP);
    if (wait_for(RCC->CR, RCC_CR_HSERDY, 0U, HSE_STARTUP_TIMEOUT) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (hse_state == RCC_HSE_OFF) {
        return HAL_OK;
    }
    RCC->CR = RCC->CR | hse_state;
    return wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_STARTUP_TIMEOUT);
}

HAL_StatusTypeDef configure_pll(const RCC_PLLInitTypeDef& pll, uint32_t hse_prediv) {
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) {
        return HAL_ERROR;
    }
    // The PLL cannot be stopped or changed while it drives the system clock.
    if ((RCC->CFGR & RCC_CFGR_SWS) == RCC_CFGR_SWS_PLL) {
        return HAL_ERROR;
    }
    RCC->CR = RCC->CR & ~RCC_CR_PLLON;
    if (wait_for(RCC->CR, RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    if ((pll.PLLSource & ~RCC_CFGR_PLLSRC) != 0U || (pll.PLLMUL & ~RCC_CFGR_PLLMUL) != 0U ||
        (hse_prediv & ~RCC_CFGR2_PREDIV) != 0U) {
        return HAL_ERROR;
    }
    RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV) | hse_prediv;
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL)) | pll.PLLSource | pll.PLLMUL;
    RCC->CR = RCC->CR | RCC_CR_PLLON;
    return wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
    // The new latency is in force once it reads back.
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef switch_system_clock(uint32_t source) {
    constexpr uint32_t ready_flag[] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY};
    if (source > RCC_SYSCLKSOURCE_PLLCLK) {
        return HAL_ERROR;
    }
    if ((RCC->CR & ready_flag[source]) == 0U) {
        return HAL_ERROR;
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
    return wait_for(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_VALUE);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    // The HSI, LSE and LSI stay as reset leaves them: on, off, off.
    if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSE) != 0U) {
        return HAL_ERROR;
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        const HAL_StatusTypeDef status = configure_hse(osc.HSEState);
        if (status != HAL_OK) {
            return status;
        }
    }
    return configure_pll(osc.PLL, osc.HSEPredivValue);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    // More wait states before a faster clock, fewer only after a slower one.
    const bool raise_latency = FLatency > (FLASH->ACR & FLASH_ACR_LATENCY);
    if (raise_latency && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    // The buses being configured run at their slowest while the core clock changes, so that
    // neither passes its limit between the switch and its final divider.
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | RCC_HCLK_DIV16;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | (RCC_HCLK_DIV16 << 3U);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (clk.AHBCLKDivider & RCC_CFGR_HPRE);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        const HAL_StatusTypeDef status = switch_system_clock(clk.SYSCLKSource);
        if (status != HAL_OK) {
            return status;
        }
    }
    if (!raise_latency && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (clk.APB1CLKDivider & RCC_CFGR_PPRE1);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | ((clk.APB2CLKDivider << 3U) & RCC_CFGR_PPRE2);
    }
    SystemCoreClock = HAL_RCC_GetSysClockFreq() >>
                      AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    // SysTick counts the core clock, so its reload follows the new frequency.
    return HAL_InitTick(uwTickPrio);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    if (PeriphClkInit == nullptr ||
        (PeriphClkInit->PeriphClockSelection & ~RCC_PERIPHCLK_USART1) != 0U) {
        return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0U) {
        RCC->CFGR3 = (RCC->CFGR3 & ~RCC_CFGR3_USART1SW) |
                     (PeriphClkInit->Usart1ClockSelection & RCC_CFGR3_USART1SW);
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq() {
    const uint32_t cfgr = RCC->CFGR;
    switch (cfgr & RCC_CFGR_SWS) {
        case RCC_CFGR_SWS_HSE:
            return HSE_VALUE;
        case RCC_CFGR_SWS_PLL: {
            uint32_t multiplier = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2U;
            if (multiplier > 16U) {
                multiplier = 16U;  // the two top field values both mean x16
            }
            if ((cfgr & RCC_CFGR_PLLSRC) == RCC_PLLSOURCE_HSE) {
                const uint32_t prediv =
                    ((RCC->CFGR2 & RCC_CFGR2_PREDIV) >> RCC_CFGR2_PREDIV_Pos) + 1U;
                return (HSE_VALUE / prediv) * multiplier;
            }
            return (HSI_VALUE / 2U) * multiplier;
        }
        default:
            return HSI_VALUE;
    }
}

uint32_t HAL_RCC_GetHCLKFreq() {
    return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq() {
    return HAL_RCC_GetHCLKFreq() >>
           APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq() {
    return HAL_RCC_GetHCLKFreq() >>
           APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk) {
    if (PeriphClk != RCC_PERIPHCLK_USART1) {
        return 0U;
    }
    switch (RCC->CFGR3 & RCC_CFGR3_USART1SW) {
        case RCC_USART1CLKSOURCE_SYSCLK:
            return HAL_RCC_GetSysClockFreq();
        case RCC_USART1CLKSOURCE_LSE:
            return LSE_VALUE;
        case RCC_USART1CLKSOURCE_HSI:
            return HSI_VALUE;
        default:
            return HAL_RCC_GetPCLK2Freq();
    }
}
}
