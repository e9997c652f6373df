/*
 * Presents a finished run in two forms, a text summary for people and a JSON object for programs.
 * Both are built from the same run summary and share the sentence that describes how the run
 * ended. The text leaves out lines that do not apply, while the JSON mostly keeps its keys and
 * uses null for what is absent.
 */
#include "report.h"

#include "counted.h"
#include "hex.h"
#include "unreachable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

namespace f303sim {
namespace {

// Fixed identifiers for the JSON, kept apart from the wording for people so that either can change
// alone. The switch has no default, which lets a compiler point out an end that lacks a case.
const char* end_name(RunSummary::End end) {
    switch (end) {
        case RunSummary::End::TimeLimit:
            return "time-limit";
        case RunSummary::End::LineLimit:
            return "line-limit";
        case RunSummary::End::Interrupted:
            return "interrupted";
        case RunSummary::End::OutputClosed:
            return "output-closed";
        case RunSummary::End::KilledByDebugger:
            return "killed";
        case RunSummary::End::LockedUp:
            return "locked-up";
        case RunSummary::End::ResetLoop:
            return "reset-loop";
        case RunSummary::End::Halted:
            return "halted";
    }
    unreachable();
}

template <typename Item, typename Convert>
nlohmann::json array_of(const std::vector<Item>& items, Convert convert) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::json array = nlohmann::json::array();
    std::transform(items.begin(), items.end(), std::back_inserter(array), convert);
    return array;
}

}  // namespace

// Text that fills or exceeds the width still gets one space, so a label never runs into its value:
// "stack" at width 22 gains 17 spaces, a label of 22 characters gains one.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string describe_end(const RunSummary& summary) {
    switch (summary.end) {
        case RunSummary::End::TimeLimit:
            return "time limit reached";
        case RunSummary::End::LineLimit:
            return "line limit reached";
        case RunSummary::End::Interrupted:
            return "interrupted";
        case RunSummary::End::OutputClosed:
            return "standard output closed";
        case RunSummary::End::KilledByDebugger:
            return "killed by the debugger";
        // These three ends share one sentence built from where the core stopped and why, such as
        // "firmware halted in main at", then the address and the reason.
        case RunSummary::End::Halted:
        case RunSummary::End::LockedUp:
        case RunSummary::End::ResetLoop: {
            std::string where = summary.halted_in.empty() ? "" : " in " + summary.halted_in;
            if (!summary.inlined_into.empty()) {
                where += " (inlined into " + summary.inlined_into + ")";
            }
            // The halt details are optional even for these ends; without them the sentence shows
            // address zero and an empty reason.
            const uint32_t pc = summary.halt ? summary.halt->pc : 0U;
            const std::string reason = summary.halt ? summary.halt->reason : "";
            const char* what = summary.end == RunSummary::End::LockedUp ? "core locked up"
                               : summary.end == RunSummary::End::ResetLoop
                                   ? "firmware reset in a loop"
                                   : "firmware halted";
            return what + where + " at " + hex(pc) + ": " + reason;
        }
    }
    unreachable();
}

std::string summary_text(const RunSummary& summary) {
    std::string text = "run ended: " + describe_end(summary) + "\n";
    text += "  " + padded("virtual time", 22) + format_seconds(summary.virtual_time) + " s (" +
            counted(summary.cycles, "core cycle", "core cycles") + ")\n";
    // An absent count adds nothing to the line, while a count of zero is still printed.
    const std::string unreceived = summary.uart_bytes_unreceived
                                       ? ", " + std::to_string(*summary.uart_bytes_unreceived) +
                                             " of them taken by no terminal"
                                       : "";
    text += "  " + padded("status lines sent", 22) + std::to_string(summary.lines.size()) + " (" +
            counted(summary.uart_bytes, "byte", "bytes") + " on USART1" + unreceived + ")\n";
    if (summary.led_pin) {
        text += "  " + padded("LED " + to_string(*summary.led_pin) + " toggles", 22) +
                std::to_string(summary.led_toggles) + "\n";
    }
    if (summary.stack) {
        text += "  " + padded("stack", 22) + std::to_string(summary.stack->used_bytes) + " of " +
                std::to_string(summary.stack->reserved_bytes) + " bytes used\n";
    }
    if (summary.system_resets != 0) {
        text += "  " + padded("system resets", 22) + std::to_string(summary.system_resets) + "\n";
    }
    if (summary.fault_count != 0) {
        text += "  " + padded("processor faults", 22) + std::to_string(summary.fault_count) + "\n";
    }
    // The count can exceed the notices kept. The comparison also guards the unsigned subtraction
    // below: 120 counted with 100 kept gives "100 shown, and 20 more".
    if (summary.notice_count > summary.notices.size()) {
        text += "  " + padded("notices", 22) + std::to_string(summary.notices.size()) +
                " shown, and " + std::to_string(summary.notice_count - summary.notices.size()) +
                " more\n";
    }
    if (!summary.reports.empty()) {
        // Gives the number of report entries, not of accesses: an entry that stands for many
        // accesses through its own count adds one here.
        text += "  " + padded("unmodelled accesses", 22) +
                counted(summary.reports.size(), "address", "addresses") + "\n";
    }
    if (!summary.injected.empty()) {
        std::string faults;
        for (const std::string& fault : summary.injected) {
            faults += (faults.empty() ? "" : ", ") + fault;
        }
        text += "  " + padded("injected faults", 22) + faults + "\n";
    }
    return text;
}

