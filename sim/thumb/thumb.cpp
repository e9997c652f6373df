#include "thumb.h"

namespace f303sim::thumb {
namespace {

// `value`, a two's complement number of `bits` bits, as a 32-bit one.
uint32_t sign_extended(uint32_t value, unsigned bits) {
    const uint32_t sign = 1U << (bits - 1);
    return (value ^ sign) - sign;
}

constexpr uint16_t WFI = 0xBF30;
constexpr uint16_t YIELD = 0xBF10;
constexpr uint16_t WFE = 0xBF20;
constexpr uint16_t SEV = 0xBF40;

bool narrow_may_store(uint16_t op) {
    switch (op & 0xF800U) {
        case 0x5000:  // STR, STRH, STRB (register) and, from 0x5600, loads
            return ((op >> 9) & 7U) <= 2U;
        case 0x6000:  // STR (immediate)
        case 0x7000:  // STRB (immediate)
        case 0x8000:  // STRH (immediate)
        case 0x9000:  // STR (SP-relative)
        case 0xC000:  // STM
            return true;
        default:
            return (op & 0xFE00U) == 0xB400U;  // PUSH
    }
}

bool wide_may_store(uint16_t first) {
    // Load/store multiple, dual, exclusive: L (bit 4) clear is a store.
    if ((first & 0xFE00U) == 0xE800U) {
        return (first & 0x0010U) == 0;
    }
    // Single data item: 1111 100x xxx0 stores.
    return (first & 0xFE10U) == 0xF800U;
}

bool wide_uses_coprocessor(uint16_t first) {
    return (first & 0xEC00U) == 0xEC00U;  // 111x 11xx: coprocessor and floating point
}

}  // namespace

BlockFacts examine(std::span<const uint8_t> code) {
    BlockFacts facts;
    size_t at = 0;
    while (at + 2 <= code.size()) {
        const auto first = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        ++facts.instructions;
        if (is_wide(first)) {
            facts.may_store = facts.may_store || wide_may_store(first);
            facts.uses_coprocessor = facts.uses_coprocessor || wide_uses_coprocessor(first);
            at += 4;
        } else {
            facts.may_store = facts.may_store || narrow_may_store(first);
            at += 2;
        }
    }
    return facts;
}

std::optional<Branch> branch(uint32_t address, uint16_t first, uint16_t second) {
    using Kind = Branch::Kind;
    // The PC reads as the instruction's address plus 4 in Thumb state.
    const uint32_t pc = address + 4;
    const auto to = [pc](uint32_t offset, unsigned bits) {
        return pc + sign_extended(offset, bits);
    };
    if (!is_wide(first)) {
        const uint32_t next = address + 2;
        // B<cond> T1: 1101 cond imm8; conditions 1110 and 1111 are UDF and SVC.
        if ((first & 0xF000U) == 0xD000U && ((first >> 8) & 0xEU) != 0xEU) {
            return Branch{Kind::Conditional, to((first & 0xFFU) << 1, 9), next,
                          (first >> 8) & 0xFU};
        }
        // B T2: 11100 imm11.
        if ((first & 0xF800U) == 0xE000U) {
            return Branch{Kind::Always, to((first & 0x7FFU) << 1, 12), next};
        }
        // CBZ, CBNZ: 1011 o0i1 imm5 Rn, a forward branch of i:imm5:0; o set for CBNZ.
        if ((first & 0xF500U) == 0xB100U) {
            const uint32_t offset = (((first >> 9) & 1U) << 6) | (((first >> 3) & 0x1FU) << 1);
            return Branch{Kind::CompareAndBranch, pc + offset, next, 0, first & 7U,
                          (first & 0x800U) == 0};
        }
        return std::nullopt;
    }
    // 11110 S ..., 1x.x ...: the 32-bit branches and miscellaneous control.
    if ((first & 0xF800U) != 0xF000U || (second & 0x8000U) == 0) {
        return std::nullopt;
    }
    const uint32_t next = address + 4;
    const uint32_t s = (first >> 10) & 1U;
    const uint32_t j1 = (second >> 13) & 1U;
    const uint32_t j2 = (second >> 11) & 1U;
    const uint32_t imm11 = second & 0x7FFU;
    // B T4 and BL: S imm10, J1 J2 imm11; the offset is S:I1:I2:imm10:imm11:0 with I = ~(J ^ S).
    if ((second & 0x1000U) != 0) {
        const uint32_t i1 = ~(j1 ^ s) & 1U;
        const uint32_t i2 = ~(j2 ^ s) & 1U;
        const uint32_t offset = s << 24 | i1 << 23 | i2 << 22 | (first & 0x3FFU) << 12 | imm11 << 1;
        const Kind kind = (second & 0x4000U) != 0 ? Kind::Call : Kind::Always;
        return Branch{kind, to(offset, 25), next};
    }
    // B<cond> T3: S cond imm6, J1 J2 imm11, offset S:J2:J1:imm6:imm11:0; conditions 111x are
    // other instructions.
    if ((second & 0x4000U) == 0 && ((first >> 7) & 0x7U) != 0x7U) {
        const uint32_t offset = s << 20 | j2 << 19 | j1 << 18 | (first & 0x3FU) << 12 | imm11 << 1;
        return Branch{Kind::Conditional, to(offset, 21), next, (first >> 6) & 0xFU};
    }
    return std::nullopt;
}

bool is_ignorable_hint(uint16_t halfword) {
    return halfword == YIELD || halfword == WFE || halfword == SEV;
}

bool is_wfi(uint16_t halfword) {
    return halfword == WFI;
}

}  // namespace f303sim::thumb
