// The coverage tracefile: on a small assembled program whose path is known, its line and branch
// records are exactly what that path implies; on the real image, the error stop and the
// transmit's time-out show as run only in the runs that reach them, functions are counted by
// their entries, lcov's merge of two runs is their union, lcov and genhtml take the files
// without a warning, and make coverage's report names the firmware's directories as the
// repository does. On both, each record's summary counts are those of its own lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "firmware_setup.h"
#include "lcov_tracefile.h"
#include "results_record.h"
#include "scratch_directory.h"
#include "simulation.h"
#include "text_pattern.h"

namespace {

namespace fs = std::filesystem;
using f303sim::milliseconds;

// The rounds branches.S counts down: 40 000 instructions, several time slices of the core.
constexpr uint64_t ROUNDS = 20000;

struct SourceRecord {
    std::map<unsigned, uint64_t> lines;
    // Per line, each branch's taken and not-taken counts as written ("-" when never reached).
    std::map<unsigned, std::vector<std::string>> branches;
    std::set<std::string> declared_functions;   // FN
    std::map<std::string, uint64_t> functions;  // FNDA: times entered
    std::map<std::string, uint64_t> totals;     // LF, LH, BRF, BRH, FNF, FNH as written
};

using Tracefile = std::map<std::string, SourceRecord>;

// The tracefile names each source as the line table does: by its absolute path.
fs::path firmware_sources() {
    return fs::absolute(FIRMWARE_SOURCE_DIR).lexically_normal();
}

// The records of an LCOV tracefile by source file.
Tracefile parse(const std::string& text) {
    Tracefile files;
    SourceRecord* current = nullptr;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        const std::string kind = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        std::vector<std::string> fields;
        std::istringstream split(value);
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        if (kind == "SF") {
            current = &files[value];
        } else if (kind == "DA") {
            current->lines[std::stoul(fields.at(0))] = std::stoull(fields.at(1));
        } else if (kind == "BRDA") {
            current->branches[std::stoul(fields.at(0))].push_back(fields.at(3));
        } else if (kind == "FN") {
            current->declared_functions.insert(fields.at(1));
        } else if (kind == "FNDA") {
            current->functions[fields.at(1)] = std::stoull(fields.at(0));
        } else if (kind == "LF" || kind == "LH" || kind == "BRF" || kind == "BRH" ||
                   kind == "FNF" || kind == "FNH") {
            current->totals[kind] = std::stoull(value);
        }
    }
    return files;
}

// The lines of `source` that hold `text`, counted from 1.
std::vector<unsigned> lines_with(const fs::path& source, const std::string& text) {
    std::vector<unsigned> found;
    std::ifstream file(source);
    unsigned number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (line.find(text) != std::string::npos) {
            found.push_back(number);
        }
    }
    return found;
}

// The summary counts each record of a tracefile gives, as its own lines have them.
void expect_totals_of_the_records(const Tracefile& tracefile) {
    for (const auto& [path, record] : tracefile) {
        SCOPED_TRACE(path);
        const auto count_if = [](const auto& items, auto predicate) -> uint64_t {
            return static_cast<uint64_t>(std::count_if(items.begin(), items.end(), predicate));
        };
        uint64_t branches = 0;
        uint64_t branches_taken = 0;
        for (const auto& [line, counts] : record.branches) {
            branches += counts.size();
            branches_taken += count_if(
                counts, [](const std::string& taken) { return taken != "-" && taken != "0"; });
        }
        const std::map<std::string, uint64_t> from_records = {
            {"LF", record.lines.size()},
            {"LH", count_if(record.lines, [](const auto& line) { return line.second != 0; })},
            {"BRF", branches},
            {"BRH", branches_taken},
            {"FNF", record.declared_functions.size()},
            {"FNH",
             count_if(record.functions, [](const auto& function) { return function.second != 0; })},
        };
        EXPECT_EQ(record.totals, from_records);
    }
}

struct CoveredRun {
    f303sim::RunSummary summary;
    std::vector<selftest::MemberValue> record;  // the results record, when the image has one
    std::string tracefile;
};

