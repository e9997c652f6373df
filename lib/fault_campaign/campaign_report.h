// A campaign's results for a person: a table per class with each outcome's count and the
// diagnostic coverage, the silent faults by name with the members they corrupt, and a map of the
// flash image, one cell per byte coloured by outcome, as SVG.
#pragma once

#include <string>

#include "campaign.h"

namespace fault_campaign {

// `flash_map` is where the map was written, for the report to point to; empty when it was not.
std::string report_text(const CampaignResults& results, const std::string& image_name,
                        const std::string& flash_map);

std::string flash_map_svg(const CampaignResults& results);

// How many faults were silent.
uint64_t silent_count(const CampaignResults& results);

}  // namespace fault_campaign
