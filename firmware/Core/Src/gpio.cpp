// Port clocks and the heartbeat LED on PB6.
#include "gpio.h"

extern "C" void MX_GPIO_Init() {
    GPIO_InitTypeDef GPIO_InitStruct = {};

    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOF_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Drive the level low while the pin is still an input, so it is low from its first
    // moment as an output.
    HAL_GPIO_WritePin(USER_LED_GPIO_Port, USER_LED_Pin, GPIO_PIN_RESET);

    GPIO_InitStruct.Pin = USER_LED_Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(USER_LED_GPIO_Port, &GPIO_InitStruct);
}
