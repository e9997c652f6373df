/*
 * Compares each word of the results record with the value expected for its member and sums up the
 * outcome in one sentence. The outcome starts as None, and the early returns rely on that: they
 * set only a reason. Pass or Fail is decided last, once every member was found and the run is
 * known to have got far enough.
 */
#include "record_verdict.h"

#include <algorithm>

#include "expected_record.h"

namespace f303sim {

RecordVerdict judge_record(const RunSummary& summary, const ElfImage& image) {
    RecordVerdict verdict;
    if (summary.results.empty()) {
        verdict.reason = "the image holds no self-test results record";
        return verdict;
    }
    std::vector<expected_record::ExpectedMember> members;
    // An image whose expected values cannot be derived yields no verdict rather than an error for
    // the caller.
    try {
        members = expected_record::expected_members(image);
    } catch (const ElfError& error) {
        verdict.reason =
            "what a good board leaves cannot be worked out: " + std::string(error.what());
        return verdict;
    }
    std::string failed;  // the members with a word that differs, each named once
    size_t failed_count = 0;
    for (const expected_record::ExpectedMember& member : members) {
        const auto read =
            std::find_if(summary.results.begin(), summary.results.end(),
                         [&member](const ResultValue& value) { return value.name == member.name; });
        if (read == summary.results.end()) {
            // Drops the words gathered from earlier members, so that no partial comparison is left
            // behind.
            verdict.words.clear();
            verdict.reason = "the image's results record has no " + member.name;
            return verdict;
        }
        // Only members of several words get an index, and all their words are held against the
        // same expected value.
        const bool array = read->words.size() > 1;
        for (size_t i = 0; i < read->words.size(); ++i) {
            verdict.words.push_back({member.name + (array ? "[" + std::to_string(i) + "]" : ""),
                                     read->words[i], member.value,
                                     member.notation == expected_record::Notation::Decimal,
                                     member.source});
        }
        // Counts members, not words: an array with three wrong words adds one to the count and its
        // name once.
        if (std::any_of(read->words.begin(), read->words.end(),
                        [&member](uint32_t word) { return word != member.value; })) {
            failed += (failed.empty() ? "" : ", ") + member.name;
            ++failed_count;
        }
    }
    // Checked after the comparison, so the words seen so far stay in the verdict although the
    // outcome is None.
    if (summary.lines.empty() && summary.led_toggles == 0) {
        verdict.reason =
            "the run ended before the self-test finished: no whole status line, no LED toggle";
        return verdict;
    }
    verdict.outcome = failed.empty() ? RecordVerdict::Outcome::Pass : RecordVerdict::Outcome::Fail;
    verdict.reason = failed.empty()
                         ? "every member holds what a good board leaves"
                         : std::to_string(failed_count) + " of " + std::to_string(members.size()) +
                               " members differ: " + failed;
    return verdict;
}

const char* to_string(RecordVerdict::Outcome outcome) {
    switch (outcome) {
        case RecordVerdict::Outcome::Pass:
            return "PASS";
        case RecordVerdict::Outcome::Fail:
            return "FAIL";
        case RecordVerdict::Outcome::None:
            break;
    }
    return "NO VERDICT";
}

}  // namespace f303sim
