// The campaign's judgement without a board: observations made up as the line monitor and the
// record would give them, each into the outcome a user of the board would see; the coverage's
// interval against published values; the seeded samples and the shards.
#include <gtest/gtest.h>

#include <set>

#include "campaign.h"
#include "campaign_report.h"
#include "fault_space.h"
#include "outcome.h"
#include "text_pattern.h"

namespace {

using crc_monitor::Verdict;
using fault_campaign::Observation;
using fault_campaign::Outcome;

struct ClassificationCase {
    const char* name;
    Verdict verdict;
    bool line_parsed;
    std::vector<std::string> failed_fields;
    std::vector<std::string> differing_members;
    Outcome expected;
};

const ClassificationCase CASES[] = {
    {"GoodLinesSameRecord", Verdict::Pass, false, {}, {}, Outcome::Masked},
    {"GoodLinesOtherRecord", Verdict::Pass, false, {}, {"crc_settings"}, Outcome::Silent},
    {"WrongCheckValue",
     Verdict::Fail,
     true,
     {"CRC", "image_crc"},
     {"crc_single"},
     Outcome::SelfTest},
    {"WrongRawOnly", Verdict::Fail, true, {"raw"}, {"crc_raw"}, Outcome::SelfTest},
    {"FailuresCounted", Verdict::Fail, true, {"fail"}, {"crc_failures"}, Outcome::SelfTest},
    {"CasesMissing", Verdict::Fail, true, {"cases"}, {"crc_cases"}, Outcome::SelfTest},
    {"ImageCrcOnly", Verdict::Fail, true, {"image_crc"}, {"image_crc"}, Outcome::ImageCheck},
    {"ImageLengthAndCrc", Verdict::Fail, true, {"image_len", "image_crc"}, {}, Outcome::ImageCheck},
    // A field that does not parse is a malformed line, whatever its name.
    {"UnparsedCrcField", Verdict::Fail, false, {"CRC"}, {}, Outcome::Stopping},
    {"MalformedLine", Verdict::Fail, false, {"format"}, {}, Outcome::Stopping},
    {"LateLine", Verdict::Fail, true, {"cadence"}, {}, Outcome::Stopping},
    {"LateLineWithWrongImage",
     Verdict::Fail,
     true,
     {"image_crc", "cadence"},
     {"image_crc"},
     Outcome::ImageCheck},
    {"NoLine", Verdict::NoSignal, false, {}, {"crc_single"}, Outcome::Stopping},
};

class Classification : public testing::TestWithParam<ClassificationCase> {};

TEST_P(Classification, GivesTheOutcomeAUserSees) {
    const ClassificationCase& row = GetParam();
    Observation observation;
    observation.verdict = row.verdict;
    observation.line_parsed = row.line_parsed;
    observation.failed_fields = row.failed_fields;
    observation.differing_members = row.differing_members;
    EXPECT_EQ(fault_campaign::classify(observation), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Observations, Classification, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ClassificationCase>& info) {
                             return std::string(info.param.name);
                         });

// Wilson score intervals as Newcombe (1998) tabulates them for 95 %: 81 of 263, and the edge
// cases 0 of 10 and 10 of 10 that a Wald interval gets wrong.
TEST(DiagnosticCoverage, IsAWilsonScoreInterval) {
    const auto some = fault_campaign::diagnostic_coverage(81, 263 - 81);
    ASSERT_TRUE(some);
    EXPECT_NEAR(some->value, 0.3080, 1e-4);
    EXPECT_NEAR(some->low, 0.2553, 1e-4);
    EXPECT_NEAR(some->high, 0.3662, 1e-4);
    const auto none = fault_campaign::diagnostic_coverage(0, 10);
    EXPECT_DOUBLE_EQ(none->low, 0.0);
    EXPECT_NEAR(none->high, 0.2775, 1e-4);
    const auto all = fault_campaign::diagnostic_coverage(10, 0);
    EXPECT_NEAR(all->low, 0.7225, 1e-4);
    EXPECT_DOUBLE_EQ(all->high, 1.0);
    EXPECT_FALSE(fault_campaign::diagnostic_coverage(0, 0));
}

TEST(SeededSample, IsDistinctAscendingAndTheSameForTheSameSeed) {
    const auto sample = fault_campaign::seeded_sample(1000, 100, 7, "flash-bit-flip");
    ASSERT_EQ(sample.size(), 100U);
    EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
    EXPECT_EQ(std::set<uint64_t>(sample.begin(), sample.end()).size(), 100U);
    EXPECT_LT(sample.back(), 1000U);
    EXPECT_EQ(sample, fault_campaign::seeded_sample(1000, 100, 7, "flash-bit-flip"));
    EXPECT_NE(sample, fault_campaign::seeded_sample(1000, 100, 8, "flash-bit-flip"));
    EXPECT_NE(sample, fault_campaign::seeded_sample(1000, 100, 7, "flash-word-erased"));
    // Asked for more than there are: every one.
    EXPECT_EQ(fault_campaign::seeded_sample(5, 9, 7, "x"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// Every pair of distinct bits once, each named by the two flips it makes.
TEST(TwoBitFlips, NumberEveryPairOnce) {
    const fault_campaign::FaultSpaceFacts facts{0x08000000, 3, 0};
    const auto& pairs = fault_campaign::fault_class("flash-two-bit-flip");
    const uint64_t population = pairs.population(facts);
    ASSERT_EQ(population, 24U * 23U / 2U);
    std::set<std::vector<std::string>> seen;
    for (uint64_t i = 0; i < population; ++i) {
        const fault_campaign::Fault fault = pairs.nth(facts, i);
        ASSERT_EQ(fault.arguments.size(), 2U);
        EXPECT_NE(fault.arguments[0], fault.arguments[1]);
        seen.insert(fault.arguments);
    }
    EXPECT_EQ(seen.size(), population);
    EXPECT_EQ(
        pairs.nth(facts, 0).arguments,
        (std::vector<std::string>{"flash-bit-flip=0x08000000:0", "flash-bit-flip=0x08000000:1"}));
    EXPECT_EQ(
        pairs.nth(facts, population - 1).arguments,
        (std::vector<std::string>{"flash-bit-flip=0x08000002:6", "flash-bit-flip=0x08000002:7"}));
}

TEST(Shards, AreKOfNCountedFromOne) {
    EXPECT_EQ(fault_campaign::parse_shard("1/4"), (fault_campaign::Shard{1, 4}));
    EXPECT_EQ(fault_campaign::parse_shard("4/4"), (fault_campaign::Shard{4, 4}));
    for (const char* bad : {"3/2", "0/2", "1", "1/", "/2", "a/b", "1/2/3", "-1/2"}) {
        EXPECT_THROW(fault_campaign::parse_shard(bad), fault_campaign::CampaignError) << bad;
    }
}

// A made-up campaign on an image of 100 bytes, three sections starting in its second row.
TEST(FlashMap, OneCellPerByteAndEverySectionLabelApart) {
    fault_campaign::CampaignResults results;
    results.flash_base = 0x08000000;
    results.image_bytes = 100;
    results.sections = {{".text", 0x08000000, 70},
                        {".rodata", 0x08000046, 8},
                        {".init", 0x0800004E, 4},
                        {".data", 0x08000052, 18}};
    results.classes = {{"flash-bit-flip", 800, true, 2}};
    results.results = {{0,
                        "flash-bit-flip",
                        "flash-bit-flip=0x08000001:0",
                        {0x08000001},
                        Outcome::Silent,
                        "PASS",
                        {},
                        {"crc_single"}},
                       {1,
                        "flash-bit-flip",
                        "flash-bit-flip=0x08000047:0",
                        {0x08000047},
                        Outcome::ImageCheck,
                        "FAIL",
                        {},
                        {}}};
    const std::string svg = fault_campaign::flash_map_svg(results);
    const auto count = [&svg](const std::string& pattern) {
        return all_matches(svg, pattern).size();
    };
    EXPECT_EQ(count("<rect [^>]*width=\"7\" height=\"7\""), 100U);
    EXPECT_EQ(count("class=\"silent\"/>"), 2U);  // the byte and its swatch in the legend
    EXPECT_EQ(count("class=\"image-check\"/>"), 2U);
    EXPECT_EQ(count("class=\"untested\"/>"), 98U);
    // Each section's address and size on a line of its own.
    std::set<std::string> label_heights;
    for (const TextMatch& label :
         all_matches(svg, "<text x=\"[0-9]+\" y=\"([0-9]+)\">\\.[a-z]+ 0x")) {
        label_heights.insert(label[1]);
    }
    EXPECT_EQ(label_heights.size(), 4U) << svg;
    // A name from a file to merge is text, not markup.
    results.sections.push_back({"<b>&", 0x08000060, 4});
    EXPECT_NE(fault_campaign::flash_map_svg(results).find(">&lt;b&gt;&amp; 0x08000060"),
              std::string::npos);
}

}  // namespace
