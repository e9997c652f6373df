/*
 * Defines the faults a campaign can inject as a table of classes, and chooses which of them to
 * run. Each class tells how many faults it has for given facts about the image, and builds any one
 * of them from its number, counted from 0. Planning a class asks for that population and then
 * lists either all the numbers or a seeded sample of them; the faults themselves are built later
 * from the numbers. The outcome depends only on the facts, the selection and the class, so
 * separate processes arrive at the same plan. Renaming a class or renumbering its faults changes
 * what a given seed selects.
 */
#include "fault_space.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>

namespace fault_campaign {
namespace {

std::string hex_address(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

// The flash bit `bit` of the image, counted from its first byte's bit 0.
std::string bit_flip(const FaultSpaceFacts& facts, uint64_t bit) {
    // Bit 4099 of an image at 0x08000000 is bit 3 of byte 512, written as
    // "flash-bit-flip=0x08000200:3".
    return "flash-bit-flip=" + hex_address(facts.flash_base + static_cast<uint32_t>(bit / 8)) +
           ":" + std::to_string(bit % 8);
}

// Has to use the same numbering as bit_flip, so that the byte recorded for a fault is the one its
// argument names.
uint32_t byte_of_bit(const FaultSpaceFacts& facts, uint64_t bit) {
    return facts.flash_base + static_cast<uint32_t>(bit / 8);
}

uint64_t image_bits(const FaultSpaceFacts& facts) {
    // Widened before the multiplication, which could overflow 32 bits.
    return uint64_t{facts.image_bytes} * 8;
}

uint64_t image_words(const FaultSpaceFacts& facts) {
    // Rounded up, so that a partial last word counts: 10 bytes make 3 words.
    return (uint64_t{facts.image_bytes} + 3) / 4;
}

// Pairs (i, j) with i < j < n, numbered row by row: row i holds n - 1 - i of them.
uint64_t pairs_before_row(uint64_t n, uint64_t i) {
    // For n = 4 the rows hold 3, 2 and 1 pairs, and 2 * (8 - 2 - 1) / 2 = 5 of them come before
    // row 2. One of the two factors is even, so the division is exact.
    return i * (2 * n - i - 1) / 2;
}

// Finds the row by bisection, keeping pairs_before_row(low) <= index < pairs_before_row(high); at
// the start, high's value is the number of all pairs. It needs n >= 2 and an index below that
// number. For n = 4 and index 4, low becomes 1 and high 2; 3 pairs come before row 1, so the
// result is (1, 1 + 1 + 1) = (1, 3).
std::pair<uint64_t, uint64_t> nth_pair(uint64_t n, uint64_t index) {
    uint64_t low = 0;
    uint64_t high = n - 1;
    while (low + 1 < high) {
        const uint64_t middle = low + (high - low) / 2;
        (pairs_before_row(n, middle) <= index ? low : high) = middle;
    }
    return {low, low + 1 + (index - pairs_before_row(n, low))};
}

// A fault of the CRC unit, which changes no flash byte.
Fault unit_fault(std::string_view fault_class, std::string argument) {
    return Fault{std::string(fault_class), {std::move(argument)}, {}};
}

// Bit k stuck at 0 for the first 32, at 1 for the next 32: "crc-readout-stuck-1=5".
Fault stuck_bit(std::string_view fault_class, uint64_t index) {
    // The class name doubles as the start of the argument, which is why both stuck-bit classes can
    // share this. Index 37 gives "-1=5".
    return unit_fault(fault_class, std::string(fault_class) + (index < 32 ? "-0=" : "-1=") +
                                       std::to_string(index % 32));
}

// Two levels for each of 32 bits; it must agree with the split at 32 in stuck_bit.
uint64_t stuck_bits(const FaultSpaceFacts& /*facts*/) {
    return 64;
}

uint64_t register_bits(const FaultSpaceFacts& /*facts*/) {
    return 32;
}

// Complete arguments, picked by index. The populations below are taken from the array sizes, so
// another entry enlarges its class without further changes.
constexpr std::string_view REVERSAL_FAULTS[] = {"crc-no-input-reversal", "crc-no-output-reversal"};
constexpr std::string_view BYTE_LANE_FAULTS[] = {"crc-byte-write-as-word",
                                                 "crc-word-write-as-byte"};

// Plans store only numbers, so a builder must return the same fault whenever it gets the same
// facts and index. It may rely on an index below its class's population and does not check it. The
// order here is the order in which fault_classes() presents them.
constexpr FaultClass CLASSES[] = {
    {"crc-readout-stuck", "a bit of the CRC data register's read value stuck at 0 or at 1", false,
     false, stuck_bits,
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return stuck_bit("crc-readout-stuck", index);
     }},
    {"crc-register-stuck", "a bit of the CRC unit's calculation register stuck at 0 or at 1", false,
     false, stuck_bits,
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return stuck_bit("crc-register-stuck", index);
     }},
    {"crc-polynomial-bit-flip", "a bit of the CRC polynomial register flipped", false, false,
     register_bits,
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return unit_fault("crc-polynomial-bit-flip",
                           "crc-polynomial-bit-flip=" + std::to_string(index));
     }},
    {"crc-init-bit-flip", "a bit of the CRC initial-value register flipped", false, false,
     register_bits,
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return unit_fault("crc-init-bit-flip", "crc-init-bit-flip=" + std::to_string(index));
     }},
    {"crc-control-stuck", "a bit of the CRC control register (POLYSIZE, REV_IN, REV_OUT) stuck",
     false, false, [](const FaultSpaceFacts& /*facts*/) { return uint64_t{10}; },
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         // Bits 3 to 7 stuck at 0, then at 1.
         return unit_fault("crc-control-stuck", std::string(index < 5 ? "crc-control-stuck-0="
                                                                      : "crc-control-stuck-1=") +
                                                    std::to_string(3 + index % 5));
     }},
    {"crc-reversal-lost", "the CRC unit's input or output bit reversal not applied", false, false,
     [](const FaultSpaceFacts& /*facts*/) { return uint64_t{std::size(REVERSAL_FAULTS)}; },
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return unit_fault("crc-reversal-lost", std::string(REVERSAL_FAULTS[index]));
     }},
    {"crc-reset-ignored", "the CRC unit's RESET bit not reloading the initial value", false, false,
     [](const FaultSpaceFacts& /*facts*/) { return uint64_t{1}; },
     [](const FaultSpaceFacts& /*facts*/, uint64_t /*index*/) {
         return unit_fault("crc-reset-ignored", "crc-reset-ignored");
     }},
    {"crc-byte-lane", "an 8-bit write to the CRC data register taken as 32 bits, or the reverse",
     false, false,
     [](const FaultSpaceFacts& /*facts*/) { return uint64_t{std::size(BYTE_LANE_FAULTS)}; },
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         return unit_fault("crc-byte-lane", std::string(BYTE_LANE_FAULTS[index]));
     }},
    {"crc-data-write-lost",
     "the n-th write to the CRC data register lost, for every write of the run without faults",
     false, false, [](const FaultSpaceFacts& facts) { return facts.crc_data_writes; },
     [](const FaultSpaceFacts& /*facts*/, uint64_t index) {
         // The argument counts writes from 1 and the index from 0. If the run without faults made
         // no such write, the class is empty.
         return unit_fault("crc-data-write-lost",
                           "crc-data-write-lost=" + std::to_string(index + 1));
     }},
    {"flash-bit-flip", "one bit of the programmed image flipped, as the core reads it", true, false,
     image_bits,
     [](const FaultSpaceFacts& facts, uint64_t index) {
         return Fault{"flash-bit-flip", {bit_flip(facts, index)}, {byte_of_bit(facts, index)}};
     }},
    {"flash-word-erased", "one word of the programmed image read as erased (0xFFFFFFFF)", true,
     false, image_words,
     [](const FaultSpaceFacts& facts, uint64_t index) {
         const uint32_t word = facts.flash_base + static_cast<uint32_t>(index * 4);
         Fault fault{"flash-word-erased", {"flash-word-erased=" + hex_address(word)}, {}};
         // The argument names a whole word, but only bytes inside the image are recorded: for an
         // image of 10 bytes, the third word lists offsets 8 and 9.
         for (uint32_t byte = word; byte < word + 4 && byte - facts.flash_base < facts.image_bytes;
              ++byte) {
             fault.flash_bytes.push_back(byte);
         }
         return fault;
     }},
    {"flash-two-bit-flip", "two bits of the programmed image flipped, anywhere in it", true, true,
     [](const FaultSpaceFacts& facts) {
         // The population grows with the square of the size: 1 KiB has 8192 bits and so 33,550,336
         // pairs. An image without bytes gives 0, as the product is then 0.
         const uint64_t bits = image_bits(facts);
         return bits * (bits - 1) / 2;
     },
     [](const FaultSpaceFacts& facts, uint64_t index) {
         const auto [first, second] = nth_pair(image_bits(facts), index);
         Fault fault{"flash-two-bit-flip",
                     {bit_flip(facts, first), bit_flip(facts, second)},
                     {byte_of_bit(facts, first)}};
         // When both bits lie in one byte, it is listed once, so that the fault is not counted
         // twice for it.
         if (byte_of_bit(facts, second) != fault.flash_bytes.front()) {
             fault.flash_bytes.push_back(byte_of_bit(facts, second));
         }
         return fault;
     }},
};

