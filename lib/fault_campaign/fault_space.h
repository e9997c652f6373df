// The faults a campaign injects, by class: each class a population that can be numbered, every
// fault in it named as f303sim's --fault names it, so that any one can be run again by hand.
// Small classes are run whole; large ones may be sampled, by a seed, without replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf_image.h"
#include "input_error.h"

namespace fault_campaign {

class CampaignError : public f303sim::InputError {
  public:
    using InputError::InputError;
};

// What the classes are made from: the programmed flash image, and what the golden run counted.
struct FaultSpaceFacts {
    uint32_t flash_base;
    uint32_t image_bytes;
    uint64_t crc_data_writes;  // writes to the CRC unit's data register before the first line
};

struct Fault {
    std::string fault_class;
    std::vector<std::string> arguments;  // as --fault takes them, one each
    std::vector<uint32_t> flash_bytes;   // the addresses of the flash bytes it changes
};

// The fault's name: its arguments, space-separated.
std::string name(const Fault& fault);

struct FaultClass {
    std::string_view name;
    std::string_view description;
    // Large classes are sampled when a sample size is given; a class too large to run whole is
    // always sampled.
    bool samplable;
    bool always_sampled;
    uint64_t (*population)(const FaultSpaceFacts& facts);
    Fault (*nth)(const FaultSpaceFacts& facts, uint64_t index);
};

std::span<const FaultClass> fault_classes();
// Throws CampaignError naming the classes there are.
const FaultClass& fault_class(std::string_view name);

// How many faults of a class a campaign draws, and how.
struct Selection {
    std::optional<uint64_t> sample;  // for a samplable class, when given
    uint64_t always_sampled = 5000;  // for a class too large to run whole
    uint64_t seed = 1;
};

struct ClassPlan {
    const FaultClass* fault_class;
    uint64_t population;
    bool sampled;
    std::vector<uint64_t> indices;  // ascending
};

ClassPlan plan_class(const FaultClass& fault_class, const FaultSpaceFacts& facts,
                     const Selection& selection);

// `count` distinct numbers below `population`, ascending, the same for the same seed and class.
std::vector<uint64_t> seeded_sample(uint64_t population, uint64_t count, uint64_t seed,
                                    std::string_view stream);

}  // namespace fault_campaign
