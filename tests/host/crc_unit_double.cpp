#include "crc_unit_double.h"

#include <zlib.h>

#include <cstring>

#include "crc.h"

CRC_HandleTypeDef hcrc;

namespace {

std::vector<CrcUnitCall> calls;
// The unit's register as read back through REV_OUT: the reflected CRC before the final
// complement, which is the complement of zlib's running value.
uint32_t unit_raw = 0xFFFFFFFFU;

// The unit takes each write from its most significant byte, so a word contributes its bytes
// in the reverse of their little-endian memory order.
std::vector<uint8_t> bytes_fed(const uint32_t* buffer, uint32_t length, uint32_t format) {
    std::vector<uint8_t> bytes;
    if (format == CRC_INPUTDATA_FORMAT_BYTES) {
        const auto* first = reinterpret_cast<const uint8_t*>(buffer);
        bytes.assign(first, first + length);
    } else if (format == CRC_INPUTDATA_FORMAT_WORDS) {
        for (uint32_t i = 0; i < length; ++i) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes.push_back(static_cast<uint8_t>(buffer[i] >> shift));
            }
        }
    }
    return bytes;
}

uint32_t feed(CRC_HandleTypeDef* handle, uint32_t buffer[], uint32_t length, bool restarts) {
    calls.push_back({restarts, handle->InputDataFormat, length, buffer});
    if (restarts) {
        unit_raw = 0xFFFFFFFFU;
    }
    const std::vector<uint8_t> bytes = bytes_fed(buffer, length, handle->InputDataFormat);
    const uLong running =
        crc32(~unit_raw & 0xFFFFFFFFUL, bytes.data(), static_cast<uInt>(bytes.size()));
    unit_raw = ~static_cast<uint32_t>(running);
    return unit_raw;
}

}  // namespace

const std::vector<CrcUnitCall>& crc_unit_calls() {
    return calls;
}

void reset_crc_unit_calls() {
    calls.clear();
}

extern "C" uint32_t HAL_CRC_Calculate(CRC_HandleTypeDef* handle, uint32_t pBuffer[],
                                      uint32_t BufferLength) {
    return feed(handle, pBuffer, BufferLength, true);
}

extern "C" uint32_t HAL_CRC_Accumulate(CRC_HandleTypeDef* handle, uint32_t pBuffer[],
                                       uint32_t BufferLength) {
    return feed(handle, pBuffer, BufferLength, false);
}
