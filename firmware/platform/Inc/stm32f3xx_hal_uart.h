// USART in asynchronous mode, polled transmit.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct UART_InitTypeDef {
    uint32_t BaudRate;
    uint32_t WordLength;      // UART_WORDLENGTH_*
    uint32_t StopBits;        // UART_STOPBITS_*
    uint32_t Parity;          // UART_PARITY_*
    uint32_t Mode;            // UART_MODE_*
    uint32_t HwFlowCtl;       // UART_HWCONTROL_*
    uint32_t OverSampling;    // UART_OVERSAMPLING_*
    uint32_t OneBitSampling;  // UART_ONE_BIT_SAMPLE_*
};

struct UART_AdvFeatureInitTypeDef {
    uint32_t AdvFeatureInit;  // UART_ADVFEATURE_*: this layer supports none
};

enum HAL_UART_StateTypeDef : uint32_t {
    HAL_UART_STATE_RESET = 0x00U,
    HAL_UART_STATE_READY = 0x20U,
    HAL_UART_STATE_BUSY = 0x24U,
    HAL_UART_STATE_BUSY_TX = 0x21U,
};

struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    const uint8_t* pTxBuffPtr;      // next byte to send
    volatile uint16_t TxXferCount;  // bytes still to send
    volatile HAL_UART_StateTypeDef gState;
};

constexpr uint32_t UART_WORDLENGTH_7B = USART_CR1_M1;
constexpr uint32_t UART_WORDLENGTH_8B = 0x00000000U;
constexpr uint32_t UART_WORDLENGTH_9B = USART_CR1_M0;

constexpr uint32_t UART_STOPBITS_1 = 0x00000000U;
constexpr uint32_t UART_STOPBITS_2 = 0x2U << USART_CR2_STOP_Pos;

constexpr uint32_t UART_PARITY_NONE = 0x00000000U;
constexpr uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
constexpr uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;

constexpr uint32_t UART_MODE_RX = USART_CR1_RE;
constexpr uint32_t UART_MODE_TX = USART_CR1_TE;
constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;

constexpr uint32_t UART_HWCONTROL_NONE = 0x00000000U;
constexpr uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
constexpr uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
constexpr uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;

constexpr uint32_t UART_OVERSAMPLING_16 = 0x00000000U;
constexpr uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;

constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0x00000000U;
constexpr uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;

constexpr uint32_t UART_ADVFEATURE_NO_INIT = 0x00000000U;

extern "C" {
// Sets the frame and the baud-rate divisor, enables the port and waits until the transmitter
// and receiver acknowledge. HAL_ERROR for a divisor out of range or an unsupported request,
// HAL_TIMEOUT when the port never reports ready.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Blocking transmit of Size bytes; Timeout ticks bound the whole call. Kept out of line under
// its name, for a debugger to stop at each line sent.
[[gnu::noipa]] HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData,
                                                   uint16_t Size, uint32_t Timeout);

// Hook for the board's clock and pin set-up, called by the first HAL_UART_Init of a handle.
void HAL_UART_MspInit(UART_HandleTypeDef* uartHandle);
}
