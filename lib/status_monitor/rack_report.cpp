/*
 * Turns the monitors of one or more boards into terminal text as events arrive, a closing table
 * and a JSON record. The event methods build their text with the single-board report functions and
 * hand it to print(), which puts the board's name before each line when there are several boards.
 * The table and the record read each board's monitor at the moment they are called, so they hold
 * final results only once the verdicts are in.
 */
#include "rack_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "board_checks.h"
#include "counted.h"
#include "verdict_report.h"

namespace crc_monitor {
namespace {

// Text longer than the width comes back whole: the test keeps the unsigned subtraction from
// wrapping round to a huge count. "b1" at width 4 gets two spaces.
std::string padded(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

double seconds_between(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

nlohmann::json identity_record(const BoardIdentity& identity) {
    nlohmann::json usb;
    if (identity.usb) {
        usb = {{"vendor_id", identity.usb->vendor_id},
               {"product_id", identity.usb->product_id},
               {"manufacturer", identity.usb->manufacturer},
               {"product", identity.usb->product},
               {"serial", identity.usb->serial},
               {"interface", identity.usb->interface},
               {"usb_port", identity.usb->usb_port}};
    }
    // An empty by_id is written as null, as is a missing USB identity, so a reader has one value
    // to test for absence.
    return {{"summary", describe(identity)},
            {"by_id", identity.by_id.empty() ? nlohmann::json() : nlohmann::json(identity.by_id)},
            {"usb", usb}};
}

nlohmann::json checks_record(const LineMonitor& monitor) {
    const std::vector<Check> board_checks = checks(monitor);
    // Made an array at once, so that a monitor without checks gives [] where a default-constructed
    // value would give null.
    nlohmann::json record = nlohmann::json::array();
    std::transform(
        board_checks.begin(), board_checks.end(), std::back_inserter(record),
        [](const Check& check) {
            return nlohmann::json{
                {"name", check.name},
                {"outcome", to_string(check.outcome)},
                {"expected", check.expected},
                {"seen", check.seen.empty() ? nlohmann::json() : nlohmann::json(check.seen)},
                {"reasons", check.reasons}};
        });
    return record;
}

}  // namespace

// Keeps a reference to the vector, not a copy, so the vector must outlive the report. The name
// width is measured once, here: a longer name added later would push its lines out of alignment.
TerminalReport::TerminalReport(const std::vector<std::unique_ptr<Board>>& boards, bool colour,
                               std::function<void(const std::string&)> print)
    : boards_(boards), colour_(colour), print_(std::move(print)) {
    if (boards_.size() > 1) {
        for (const auto& board : boards_) {
            name_width_ = std::max(name_width_, board->name().size());
        }
    }
}

void TerminalReport::header(const Expectation& expected) const {
    if (boards_.size() == 1) {
        print_("crc-monitor: " + boards_.front()->source().description() + " against " +
               expected.elf_path + "\n  expecting " + expected_line(expected) + "\n");
        return;
    }
    print_("crc-monitor: " + std::to_string(boards_.size()) + " boards against " +
           expected.elf_path + "\n  expecting " + expected_line(expected) + "\n");
    for (const auto& board : boards_) {
        // A socket or standard input is named by its description already.
        const bool serial = board->source().kind() == SourceKind::Serial;
        print(*board, board->source().description() +
                          (serial ? ", " + describe(board->identity()) : "") + "\n");
    }
}

// A stream that began exactly at a line start prints nothing. The count can exceed the text shown,
// of which only the first bytes were kept.
void TerminalReport::start_skipped(const Board& board, const SkippedStart& skipped) {
    if (skipped.bytes > 0) {
        print(board, "skipped " + std::to_string(skipped.bytes) +
                         " bytes before the first line start: \"" + printable(skipped.text) +
                         "\"\n");
    }
}

void TerminalReport::line_judged(const Board& board, const LineRecord& line) {
    print(board, line_report(line, colour_));
}

void TerminalReport::verdict_reached(const Board& board) {
    print(board, verdict_report(board.monitor(), board.source().kind(), colour_));
}

// Puts the prefix before each line of a text that may hold several, such as a failed line with its
// problems below it, and passes the whole on in one call.
void TerminalReport::print(const Board& board, const std::string& text) const {
    if (name_width_ == 0) {
        print_(text);
        return;
    }
    const std::string prefix = padded(board.name(), name_width_) + "  ";
    std::string lines;
    for (size_t start = 0; start < text.size();) {
        // One past the line feed, or the text's end when there is none. For "ab\ncd" the first
        // pass gives 3; the second finds no line feed, takes the last index, 4, and gives 5. The
        // clamp comes before the + 1, since npos + 1 is 0 and the loop would not end. An empty
        // text skips the loop, so size() - 1 cannot wrap.
        const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        lines += prefix + text.substr(start, end - start);
        start = end;
    }
    print_(lines);
}

std::string summary_table(const std::vector<std::unique_ptr<Board>>& boards) {
    struct Row {
        std::string board, identity, verdict, lines, failure;
    };
    std::vector<Row> rows = {{"board", "identity", "verdict", "lines", "first failure"}};
    size_t passed = 0;
    size_t failed = 0;
    size_t silent = 0;
    for (const auto& board : boards) {
        const LineMonitor& monitor = board->monitor();
        const Verdict verdict = monitor.verdict();
        // A Pending board is in none of the three counts, which then add up to less than the
        // number of boards.
        passed += verdict == Verdict::Pass ? 1 : 0;
        failed += verdict == Verdict::Fail ? 1 : 0;
        silent += verdict == Verdict::NoSignal ? 1 : 0;
        // Takes the first reason of a board that has not passed, so reasons() must hold at least
        // one entry for it.
        rows.push_back({board->name(), describe(board->identity()), to_string(verdict),
                        std::to_string(monitor.lines_judged()),
                        verdict == Verdict::Pass ? "" : monitor.reasons().front()});
    }
    size_t board_width = 0;
    size_t identity_width = 0;
    size_t verdict_width = 0;
    size_t lines_width = 0;
    for (const Row& row : rows) {
        board_width = std::max(board_width, row.board.size());
        identity_width = std::max(identity_width, row.identity.size());
        verdict_width = std::max(verdict_width, row.verdict.size());
        lines_width = std::max(lines_width, row.lines.size());
    }
    std::string table;
    // lines_width is the largest of these sizes, so the subtraction cannot wrap: under the
    // five-letter heading a count of 12 gets three blanks.
    for (const Row& row : rows) {
        // The count right-aligned under its heading.
        std::string line = padded(row.board, board_width) + "  " +
                           padded(row.identity, identity_width) + "  " +
                           padded(row.verdict, verdict_width) + "  " +
                           std::string(lines_width - row.lines.size(), ' ') + row.lines;
        if (!row.failure.empty()) {
            line += "  " + row.failure;
        }
        table += line + "\n";
    }
    return table + f303sim::counted(boards.size(), "board", "boards") + ": " +
           std::to_string(passed) + " PASS, " + std::to_string(failed) + " FAIL, " +
           std::to_string(silent) + " NO SIGNAL\n";
}

// verdict_record() supplies the bulk of each board's entry, and the loop adds keys to it. The
// outer times and exit status are the run's; those inside an entry are the board's own.
nlohmann::json run_record(const std::vector<std::unique_ptr<Board>>& boards,
                          const Expectation& expected, WallClock::time_point started,
                          WallClock::time_point ended) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& board : boards) {
        const LineMonitor& monitor = board->monitor();
        nlohmann::json record = verdict_record(
            monitor, board->source(), exit_status(monitor.verdict()), utc_text(board->started()));
        record["name"] = board->name();
        record["identity"] = identity_record(board->identity());
        // verdict_record() has already made "source" an object, so this adds a key beside its kind
        // and name and leaves them in place.
        record["source"]["endpoint"] = board->source().endpoint();
        record["ended_utc"] = utc_text(board->ended());
        record["seconds"] = seconds_between(board->started(), board->ended());
        record["checks"] = checks_record(monitor);
        record["capture"] =
            board->capture() ? nlohmann::json(board->capture()->path.string()) : nlohmann::json();
        records.push_back(std::move(record));
    }
    return {{"elf",
             {{"path", expected.elf_path},
              {"image_len", expected.image_len},
              {"image_crc", hex8(expected.image_crc)},
              {"hse_input", selftest::describe(expected.hse_input)}}},
            {"expected_line", expected_line(expected)},
            {"started_utc", utc_text(started)},
            {"ended_utc", utc_text(ended)},
            {"exit_status", exit_status(boards)},
            {"boards", records}};
}

}  // namespace crc_monitor
