// CRC calculation unit.
#include "stm32f3xx_hal.h"

namespace {

// The unit consumes each write from its most significant byte down, so bytes are packed
// big-endian to be fed four at a time.
void feed_bytes(CRC_TypeDef* unit, const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0U;
    for (; i + 4U <= count; i += 4U) {
        unit->DR = (static_cast<uint32_t>(bytes[i]) << 24U) |
                   (static_cast<uint32_t>(bytes[i + 1U]) << 16U) |
                   (static_cast<uint32_t>(bytes[i + 2U]) << 8U) | bytes[i + 3U];
    }
    // An 8-bit write feeds exactly one byte.
    auto* dr8 = reinterpret_cast<volatile uint8_t*>(&unit->DR);
    for (; i < count; ++i) {
        *dr8 = bytes[i];
    }
}

void feed_halfwords(CRC_TypeDef* unit, const uint16_t* halfwords, uint32_t count) {
    auto* dr16 = reinterpret_cast<volatile uint16_t*>(&unit->DR);
    for (uint32_t i = 0U; i < count; ++i) {
        *dr16 = halfwords[i];
    }
}

void feed_words(CRC_TypeDef* unit, const uint32_t* words, uint32_t count) {
    for (uint32_t i = 0U; i < count; ++i) {
        unit->DR = words[i];
    }
}

uint32_t feed(CRC_HandleTypeDef* hcrc, const uint32_t* buffer, uint32_t length) {
    hcrc->State = HAL_CRC_STATE_BUSY;
    switch (hcrc->InputDataFormat) {
        case CRC_INPUTDATA_FORMAT_BYTES:
            feed_bytes(hcrc->Instance, reinterpret_cast<const uint8_t*>(buffer), length);
            break;
        case CRC_INPUTDATA_FORMAT_HALFWORDS:
            feed_halfwords(hcrc->Instance, reinterpret_cast<const uint16_t*>(buffer), length);
            break;
        case CRC_INPUTDATA_FORMAT_WORDS:
            feed_words(hcrc->Instance, buffer, length);
            break;
        default:
            break;  // an undefined format feeds nothing
    }
    const uint32_t result = hcrc->Instance->DR;
    hcrc->State = HAL_CRC_STATE_READY;
    return result;
}

// A polynomial the unit accepts for a length: odd, and no wider than the length.
bool polynomial_fits(uint32_t polynomial, uint32_t length) {
    uint32_t width = 32U;
    switch (length) {
        case CRC_POLYLENGTH_7B:
            width = 7U;
            break;
        case CRC_POLYLENGTH_8B:
            width = 8U;
            break;
        case CRC_POLYLENGTH_16B:
            width = 16U;
            break;
        case CRC_POLYLENGTH_32B:
            break;
        default:
            return false;
    }
    return (polynomial & 1U) != 0U && (width == 32U || (polynomial >> width) == 0U);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_CRC_Init(CRC_HandleTypeDef* hcrc) {
    if (hcrc == nullptr) {
        return HAL_ERROR;
    }
    // Copied before the hook runs, so that link-time optimisation carries the caller's constant
    // settings past the call and drops the paths they never take.
    const CRC_InitTypeDef init = hcrc->Init;
    if (hcrc->State == HAL_CRC_STATE_RESET) {
        hcrc->Lock = HAL_UNLOCKED;
        HAL_CRC_MspInit(hcrc);
    }
    hcrc->State = HAL_CRC_STATE_BUSY;
    uint32_t polynomial = DEFAULT_CRC32_POLY;
    uint32_t length = CRC_POLYLENGTH_32B;
    if (init.DefaultPolynomialUse == DEFAULT_POLYNOMIAL_DISABLE) {
        if (!polynomial_fits(init.GeneratingPolynomial, init.CRCLength)) {
            hcrc->State = HAL_CRC_STATE_ERROR;
            return HAL_ERROR;
        }
        polynomial = init.GeneratingPolynomial;
        length = init.CRCLength;
    }
    CRC_TypeDef* unit = hcrc->Instance;
    unit->POL = polynomial;
    unit->INIT = init.DefaultInitValueUse == DEFAULT_INIT_VALUE_ENABLE ? DEFAULT_CRC_INITVALUE
                                                                       : init.InitValue;
    unit->CR = (unit->CR & ~(CRC_CR_POLYSIZE | CRC_CR_REV_IN | CRC_CR_REV_OUT)) | length |
               (init.InputDataInversionMode & CRC_CR_REV_IN) |
               (init.OutputDataInversionMode & CRC_CR_REV_OUT);
    hcrc->State = HAL_CRC_STATE_READY;
    return HAL_OK;
}

uint32_t HAL_CRC_Calculate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength) {
    hcrc->Instance->CR = hcrc->Instance->CR | CRC_CR_RESET;  // restart from INIT
    return feed(hcrc, pBuffer, BufferLength);
}

uint32_t HAL_CRC_Accumulate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength) {
    return feed(hcrc, pBuffer, BufferLength);
}
}
