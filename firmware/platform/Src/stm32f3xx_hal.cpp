// Platform core: start-up of the platform, the millisecond tick and delays.
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

extern "C" {

// Global symbols through link-time optimisation, for a debugger to find by name. Nothing here
// changes uwTickFreq, but being visible it stays a variable that the tick and delays read,
// rather than a constant folded into them.
[[gnu::externally_visible]] volatile uint32_t uwTick;
// One past the lowest priority: unset until HAL_InitTick.
[[gnu::externally_visible]] uint32_t uwTickPrio = 1U << __NVIC_PRIO_BITS;
[[gnu::externally_visible]] HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init() {
#if PREFETCH_ENABLE
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTBE;
#endif
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // The tick starts from whatever SystemCoreClock says: the reset clock at this point.
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (TickPriority >= (1U << __NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    const uint32_t ticks_per_second = 1000U / uwTickFreq;
    if (HAL_SYSTICK_Config(SystemCoreClock / ticks_per_second) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick() {
    uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick() {
    return uwTick;
}

void HAL_Delay(uint32_t Delay) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    // One tick more, so that the wait lasts at least Delay whole ticks.
    if (wait != HAL_MAX_DELAY) {
        wait += uwTickFreq;
    }
    while ((HAL_GetTick() - start) < wait) {
    }
}
}
