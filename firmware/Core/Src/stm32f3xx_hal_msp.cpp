// Board-wide low-level set-up, called back by HAL_Init.
#include "main.h"

extern "C" void HAL_MspInit() {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
}
