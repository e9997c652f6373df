// What a user of the board sees of a fault, in five outcomes, and how much of what mattered the
// self-test caught: its diagnostic coverage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fault_run.h"

namespace fault_campaign {

enum class Outcome {
    SelfTest,    // the line's CRC, raw, fail or cases differ from a good board's
    ImageCheck,  // those are good, but image_len or image_crc differ
    Stopping,    // a halt or lock-up, no line in time, or a malformed or late line
    Masked,      // judged PASS, and the record equals the golden run's
    Silent,      // judged PASS although the record differs: a wrong result let through
};

inline constexpr std::array<Outcome, 5> OUTCOMES = {
    Outcome::SelfTest, Outcome::ImageCheck, Outcome::Stopping, Outcome::Masked, Outcome::Silent};

// "self-test", "image-check", "stopping", "masked", "silent": the outcome in reports and JSON.
std::string_view key(Outcome outcome);
std::optional<Outcome> outcome_from_key(std::string_view name);
// "detected by the self-test", ...
std::string_view meaning(Outcome outcome);
bool detected(Outcome outcome);

Outcome classify(const Observation& observation);

// A proportion with its 95 % Wilson score interval.
struct Proportion {
    double value;
    double low;
    double high;
};

// Detected / (detected + silent): none when no fault was either.
std::optional<Proportion> diagnostic_coverage(uint64_t detected, uint64_t silent);

}  // namespace fault_campaign
