#include "fault_run.h"

#include <algorithm>
#include <cstdio>

#include "firmware_setup.h"

namespace fault_campaign {
namespace {

double seconds(f303sim::Picoseconds time) {
    return static_cast<double>(time) / static_cast<double>(f303sim::PICOSECONDS_PER_SECOND);
}

f303sim::Picoseconds picoseconds(double seconds) {
    return static_cast<f303sim::Picoseconds>(seconds *
                                             static_cast<double>(f303sim::PICOSECONDS_PER_SECOND));
}

crc_monitor::MonitorSettings monitor_settings(const crc_monitor::Expectation& expected) {
    crc_monitor::MonitorSettings settings;
    settings.expected = expected;
    settings.live_source = false;  // a pipe from the simulator: its time stamps are the clock
    return settings;
}

}  // namespace

// The serial line as `f303sim --timestamps` writes it, into the monitor as crc-monitor reads it
// from a pipe: each line behind the virtual time of its first character, each byte arriving at
// the time its frame starts. The monitor is the feed's: it decides while the simulation runs.
class MonitorFeed : public f303sim::SimulationObserver {
  public:
    explicit MonitorFeed(const crc_monitor::MonitorSettings& settings)
        : settings_(settings), monitor_(settings) {}

    // For the next run: a monitor that has seen nothing.
    void start_over() {
        monitor_ = crc_monitor::LineMonitor(settings_);
        at_line_start_ = true;
    }
    crc_monitor::LineMonitor& monitor() { return monitor_; }
    bool pending() const { return monitor_.verdict() == crc_monitor::Verdict::Pending; }

    void uart_byte(uint8_t byte, f303sim::Picoseconds frame_start) override {
        const double arrival = seconds(frame_start);
        if (at_line_start_) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "[%12s] ",
                          f303sim::format_seconds(frame_start).c_str());
            monitor_.feed(stamp, arrival);
        }
        const char c = static_cast<char>(byte);
        monitor_.feed({&c, 1}, arrival);
        at_line_start_ = byte == '\n';
    }
    void led_changed(f303sim::Picoseconds /*time*/, f303sim::PinLevel /*level*/) override {}
    void notice(f303sim::Picoseconds /*time*/, const std::string& /*text*/) override {}

  private:
    crc_monitor::MonitorSettings settings_;
    crc_monitor::LineMonitor monitor_;
    bool at_line_start_ = true;
};

std::vector<std::string> differing_members(const std::vector<selftest::MemberValue>& record,
                                           const std::vector<selftest::MemberValue>& golden) {
    std::vector<std::string> names;
    for (const selftest::MemberValue& member : record) {
        const auto good = std::find_if(
            golden.begin(), golden.end(),
            [&member](const selftest::MemberValue& each) { return each.name == member.name; });
        if (good == golden.end() || good->words != member.words) {
            names.push_back(member.name);
        }
    }
    return names;
}

FaultRunner::FaultRunner(const f303sim::ElfImage& image, const crc_monitor::Expectation& expected,
                         std::vector<selftest::MemberValue> golden)
    : image_(image),
      feed_(std::make_unique<MonitorFeed>(monitor_settings(expected))),
      golden_(std::move(golden)) {}

FaultRunner::~FaultRunner() = default;

Observation FaultRunner::run(const std::vector<std::string>& faults) {
    const selftest::Faults parsed = selftest::parse_faults(faults);
    MonitorFeed& feed = *feed_;
    feed.start_over();
    crc_monitor::LineMonitor& monitor = feed.monitor();
    if (simulation_) {
        simulation_->power_cycle(parsed.plan);
    } else {
        simulation_.emplace(image_, parsed.plan, &feed);
    }
    f303sim::Simulation& simulation = *simulation_;
    // Set up as f303sim sets it up, so that f303sim reproduces any run by hand.
    selftest::set_up(simulation, image_, parsed);
    Observation observation;
    f303sim::RunSummary last;
    bool board_stopped = false;
    while (feed.pending()) {
        if (board_stopped) {
            // The board stopped before the monitor decided: its source has ended.
            observation.halted = true;
            monitor.source_ended(last.end == f303sim::RunSummary::End::LockedUp
                                     ? "the board locked up"
                                     : "the board halted");
            break;
        }
        const f303sim::Picoseconds now = simulation.cpu().now();
        const f303sim::Picoseconds deadline = picoseconds(monitor.deadline_s());
        if (now >= deadline) {
            monitor.time_out();
            break;
        }
        // Line by line: the monitor may decide at each.
        last = simulation.run({deadline - now, last.lines.size() + 1});
        board_stopped = f303sim::Simulation::stopped_by_firmware(last.end);
    }
    observation.verdict = monitor.verdict();
    observation.reasons = monitor.reasons();
    if (last.halt) {
        observation.halted = true;
        observation.reasons.push_back(last.halt->reason);
    }
    if (observation.verdict == crc_monitor::Verdict::Fail && !monitor.lines().empty()) {
        const crc_monitor::LineRecord& line = monitor.lines().back();
        observation.line_parsed = line.fields.has_value();
        for (const crc_monitor::Problem& problem : line.problems) {
            observation.failed_fields.push_back(problem.field);
        }
    }
    observation.lines = last.lines.size();
    observation.virtual_time = last.virtual_time;
    record_ = selftest::read_record(simulation.board(), image_);
    if (!golden_.empty()) {
        observation.differing_members = differing_members(record_, golden_);
    }
    crc_data_writes_ = simulation.board().crc().data_writes();
    summary_ = std::move(last);
    return observation;
}

}  // namespace fault_campaign
