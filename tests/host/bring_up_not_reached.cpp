// The rest of what the firmware's main source links against. These host tests exercise the
// CRC front end only; reaching any of these means a test wandered into bring-up.
#include <gtest/gtest.h>

#include "main.h"
#include "usart.h"

UART_HandleTypeDef huart1;
extern "C" {
uint8_t _sidata[1];
uint8_t _sdata[1];
uint8_t _edata[1];
}

namespace {
HAL_StatusTypeDef not_reached(const char* operation) {
    ADD_FAILURE() << operation << " was called from a host test";
    return HAL_ERROR;
}
}  // namespace

void __disable_irq() {
    not_reached("__disable_irq");
}

extern "C" {
HAL_StatusTypeDef HAL_Init(void) {
    return not_reached("HAL_Init");
}
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef*) {
    return not_reached("HAL_RCC_OscConfig");
}
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef*, uint32_t) {
    return not_reached("HAL_RCC_ClockConfig");
}
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef*) {
    return not_reached("HAL_RCCEx_PeriphCLKConfig");
}
void MX_GPIO_Init(void) {
    not_reached("MX_GPIO_Init");
}
void MX_USART1_UART_Init(void) {
    not_reached("MX_USART1_UART_Init");
}
void MX_CRC_Init(void) {
    not_reached("MX_CRC_Init");
}
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef*, const uint8_t*, uint16_t, uint32_t) {
    return not_reached("HAL_UART_Transmit");
}
void HAL_GPIO_TogglePin(GPIO_TypeDef*, uint16_t) {
    not_reached("HAL_GPIO_TogglePin");
}
void HAL_Delay(uint32_t) {
    not_reached("HAL_Delay");
}
}
