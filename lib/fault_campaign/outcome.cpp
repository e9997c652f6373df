/*
 * Sorts an observed run into one of five outcomes and turns counts of outcomes into a coverage
 * figure with its interval. The monitor's verdict decides first; the differing record members then
 * split a pass, and the failed line fields split a failure. The functions keep no state, so they
 * can be called in any order.
 */
#include "outcome.h"

#include <algorithm>
#include <cmath>

namespace fault_campaign {
namespace {

// The fields the self-test itself reports; the image check's are image_len and image_crc.
constexpr std::string_view SELF_TEST_FIELDS[] = {"CRC", "raw", "fail", "cases"};
constexpr std::string_view IMAGE_FIELDS[] = {"image_len", "image_crc"};

// True when at least one field is in the list. An empty field list gives false, which lets
// classify fall through to Stopping.
template <size_t N>
bool names_any(const std::vector<std::string>& fields, const std::string_view (&names)[N]) {
    return std::any_of(fields.begin(), fields.end(), [&names](const std::string& field) {
        return std::find(std::begin(names), std::end(names), field) != std::end(names);
    });
}

// z for a two-sided 95 % interval.
constexpr double Z95 = 1.959963984540054;

}  // namespace

std::string_view key(Outcome outcome) {
    switch (outcome) {
        case Outcome::SelfTest:
            return "self-test";
        case Outcome::ImageCheck:
            return "image-check";
        case Outcome::Stopping:
            return "stopping";
        case Outcome::Masked:
            return "masked";
        case Outcome::Silent:
            break;
    }
    return "silent";
}

std::optional<Outcome> outcome_from_key(std::string_view name) {
    // Searches by key itself, so the two directions cannot drift apart, but an outcome left out of
    // OUTCOMES could not be read back. An unknown name gives nullopt.
    const auto found = std::find_if(OUTCOMES.begin(), OUTCOMES.end(),
                                    [name](Outcome outcome) { return key(outcome) == name; });
    return found == OUTCOMES.end() ? std::nullopt : std::optional(*found);
}

std::string_view meaning(Outcome outcome) {
    switch (outcome) {
        case Outcome::SelfTest:
            return "detected by the self-test";
        case Outcome::ImageCheck:
            return "detected by the image check";
        case Outcome::Stopping:
            return "detected by stopping";
        case Outcome::Masked:
            return "masked";
        case Outcome::Silent:
            break;
    }
    return "silent";
}

bool detected(Outcome outcome) {
    return outcome == Outcome::SelfTest || outcome == Outcome::ImageCheck ||
           outcome == Outcome::Stopping;
}

Outcome classify(const Observation& observation) {
    switch (observation.verdict) {
        case crc_monitor::Verdict::Pass:
            return observation.differing_members.empty() ? Outcome::Masked : Outcome::Silent;
        case crc_monitor::Verdict::Fail:
            // A line that is not a status line says nothing of the values it would have held.
            if (!observation.line_parsed) {
                return Outcome::Stopping;
            }
            // The self-test's fields come first: a line failing on both CRC and image_crc counts
            // as SelfTest, not ImageCheck.
            if (names_any(observation.failed_fields, SELF_TEST_FIELDS)) {
                return Outcome::SelfTest;
            }
            if (names_any(observation.failed_fields, IMAGE_FIELDS)) {
                return Outcome::ImageCheck;
            }
            return Outcome::Stopping;  // good values, out of cadence
        case crc_monitor::Verdict::NoSignal:
        case crc_monitor::Verdict::Pending:
            break;
    }
    return Outcome::Stopping;
}

std::optional<Proportion> diagnostic_coverage(uint64_t detected, uint64_t silent) {
    const uint64_t total = detected + silent;
    // Without this the division below would be 0/0.
    if (total == 0) {
        return std::nullopt;
    }
    const auto n = static_cast<double>(total);
    const double p = static_cast<double>(detected) / n;
    const double z2 = Z95 * Z95;
    // The Wilson centre is pulled from p towards one half, most strongly for small n. With 90
    // detected and 10 silent, p is 0.9, centre about 0.885 and half about 0.060, giving roughly
    // 0.826 to 0.945.
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double half = Z95 * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
    // At p = 0 or 1 a bound falls exactly on 0 or 1, and rounding could carry it just outside; the
    // clamps stop that.
    return Proportion{p, std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

}  // namespace fault_campaign