// SplitMix64: a small generator whose sequence is the same on every platform, unlike the
// standard library's distributions.
class SeededNumbers {
  public:
    explicit SeededNumbers(uint64_t seed) : state_(seed) {}

    // The wrapping of the unsigned arithmetic is part of the algorithm. Changing a constant or a
    // shift would change the sample of every seed.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    }
    // Below `bound`, by the high half of a 128-bit product.
    uint64_t below(uint64_t bound) {
        // Scales the draw instead of taking a remainder: with a bound of 10, a draw of 2^63 gives
        // 5. The result stays below any bound above 0. A 64-bit product would lose the half that
        // is needed.
        return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64U);
    }

  private:
    uint64_t state_;
};

// FNV-1a: each class draws from a stream of its own, so that choosing other classes leaves a
// class's sample as it was.
uint64_t stream_hash(std::string_view name) {
    // The cast keeps the hash the same where char is signed, since a negative value would
    // otherwise be sign-extended into the upper bits.
    return std::accumulate(
        name.begin(), name.end(), uint64_t{0xCBF29CE484222325ULL},
        [](uint64_t hash, char c) { return (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL; });
}

}  // namespace

// A fault with several arguments, such as a two-bit flip, gets them joined by single spaces in the
// order they were built.
std::string name(const Fault& fault) {
    std::string text;
    for (const std::string& argument : fault.arguments) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
}

