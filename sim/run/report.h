// A finished run told to a person (text) and to a machine (JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "record_verdict.h"
#include "simulation.h"

namespace f303sim {

std::string describe_end(const RunSummary& summary);
std::string summary_text(const RunSummary& summary, const RecordVerdict& verdict);
nlohmann::json summary_json(const RunSummary& summary, const RecordVerdict& verdict,
                            const std::string& firmware);

}  // namespace f303sim
