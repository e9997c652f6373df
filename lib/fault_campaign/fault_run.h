// One run of the firmware on the simulated board with faults injected, judged as a user of the
// board would judge it: its status lines, time-stamped in virtual time, fed to crc-monitor's line
// monitor until its verdict is final (three good lines with their cadence, the first failing
// line, a halt, or no line within its time-out), then the results record it left read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "line_monitor.h"
#include "results_record.h"
#include "simulation.h"

namespace fault_campaign {

// What a run showed: the monitor's verdict and why, and the record's members that differ from
// the golden run's.
struct Observation {
    crc_monitor::Verdict verdict = crc_monitor::Verdict::Pending;
    // Of the line that failed: whether it had the status line's format, and the fields the
    // monitor found wrong ("CRC", "image_crc", "cadence", "format").
    bool line_parsed = false;
    std::vector<std::string> failed_fields;
    std::vector<std::string> reasons;  // the monitor's, and the halt's
    std::vector<std::string> differing_members;
    bool halted = false;  // halted or locked up
    uint64_t lines = 0;
    f303sim::Picoseconds virtual_time = 0;
};

class MonitorFeed;

// Runs the firmware of one image on one board, one fault set at a time: the board is power
// cycled between runs rather than made again, so that code is translated again only where a
// fault changed it. Not shared between threads: each worker has its own.
class FaultRunner {
  public:
    // `golden` is the record of the run without faults, which a run's record is compared with;
    // empty for the golden run itself.
    FaultRunner(const f303sim::ElfImage& image, const crc_monitor::Expectation& expected,
                std::vector<selftest::MemberValue> golden = {});
    ~FaultRunner();
    FaultRunner(const FaultRunner&) = delete;
    FaultRunner& operator=(const FaultRunner&) = delete;

    // `faults` as --fault takes them. Throws f303sim::FaultError for a fault the firmware's
    // table does not know.
    Observation run(const std::vector<std::string>& faults);
    // The record the last run left, and its summary.
    const std::vector<selftest::MemberValue>& record() const { return record_; }
    const f303sim::RunSummary& summary() const { return summary_; }
    // The writes to the CRC unit's data register in the last run.
    uint64_t crc_data_writes() const { return crc_data_writes_; }

  private:
    const f303sim::ElfImage& image_;
    std::unique_ptr<MonitorFeed> feed_;
    std::optional<f303sim::Simulation> simulation_;  // made by the first run
    std::vector<selftest::MemberValue> golden_;
    std::vector<selftest::MemberValue> record_;
    f303sim::RunSummary summary_;
    uint64_t crc_data_writes_ = 0;
};

// The members of `record` whose words differ from `golden`'s, in the record's order.
std::vector<std::string> differing_members(const std::vector<selftest::MemberValue>& record,
                                           const std::vector<selftest::MemberValue>& golden);

}  // namespace fault_campaign
