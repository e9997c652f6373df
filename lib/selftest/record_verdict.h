// The verdict on a run: the firmware's self-test results record, as the run left it, against
// what a good board leaves in it; and the record and its verdict in a run's summary.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "elf_image.h"
#include "results_record.h"
#include "simulation.h"

namespace selftest {

// One 32-bit word of the record: a member, or an element of crc_splits.
struct WordVerdict {
    std::string name;  // "crc_single", "crc_splits[3]"
    uint32_t seen;
    uint32_t expected;
    Notation notation;
    std::string source;  // where the expected value comes from
    bool passed() const { return seen == expected; }
};

struct RecordVerdict {
    // None: the run ended before the self-test finished, or the image cannot be judged.
    enum class Outcome { Pass, Fail, None };

    Outcome outcome = Outcome::None;
    std::string reason;  // why there is no verdict, or which members failed
    std::vector<WordVerdict> words;
};

// `record` as the run `summary` left it on the board. The self-test has finished once the board
// sent its first whole status line or toggled its LED for the first time: the report loop runs
// only after the battery and the image CRC, and every member but uart_status then holds its
// final value.
RecordVerdict judge_record(const std::vector<MemberValue>& record,
                           const f303sim::RunSummary& summary, const f303sim::ElfImage& image);

const char* to_string(RecordVerdict::Outcome outcome);

// The record and the verdict, as the last lines of a run's text summary.
std::string record_text(const std::vector<MemberValue>& record, const RecordVerdict& verdict);
// The record and the verdict as the members "results" and "verdict" of a run's JSON summary.
nlohmann::json record_json(const std::vector<MemberValue>& record, const RecordVerdict& verdict);

}  // namespace selftest
