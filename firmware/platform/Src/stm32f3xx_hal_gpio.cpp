// General-purpose I/O ports.
#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t GPIO_MODE_MODER_MASK = 0x3U;
constexpr uint32_t GPIO_MODE_OPEN_DRAIN = 0x10U;

// Replaces the field of one pin in a register with one field per pin.
void set_field(volatile uint32_t& reg, uint32_t pin, uint32_t bits_per_pin, uint32_t value) {
    const uint32_t shift = pin * bits_per_pin;
    const uint32_t mask = ((1U << bits_per_pin) - 1U) << shift;
    reg = (reg & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t moder = GPIO_Init->Mode & GPIO_MODE_MODER_MASK;
    const bool output_stage = moder == GPIO_MODE_OUTPUT_PP || moder == GPIO_MODE_AF_PP;
    for (uint32_t pin = 0U; pin < 16U; ++pin) {
        if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
            continue;
        }
        if (output_stage) {
            set_field(GPIOx->OSPEEDR, pin, 2U, GPIO_Init->Speed);
            set_field(GPIOx->OTYPER, pin, 1U,
                      (GPIO_Init->Mode & GPIO_MODE_OPEN_DRAIN) != 0U ? 1U : 0U);
        }
        set_field(GPIOx->PUPDR, pin, 2U, GPIO_Init->Pull);
        // The alternate function is selected before the pin is handed to it.
        if (moder == GPIO_MODE_AF_PP) {
            set_field(GPIOx->AFR[pin >> 3U], pin & 0x7U, 4U, GPIO_Init->Alternate);
        }
        set_field(GPIOx->MODER, pin, 2U, moder);
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR and BRR change only the named pins, atomically.
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    const uint32_t odr = GPIOx->ODR;
    // Reset the pins that are high, set the ones that are low, in one write.
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}
}