// One run of `elf` with `faults`, and its tracefile.
CoveredRun covered_run(const std::string& elf, const std::vector<std::string>& faults,
                       f303sim::Picoseconds duration) {
    const f303sim::ElfImage image = f303sim::ElfImage::load(elf);
    const selftest::Faults injected = selftest::parse_faults(faults);
    f303sim::Simulation simulation(image, injected.plan);
    selftest::set_up(simulation, image, injected);
    const f303sim::CoverageRecorder& recorder = simulation.record_coverage();
    CoveredRun run{simulation.run({duration, std::nullopt}), {}, ""};
    run.record = selftest::read_record(simulation.board(), image);
    std::ostringstream out;
    f303sim::start_lcov(out, "run");
    f303sim::write_lcov_records(out, image, recorder);
    run.tracefile = out.str();
    return run;
}

struct Command {
    int status;
    std::string output;  // standard output and standard error
};

Command run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t got = 0; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    const int raw = pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, output};
}

// lcov leaves branch records out unless asked to keep them.
const std::string BRANCHES = " --rc lcov_branch_coverage=1";

TEST(CoverageTracefile, LinesAndBranchesAreExactlyThePathOfAProgram) {
    const Tracefile tracefile = parse(covered_run(BRANCHES_ELF, {}, milliseconds(100)).tracefile);
    const fs::path source = fs::absolute(BRANCHES_SOURCE);
    ASSERT_EQ(tracefile.size(), 1U);
    ASSERT_TRUE(tracefile.contains(source.string())) << tracefile.begin()->first;
    const SourceRecord& record = tracefile.at(source.string());

    struct Line {
        const char* marker;
        uint64_t runs;
        std::vector<std::string> branches;  // taken, not taken
    };
    const Line expected[] = {
        {"@ start", 1, {}},
        {"@ loop body", ROUNDS, {}},
        {"@ loop branch", ROUNDS, {std::to_string(ROUNDS - 1), "1"}},
        {"@ after loop", 1, {}},
        {"@ never-taken branch", 1, {"0", "1"}},
        {"@ always-taken branch", 1, {"1", "0"}},
        {"@ never reached", 0, {}},
        {"@ unreached branch", 0, {"-", "-"}},
        {"@ finish", 1, {}},
        {"@ stop", 1, {}},
    };
    std::set<unsigned> expected_lines;
    for (const Line& line : expected) {
        const std::vector<unsigned> numbers = lines_with(source, line.marker);
        ASSERT_FALSE(numbers.empty()) << line.marker;
        for (const unsigned number : numbers) {
            SCOPED_TRACE(std::string(line.marker) + " at line " + std::to_string(number));
            expected_lines.insert(number);
            ASSERT_TRUE(record.lines.contains(number));
            EXPECT_EQ(record.lines.at(number), line.runs);
            const auto branches = record.branches.find(number);
            EXPECT_EQ(
                branches == record.branches.end() ? std::vector<std::string>{} : branches->second,
                line.branches);
        }
    }
    std::set<unsigned> lines;
    for (const auto& [number, runs] : record.lines) {
        lines.insert(number);
    }
    EXPECT_EQ(lines, expected_lines) << "one record for each line of code, and no other";
    expect_totals_of_the_records(tracefile);
}

struct Scenario {
    const char* fault;
    bool error_stop;        // the clock bring-up fails
    bool transmit_timeout;  // the transmitter never takes a byte
};

class FirmwareCoverage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const Scenario scenarios[] = {
            {"", false, false},
            {"no-hse", true, false},
            {"pll-no-lock", true, false},
            {"uart-stall", false, true},
        };
        for (const Scenario& scenario : scenarios) {
            std::vector<std::string> faults;
            if (*scenario.fault != '\0') {
                faults.emplace_back(scenario.fault);
            }
            runs_.emplace_back(scenario, covered_run(FIRMWARE_ELF, faults, milliseconds(1100)));
        }
    }

    static uint64_t entries_of(const Tracefile& tracefile, const std::string& function) {
        uint64_t entries = 0;
        for (const auto& [path, record] : tracefile) {
            const auto found = record.functions.find(function);
            entries += found == record.functions.end() ? 0 : found->second;
        }
        return entries;
    }
    // The runs of the transmit's time-out statements (the compiler gives code to one or both).
    static uint64_t transmit_timeouts(const Tracefile& tracefile) {
        const fs::path source = firmware_sources() / "platform/Src/stm32f3xx_hal_uart.cpp";
        const SourceRecord& record = tracefile.at(source.string());
        uint64_t runs = 0;
        for (const unsigned line : lines_with(source, "status = HAL_TIMEOUT;")) {
            const auto found = record.lines.find(line);
            runs += found == record.lines.end() ? 0 : found->second;
        }
        return runs;
    }

    static inline std::vector<std::pair<Scenario, CoveredRun>> runs_;
};

