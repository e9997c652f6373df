// General-purpose I/O ports.
#pragma once

#include <cstdint>

#include "stm32f3xx.h"

struct GPIO_InitTypeDef {
    uint32_t Pin;        // GPIO_PIN_* mask
    uint32_t Mode;       // GPIO_MODE_*
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_*
    uint32_t Alternate;  // GPIO_AFn_*, for the alternate-function modes
};

enum GPIO_PinState : uint8_t {
    GPIO_PIN_RESET = 0U,
    GPIO_PIN_SET = 1U,
};

constexpr uint16_t GPIO_PIN_0 = 0x0001U;
constexpr uint16_t GPIO_PIN_1 = 0x0002U;
constexpr uint16_t GPIO_PIN_2 = 0x0004U;
constexpr uint16_t GPIO_PIN_3 = 0x0008U;
constexpr uint16_t GPIO_PIN_4 = 0x0010U;
constexpr uint16_t GPIO_PIN_5 = 0x0020U;
constexpr uint16_t GPIO_PIN_6 = 0x0040U;
constexpr uint16_t GPIO_PIN_7 = 0x0080U;
constexpr uint16_t GPIO_PIN_8 = 0x0100U;
constexpr uint16_t GPIO_PIN_9 = 0x0200U;
constexpr uint16_t GPIO_PIN_10 = 0x0400U;
constexpr uint16_t GPIO_PIN_11 = 0x0800U;
constexpr uint16_t GPIO_PIN_12 = 0x1000U;
constexpr uint16_t GPIO_PIN_13 = 0x2000U;
constexpr uint16_t GPIO_PIN_14 = 0x4000U;
constexpr uint16_t GPIO_PIN_15 = 0x8000U;

// A mode's low two bits are its MODER field; bit 4 selects the open-drain output type.
constexpr uint32_t GPIO_MODE_INPUT = 0x00000000U;
constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x00000001U;
constexpr uint32_t GPIO_MODE_AF_PP = 0x00000002U;
constexpr uint32_t GPIO_MODE_ANALOG = 0x00000003U;
constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x00000011U;
constexpr uint32_t GPIO_MODE_AF_OD = 0x00000012U;

constexpr uint32_t GPIO_NOPULL = 0x00000000U;
constexpr uint32_t GPIO_PULLUP = 0x00000001U;
constexpr uint32_t GPIO_PULLDOWN = 0x00000002U;

constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x00000000U;
constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x00000001U;
constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x00000003U;

constexpr uint32_t GPIO_AF7_USART1 = 0x07U;

extern "C" {
// Configures the pins in Init->Pin; the port's other pins keep their settings.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
// Kept out of line under its name, for a debugger to stop at each heartbeat.
[[gnu::noipa]] void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
}
