// A fault campaign on one image: the golden run, then every fault of the chosen classes on a
// board of its own, each classified, on worker threads; or one shard of it, to be merged with the
// others. The results are the same, byte for byte in JSON, whatever the threads and shards.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "fault_space.h"
#include "outcome.h"

namespace fault_campaign {

// Every `count`-th fault from the `index`-th, counted from 1.
struct Shard {
    uint64_t index;
    uint64_t count;
    bool operator==(const Shard&) const = default;
};

// "K/N" with 1 <= K <= N; throws CampaignError otherwise.
Shard parse_shard(std::string_view text);

struct CampaignSettings {
    std::vector<std::string> classes;  // by name; every class when empty
    Selection selection;
    unsigned jobs = 1;
    std::optional<Shard> shard;
};

struct FaultResult {
    uint64_t index;  // in the whole campaign
    std::string fault_class;
    std::string fault;  // its name
    std::vector<uint32_t> flash_bytes;
    Outcome outcome;
    std::string verdict;               // crc-monitor's
    std::vector<std::string> reasons;  // crc-monitor's, and a halt's
    std::vector<std::string> members;  // of the record, those that differ from the golden run's
};

struct ClassSummary {
    std::string name;
    uint64_t population;
    bool sampled;
    uint64_t faults;  // drawn, in the whole campaign
};

// A section of the image as it lies in flash, for the map.
struct FlashSection {
    std::string name;
    uint32_t address;
    uint32_t size;
};

struct CampaignResults {
    uint32_t flash_base = 0;
    uint32_t image_bytes = 0;
    uint32_t image_crc = 0;
    uint64_t crc_data_writes = 0;
    std::vector<FlashSection> sections;
    uint64_t seed = 0;
    std::optional<uint64_t> sample;
    uint64_t always_sampled = 0;
    std::vector<ClassSummary> classes;
    uint64_t faults = 0;  // in the whole campaign
    std::optional<Shard> shard;
    std::vector<FaultResult> results;  // by index
};

// Called from the workers, one at a time, after each fault: done so far and to do in all.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Throws CampaignError for a bad class or shard, or a golden run that does not pass, and
// f303sim::ElfError for an image that cannot run.
CampaignResults run_campaign(const f303sim::ElfImage& image, const CampaignSettings& settings,
                             const Progress& progress = {});

nlohmann::json to_json(const CampaignResults& results);
// Throws CampaignError, naming `source`, for a document that is not a campaign's.
CampaignResults from_json(const nlohmann::json& document, const std::string& source);
// The shards of one campaign as one: throws CampaignError when they are of different campaigns,
// or a shard is given twice or missing.
CampaignResults merge(const std::vector<CampaignResults>& shards);

}  // namespace fault_campaign