TEST_F(FirmwareCoverage, ErrorStopOnlyWhenTheClockFailsAndTimeOutOnlyUnderAStall) {
    for (const auto& [scenario, run] : runs_) {
        SCOPED_TRACE(scenario.fault);
        const Tracefile tracefile = parse(run.tracefile);
        EXPECT_EQ(entries_of(tracefile, "Error_Handler") != 0, scenario.error_stop);
        EXPECT_EQ(transmit_timeouts(tracefile) != 0, scenario.transmit_timeout);
    }
}

// A function's count is how often it was entered, whatever its loops ran, as the run itself
// tells: main once, a transmission and an LED toggle per pass of the report loop, a counted case
// per case of the battery. The summary counts are those of the records.
TEST_F(FirmwareCoverage, FunctionsAreCountedByTheirEntries) {
    for (const auto& [scenario, run] : runs_) {
        SCOPED_TRACE(scenario.fault);
        const Tracefile tracefile = parse(run.tracefile);
        EXPECT_EQ(entries_of(tracefile, "main"), 1U);
        EXPECT_EQ(entries_of(tracefile, "HAL_UART_Transmit"), run.summary.led_toggles);
        EXPECT_EQ(entries_of(tracefile, "HAL_GPIO_TogglePin"), run.summary.led_toggles);
        expect_totals_of_the_records(tracefile);
    }
    const f303sim::RunSummary& good = runs_.front().second.summary;
    EXPECT_EQ(good.led_toggles, 3U);  // at about 0.01, 0.51 and 1.01 s
    // The start-up's calls, each a function whose code link-time optimisation describes again
    // as a copy inlined within itself: the tick set up by HAL_Init and again once the clock
    // runs, the oscillators configured once, the CRC unit's clock enabled once.
    const Tracefile good_tracefile = parse(runs_.front().second.tracefile);
    EXPECT_EQ(entries_of(good_tracefile, "HAL_InitTick"), 2U);
    EXPECT_EQ(entries_of(good_tracefile, "HAL_RCC_OscConfig"), 1U);
    EXPECT_EQ(entries_of(good_tracefile, "HAL_CRC_MspInit"), 1U);
    const std::vector<selftest::MemberValue>& record = runs_.front().second.record;
    const auto cases = std::find_if(record.begin(), record.end(),
                                    [](const auto& member) { return member.name == "crc_cases"; });
    ASSERT_NE(cases, record.end());
    EXPECT_EQ(entries_of(parse(runs_.front().second.tracefile), "CountCase"), cases->words.front());
}

TEST_F(FirmwareCoverage, OnlyTheFirmwaresOwnSourcesAreListed) {
    const Tracefile tracefile = parse(runs_.front().second.tracefile);
    const std::string root = firmware_sources().string() + "/";
    EXPECT_TRUE(tracefile.contains(root + "Core/Src/main.cpp"));
    for (const auto& [path, record] : tracefile) {
        EXPECT_EQ(path.rfind(root, 0), 0U) << path;
    }
}

