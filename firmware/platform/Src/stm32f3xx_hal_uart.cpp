// USART in asynchronous mode, polled transmit.
#include "stm32f3xx_hal.h"

namespace {

// How long the port may take to acknowledge its enables, in ticks.
constexpr uint32_t UART_ENABLE_ACK_TIMEOUT = 100U;

constexpr uint32_t BRR_MIN = 0x10U;
constexpr uint32_t BRR_MAX = 0xFFFFU;

// Polls an ISR flag until it is set or more than timeout ticks have passed since start.
bool wait_for_flag(const USART_TypeDef* usart, uint32_t flag, uint32_t start, uint32_t timeout) {
    while ((usart->ISR & flag) == 0U) {
        if ((HAL_GetTick() - start) > timeout) {
            return false;
        }
    }
    return true;
}

uint32_t kernel_clock(const USART_TypeDef* usart) {
    return usart == USART1 ? HAL_RCCEx_GetPeriphCLKFreq(RCC_PERIPHCLK_USART1) : 0U;
}

// Baud-rate register value for the kernel clock, rounded to nearest; 0 when out of range.
uint32_t baud_rate_register(uint32_t clock, uint32_t baud_rate, bool oversampling_by_8) {
    if (baud_rate == 0U) {
        return 0U;
    }
    if (!oversampling_by_8) {
        const uint32_t divisor = (clock + baud_rate / 2U) / baud_rate;
        return divisor >= BRR_MIN && divisor <= BRR_MAX ? divisor : 0U;
    }
    // With 8-fold oversampling BRR[2:0] holds USARTDIV[3:0] shifted right by one.
    const uint32_t divisor = (2U * clock + baud_rate / 2U) / baud_rate;
    if (divisor < BRR_MIN || divisor > BRR_MAX) {
        return 0U;
    }
    return (divisor & 0xFFF0U) | ((divisor & 0xFU) >> 1U);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) {
        return HAL_ERROR;
    }
    // Copied before the hook runs, so that link-time optimisation carries the caller's constant
    // settings past the call and drops the paths they never take.
    USART_TypeDef* usart = huart->Instance;
    const UART_InitTypeDef init = huart->Init;
    if (huart->gState == HAL_UART_STATE_RESET) {
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;

    // The frame can only be changed while the port is disabled.
    usart->CR1 = usart->CR1 & ~USART_CR1_UE;
    const uint32_t brr = baud_rate_register(kernel_clock(usart), init.BaudRate,
                                            init.OverSampling == UART_OVERSAMPLING_8);
    if (brr == 0U) {
        huart->gState = HAL_UART_STATE_RESET;
        return HAL_ERROR;
    }
    constexpr uint32_t cr1_frame =
        USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;
    usart->CR1 = (usart->CR1 & ~cr1_frame) |
                 ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & cr1_frame);
    // Asynchronous mode: no LIN, no synchronous clock, no smartcard, half duplex or IrDA.
    usart->CR2 = (usart->CR2 & ~(USART_CR2_STOP | USART_CR2_LINEN | USART_CR2_CLKEN)) |
                 (init.StopBits & USART_CR2_STOP);
    constexpr uint32_t cr3_clear = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT |
                                   USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN;
    usart->CR3 = (usart->CR3 & ~cr3_clear) | ((init.HwFlowCtl | init.OneBitSampling) &
                                              (USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT));
    usart->BRR = brr;
    usart->CR1 = usart->CR1 | USART_CR1_UE;

    const uint32_t start = HAL_GetTick();
    if (((usart->CR1 & USART_CR1_TE) != 0U &&
         !wait_for_flag(usart, USART_ISR_TEACK, start, UART_ENABLE_ACK_TIMEOUT)) ||
        ((usart->CR1 & USART_CR1_RE) != 0U &&
         !wait_for_flag(usart, USART_ISR_REACK, start, UART_ENABLE_ACK_TIMEOUT))) {
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    huart->gState = HAL_UART_STATE_BUSY_TX;
    USART_TypeDef* usart = huart->Instance;
    // One start tick for the whole call: the time-out bounds the line, not each byte.
    const uint32_t start = HAL_GetTick();
    huart->pTxBuffPtr = pData;
    huart->TxXferCount = Size;
    HAL_StatusTypeDef status = HAL_OK;
    while (huart->TxXferCount > 0U) {
        if (!wait_for_flag(usart, USART_ISR_TXE, start, Timeout)) {
            status = HAL_TIMEOUT;
            break;
        }
        usart->TDR = *huart->pTxBuffPtr;
        ++huart->pTxBuffPtr;
        huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1U);
    }
    // Done only when the last stop bit has left the port.
    if (status == HAL_OK && !wait_for_flag(usart, USART_ISR_TC, start, Timeout)) {
        status = HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return status;
}
}