std::span<const FaultClass> fault_classes() {
    return CLASSES;
}

// The name must match exactly. The reference points into the static table, so it stays valid and a
// plan can keep its address.
const FaultClass& fault_class(std::string_view name) {
    const auto found = std::find_if(std::begin(CLASSES), std::end(CLASSES),
                                    [name](const FaultClass& each) { return each.name == name; });
    if (found == std::end(CLASSES)) {
        std::string known;
        for (const FaultClass& each : CLASSES) {
            known += (known.empty() ? "" : ", ") + std::string(each.name);
        }
        throw CampaignError("unknown fault class '" + std::string(name) + "' (known: " + known +
                            ")");
    }
    return *found;
}

std::vector<uint64_t> seeded_sample(uint64_t population, uint64_t count, uint64_t seed,
                                    std::string_view stream) {
    // Without this limit the start of the loop below, population - count, would wrap. Asking for
    // more than there is yields everything.
    count = std::min(count, population);
    SeededNumbers numbers(seed ^ stream_hash(stream));
    // Floyd's algorithm: distinct numbers in `count` draws, whatever the population.
    std::set<uint64_t> chosen;
    // With a population of 10 and a count of 3, j runs over 7, 8 and 9. Draws of 5, 5 and 2 give
    // 5, then 8 because 5 is taken, then 2. Falling back to j cannot collide, since earlier rounds
    // only added numbers below it.
    for (uint64_t j = population - count; j < population; ++j) {
        const uint64_t drawn = numbers.below(j + 1);
        chosen.insert(chosen.count(drawn) != 0 ? j : drawn);
    }
    // The set is ordered, so the numbers come out ascending, as they do in a plan without
    // sampling.
    return {chosen.begin(), chosen.end()};
}

// The plan keeps a pointer to the class, which therefore has to outlive it, as the entries of the
// table do.
ClassPlan plan_class(const FaultClass& fault_class, const FaultSpaceFacts& facts,
                     const Selection& selection) {
    ClassPlan plan{&fault_class, fault_class.population(facts), false, {}};
    std::optional<uint64_t> sample;
    // An always-sampled class falls back to its own default size when no sample was requested. A
    // samplable class is sampled only on request, and the others keep no sample size and run in
    // full.
    if (fault_class.always_sampled) {
        sample = selection.sample.value_or(selection.always_sampled);
    } else if (fault_class.samplable) {
        sample = selection.sample;
    }
    // A sample as large as the population or larger is a full run and is not marked as sampled:
    // 100 requested from 64 gives all 64, and the report then shows no interval.
    if (sample && *sample < plan.population) {
        plan.sampled = true;
        plan.indices = seeded_sample(plan.population, *sample, selection.seed, fault_class.name);
    } else {
        plan.indices.resize(plan.population);
        for (uint64_t i = 0; i < plan.population; ++i) {
            plan.indices[i] = i;
        }
    }
    return plan;
}

}  // namespace fault_campaign
