// The firmware's streaming CRC-32 front end and software reference, compiled for the host from
// the firmware's own source and driven against a double of the CRC unit. zlib is the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "crc_unit_double.h"
#include "firmware_layout.h"

// The front end has internal linkage in the firmware's main source; the test is compiled into
// the same translation unit to reach it.
#define main firmware_main
#include "../../firmware/Core/Src/main.cpp"
#undef main

namespace {

const auto* digits = reinterpret_cast<const uint8_t*>("123456789");

std::vector<uint8_t> counting_bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

class CrcFrontEnd : public testing::Test {
  protected:
    void SetUp() override {
        hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
        crc_input_error = 0;
        Crc32_Begin();
        reset_crc_unit_calls();
    }
};

TEST_F(CrcFrontEnd, CheckValueOfTheCatalogue) {
    EXPECT_EQ(Crc32_Bytes(digits, 9), 0xCBF43926U);
    EXPECT_EQ(stream_raw, ~0xCBF43926U);
    EXPECT_EQ(SoftwareCrc32(digits, 9), 0xCBF43926U);
}

// Every length from 0 to 131 bytes: one chunk up to 64, two up to 128, three beyond.
TEST_F(CrcFrontEnd, EveryLengthTo131AgreesWithZlibInChunksOf64) {
    const std::vector<uint8_t> bytes = counting_bytes(131);
    for (uint32_t length = 0; length <= 131; ++length) {
        SCOPED_TRACE(length);
        const uint32_t expected = length == 0 ? 0U : selftest::crc32_of({bytes.data(), length});
        reset_crc_unit_calls();
        EXPECT_EQ(Crc32_Bytes(bytes.data(), length), expected);
        EXPECT_EQ(SoftwareCrc32(bytes.data(), length), expected);

        const auto& calls = crc_unit_calls();
        ASSERT_EQ(calls.size(), (length + 63) / 64);
        uint32_t fed = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].restarts, i == 0) << "only the first chunk restarts the unit";
            EXPECT_EQ(calls[i].length, std::min(64U, length - fed));
            EXPECT_EQ(calls[i].format, CRC_INPUTDATA_FORMAT_BYTES);
            EXPECT_EQ(reinterpret_cast<const void*>(calls[i].buffer), crc_scratch)
                << "the unit is fed from the aligned staging buffer";
            fed += calls[i].length;
        }
    }
}

TEST_F(CrcFrontEnd, LengthZeroLeavesTheUnitAloneAndTheStreamUnstarted) {
    EXPECT_EQ(Crc32_Bytes(digits, 0), 0U);
    EXPECT_EQ(stream_raw, 0xFFFFFFFFU);
    EXPECT_TRUE(crc_unit_calls().empty());
}

TEST_F(CrcFrontEnd, EverySplitOfTheCheckStringGivesTheCheckValue) {
    for (uint32_t split = 0; split <= 9; ++split) {
        SCOPED_TRACE(split);
        reset_crc_unit_calls();
        Crc32_Begin();
        Crc32_Update(digits, split);
        Crc32_Update(digits + split, 9 - split);
        EXPECT_EQ(Crc32_End(), 0xCBF43926U);
        ASSERT_EQ(crc_unit_calls().size(), split == 0 || split == 9 ? 1U : 2U);
        EXPECT_TRUE(crc_unit_calls().front().restarts);
    }
}

TEST_F(CrcFrontEnd, PiecesCrossingChunkBoundariesJoinUp) {
    const std::vector<uint8_t> bytes = counting_bytes(131);
    // Pieces of 1, 2 and 3 bytes, and pieces that straddle the 64-byte chunks.
    const std::vector<std::vector<uint32_t>> splits = {
        {1, 2, 3}, {70, 61}, {63, 2, 66}, {64, 64, 3}};
    for (const auto& pieces : splits) {
        const uint32_t total = std::accumulate(pieces.begin(), pieces.end(), 0U);
        SCOPED_TRACE(total);
        Crc32_Begin();
        uint32_t offset = 0;
        for (uint32_t piece : pieces) {
            Crc32_Update(bytes.data() + offset, piece);
            offset += piece;
        }
        EXPECT_EQ(Crc32_End(), selftest::crc32_of({bytes.data(), total}));
        EXPECT_EQ(Crc32_End(), Crc32_Bytes(bytes.data(), total));
    }
}

TEST_F(CrcFrontEnd, OddAddressesGiveTheSameValue) {
    alignas(4) uint8_t shifted[16] = {};
    for (size_t offset = 1; offset < 4; ++offset) {
        std::memcpy(shifted + offset, digits, 9);
        EXPECT_EQ(Crc32_Bytes(shifted + offset, 9), 0xCBF43926U) << offset;
        EXPECT_EQ(SoftwareCrc32(shifted + offset, 9), 0xCBF43926U) << offset;
    }
}

TEST_F(CrcFrontEnd, NullBufferWithLengthIsCountedAndIgnored) {
    Crc32_Begin();
    Crc32_Update(digits, 4);
    const size_t calls_before = crc_unit_calls().size();
    Crc32_Update(nullptr, 5);
    EXPECT_EQ(crc_input_error, 1U);
    EXPECT_EQ(crc_unit_calls().size(), calls_before);
    Crc32_Update(digits + 4, 5);
    EXPECT_EQ(Crc32_End(), 0xCBF43926U);

    EXPECT_EQ(Crc32_Bytes(nullptr, 5), 0U) << "a refused buffer leaves the stream unstarted";
    EXPECT_EQ(crc_input_error, 2U);
}

TEST_F(CrcFrontEnd, NullBufferWithoutLengthDoesNothing) {
    Crc32_Update(nullptr, 0);
    EXPECT_EQ(crc_input_error, 0U);
    EXPECT_TRUE(crc_unit_calls().empty());
    EXPECT_EQ(Crc32_End(), 0U);
}

TEST_F(CrcFrontEnd, EndOnlyReadsAndTheStreamCanGoOn) {
    Crc32_Begin();
    Crc32_Update(digits, 4);
    const uint32_t first = Crc32_End();
    EXPECT_EQ(first, selftest::crc32_of({digits, 4}));
    EXPECT_EQ(Crc32_End(), first);
    Crc32_Update(digits + 4, 5);
    EXPECT_EQ(Crc32_End(), 0xCBF43926U);
}

}  // namespace
