// The CRC unit model against oracles of its own: a shift-register CRC over the bit stream the
// reference manual describes, the published catalogue check values, and zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "crc_unit.h"

namespace {

using f303sim::CrcUnit;

const std::string CHECK_INPUT = "123456789";

struct Polynomial {
    unsigned width;
    uint32_t value;
    uint32_t polysize;  // CR field
};

constexpr Polynomial POLYNOMIALS[] = {
    {32, 0x04C11DB7, 0}, {16, 0x8005, 1}, {16, 0x1021, 1}, {8, 0x07, 2}, {7, 0x09, 3}};

// The bits the unit consumes for one write of `bits` bits: most significant first, except
// that each reversal group (byte, half-word or word, at most the write's width) goes least
// significant bit first when input reversal is on.
std::vector<bool> written_bits(uint32_t value, unsigned bits, unsigned reversal_group) {
    std::vector<bool> stream;
    const unsigned group = reversal_group == 0 ? bits : std::min(reversal_group, bits);
    for (int start = static_cast<int>(bits - group); start >= 0; start -= static_cast<int>(group)) {
        for (unsigned k = 0; k < group; ++k) {
            const unsigned bit = reversal_group == 0 ? start + group - 1 - k : start + k;
            stream.push_back(((value >> bit) & 1U) != 0);
        }
    }
    return stream;
}

// Polynomial division, one bit at a time, as a textbook draws the shift register.
uint32_t reference_crc(const std::vector<bool>& stream, const Polynomial& poly, uint32_t init,
                       bool reverse_output) {
    std::vector<bool> reg(poly.width);
    for (unsigned i = 0; i < poly.width; ++i) {
        reg[i] = ((init >> i) & 1U) != 0;
    }
    for (const bool bit : stream) {
        const bool feedback = reg[poly.width - 1] != bit;
        for (unsigned i = poly.width - 1; i > 0; --i) {
            reg[i] = reg[i - 1] != (feedback && ((poly.value >> i) & 1U) != 0);
        }
        reg[0] = feedback && (poly.value & 1U) != 0;
    }
    uint32_t crc = 0;
    for (unsigned i = 0; i < poly.width; ++i) {
        const unsigned target = reverse_output ? poly.width - 1 - i : i;
        crc |= (reg[i] ? 1U : 0U) << target;
    }
    return crc;
}

uint32_t read(CrcUnit& unit, uint32_t offset) {
    return *unit.read(offset, 4);
}

void configure(CrcUnit& unit, const Polynomial& poly, unsigned rev_in, bool rev_out,
               uint32_t init) {
    unit.write(CrcUnit::POL, 4, poly.value);
    unit.write(CrcUnit::INIT, 4, init);
    unit.write(CrcUnit::CR, 4,
               CrcUnit::CR_POLYSIZE.place(poly.polysize) | CrcUnit::CR_REV_IN.place(rev_in) |
                   (rev_out ? CrcUnit::CR_REV_OUT : 0U) | CrcUnit::CR_RESET);
}

// Bytes of the check input packed big-endian into writes of `size` bytes, then the remainder
// a byte at a time, as a driver feeding a byte stream does.
std::vector<std::pair<uint32_t, unsigned>> writes_of(const std::string& bytes, unsigned size) {
    std::vector<std::pair<uint32_t, unsigned>> writes;
    size_t i = 0;
    for (; i + size <= bytes.size(); i += size) {
        uint32_t value = 0;
        for (unsigned k = 0; k < size; ++k) {
            value = (value << 8) | static_cast<uint8_t>(bytes[i + k]);
        }
        writes.emplace_back(value, size);
    }
    for (; i < bytes.size(); ++i) {
        writes.emplace_back(static_cast<uint8_t>(bytes[i]), 1U);
    }
    return writes;
}

using ModeParameters = std::tuple<Polynomial, unsigned, bool, unsigned>;

std::string mode_name(const testing::TestParamInfo<ModeParameters>& info) {
    const auto& [poly, rev_in, rev_out, size] = info.param;
    return "Poly" + std::to_string(poly.width) + "x" + std::to_string(poly.value) + "RevIn" +
           std::to_string(rev_in) + (rev_out ? "RevOut" : "") + "Write" + std::to_string(size * 8);
}

class CrcEveryMode : public testing::TestWithParam<ModeParameters> {};

TEST_P(CrcEveryMode, MatchesTheBitStreamReference) {
    const auto [poly, rev_in, rev_out, write_size] = GetParam();
    constexpr unsigned groups[] = {0, 8, 16, 32};
    constexpr uint32_t init = 0xA5C3E187;
    const uint32_t width_mask = poly.width == 32 ? 0xFFFFFFFFU : (1U << poly.width) - 1U;
    CrcUnit unit;
    configure(unit, poly, rev_in, rev_out, init);
    std::vector<bool> stream;
    for (const auto& [value, size] : writes_of(CHECK_INPUT + "abc", write_size)) {
        unit.write(CrcUnit::DR, size, value);
        const std::vector<bool> bits = written_bits(value, size * 8, groups[rev_in]);
        stream.insert(stream.end(), bits.begin(), bits.end());
    }
    EXPECT_EQ(read(unit, CrcUnit::DR), reference_crc(stream, poly, init & width_mask, rev_out));
}

INSTANTIATE_TEST_SUITE_P(PolySizeRevInRevOutWidth, CrcEveryMode,
                         testing::Combine(testing::ValuesIn(POLYNOMIALS),
                                          testing::Values(0U, 1U, 2U, 3U), testing::Bool(),
                                          testing::Values(1U, 2U, 4U)),
                         mode_name);

// Catalogue check values for "123456789", reached through the unit's own reflections.
struct CatalogueEntry {
    const char* name;
    Polynomial poly;
    uint32_t init;
    bool reflected;
    uint32_t xorout;
    uint32_t check;
};

constexpr CatalogueEntry CATALOGUE[] = {
    {"CRC-32", {32, 0x04C11DB7, 0}, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xCBF43926},
    {"CRC-32/MPEG-2", {32, 0x04C11DB7, 0}, 0xFFFFFFFF, false, 0, 0x0376E6E7},
    {"CRC-16/ARC", {16, 0x8005, 1}, 0, true, 0, 0xBB3D},
    {"CRC-16/CCITT-FALSE", {16, 0x1021, 1}, 0xFFFF, false, 0, 0x29B1},
    {"CRC-8", {8, 0x07, 2}, 0, false, 0, 0xF4},
    {"CRC-7/MMC", {7, 0x09, 3}, 0, false, 0, 0x75},
};

TEST(CrcUnit, CatalogueCheckValues) {
    for (const CatalogueEntry& entry : CATALOGUE) {
        SCOPED_TRACE(entry.name);
        CrcUnit unit;
        configure(unit, entry.poly, entry.reflected ? 1 : 0, entry.reflected, entry.init);
        for (const char c : CHECK_INPUT) {
            unit.write(CrcUnit::DR, 1, static_cast<uint8_t>(c));
        }
        EXPECT_EQ(read(unit, CrcUnit::DR) ^ entry.xorout, entry.check);
    }
}

TEST(CrcUnit, WordWritesOfAnyDataMatchZlib) {
    std::string data;
    uint32_t seed = 12345;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 1103515245U + 12345U;
        data.push_back(static_cast<char>(seed >> 24));
    }
    CrcUnit unit;
    configure(unit, POLYNOMIALS[0], 1, true, 0xFFFFFFFF);
    for (const auto& [value, size] : writes_of(data, 4)) {
        unit.write(CrcUnit::DR, size, value);
    }
    const auto expected = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(read(unit, CrcUnit::DR) ^ 0xFFFFFFFFU, expected);
}

