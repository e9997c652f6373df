/*
 * Turns the results of a campaign, or of one shard, into a plain-text report and an SVG picture,
 * leaving the results as they were. Both renderings first tally the fault results into arrays with
 * one count per outcome: the text by fault class, the map by flash byte. They then walk the
 * classes, or the image from its first byte, and write out the tallies. An outcome's numeric value
 * is the index into the counts and into the colours, so these have to stay in step. Nothing is
 * kept between calls, and the finished string goes to the caller.
 */
#include "campaign_report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <numeric>

namespace fault_campaign {
namespace {

using Counts = std::array<uint64_t, OUTCOMES.size()>;

// The index is not checked, so every outcome's value must be below OUTCOMES.size(). The reference
// lets callers increment in place; code that holds const counts indexes them directly instead.
uint64_t& count_of(Counts& counts, Outcome outcome) {
    return counts[static_cast<size_t>(outcome)];
}

std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", fraction * 100);
    return text;
}

// Right-aligns: "42" in a width of 8 gets six spaces before it. Longer text is kept whole and
// pushes the rest of its row to the right. The comparison comes first because the unsigned
// subtraction would wrap.
std::string cell(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Text as SVG's XML holds it: a section's name comes from the image, or from a file to merge.
std::string escaped(const std::string& text) {
    // Each character of the input is looked at once, so the ampersand of an inserted entity is not
    // escaped again. Quotes pass unchanged: the result fits between tags, as it is used below, but
    // not inside an attribute's value.
    std::string result;
    for (const char c : text) {
        switch (c) {
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '&':
                result += "&amp;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

std::string left_cell(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Faults that are neither detected nor silent enter neither term: 95 detected and 5 silent give
// 95.00 %, however many others the class has.
std::string coverage_text(const Counts& counts, bool sampled) {
    const uint64_t detected_faults = std::accumulate(
        OUTCOMES.begin(), OUTCOMES.end(), uint64_t{0}, [&counts](uint64_t sum, Outcome outcome) {
            return sum + (detected(outcome) ? counts[static_cast<size_t>(outcome)] : 0);
        });
    const auto coverage =
        diagnostic_coverage(detected_faults, counts[static_cast<size_t>(Outcome::Silent)]);
    // Without a coverage value there is no percentage to show, and the dash keeps such a class
    // apart from one with 0 % coverage.
    if (!coverage) {
        return "-";
    }
    // A class that was run in full has no sampling error, so its figure stands without an
    // interval.
    if (!sampled) {
        return percent(coverage->value);
    }
    return percent(coverage->value) + " (" + percent(coverage->low) + " to " +
           percent(coverage->high) + ")";
}

// Upper case, zero-padded and without a prefix: 31 gives "0000001F". Callers that want "0x" write
// it themselves.
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& each : names) {
        text += (text.empty() ? "" : ", ") + each;
    }
    return text;
}

// The outcome a byte's cell shows: silent if any of its faults was, else the most frequent.
std::optional<Outcome> cell_outcome(const Counts& counts) {
    const auto count = [&counts](Outcome outcome) { return counts[static_cast<size_t>(outcome)]; };
    // This comes before the majority, so one silent fault decides the cell even against seven
    // detected ones.
    if (count(Outcome::Silent) > 0) {
        return Outcome::Silent;
    }
    // The first of the most frequent, in the order of OUTCOMES.
    const Outcome most =
        *std::max_element(OUTCOMES.begin(), OUTCOMES.end(),
                          [&count](Outcome a, Outcome b) { return count(a) < count(b); });
    // With all counts at zero the search above still returns the first outcome; this check turns
    // that into no outcome.
    return count(most) > 0 ? std::optional(most) : std::nullopt;
}

// Indexed by the outcome's value, in the same order as the counts. A new outcome needs its colour
// here too, or the lookup would run past the end.
constexpr const char* COLOURS[] = {"#2e7d32", "#1565c0", "#ef6c00", "#bdbdbd", "#d50000"};
// With these sizes the grid is 64 * 8 = 512 pixels wide. The left margin holds section names, and
// the space above holds the title and the legend.
constexpr unsigned BYTES_PER_ROW = 64;
constexpr unsigned CELL = 8;
constexpr unsigned MAP_LEFT = 90;
constexpr unsigned MAP_TOP = 50;

}  // namespace

// Counts only the results at hand, so for a single shard it is that shard's number and not the
// campaign's.
uint64_t silent_count(const CampaignResults& results) {
    return static_cast<uint64_t>(
        std::count_if(results.results.begin(), results.results.end(),
                      [](const FaultResult& each) { return each.outcome == Outcome::Silent; }));
}

std::string report_text(const CampaignResults& results, const std::string& image_name,
                        const std::string& flash_map) {
    // Keyed by class name, which has to match the names in the class summaries, since the table's
    // rows look their counts up by it.
    std::map<std::string, Counts> by_class;
    for (const FaultResult& each : results.results) {
        ++count_of(by_class[each.fault_class], each.outcome);
    }
    std::string text = "fault campaign on " + image_name + ": image of " +
                       std::to_string(results.image_bytes) + " bytes, CRC-32 " +
                       hex8(results.image_crc) + "; seed " + std::to_string(results.seed) + "\n";
    if (results.shard) {
        text += "shard " + std::to_string(results.shard->index) + "/" +
                std::to_string(results.shard->count) + " of " + std::to_string(results.faults) +
                " faults\n";
    }
    size_t name_width = 0;
    for (const ClassSummary& each : results.classes) {
        name_width = std::max(name_width, each.name.size());
    }
    text += "\n" + left_cell("class", name_width) + cell("faults", 20) + cell("self-test", 11) +
            cell("image", 8) + cell("stopping", 10) + cell("masked", 8) + cell("silent", 8) +
            "  coverage\n";
    for (const ClassSummary& each : results.classes) {
        // Looking up a class without results, which a small shard may well have, adds counts of
        // zero, so its row is still printed.
        Counts& counts = by_class[each.name];
        // Summed from the results rather than taken from the summary's own figure, which covers
        // the whole campaign: a shard's row shows the shard's share.
        const uint64_t injected = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
        const std::string faults =
            each.sampled ? std::to_string(injected) + " of " + std::to_string(each.population)
                         : std::to_string(injected);
        text += left_cell(each.name, name_width) + cell(faults, 20) +
                cell(std::to_string(count_of(counts, Outcome::SelfTest)), 11) +
                cell(std::to_string(count_of(counts, Outcome::ImageCheck)), 8) +
                cell(std::to_string(count_of(counts, Outcome::Stopping)), 10) +
                cell(std::to_string(count_of(counts, Outcome::Masked)), 8) +
                cell(std::to_string(count_of(counts, Outcome::Silent)), 8) + "  " +
                coverage_text(counts, each.sampled) + "\n";
    }
    text +=
        "\ncoverage = detected / (detected + silent); where a class was sampled (\"n of N\"), "
        "its 95 % Wilson score interval follows\n";
    const uint64_t silent = silent_count(results);
    text += "\nsilent faults: " + std::to_string(silent) + "\n";
    for (const FaultResult& each : results.results) {
        if (each.outcome == Outcome::Silent) {
            text += "  " + each.fault + "  corrupts " + joined(each.members) + "\n";
        }
    }
    if (!flash_map.empty()) {
        text += "\nflash map: " + flash_map + "\n";
    }
    return text;
}

std::string flash_map_svg(const CampaignResults& results) {
    // A fault that touches two bytes is counted at both, so the cells can add up to more than the
    // number of faults. A fault without flash bytes does not show on the map.
    std::map<uint32_t, Counts> by_byte;
    for (const FaultResult& each : results.results) {
        for (const uint32_t byte : each.flash_bytes) {
            ++count_of(by_byte[byte], each.outcome);
        }
    }
    // Rounded up, so that a partly filled last row gets its height: 130 bytes give (130 + 63) / 64
    // = 3 rows.
    const unsigned rows = (results.image_bytes + BYTES_PER_ROW - 1) / BYTES_PER_ROW;
    const unsigned width = MAP_LEFT + BYTES_PER_ROW * CELL + 220;
    // Room below the last row for section labels stacked there.
    const unsigned height =
        MAP_TOP + rows * CELL + 20 + 11 * static_cast<unsigned>(results.sections.size());
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"10\">\n<style>";
    // Class names come from key(), and the legend and the cells below use the same call to pick
    // their colour.
    for (const Outcome outcome : OUTCOMES) {
        svg += "." + std::string(key(outcome)) + "{fill:" + COLOURS[static_cast<size_t>(outcome)] +
               "}";
    }
    svg += ".untested{fill:#ffffff;stroke:#eeeeee}</style>\n";
    svg += "<text x=\"4\" y=\"14\" font-size=\"12\">Flash image, one cell per byte (" +
           std::to_string(BYTES_PER_ROW) +
           " a row): the outcome of its faults, silent if any was, else the most frequent</text>\n";
    // The legend, one swatch per outcome with its count of bytes.
    std::map<Outcome, uint64_t> bytes_by_outcome;
    // Counts bytes, not faults, and only bytes that some fault touched: the untested ones are in
    // no legend entry.
    for (const auto& [byte, counts] : by_byte) {
        if (const auto outcome = cell_outcome(counts)) {
            ++bytes_by_outcome[*outcome];
        }
    }
    unsigned x = 4;
    for (const Outcome outcome : OUTCOMES) {
        svg += "<rect x=\"" + std::to_string(x) +
               "\" y=\"24\" width=\"10\" height=\"10\" class=\"" + std::string(key(outcome)) +
               "\"/><text x=\"" + std::to_string(x + 14) + "\" y=\"33\">" +
               std::string(meaning(outcome)) + " (" + std::to_string(bytes_by_outcome[outcome]) +
               ")</text>\n";
        // The width of the text is estimated at 5 pixels a character: a meaning of 20 characters
        // moves the next swatch by 140.
        x += 40 + static_cast<unsigned>(meaning(outcome).size()) * 5;
    }
    // Walks the image rather than the tallies, so that bytes without faults are drawn as well.
    // Offset 70 lies in column 6 of row 1, at x = 90 + 48 = 138 and y = 50 + 8 = 58.
    for (uint32_t offset = 0; offset < results.image_bytes; ++offset) {
        const uint32_t address = results.flash_base + offset;
        const auto found = by_byte.find(address);
        const auto outcome = found == by_byte.end() ? std::nullopt : cell_outcome(found->second);
        svg += "<rect x=\"" + std::to_string(MAP_LEFT + (offset % BYTES_PER_ROW) * CELL) +
               "\" y=\"" + std::to_string(MAP_TOP + (offset / BYTES_PER_ROW) * CELL) +
               "\" width=\"" + std::to_string(CELL - 1) + "\" height=\"" +
               std::to_string(CELL - 1) + "\" class=\"" +
               (outcome ? std::string(key(*outcome)) : "untested") + "\"/>\n";
    }
    // Each section marked where it starts: a bar before its first byte, its name at the left
    // margin and its address and size at the right. Sections that start in one row share the
    // left label and stack their right ones, one line each.
    std::optional<uint32_t> labelled_row;
    unsigned stacked = 0;
    for (const FlashSection& section : results.sections) {
        // Needs a section address at or above the flash base, as the unsigned difference would
        // wrap otherwise.
        const uint32_t offset = section.address - results.flash_base;
        const uint32_t row = offset / BYTES_PER_ROW;
        const unsigned row_y = MAP_TOP + row * CELL;
        // Only the row of the section just before is compared, so sections that share a row must
        // follow one another. Starts in rows 0, 0 and 2 give 0, 1 and 0. The first section matches
        // no row, as the optional is still empty.
        stacked = labelled_row == row ? stacked + 1 : 0;
        svg += "<rect x=\"" + std::to_string(MAP_LEFT + (offset % BYTES_PER_ROW) * CELL - 1) +
               "\" y=\"" + std::to_string(row_y - 1) + "\" width=\"2\" height=\"" +
               std::to_string(CELL + 1) + "\" fill=\"#000000\"/>\n";
        if (stacked == 0) {
            svg += "<text x=\"4\" y=\"" + std::to_string(row_y + CELL - 1) + "\">" +
                   escaped(section.name) + "</text>\n";
        }
        // The step of 11 pixels per stacked label is the one the image height above reserves for
        // each section; change both together.
        svg += "<text x=\"" + std::to_string(MAP_LEFT + BYTES_PER_ROW * CELL + 6) + "\" y=\"" +
               std::to_string(row_y + CELL - 1 + stacked * 11) + "\">" + escaped(section.name) +
               " 0x" + hex8(section.address) + ", " + std::to_string(section.size) +
               " bytes</text>\n";
        labelled_row = row;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace fault_campaign
