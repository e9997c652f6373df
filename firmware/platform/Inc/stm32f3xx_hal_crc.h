// CRC calculation unit.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

enum HAL_CRC_StateTypeDef : uint8_t {
    HAL_CRC_STATE_RESET = 0x00U,
    HAL_CRC_STATE_READY = 0x01U,
    HAL_CRC_STATE_BUSY = 0x02U,
    HAL_CRC_STATE_TIMEOUT = 0x03U,
    HAL_CRC_STATE_ERROR = 0x04U,
};

struct CRC_InitTypeDef {
    uint8_t DefaultPolynomialUse;      // DEFAULT_POLYNOMIAL_ENABLE or _DISABLE
    uint8_t DefaultInitValueUse;       // DEFAULT_INIT_VALUE_ENABLE or _DISABLE
    uint32_t GeneratingPolynomial;     // used only with DEFAULT_POLYNOMIAL_DISABLE
    uint32_t CRCLength;                // CRC_POLYLENGTH_*, only with DEFAULT_POLYNOMIAL_DISABLE
    uint32_t InitValue;                // used only with DEFAULT_INIT_VALUE_DISABLE
    uint32_t InputDataInversionMode;   // CRC_INPUTDATA_INVERSION_*
    uint32_t OutputDataInversionMode;  // CRC_OUTPUTDATA_INVERSION_*
};

struct CRC_HandleTypeDef {
    CRC_TypeDef* Instance;
    CRC_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_CRC_StateTypeDef State;
    uint32_t InputDataFormat;  // CRC_INPUTDATA_FORMAT_*: the unit BufferLength counts in
};

constexpr uint8_t DEFAULT_POLYNOMIAL_ENABLE = 0x00U;
constexpr uint8_t DEFAULT_POLYNOMIAL_DISABLE = 0x01U;
constexpr uint8_t DEFAULT_INIT_VALUE_ENABLE = 0x00U;
constexpr uint8_t DEFAULT_INIT_VALUE_DISABLE = 0x01U;

constexpr uint32_t DEFAULT_CRC32_POLY = 0x04C11DB7U;
constexpr uint32_t DEFAULT_CRC_INITVALUE = 0xFFFFFFFFU;

constexpr uint32_t CRC_POLYLENGTH_32B = 0x00000000U;
constexpr uint32_t CRC_POLYLENGTH_16B = CRC_CR_POLYSIZE_0;
constexpr uint32_t CRC_POLYLENGTH_8B = CRC_CR_POLYSIZE_1;
constexpr uint32_t CRC_POLYLENGTH_7B = CRC_CR_POLYSIZE_0 | CRC_CR_POLYSIZE_1;

constexpr uint32_t CRC_INPUTDATA_INVERSION_NONE = 0x00000000U;
constexpr uint32_t CRC_INPUTDATA_INVERSION_BYTE = CRC_CR_REV_IN_0;
constexpr uint32_t CRC_INPUTDATA_INVERSION_HALFWORD = CRC_CR_REV_IN_1;
constexpr uint32_t CRC_INPUTDATA_INVERSION_WORD = CRC_CR_REV_IN_0 | CRC_CR_REV_IN_1;

constexpr uint32_t CRC_OUTPUTDATA_INVERSION_DISABLE = 0x00000000U;
constexpr uint32_t CRC_OUTPUTDATA_INVERSION_ENABLE = CRC_CR_REV_OUT;

constexpr uint32_t CRC_INPUTDATA_FORMAT_UNDEFINED = 0x00000000U;
constexpr uint32_t CRC_INPUTDATA_FORMAT_BYTES = 0x00000001U;
constexpr uint32_t CRC_INPUTDATA_FORMAT_HALFWORDS = 0x00000002U;
constexpr uint32_t CRC_INPUTDATA_FORMAT_WORDS = 0x00000003U;

extern "C" {
HAL_StatusTypeDef HAL_CRC_Init(CRC_HandleTypeDef* hcrc);
// Restarts the unit from its initial value, feeds the buffer and returns the data register.
uint32_t HAL_CRC_Calculate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength);
// Continues from the value the unit holds, feeds the buffer and returns the data register.
uint32_t HAL_CRC_Accumulate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength);

// Hook for the board's clock enable, called by the first HAL_CRC_Init of a handle.
void HAL_CRC_MspInit(CRC_HandleTypeDef* crcHandle);
}