TEST(CrcUnit, ResetValuesAndRegisterWidths) {
    CrcUnit unit;
    EXPECT_EQ(read(unit, CrcUnit::DR), 0xFFFFFFFFU);
    EXPECT_EQ(read(unit, CrcUnit::IDR), 0U);
    EXPECT_EQ(read(unit, CrcUnit::CR), 0U);
    EXPECT_EQ(read(unit, CrcUnit::INIT), 0xFFFFFFFFU);
    EXPECT_EQ(read(unit, CrcUnit::POL), 0x04C11DB7U);
    unit.write(CrcUnit::IDR, 4, 0x12345678);
    EXPECT_EQ(read(unit, CrcUnit::IDR), 0x78U);  // eight bits
    EXPECT_FALSE(unit.read(0x0C, 4).has_value());
}

TEST(CrcUnit, ResetBitReloadsInitAndReadsAsZero) {
    CrcUnit unit;
    unit.write(CrcUnit::INIT, 4, 0x01020304);
    unit.write(CrcUnit::DR, 4, 0xDEADBEEF);
    unit.write(CrcUnit::CR, 4, CrcUnit::CR_RESET);
    EXPECT_EQ(read(unit, CrcUnit::DR), 0x01020304U);
    EXPECT_EQ(read(unit, CrcUnit::CR) & CrcUnit::CR_RESET, 0U);
}

