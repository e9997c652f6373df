/*
 * Turns the text of a VCD trace into signal names, value changes and a last tick, in one pass that
 * reads declarations up to $enddefinitions and then stamps and changes. Malformed input is
 * reported as a non-fatal gtest failure and parsing goes on.
 */
#include "trace_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace traces {

std::ostream& operator<<(std::ostream& out, const Change& change) {
    return out << "#" << change.tick << " " << change.signal << "=" << change.value;
}

Trace read_trace(const std::string& text) {
    Trace trace;
    std::map<std::string, std::string> names;
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, char> values;
    bool body = false;
    bool stamped = false;
    bool initial = false;  // within $dumpvars
    while (std::getline(lines, line)) {
        if (line.empty()) {
            ADD_FAILURE() << "empty line";
        } else if (!body) {
            // "$var wire 1 ! PB6_LED $end" maps code "!" to PB6_LED.
            std::istringstream words(line);
            std::string keyword, type, width, code, name;
            words >> keyword >> type >> width >> code >> name;
            if (keyword == "$var") {
                names[code] = name;
                trace.signals.push_back(name);
            }
            body = keyword == "$enddefinitions";
        } else if (line[0] == '#') {
            const uint64_t tick = std::stoull(line.substr(1));
            // Ticks must rise strictly; the first stamp is exempt, so "#0" passes.
            EXPECT_TRUE(!stamped || tick > trace.end) << line;
            trace.end = tick;
            stamped = true;
        } else if (line[0] == '$') {
            initial = line == "$dumpvars";
        } else {
            // Must precede the lookup below, which inserts an empty name for an undeclared code.
            EXPECT_EQ(names.count(line.substr(1)), 1U) << line;
            const std::string& name = names[line.substr(1)];
            // Repeating a level is allowed only within $dumpvars; a signal without an earlier
            // value holds '\0', so its first change passes.
            EXPECT_TRUE(initial || values[name] != line[0]) << "no change: " << line;
            values[name] = line[0];
            trace.changes.push_back({trace.end, name, line[0]});
        }
    }
    return trace;
}

std::vector<Change> of_signal(const Trace& trace, const std::string& signal) {
    std::vector<Change> changes;
    for (const Change& change : trace.changes) {
        if (change.signal == signal) {
            changes.push_back(change);
        }
    }
    return changes;
}

}  // namespace traces
