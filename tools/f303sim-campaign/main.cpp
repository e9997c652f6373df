// f303sim-campaign: how much the firmware's self-test catches. Runs the image on the simulated
// board once without faults, then once per fault of the chosen classes, and reports each
// outcome by class, the diagnostic coverage and every silent fault. Exit status: 0 when no fault
// was silent, 1 when some were, 2 for bad input, 3 for an internal error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "campaign.h"
#include "campaign_report.h"
#include "elf_image.h"

namespace {

// Gets one set of campaign results, either by running the faults on an image or by merging the
// JSON files of shards, and reports on it. campaign_main fills Options from the command line and
// lets exactly one of the two sources through; run then takes its branch, and both branches end in
// the same CampaignResults. The JSON, the SVG, the text and the exit status are all made from that
// value. Failures travel as exceptions to main, which turns them into one line on standard error
// and a status.
constexpr int EXIT_NONE_SILENT = 0;
constexpr int EXIT_SOME_SILENT = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_INTERNAL = 3;
// The progress line on standard error comes this often.
constexpr uint64_t PROGRESS_EVERY = 2000;

// The command line's values as parsed. An empty shard, json or svg means the option was not given,
// and a sample without a value means none was asked for. Exactly one of firmware and merge is
// filled by the time run sees it.
struct Options {
    std::string firmware;
    std::vector<std::string> merge;
    std::vector<std::string> classes;
    std::optional<uint64_t> sample;
    uint64_t seed = 1;
    unsigned jobs = 1;
    std::string shard;
    std::string json;
    std::string svg;
};

const char* const EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  no fault was silent\n"
    "  1  some fault was silent: judged PASS with a results record that differs from the run\n"
    "     without faults\n"
    "  2  bad input: an option, the image, a class, a shard, a file to merge\n"
    "  3  internal error";

// Built from fault_classes(), so a class added there shows up in the help without a change here.
std::string class_list() {
    std::string text;
    for (const fault_campaign::FaultClass& each : fault_campaign::fault_classes()) {
        text += "  " + std::string(each.name) + ": " + std::string(each.description) + "\n";
    }
    return text;
}

nlohmann::json read_json(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw fault_campaign::CampaignError(path + ": cannot be read");
    }
    try {
        // The parser wants the whole file to be one JSON value, so text after it is refused like a
        // broken file. Other exceptions pass through unchanged.
        return nlohmann::json::parse(file);
    } catch (const nlohmann::json::parse_error&) {
        throw fault_campaign::CampaignError(path + ": not JSON");
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    // This one test covers three failures. A file that did not open or a write that failed leaves
    // the stream in a failed state, which flush keeps, and flushing brings out an error that
    // buffered text would otherwise hide until the destructor, where it would be lost.
    if (!file.flush()) {
        throw fault_campaign::CampaignError(path + ": cannot be written");
    }
}

int run(const Options& options) {
    fault_campaign::CampaignResults results;
    std::string image_name;
    // With files to merge no image is loaded and nothing is simulated, so the sampling, seed, jobs
    // and shard options have no effect on this branch.
    if (!options.merge.empty()) {
        std::vector<fault_campaign::CampaignResults> shards;
        std::transform(options.merge.begin(), options.merge.end(), std::back_inserter(shards),
                       [](const std::string& path) {
                           return fault_campaign::from_json(read_json(path), path);
                       });
        results = fault_campaign::merge(shards);
        image_name = "the merged shards";
    } else {
        fault_campaign::CampaignSettings settings;
        settings.classes = options.classes;
        settings.selection.sample = options.sample;
        settings.selection.seed = options.seed;
        settings.jobs = options.jobs;
        if (!options.shard.empty()) {
            settings.shard = fault_campaign::parse_shard(options.shard);
        }
        // Loaded before the clock starts, so that reading the image does not count in the runs per
        // second.
        const f303sim::ElfImage image = f303sim::ElfImage::load(options.firmware);
        const auto start = std::chrono::steady_clock::now();
        results = fault_campaign::run_campaign(image, settings, [](uint64_t done, uint64_t total) {
            // With 5000 faults this prints at 2000 and 4000. The second condition drops the line
            // at the very end, as for 4000 of 4000, where the closing summary follows at once.
            if (done % PROGRESS_EVERY == 0 && done < total) {
                std::fprintf(stderr, "f303sim-campaign: %llu of %llu faults run\n",
                             static_cast<unsigned long long>(done),
                             static_cast<unsigned long long>(total));
            }
        });
        // The rate is for all worker threads together: 6000 faults in 12 s are 500 runs per
        // second, whatever -j was. The steady clock keeps a change of the system time out of it.
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        const auto runs = static_cast<double>(results.results.size());
        std::fprintf(stderr,
                     "f303sim-campaign: %zu faults in %.1f s with -j %u: %.1f runs per second\n",
                     results.results.size(), wall.count(), options.jobs, runs / wall.count());
        image_name = options.firmware;
    }
    // Both files are written before the report is printed: if one cannot be written, write_file
    // throws and standard output gets no report.
    if (!options.json.empty()) {
        write_file(options.json, fault_campaign::to_json(results).dump() + "\n");
    }
    if (!options.svg.empty()) {
        write_file(options.svg, fault_campaign::flash_map_svg(results));
    }
    std::fputs(fault_campaign::report_text(results, image_name, options.svg).c_str(), stdout);
    return fault_campaign::silent_count(results) == 0 ? EXIT_NONE_SILENT : EXIT_SOME_SILENT;
}

// Parses the command line and runs: the exit status.
int campaign_main(int argc, char** argv) {
    Options options;
    CLI::App app(
        "Injects every fault of the chosen classes into the simulated board in turn and "
        "reports what the firmware's self-test catches.",
        "f303sim-campaign");
    app.footer("Fault classes:\n" + class_list() + EXIT_STATUS_HELP);
    app.add_option("firmware", options.firmware, "the firmware image (ELF)");
    // Takes every value that follows up to the next option, so a firmware path placed after the
    // files would be read as one more file to merge.
    app.add_option("--merge", options.merge,
                   "report on the JSON files of a campaign's shards as one, instead of running")
        ->expected(1, -1);
    app.add_option("--classes", options.classes, "the classes to run, comma-separated (all)")
        ->delimiter(',');
    app.add_option("--sample", options.sample,
                   "draw N faults of each large class instead of every one")
        ->check(CLI::PositiveNumber);
    app.add_option("--seed", options.seed, "the seed that picks every sample (1)");
    app.add_option("-j,--jobs", options.jobs, "worker threads, one board each (1)")
        ->check(CLI::Range(1U, 256U));
    app.add_option("--shard", options.shard, "run every N-th fault from the K-th: K/N");
    app.add_option("--json", options.json, "write every fault's outcome as JSON");
    app.add_option("--svg", options.svg, "write the map of the flash image's outcomes as SVG");
    try {
        app.parse(argc, argv);
        // Equal means both are missing or both are given, and either is refused. It is thrown
        // inside the try block so that it ends like any other parse error, with status 2.
        if (options.merge.empty() == options.firmware.empty()) {
            throw CLI::ValidationError("give either the firmware image or --merge FILE...");
        }
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help as an exception with exit code 0, and app.exit prints the text. For
        // real errors its own codes are not used, since they are not among the statuses the help
        // promises.
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::fprintf(stderr, "f303sim-campaign: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }
    return run(options);
}

}  // namespace

// Handlers are tried in order, so input errors are picked out before the general handler could
// call them internal.
int main(int argc, char** argv) {
    try {
        return campaign_main(argc, argv);
    } catch (const f303sim::InputError& error) {
        std::fprintf(stderr, "f303sim-campaign: %s\n", error.what());
        return EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "f303sim-campaign: internal error: %s\n", error.what());
        return EXIT_INTERNAL;
    }
}