TEST(CrcUnit, ReadoutFaultXorsEveryDataRead) {
    CrcUnit faulty(CrcUnit::Faults{0x1});
    CrcUnit good;
    for (CrcUnit* unit : {&faulty, &good}) {
        unit->write(CrcUnit::DR, 4, 0x31323334);
    }
    EXPECT_EQ(read(faulty, CrcUnit::DR), read(good, CrcUnit::DR) ^ 0x1U);
}

// zlib's CRC-32 state is the complement of the reflected register; the unit set up for CRC-32
// (input reversed by byte, output reversed) reads out that register. Its raw readout after
// `bytes` from a register of `start`, as the unit would read it out:
uint32_t zlib_readout(const std::string& bytes, uint32_t start = 0xFFFFFFFFU) {
    return ~static_cast<uint32_t>(crc32(~start, reinterpret_cast<const Bytef*>(bytes.data()),
                                        static_cast<uInt>(bytes.size())));
}

std::string repeated_bytes(const std::string& bytes, unsigned times) {
    std::string result;
    for (const char c : bytes) {
        result.append(times, c);
    }
    return result;
}

std::string bit_reversed_bytes(const std::string& bytes) {
    std::string result;
    for (const char c : bytes) {
        result.push_back(static_cast<char>(f303sim::reflect(static_cast<uint8_t>(c), 8)));
    }
    return result;
}

// zlib a byte at a time, the reflected register forced after each byte as the stuck bits say
// (the unit's register bit k is the reflected register's bit 31 - k).
uint32_t zlib_readout_stuck(const std::string& bytes, uint32_t stuck_low, uint32_t stuck_high) {
    const auto force = [&](uint32_t reflected) {
        return (reflected & ~f303sim::reflect(stuck_low, 32)) | f303sim::reflect(stuck_high, 32);
    };
    uint32_t reflected = force(0xFFFFFFFFU);
    for (const char c : bytes) {
        reflected = force(zlib_readout(std::string(1, c), reflected));
    }
    return reflected;
}

// The readout of a faulty unit set up as the firmware sets it up for CRC-32, after `before` was
// fed and the unit reset, then `data` fed in writes of `write_size` bytes.
struct FaultCase {
    const char* name;
    CrcUnit::Faults faults;
    unsigned write_size;
    std::string data;
    std::string before;
    uint32_t expected;  // from zlib, or the shift-register reference, and the fault's meaning
};

CrcUnit::Faults with(void (*set)(CrcUnit::Faults&)) {
    CrcUnit::Faults faults;
    set(faults);
    return faults;
}

uint32_t reference_readout(const std::string& data, const Polynomial& poly, uint32_t init) {
    std::vector<bool> stream;
    for (const char c : data) {
        const std::vector<bool> bits = written_bits(static_cast<uint8_t>(c), 8, 8);
        stream.insert(stream.end(), bits.begin(), bits.end());
    }
    return reference_crc(stream, poly, init, true);
}

const std::string DIGITS = "123456789";

