// The verdict on a run: the firmware's self-test results record, as the run left it, against
// what a good board leaves in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"
#include "simulation.h"

namespace f303sim {

// One 32-bit word of the record: a member, or an element of crc_splits.
struct WordVerdict {
    std::string name;  // "crc_single", "crc_splits[3]"
    uint32_t seen;
    uint32_t expected;
    bool decimal;        // a count rather than a CRC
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

// The self-test has finished once the board sent its first whole status line or toggled its
// LED for the first time: the report loop runs only after the battery and the image CRC, and
// every member but uart_status then holds its final value.
RecordVerdict judge_record(const RunSummary& summary, const ElfImage& image);

const char* to_string(RecordVerdict::Outcome outcome);

}  // namespace f303sim
