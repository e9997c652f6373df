// A test double of the CRC unit's two feeding operations: it computes what a correctly working
// unit returns, with zlib as its arithmetic, and records every call the firmware makes.
#pragma once

#include <cstdint>
#include <vector>

struct CrcUnitCall {
    bool restarts;           // calculate (true) or accumulate (false)
    uint32_t format;         // the handle's InputDataFormat at the call
    uint32_t length;         // BufferLength
    const uint32_t* buffer;  // where the unit was fed from
};

// Calls since the last reset_crc_unit_calls().
const std::vector<CrcUnitCall>& crc_unit_calls();
void reset_crc_unit_calls();