const FaultCase FAULT_CASES[] = {
    {"ReadoutBitStuckAt0", with([](auto& f) { f.readout_stuck_low = 1U << 0; }), 1, DIGITS, "",
     zlib_readout(DIGITS) & ~1U},
    {"ReadoutBitStuckAt1", with([](auto& f) { f.readout_stuck_high = 1U << 30; }), 1, DIGITS, "",
     zlib_readout(DIGITS) | 1U << 30},
    {"RegisterBitStuckAt0", with([](auto& f) { f.register_stuck_low = 1U << 5; }), 1, DIGITS, "",
     zlib_readout_stuck(DIGITS, 1U << 5, 0)},
    {"RegisterBitStuckAt1", with([](auto& f) { f.register_stuck_high = 1U << 31; }), 1, DIGITS, "",
     zlib_readout_stuck(DIGITS, 0, 1U << 31)},
    {"PolynomialBitFlipped", with([](auto& f) { f.polynomial_flip = 1U << 3; }), 1, DIGITS, "",
     reference_readout(DIGITS, {32, 0x04C11DB7U ^ 1U << 3, 0}, 0xFFFFFFFFU)},
    // Bit k of the initial value is bit 31 - k of zlib's reflected register.
    {"InitialValueBitFlipped", with([](auto& f) { f.init_flip = 1U << 2; }), 1, DIGITS, "",
     zlib_readout(DIGITS, 0xFFFFFFFFU ^ 1U << 29)},
    // REV_IN's low bit stuck at 0 turns byte reversal off.
    {"ControlBitStuckAt0", with([](auto& f) { f.control_stuck_low = 1U << 5; }), 1, DIGITS, "",
     zlib_readout(bit_reversed_bytes(DIGITS))},
    // POLYSIZE's low bit stuck at 1: a 16-bit CRC with the polynomial's and initial value's low
    // halves.
    {"ControlBitStuckAt1", with([](auto& f) { f.control_stuck_high = 1U << 3; }), 1, DIGITS, "",
     reference_readout(DIGITS, {16, 0x1DB7, 1}, 0xFFFF)},
    // Each byte shifted in most significant bit first: zlib over the bytes bit-reversed.
    {"InputReversalLost", with([](auto& f) { f.input_reversal_lost = true; }), 1, DIGITS, "",
     zlib_readout(bit_reversed_bytes(DIGITS))},
    {"OutputReversalLost", with([](auto& f) { f.output_reversal_lost = true; }), 1, DIGITS, "",
     f303sim::reflect(zlib_readout(DIGITS), 32)},
    // The reset does not restart: the earlier bytes stay in the register.
    {"ResetIgnored", with([](auto& f) { f.reset_ignored = true; }), 1, DIGITS, "abc",
     zlib_readout("abc" + DIGITS)},
    {"ByteWriteTakenAsWord", with([](auto& f) { f.byte_write_as_word = true; }), 1, DIGITS, "",
     zlib_readout(repeated_bytes(DIGITS, 4))},
    // "1234" and "5678" written as words; only each one's lowest byte, its last, goes in. The
    // trailing "9" is a byte write, which goes in whole.
    {"WordWriteTakenAsByte", with([](auto& f) { f.word_write_as_byte = true; }), 4, DIGITS, "",
     zlib_readout("489")},
    {"ThirdDataWriteLost", with([](auto& f) { f.lost_data_write = 3; }), 1, DIGITS, "",
     zlib_readout("12456789")},
};

class CrcUnitFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CrcUnitFault, ReadsOutWhatTheFaultImplies) {
    const FaultCase& row = GetParam();
    CrcUnit unit(row.faults);
    configure(unit, POLYNOMIALS[0], 1, true, 0xFFFFFFFFU);
    for (const auto& [value, size] : writes_of(row.before, 1)) {
        unit.write(CrcUnit::DR, size, value);
    }
    unit.write(CrcUnit::CR, 4, *unit.read(CrcUnit::CR, 4) | CrcUnit::CR_RESET);
    for (const auto& [value, size] : writes_of(row.data, row.write_size)) {
        unit.write(CrcUnit::DR, size, value);
    }
    EXPECT_EQ(read(unit, CrcUnit::DR), row.expected);
    EXPECT_NE(row.expected, zlib_readout(row.data)) << "the fault changes the result";
}

INSTANTIATE_TEST_SUITE_P(Faults, CrcUnitFault, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// The registers hold the flipped bit, as a debugger reading them would see.
TEST(CrcUnit, FlippedRegisterBitsReadBack) {
    CrcUnit::Faults faults;
    faults.polynomial_flip = 1U << 7;
    faults.init_flip = 1U << 31;
    CrcUnit unit(faults);
    unit.write(CrcUnit::POL, 4, 0x04C11DB7U);
    unit.write(CrcUnit::INIT, 4, 0xFFFFFFFFU);
    EXPECT_EQ(read(unit, CrcUnit::POL), 0x04C11DB7U ^ 1U << 7);
    EXPECT_EQ(read(unit, CrcUnit::INIT), 0x7FFFFFFFU);
    EXPECT_EQ(unit.data_writes(), 0U);
    unit.write(CrcUnit::DR, 1, 0x31);
    unit.write(CrcUnit::DR, 4, 0x31323334);
    EXPECT_EQ(unit.data_writes(), 2U);
}

}  // namespace
