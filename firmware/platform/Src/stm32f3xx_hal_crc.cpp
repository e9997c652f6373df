// CRC calculation unit.
#include <cstring>

#include "stm32f3xx_hal.h"

namespace {

// A write to the unit is consumed from its most significant byte down, while memory holds a
// word's first byte in its least significant one: words loaded whole are fed byte-reversed.
void feed_bytes(CRC_TypeDef* unit, const uint8_t* bytes, uint32_t count) {
    if ((reinterpret_cast<uintptr_t>(bytes) & 3U) == 0U) {
        // Said to the compiler too, so that the copies below become plain word loads.
        bytes = static_cast<const uint8_t*>(__builtin_assume_aligned(bytes, 4));
        // Four words a round, loaded together, so that the loop's own instructions weigh little
        // beside the loads and the writes.
        uint32_t four_words[4];
        for (const uint8_t* const rounds_end = bytes + (count & ~15U); bytes != rounds_end;
             bytes += sizeof four_words) {
            std::memcpy(four_words, bytes, sizeof four_words);
            unit->DR = __builtin_bswap32(four_words[0]);
            unit->DR = __builtin_bswap32(four_words[1]);
            unit->DR = __builtin_bswap32(four_words[2]);
            unit->DR = __builtin_bswap32(four_words[3]);
        }
        uint32_t word = 0U;
        for (const uint8_t* const words_end = bytes + (count & 12U); bytes != words_end;
             bytes += sizeof word) {
            std::memcpy(&word, bytes, sizeof word);
            unit->DR = __builtin_bswap32(word);
        }
        count &= 3U;
    }
    // The last bytes, or a buffer off a word boundary, one at a time: an 8-bit write feeds
    // exactly one byte.
    auto* dr8 = reinterpret_cast<volatile uint8_t*>(&unit->DR);
    for (; count != 0U; --count, ++bytes) {
        *dr8 = *bytes;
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
