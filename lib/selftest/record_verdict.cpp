/*
 * Compares the results record read from a run with what a good board leaves, word by word, and
 * renders the result as text or JSON. judge_record comes first; record_text and record_json take
 * its verdict together with the same record. The verdict's words and outcome steer both: no words
 * means that no comparison could be made, while words with the outcome None mean that the values
 * were compared but the run ended too early to judge them.
 */
#include "record_verdict.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "report.h"

namespace selftest {
namespace {

// Seen and expected values of a member both pass through here, so they appear in the same
// notation.
std::string shown(uint32_t value, Notation notation) {
    return notation == Notation::Decimal ? std::to_string(value) : f303sim::hex(value);
}

// The record as the run left it, where it cannot be judged.
std::string record_as_read(const std::vector<MemberValue>& record) {
    if (record.empty()) {
        return "";
    }
    std::string text = "  results record:\n";
    for (const MemberValue& member : record) {
        std::string values;
        for (const uint32_t word : member.words) {
            values += (values.empty() ? "" : " ") + shown(word, member.notation);
        }
        text += "    " + f303sim::padded(member.name, 20) + values + "\n";
    }
    return text;
}

// Each word of the record with what a good board leaves in it, and whether it does, once the
// self-test has finished.
std::string record_judged(const RecordVerdict& verdict) {
    using f303sim::padded;
    // Before the self-test has finished, a differing word proves nothing, so the table then leaves
    // out the PASS and FAIL marks and the header's six blanks that stand above them.
    const bool judged = verdict.outcome != RecordVerdict::Outcome::None;
    std::string text = "  " + padded("results record", 22) + padded("seen", 12) +
                       padded("expected", 12) + (judged ? "      " : "") + "from\n";
    for (const WordVerdict& word : verdict.words) {
        const char* mark = !judged ? "" : word.passed() ? "PASS  " : "FAIL  ";
        // The indent of 4 and the width of 20 match the header's 2 and 22, so both put the next
        // column at 24.
        text += "    " + padded(word.name, 20) + padded(shown(word.seen, word.notation), 12) +
                padded(shown(word.expected, word.notation), 12) + mark + word.source + "\n";
    }
    return text;
}

}  // namespace

// Gives a verdict in every case handled here, with the cause in reason, instead of throwing when
// the record is empty or the image lacks what the expectations need. The early returns leave
// outcome as it was constructed.
RecordVerdict judge_record(const std::vector<MemberValue>& record,
                           const f303sim::RunSummary& summary, const f303sim::ElfImage& image) {
    RecordVerdict verdict;
    if (record.empty()) {
        verdict.reason = "the image holds no self-test results record";
        return verdict;
    }
    std::vector<ExpectedMember> members;
    try {
        members = expected_members(image);
    } catch (const f303sim::ElfError& error) {
        verdict.reason =
            "what a good board leaves cannot be worked out: " + std::string(error.what());
        return verdict;
    }
    std::string failed;  // the members with a word that differs, each named once
    size_t failed_count = 0;
    // Driven by the expected members, so a member found only in the record has no effect on the
    // verdict, though record_json still lists it under results.
    for (const ExpectedMember& member : members) {
        const auto read =
            std::find_if(record.begin(), record.end(),
                         [&member](const MemberValue& value) { return value.name == member.name; });
        if (read == record.end()) {
            // Drops the words gathered so far, so that record_text shows the whole record as read
            // and not a table that breaks off at the missing member.
            verdict.words.clear();
            verdict.reason = "the image's results record has no " + member.name;
            return verdict;
        }
        const uint32_t expected = member.expected.value;
        // The words of an array share one expected value and are told apart by index, as in
        // crc_splits[3]; a single word keeps the plain name.
        const bool array = read->words.size() > 1;
        for (size_t i = 0; i < read->words.size(); ++i) {
            verdict.words.push_back({member.name + (array ? "[" + std::to_string(i) + "]" : ""),
                                     read->words[i], expected, member.notation,
                                     member.expected.source});
        }
        // Counts members, not words: an array with three wrong words adds one to the count and its
        // name once to the list.
        if (std::any_of(read->words.begin(), read->words.end(),
                        [expected](uint32_t word) { return word != expected; })) {
            failed += (failed.empty() ? "" : ", ") + member.name;
            ++failed_count;
        }
    }
    // Either a status line or an LED toggle is enough to show that the self-test finished. This
    // check follows the loop so that the words are kept and can still be shown unmarked.
    if (summary.lines.empty() && summary.led_toggles == 0) {
        verdict.reason =
            "the run ended before the self-test finished: no whole status line, no LED toggle";
        return verdict;
    }
    // An empty list of names is what means a pass here, so each differing member must be added to
    // it above.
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

std::string record_text(const std::vector<MemberValue>& record, const RecordVerdict& verdict) {
    // Falls back to the bare record when there is nothing to compare it with; if the record is
    // empty as well, only the verdict line remains.
    const std::string members =
        verdict.words.empty() ? record_as_read(record) : record_judged(verdict);
    return members + "  " + f303sim::padded("verdict", 22) + to_string(verdict.outcome) + ": " +
           verdict.reason + "\n";
}

nlohmann::json record_json(const std::vector<MemberValue>& record, const RecordVerdict& verdict) {
    using nlohmann::json;
    json results = json::object();
    for (const MemberValue& member : record) {
        // A one-word member becomes a plain number and any other an array, so a reader of the JSON
        // must accept both.
        results[member.name] =
            member.words.size() == 1 ? json(member.words.front()) : json(member.words);
    }
    const bool judged = verdict.outcome != RecordVerdict::Outcome::None;
    json words = json::array();
    std::transform(verdict.words.begin(), verdict.words.end(), std::back_inserter(words),
                   [judged](const WordVerdict& word) {
                       // The pass entry is null, not false, while the run is unjudged, so that an
                       // unfinished run cannot be read as a failed one.
                       return json{{"name", word.name},
                                   {"seen", word.seen},
                                   {"expected", word.expected},
                                   {"from", word.source},
                                   {"pass", judged ? json(word.passed()) : json()}};
                   });
    return {{"results", results},
            {"verdict",
             {{"outcome", to_string(verdict.outcome)},
              {"reason", verdict.reason},
              {"members", words}}}};
}

}  // namespace selftest
