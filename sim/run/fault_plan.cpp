/*
 * Turns fault arguments such as "uart-stall=5" into settings of a BoardFaults. board_fault_kinds()
 * builds a table that pairs a name and usage text with a function writing to that BoardFaults;
 * apply_faults() splits an argument into a FaultArgument, looks its name up in the table and calls
 * the function. The functions check the value through FaultArgument, and whatever is malformed or
 * unknown ends in a FaultError. They hold references to the BoardFaults, which must outlive the
 * table.
 */
#include "fault_plan.h"

#include <algorithm>
#include <limits>

#include "memory_map.h"
#include "number.h"

namespace f303sim {
namespace {

// An address of the flash, where the core reads the programmed image; aligned to `alignment`.
uint32_t flash_address(const FaultArgument& argument, std::string_view text, uint32_t alignment,
                       const char* expected) {
    // The limit is inclusive, so the last byte of the flash is accepted. An alignment of 1 lets
    // any address through; 4 demands the start of a word.
    const auto address = parse_number(text, FLASH_BASE + FLASH_SIZE - 1);
    if (!address || *address < FLASH_BASE || *address % alignment != 0) {
        throw argument.bad_value(expected);
    }
    return static_cast<uint32_t>(*address);
}

// A fault of one bit of a CRC-unit register, by its number; repeatable, for several bits.
std::function<void(const FaultArgument&)> crc_bit(uint32_t& bits) {
    // Bits are ORed in, so repeating the fault adds to the mask: bit 3 and then bit 5 leave 0x28.
    // The limit of 31 also keeps the shift within the 32-bit type.
    return [&bits](const FaultArgument& argument) {
        bits |= 1U << argument.number(31, "a bit from 0 to 31");
    };
}

// A bit the control register keeps: POLYSIZE, REV_IN or REV_OUT.
std::function<void(const FaultArgument&)> crc_control_bit(uint32_t& bits) {
    return [&bits](const FaultArgument& argument) {
        const char* expected = "a bit of POLYSIZE, REV_IN or REV_OUT, 3 to 7";
        const uint64_t bit = argument.number(31, expected);
        // number() has already refused what exceeds 31; this narrows the range with the same
        // message. Bit 7, the highest allowed, sets 0x80.
        if (bit < 3 || bit > 7) {
            throw argument.bad_value(expected);
        }
        bits |= 1U << bit;
    };
}

std::function<void(const FaultArgument&)> crc_flag(bool& flag) {
    return [&flag](const FaultArgument& argument) {
        argument.refuse_value();
        flag = true;
    };
}

}  // namespace

FaultArgument::FaultArgument(const std::string& argument) {
    // Splits at the first '=', so later ones belong to the value. Without one, substr() up to npos
    // takes the whole text as the name and value_ stays unset. "no-hse=" has an empty value, which
    // still counts as one and makes refuse_value() throw.
    const size_t equals = argument.find('=');
    name_ = argument.substr(0, equals);
    if (equals != std::string::npos) {
        value_ = argument.substr(equals + 1);
    }
}

void FaultArgument::refuse_value() const {
    if (value_) {
        throw FaultError("fault " + name_ + " takes no value");
    }
}

// The reference points into this FaultArgument and is valid as long as it lives.
const std::string& FaultArgument::value(const char* expected) const {
    if (!value_) {
        throw FaultError("fault " + name_ + " needs a value: " + name_ + "=" + expected);
    }
    return *value_;
}

// A missing value is reported by value(), an unparsable or too large one by bad_value(), so a
// caller gets a number from 0 to `limit` or an exception.
uint64_t FaultArgument::number(uint64_t limit, const char* expected) const {
    const std::optional<uint64_t> number = parse_number(value(expected), limit);
    if (!number) {
        throw bad_value(expected);
    }
    return *number;
}

// Returns the error instead of throwing it, so that the `throw` stands at the caller, where the
// control flow visibly ends.
FaultError FaultArgument::bad_value(const char* expected) const {
    return FaultError("bad value '" + value_.value_or("") + "' for fault " + name_ + ": expected " +
                      expected);
}

std::vector<FaultKind> board_fault_kinds(BoardFaults& faults) {
    constexpr uint64_t WORD = std::numeric_limits<uint32_t>::max();
    return {
        {"no-hse", "no-hse",
         [&faults](const FaultArgument& argument) {
             argument.refuse_value();
             faults.rcc.hse_never_ready = true;
         }},
        {"pll-no-lock", "pll-no-lock",
         [&faults](const FaultArgument& argument) {
             argument.refuse_value();
             faults.rcc.pll_never_locks = true;
         }},
        {"uart-stall", "uart-stall[=BYTES]",
         [&faults](const FaultArgument& argument) {
             // Without a value the count is 0 and the transmitter starts no frame at all. The
             // limit stops one short of the maximum because UINT64_MAX is the default that means
             // no stall.
             faults.usart1.stall_after_frames =
                 argument.has_value() ? argument.number(std::numeric_limits<uint64_t>::max() - 1,
                                                        "a number of bytes")
                                      : 0U;
         }},
        {"uart-stall-ms", "uart-stall-ms=A:B",
         [&faults](const FaultArgument& argument) {
             const char* expected = "A:B, milliseconds of virtual time with A < B";
             const std::string& value = argument.value(expected);
             const size_t colon = value.find(':');
             // Without a colon this reads the whole text, and the missing second number then
             // causes the refusal. The colon is tested before the second substr() because npos + 1
             // wraps to 0 and would parse the whole text again. The WORD limit keeps
             // milliseconds() from overflowing: about 4.3e9 ms is 4.3e18 ps, below the 1.8e19 of
             // 64 bits.
             const auto from = parse_number(std::string_view(value).substr(0, colon), WORD);
             const auto until = colon == std::string::npos
                                    ? std::nullopt
                                    : parse_number(std::string_view(value).substr(colon + 1), WORD);
             if (!from || !until || *from >= *until) {
                 throw argument.bad_value(expected);
             }
             // The interval is half open: "100:250" blocks frame starts from 100 ms up to but not
             // including 250 ms. Giving the fault again replaces the interval.
             faults.usart1.stall_from = milliseconds(*from);
             faults.usart1.stall_until = milliseconds(*until);
         }},
        {"flash-bit-flip", "flash-bit-flip=ADDRESS:BIT",
         [&faults](const FaultArgument& argument) {
             const char* expected = "ADDRESS:BIT, a flash address and a bit from 0 to 7";
             const std::string& value = argument.value(expected);
             const size_t colon = value.find(':');
             const std::string_view text(value);
             const auto bit = colon == std::string::npos ? std::nullopt
                                                         : parse_number(text.substr(colon + 1), 7);
             if (!bit) {
                 throw argument.bad_value(expected);
             }
             // Appends, so the fault can be repeated for several bits. flash_address() throws
             // before anything is stored if the address is bad.
             faults.flash.flipped_bits.push_back(
                 {flash_address(argument, text.substr(0, colon), 1, expected),
                  static_cast<unsigned>(*bit)});
         }},
        {"flash-word-erased", "flash-word-erased=ADDRESS",
         [&faults](const FaultArgument& argument) {
             const char* expected = "a word-aligned flash address";
             faults.flash.erased_words.push_back(
                 flash_address(argument, argument.value(expected), 4, expected));
         }},
        {"crc-readout-stuck-0", "crc-readout-stuck-0=BIT", crc_bit(faults.crc.readout_stuck_low)},
        {"crc-readout-stuck-1", "crc-readout-stuck-1=BIT", crc_bit(faults.crc.readout_stuck_high)},
        {"crc-register-stuck-0", "crc-register-stuck-0=BIT",
         crc_bit(faults.crc.register_stuck_low)},
        {"crc-register-stuck-1", "crc-register-stuck-1=BIT",
         crc_bit(faults.crc.register_stuck_high)},
        {"crc-polynomial-bit-flip", "crc-polynomial-bit-flip=BIT",
         crc_bit(faults.crc.polynomial_flip)},
        {"crc-init-bit-flip", "crc-init-bit-flip=BIT", crc_bit(faults.crc.init_flip)},
        {"crc-control-stuck-0", "crc-control-stuck-0=BIT",
         crc_control_bit(faults.crc.control_stuck_low)},
        {"crc-control-stuck-1", "crc-control-stuck-1=BIT",
         crc_control_bit(faults.crc.control_stuck_high)},
        {"crc-no-input-reversal", "crc-no-input-reversal",
         crc_flag(faults.crc.input_reversal_lost)},
        {"crc-no-output-reversal", "crc-no-output-reversal",
         crc_flag(faults.crc.output_reversal_lost)},
        {"crc-reset-ignored", "crc-reset-ignored", crc_flag(faults.crc.reset_ignored)},
        {"crc-byte-write-as-word", "crc-byte-write-as-word",
         crc_flag(faults.crc.byte_write_as_word)},
        {"crc-word-write-as-byte", "crc-word-write-as-byte",
         crc_flag(faults.crc.word_write_as_byte)},
        {"crc-data-write-lost", "crc-data-write-lost=N",
         [&faults](const FaultArgument& argument) {
             const char* expected = "N, the write to the data register counted from 1";
             faults.crc.lost_data_write =
                 argument.number(std::numeric_limits<uint64_t>::max(), expected);
             // Writes are counted from 1, so 0 names none and is refused.
             if (faults.crc.lost_data_write == 0) {
                 throw argument.bad_value(expected);
             }
         }},
        {"crc-readout-xor", "crc-readout-xor=K",
         [&faults](const FaultArgument& argument) {
             // Assigned rather than combined: of several such arguments the last one counts. The
             // WORD limit means the cast loses no bits.
             faults.crc.readout_xor =
                 static_cast<uint32_t>(argument.number(WORD, "a 32-bit number"));
         }},
    };
}

// Arguments take effect in the order given. When one throws, those before it have already changed
// the settings, so the caller should not go on with them after a FaultError.
void apply_faults(const std::vector<std::string>& arguments, const std::vector<FaultKind>& kinds) {
    for (const std::string& each : arguments) {
        const FaultArgument argument(each);
        const auto kind = std::find_if(kinds.begin(), kinds.end(), [&argument](const FaultKind& k) {
            return k.name == argument.name();
        });
        if (kind == kinds.end()) {
            throw FaultError("unknown fault '" + argument.name() + "' (known: " + usages(kinds) +
                             ")");
        }
        kind->apply(argument);
    }
}

// Joins the usages in table order with ", " between them; an empty table gives an empty string.
std::string usages(const std::vector<FaultKind>& kinds) {
    std::string text;
    for (const FaultKind& kind : kinds) {
        text += (text.empty() ? "" : ", ") + kind.usage;
    }
    return text;
}

}  // namespace f303sim