nlohmann::json summary_json(const RunSummary& summary, const std::string& firmware) {
    using nlohmann::json;
    // Times stay in whole picoseconds, as the key says, so no precision is lost to a conversion
    // into seconds.
    const json lines = array_of(summary.lines, [](const SentLine& line) {
        return json{{"time_ps", line.time}, {"text", line.text}};
    });
    const json led_changes = array_of(summary.led, [](const LevelChange& change) {
        return json{{"time_ps", change.time}, {"level", to_string(change.level)}};
    });
    const json faults = array_of(summary.faults, [](const Cpu::Fault& fault) {
        return json{{"time_ps", fault.time}, {"pc", fault.pc}, {"description", fault.description}};
    });
    const json reports = array_of(summary.reports, [](const BusReport& report) {
        // An access made by the debugger has no program counter to blame, so "pc" is null there.
        // "field" is null when the report names none, rather than an empty string.
        return json{{"block", report.block},
                    {"address", report.access.address},
                    {"size", report.access.size},
                    {"write", report.access.write},
                    {"pc", report.access.by_debugger ? json() : json(report.access.pc)},
                    {"by_debugger", report.access.by_debugger},
                    {"clock_off", report.kind == BusReport::Kind::ClockOff},
                    {"field", report.field.empty() ? json() : json(report.field)},
                    {"count", report.count}};
    });
    json end = {{"reason", end_name(summary.end)}, {"description", describe_end(summary)}};
    // These keys exist only when halt details do, so a reader has to test for them; "led" and
    // "stack" below are always present and may be null.
    if (summary.halt) {
        end["pc"] = summary.halt->pc;
        end["function"] = summary.halted_in;
        end["inlined_into"] = summary.inlined_into;
    }
    // Null tells a run with no known LED pin from one whose LED never toggled, which has an object
    // with zero toggles.
    json led = nullptr;
    if (summary.led_pin) {
        led = {{"pin", to_string(*summary.led_pin)},
               {"toggles", summary.led_toggles},
               {"changes", led_changes}};
    }
    json stack = nullptr;
    if (summary.stack) {
        stack = {{"used_bytes", summary.stack->used_bytes},
                 {"reserved_bytes", summary.stack->reserved_bytes}};
    }
    // The library turns a braced list into an object when each element is a pair that starts with
    // a string, so every entry here must keep that shape; otherwise the result becomes an array.
    // The counts of faults and notices stand beside their lists because a list may hold fewer than
    // were counted.
    return {{"firmware", firmware},
            {"end", end},
            {"virtual_time_ps", summary.virtual_time},
            {"core_cycles", summary.cycles},
            {"uart_bytes", summary.uart_bytes},
            {"uart_bytes_unreceived",
             summary.uart_bytes_unreceived ? json(*summary.uart_bytes_unreceived) : json()},
            {"lines", lines},
            {"led", led},
            {"system_resets", summary.system_resets},
            {"faults", faults},
            {"fault_count", summary.fault_count},
            {"unmodelled_accesses", reports},
            {"notices", summary.notices},
            {"notice_count", summary.notice_count},
            {"injected_faults", summary.injected},
            {"stack", stack}};
}

}  // namespace f303sim