TEST_F(FirmwareCoverage, LcovMergesRunsIntoTheirUnionAndGenhtmlTakesIt) {
    const ScratchDirectory directory("coverage");
    const fs::path clock = directory.path() / "no-hse.info";
    const fs::path stall = directory.path() / "uart-stall.info";
    const fs::path merged = directory.path() / "merged.info";
    std::ofstream(clock) << runs_[1].second.tracefile;
    std::ofstream(stall) << runs_[3].second.tracefile;

    const Command merge = run("lcov -q" + BRANCHES + " -a " + clock.string() + " -a " +
                              stall.string() + " -o " + merged.string());
    ASSERT_EQ(merge.status, 0) << merge.output;
    EXPECT_EQ(merge.output, "");
    const Tracefile both = parse(slurp(merged));
    EXPECT_NE(entries_of(both, "Error_Handler"), 0U);
    EXPECT_NE(transmit_timeouts(both), 0U);
    // Every line's count is the sum of the two runs', and no line is lost.
    const Tracefile first = parse(runs_[1].second.tracefile);
    const Tracefile second = parse(runs_[3].second.tracefile);
    const auto count = [](const Tracefile& tracefile, const std::string& path,
                          unsigned line) -> uint64_t {
        const auto file = tracefile.find(path);
        if (file == tracefile.end() || !file->second.lines.contains(line)) {
            return 0;
        }
        return file->second.lines.at(line);
    };
    for (const Tracefile* part : {&first, &second}) {
        for (const auto& [path, record] : *part) {
            for (const auto& [line, runs] : record.lines) {
                EXPECT_EQ(count(both, path, line),
                          count(first, path, line) + count(second, path, line))
                    << path << ":" << line;
            }
        }
    }

    const Command summary = run("lcov" + BRANCHES + " --summary " + merged.string());
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.output.find("WARNING"), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("branches...:"), std::string::npos) << summary.output;
    const Command html = run("genhtml -q --branch-coverage -o " +
                             (directory.path() / "html").string() + " " + merged.string());
    EXPECT_EQ(html.status, 0);
    EXPECT_EQ(html.output, "") << html.output;
    EXPECT_TRUE(fs::exists(directory.path() / "html" / "index.html"));
}

// The directory rows of a genhtml index page, as shown.
std::set<std::string> directory_rows(const std::string& html) {
    std::set<std::string> rows;
    for (const TextMatch& row :
         all_matches(html, R"(<td class="coverFile"><a href="[^"]*">([^<]*)</a>)")) {
        rows.insert(row[1]);
    }
    return rows;
}

// make coverage's report step, on the tracefiles of a run of the image and of the platform probe.
// Left to itself, genhtml strips the prefix that shortens the names most, which depends on the
// checkout's path: a short one showed the firmware folder and Core/Src as absolute paths and the
// platform's folders as bare Inc and Src.
TEST_F(FirmwareCoverage, ReportLeavesOutTestCodeAndNamesDirectoriesFromTheRepositoryRoot) {
    const ScratchDirectory directory("coverage-report");
    const fs::path runs = directory.path() / "runs";
    const fs::path report = directory.path() / "report";
    fs::create_directories(runs);
    std::ofstream(runs / "image.info") << runs_.front().second.tracefile;
    std::ofstream(runs / "platform-probe.info")
        << covered_run(PLATFORM_PROBE_ELF, {}, milliseconds(5)).tracefile;
    const Command made =
        run(std::string(COVERAGE_SCRIPT) + " report " + runs.string() + " " + report.string());
    ASSERT_EQ(made.status, 0) << made.output;

    const fs::path root = fs::current_path();  // the tests run from the top of the clone
    const Tracefile merged = parse(slurp(report / "all.info"));
    const Tracefile image = parse(runs_.front().second.tracefile);
    std::set<std::string> directories;
    for (const auto& [path, record] : image) {
        EXPECT_TRUE(merged.contains(path)) << path;
        directories.insert(fs::path(path).parent_path().lexically_relative(root).string());
    }
    for (const auto& [path, record] : merged) {
        EXPECT_TRUE(image.contains(path)) << path << ": not a source of the image";
    }
    EXPECT_TRUE(directories.contains("firmware/Core/Src"));
    EXPECT_TRUE(directories.contains("firmware/platform/Src"));
    EXPECT_EQ(directory_rows(slurp(report / "index.html")), directories);
    for (const auto& page : fs::recursive_directory_iterator(report)) {
        if (page.path().extension() == ".html") {
            EXPECT_TRUE(slurp(page.path()).find(root.string()) == std::string::npos)
                << page.path() << " names the checkout's own path";
        }
    }
}

}  // namespace
