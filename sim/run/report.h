// A finished run told to a person (text) and to a machine (JSON).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "simulation.h"

namespace f303sim {

std::string describe_end(const RunSummary& summary);
// A column of the text summary: `text` padded with spaces to `width`, and a space after it at
// least.
std::string padded(const std::string& text, size_t width);
// How the run ended, then a line per figure. A caller that knows what the image keeps in its
// memory adds its own lines after these, in the same columns.
std::string summary_text(const RunSummary& summary);
nlohmann::json summary_json(const RunSummary& summary, const std::string& firmware);

}  // namespace f303sim
