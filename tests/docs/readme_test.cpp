// README's figures and tables against the build and the programs. README shows the figures that
// change with every build as placeholders (LEN, IMAGECRC) and names the command that prints them;
// what it does show is checked here, so that it cannot go stale.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command_output.h"
#include "elf_image.h"
#include "programmed_flash.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> readme_lines() {
    std::vector<std::string> lines;
    std::istringstream text(slurp(README));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The placeholders filled with this build's image length and CRC-32, read from the ELF file's
// loadable segments and computed by zlib.
std::string with_build_figures(std::string line) {
    const std::vector<uint8_t> flash = programmed_flash(f303sim::ElfImage::load(FIRMWARE_ELF));
    const auto crc = crc32(0L, flash.data(), static_cast<uInt>(flash.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lX", crc);
    for (const auto& [placeholder, figure] :
         {std::pair<std::string, std::string>{"image_len=LEN",
                                              "image_len=" + std::to_string(flash.size())},
          {"image_crc=IMAGECRC", std::string("image_crc=") + hex}}) {
        const size_t at = line.find(placeholder);
        if (at != std::string::npos) {
            line.replace(at, placeholder.size(), figure);
        }
    }
    return line;
}

// The first line of README that starts with `prefix`, or a failure naming it.
std::string readme_line_starting(const std::string& prefix) {
    for (const std::string& line : readme_lines()) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    ADD_FAILURE() << "README has no line starting with \"" << prefix << "\"";
    return {};
}

Outcome run(const std::string& command, const fs::path& directory) {
    const fs::path out = directory / "stdout";
    const fs::path err = directory / "stderr";
    const int raw = std::system((command + " >" + out.string() + " 2>" + err.string()).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// A program's --help list of exit statuses, each status with its words: the list follows
// "Exit status:", and each entry opens with the status as a word of its own, whether the list is
// one sentence or a line per status.
std::map<std::string, std::string> exit_statuses(const std::string& help) {
    std::map<std::string, std::string> statuses;
    const size_t list = help.find("Exit status:");
    if (list == std::string::npos) {
        return statuses;
    }
    std::istringstream words(help.substr(list + std::string("Exit status:").size()));
    std::string* entry = nullptr;
    for (std::string word; words >> word;) {
        if (word.size() == 1 && std::isdigit(static_cast<unsigned char>(word[0])) != 0) {
            entry = &statuses[word];
        } else if (entry != nullptr) {
            *entry += (entry->empty() ? "" : " ") + word;
        }
    }
    for (auto& [status, words_of_status] : statuses) {
        words_of_status.erase(words_of_status.find_last_not_of(",.") + 1);
    }
    return statuses;
}

// The status line README shows, three times over on standard input, passes crc-monitor judging
// it against the build; the expectation README's make verify sample opens with is the one
// crc-monitor prints.
TEST(Readme, SampleStatusLineIsOneCrcMonitorPasses) {
    const std::string line = with_build_figures(readme_line_starting("CRC="));
    ASSERT_FALSE(line.empty());
    ScratchDirectory directory("readme-status-line");
    const fs::path lines = directory.path() / "lines.txt";
    std::ofstream(lines, std::ios::binary) << line << "\r\n" << line << "\r\n" << line << "\r\n";
    const Outcome verdict =
        run(std::string(CRC_MONITOR) + " --elf " + FIRMWARE_ELF + " - <" + lines.string(),
            directory.path());
    EXPECT_EQ(verdict.status, 0) << line << "\n" << verdict.out << verdict.err;
    const std::string expecting = with_build_figures(readme_line_starting("  expecting "));
    ASSERT_FALSE(expecting.empty());
    EXPECT_NE(verdict.out.find(expecting + "\n"), std::string::npos) << expecting << "\n"
                                                                     << verdict.out;
}

struct VerdictRow {
    std::string verdict;
    std::string monitor_status;  // empty where crc-monitor never gives the verdict
    std::string simulator_status;
};

std::vector<std::string> table_cells(const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream text(row);
    std::string cell;
    std::getline(text, cell, '|');  // before the first bar
    while (std::getline(text, cell, '|')) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The rows of README's table of verdicts and the exit status each program gives for them.
std::vector<VerdictRow> readme_verdict_rows() {
    const std::vector<std::string> lines = readme_lines();
    std::vector<VerdictRow> rows;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("| Verdict | `crc-monitor` exits | `f303sim` exits |", 0) != 0) {
            continue;
        }
        for (size_t row = i + 2; row < lines.size() && lines[row].rfind('|', 0) == 0; ++row) {
            const std::vector<std::string> cells = table_cells(lines[row]);
            if (cells.size() >= 3) {
                rows.push_back({cells[0], cells[1], cells[2]});
            }
        }
    }
    return rows;
}

// Each exit status README's table gives is the one crc-monitor's and f303sim's --help give for
// that verdict: crc-monitor's entry ends with the verdict ("0 every board PASS"), f303sim's
// opens with it ("0 PASS: the run ended ...").
TEST(Readme, VerdictExitStatusesAreThoseTheHelpGives) {
    ScratchDirectory directory("readme-exit-statuses");
    const Outcome monitor_help = run(std::string(CRC_MONITOR) + " --help", directory.path());
    const Outcome simulator_help = run(std::string(F303SIM) + " --help", directory.path());
    ASSERT_EQ(monitor_help.status, 0) << monitor_help.err;
    ASSERT_EQ(simulator_help.status, 0) << simulator_help.err;
    const std::map<std::string, std::string> monitor = exit_statuses(monitor_help.out);
    const std::map<std::string, std::string> simulator = exit_statuses(simulator_help.out);
    ASSERT_TRUE(monitor.contains("0")) << monitor_help.out;
    ASSERT_TRUE(simulator.contains("0")) << simulator_help.out;

    const std::vector<VerdictRow> rows = readme_verdict_rows();
    ASSERT_EQ(rows.size(), 4U) << "README's table of verdicts and exit statuses";
    for (const VerdictRow& row : rows) {
        if (!row.monitor_status.empty()) {
            const auto entry = monitor.find(row.monitor_status);
            EXPECT_TRUE(entry != monitor.end() && entry->second.ends_with(row.verdict))
                << "crc-monitor " << row.verdict << " exits " << row.monitor_status << "\n"
                << monitor_help.out;
        }
        if (!row.simulator_status.empty()) {
            const auto entry = simulator.find(row.simulator_status);
            EXPECT_TRUE(entry != simulator.end() && entry->second.starts_with(row.verdict))
                << "f303sim " << row.verdict << " exits " << row.simulator_status << "\n"
                << simulator_help.out;
        }
    }
}

}  // namespace
