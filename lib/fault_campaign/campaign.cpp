/*
 * Plans and runs a campaign that injects faults into simulated runs of a firmware image, and
 * saves, loads and merges its results. run_campaign demands a passing run without faults, lists
 * the planned faults of the chosen classes in one numbered sequence, and lets worker threads run
 * those of its shard. to_json and from_json carry the results through JSON, and merge joins the
 * shards of one split. The campaign-wide fault number links these steps: it assigns faults to
 * shards, orders the results and shows whether a merged set is complete. Unusable input is
 * reported as a CampaignError.
 */
#include "campaign.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "expectation.h"
#include "fault_run.h"
#include "firmware_layout.h"
#include "memory_map.h"
#include "number.h"
#include "record_verdict.h"

namespace fault_campaign {
namespace {

// Written by identity_json and demanded by from_json, so changing the text makes existing result
// files unreadable.
constexpr std::string_view FORMAT = "crc-selftest fault campaign";
// from_json accepts this exact number only. Raise it when the layout or meaning of the saved
// fields changes.
constexpr int FORMAT_VERSION = 1;

// No names means every class, in the order of fault_classes(); otherwise the order given is kept.
// That order fixes the numbering of the faults and is part of the campaign's identity, so shards
// run with the same classes in another order do not merge.
std::vector<const FaultClass*> chosen_classes(const std::vector<std::string>& names) {
    std::vector<const FaultClass*> classes;
    if (names.empty()) {
        std::transform(fault_classes().begin(), fault_classes().end(), std::back_inserter(classes),
                       [](const FaultClass& each) { return &each; });
        return classes;
    }
    for (const std::string& class_name : names) {
        const FaultClass& each = fault_class(class_name);
        // Classes are compared by address, which relies on fault_class() returning the same object
        // each time for one name.
        if (std::find(classes.begin(), classes.end(), &each) != classes.end()) {
            throw CampaignError("fault class '" + class_name + "' given twice");
        }
        classes.push_back(&each);
    }
    return classes;
}

// Where each section with bytes in the image lies in flash: initialised data is programmed
// after the code and copied to RAM at start-up.
std::vector<FlashSection> flash_sections(const f303sim::ElfImage& image, uint32_t end) {
    std::vector<FlashSection> sections;
    for (const f303sim::Section& section : image.sections()) {
        // Sections such as .bss take up memory but have no bytes in the file, so there is nothing
        // of them in flash.
        if (!section.has_file_bytes || section.size == 0) {
            continue;
        }
        for (const f303sim::Segment& segment : image.segments()) {
            // The subtraction wraps when the section lies below the segment, which the first test
            // on the next line catches. Comparing the offset with the size avoids adding start and
            // size, a sum that could overflow at the top of the address space.
            const uint32_t offset = section.address - segment.virtual_address;
            if (section.address < segment.virtual_address || offset >= segment.memory_size) {
                continue;
            }
            // Moves from the run address to the load address. For example, a section at 0x20000010
            // in a segment with virtual address 0x20000000 and physical address 0x08004000 has
            // offset 0x10 and lies in flash at 0x08004010.
            const uint32_t address = segment.physical_address + offset;
            if (address >= f303sim::FLASH_BASE && address < end) {
                sections.push_back({section.name, address, section.size});
            }
            // The first segment that holds the section decides, even when its load address is
            // outside the flash image, so a section is listed once at most.
            break;
        }
    }
    std::sort(sections.begin(), sections.end(),
              [](const FlashSection& a, const FlashSection& b) { return a.address < b.address; });
    return sections;
}

// A fault still to be run, kept as class and number. The worker that takes it builds the Fault
// itself with nth().
struct PlannedFault {
    const FaultClass* fault_class;
    uint64_t member;  // its number in the class's population
};

// The index is the fault's number in the whole campaign, not its place in this shard. The values
// are matched by position, so their order must follow the fields of FaultResult.
FaultResult result_of(uint64_t index, const Fault& fault, const Observation& observation) {
    return {index,
            fault.fault_class,
            name(fault),
            fault.flash_bytes,
            classify(observation),
            crc_monitor::to_string(observation.verdict),
            observation.reasons,
            observation.differing_members};
}

// The identity of a campaign: everything its shards share.
nlohmann::json identity_json(const CampaignResults& results) {
    using nlohmann::json;
    json sections = json::array();
    std::transform(results.sections.begin(), results.sections.end(), std::back_inserter(sections),
                   [](const FlashSection& section) {
                       return json{{"name", section.name},
                                   {"address", section.address},
                                   {"size", section.size}};
                   });
    json classes = json::array();
    std::transform(results.classes.begin(), results.classes.end(), std::back_inserter(classes),
                   [](const ClassSummary& each) {
                       return json{{"name", each.name},
                                   {"population", each.population},
                                   {"sampled", each.sampled},
                                   {"faults", each.faults}};
                   });
    // merge compares this object as a whole, so the shard and the results are left out and to_json
    // adds them. A field that differs between shards must not go in here, or no split campaign
    // could be merged. An unset sample is written as null.
    return {{"campaign", FORMAT},
            {"version", FORMAT_VERSION},
            {"image",
             {{"flash_base", results.flash_base},
              {"bytes", results.image_bytes},
              {"crc32", results.image_crc},
              {"sections", sections}}},
            {"golden", {{"crc_data_writes", results.crc_data_writes}}},
            {"selection",
             {{"seed", results.seed},
              {"sample", results.sample ? json(*results.sample) : json()},
              {"always_sampled", results.always_sampled}}},
            {"classes", classes},
            {"faults", results.faults}};
}

// A count or address of a file to merge, refused rather than cut short when out of T's range.
template <typename T>
T whole_number(const nlohmann::json& value, const std::string& source) {
    // Negative numbers, fractions and text fail the first test. The second compares at full width
    // before narrowing: for uint32_t, 4294967296 is refused instead of becoming 0.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max()) {
        throw CampaignError(source + ": " + value.dump() + " where a number up to " +
                            std::to_string(std::numeric_limits<T>::max()) + " belongs");
    }
    return static_cast<T>(value.get<uint64_t>());
}

}  // namespace

// Reads K/N, with K counted from 1.
Shard parse_shard(std::string_view text) {
    const size_t slash = text.find('/');
    const auto index = f303sim::parse_number(text.substr(0, slash));
    // Without a slash the whole text was parsed as the index, so the absent count is what gets a
    // lone "3" refused.
    const auto count = slash == std::string_view::npos
                           ? std::nullopt
                           : f303sim::parse_number(text.substr(slash + 1));
    // A count of zero needs no test of its own: the index is at least 1 by then and so exceeds it.
    // "0/4", "5/4" and "1/0" all fail here.
    if (!index || !count || *index == 0 || *index > *count) {
        throw CampaignError("bad shard '" + std::string(text) +
                            "': expected K/N with 1 <= K <= N, as in 1/4");
    }
    return {*index, *count};
}

// Returns only when every fault of the shard has been run; an exception from any worker is thrown
// again here and the partial results are dropped. progress is called from the worker threads, but
// one call at a time.
CampaignResults run_campaign(const f303sim::ElfImage& image, const CampaignSettings& settings,
                             const Progress& progress) {
    const std::vector<const FaultClass*> classes = chosen_classes(settings.classes);
    const crc_monitor::Expectation expected = crc_monitor::expectation_from_elf(image.path());

    // This runner must outlive the workers, which are given its record as the reference for their
    // own runs.
    FaultRunner golden_runner(image, expected);
    const Observation golden = golden_runner.run({});
    const selftest::RecordVerdict record_verdict =
        selftest::judge_record(golden_runner.record(), golden_runner.summary(), image);
    // Two separate judgements have to agree that the fault-free run passes, otherwise a failure
    // seen later could not be put down to the injected fault.
    if (golden.verdict != crc_monitor::Verdict::Pass ||
        record_verdict.outcome != selftest::RecordVerdict::Outcome::Pass) {
        const std::string why = golden.verdict != crc_monitor::Verdict::Pass
                                    ? (golden.reasons.empty() ? "" : golden.reasons.front())
                                    : record_verdict.reason;
        throw CampaignError("the run without faults does not pass, so faults cannot be judged: " +
                            why);
    }

    const selftest::FlashImage flash = selftest::flash_image(image);
    CampaignResults results;
    results.flash_base = f303sim::FLASH_BASE;
    results.image_bytes = static_cast<uint32_t>(flash.bytes.size());
    results.image_crc = selftest::crc32_of(flash.bytes);
    // The firmware writes the data register only before its first line, all of which the
    // golden run has seen.
    results.crc_data_writes = golden_runner.crc_data_writes();
    results.sections = flash_sections(image, flash.end);
    results.seed = settings.selection.seed;
    results.sample = settings.selection.sample;
    results.always_sampled = settings.selection.always_sampled;
    results.shard = settings.shard;
    const FaultSpaceFacts facts{results.flash_base, results.image_bytes, results.crc_data_writes};

    // Each shard builds the full plan for itself and then picks its part. Shards fit together only
    // because plan_class is expected to give the same members for the same facts and selection.
    std::vector<PlannedFault> planned;
    for (const FaultClass* each : classes) {
        const ClassPlan plan = plan_class(*each, facts, settings.selection);
        // The last value counts the class's planned faults over the whole campaign, before the
        // split, so it is equal in all shards.
        results.classes.push_back(
            {std::string(each->name), plan.population, plan.sampled, plan.indices.size()});
        std::transform(plan.indices.begin(), plan.indices.end(), std::back_inserter(planned),
                       [each](uint64_t member) {
                           return PlannedFault{each, member};
                       });
    }
    // The total for the campaign, not for this shard; merge checks the joined results against it.
    results.faults = planned.size();
    std::vector<uint64_t> mine;
    const Shard shard = settings.shard.value_or(Shard{1, 1});
    // Takes every count-th fault, which spreads each class over the shards. With 10 faults, shard
    // 2/4 starts at 1 and takes 1, 5 and 9. Without a shard, 1/1 takes them all.
    for (uint64_t index = shard.index - 1; index < planned.size(); index += shard.count) {
        mine.push_back(index);
    }

    // Sized before the threads start and never resized while they run. Each worker writes only the
    // slots it has claimed, so the results need no lock and stay in fault order whichever run ends
    // first.
    results.results.resize(mine.size());
    std::atomic<size_t> next{0};
    // Guards done, failure and the calls to progress.
    std::mutex lock;
    uint64_t done = 0;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            // Each thread has a runner of its own, reused for all its faults. It is built inside
            // the try block because an exception that left a thread's function would end the
            // process.
            FaultRunner runner(image, expected, golden_runner.record());
            // The atomic increment hands each slot to exactly one worker. The counter may run past
            // the end, once for each worker that finds nothing left.
            for (size_t slot = next++; slot < mine.size(); slot = next++) {
                const PlannedFault& each = planned[mine[slot]];
                const Fault fault = each.fault_class->nth(facts, each.member);
                // The simulation runs before the lock is taken, so the workers hold each other up
                // only while reporting progress.
                results.results[slot] = result_of(mine[slot], fault, runner.run(fault.arguments));
                const std::lock_guard held(lock);
                if (progress) {
                    progress(++done, mine.size());
                }
            }
        } catch (...) {
            // If progress threw, unwinding has already released the lock held in the loop, so
            // taking it here cannot deadlock.
            const std::lock_guard held(lock);
            // When several workers fail, the last one to get here is the failure reported.
            failure = std::current_exception();
            next = mine.size();  // the others stop too
        }
    };
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread works too: 4 jobs start three threads, while 0 or 1
    // starts none.
    for (unsigned i = 1; i < std::max(1U, settings.jobs); ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // All threads are joined by now, so failure can be read without the lock.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return results;
}

nlohmann::json to_json(const CampaignResults& results) {
    using nlohmann::json;
    json document = identity_json(results);
    // Left out for an unsplit campaign; from_json takes its absence to mean just that.
    if (results.shard) {
        document["shard"] = {{"index", results.shard->index}, {"count", results.shard->count}};
    }
    json faults = json::array();
    std::transform(results.results.begin(), results.results.end(), std::back_inserter(faults),
                   [](const FaultResult& each) {
                       return json{
                           {"index", each.index},          {"class", each.fault_class},
                           {"fault", each.fault},          {"flash_bytes", each.flash_bytes},
                           {"outcome", key(each.outcome)}, {"verdict", each.verdict},
                           {"reasons", each.reasons},      {"members", each.members}};
                   });
    document["results"] = faults;
    return document;
}

// source names the input in every error message. Counts and addresses go through whole_number, and
// at() turns a missing field into an exception.
CampaignResults from_json(const nlohmann::json& document, const std::string& source) {
    try {
        // The object test has to come first, since value() throws on anything else.
        if (!document.is_object() || document.value("campaign", "") != FORMAT) {
            throw CampaignError(source + ": not the results of a fault campaign");
        }
        if (document.at("version") != FORMAT_VERSION) {
            throw CampaignError(source + ": results of another version of the fault campaign");
        }
        CampaignResults results;
        const nlohmann::json& image = document.at("image");
        results.flash_base = whole_number<uint32_t>(image.at("flash_base"), source);
        results.image_bytes = whole_number<uint32_t>(image.at("bytes"), source);
        if (results.image_bytes > f303sim::FLASH_SIZE) {
            throw CampaignError(source + ": an image larger than the flash");
        }
        results.image_crc = whole_number<uint32_t>(image.at("crc32"), source);
        for (const nlohmann::json& section : image.at("sections")) {
            results.sections.push_back({section.at("name"),
                                        whole_number<uint32_t>(section.at("address"), source),
                                        whole_number<uint32_t>(section.at("size"), source)});
        }
        results.crc_data_writes =
            whole_number<uint64_t>(document.at("golden").at("crc_data_writes"), source);
        const nlohmann::json& selection = document.at("selection");
        results.seed = whole_number<uint64_t>(selection.at("seed"), source);
        if (!selection.at("sample").is_null()) {
            results.sample = whole_number<uint64_t>(selection.at("sample"), source);
        }
        results.always_sampled = whole_number<uint64_t>(selection.at("always_sampled"), source);
        for (const nlohmann::json& each : document.at("classes")) {
            results.classes.push_back(
                {each.at("name"), whole_number<uint64_t>(each.at("population"), source),
                 each.at("sampled"), whole_number<uint64_t>(each.at("faults"), source)});
        }
        results.faults = whole_number<uint64_t>(document.at("faults"), source);
        // The test is needed before the lookups below: operator[] on a const document must not be
        // given a key that is absent.
        if (document.contains("shard")) {
            results.shard = Shard{whole_number<uint64_t>(document["shard"].at("index"), source),
                                  whole_number<uint64_t>(document["shard"].at("count"), source)};
            // The same bounds as in parse_shard. merge relies on them when it looks for a gap in
            // the shard numbers.
            if (results.shard->index == 0 || results.shard->index > results.shard->count) {
                throw CampaignError(source + ": a shard numbered outside its split");
            }
        }
        for (const nlohmann::json& each : document.at("results")) {
            const auto outcome = outcome_from_key(each.at("outcome").get<std::string>());
            if (!outcome) {
                throw CampaignError(source + ": unknown outcome " + each.at("outcome").dump());
            }
            std::vector<uint32_t> flash_bytes;
            std::transform(each.at("flash_bytes").begin(), each.at("flash_bytes").end(),
                           std::back_inserter(flash_bytes), [&source](const nlohmann::json& byte) {
                               return whole_number<uint32_t>(byte, source);
                           });
            results.results.push_back({whole_number<uint64_t>(each.at("index"), source),
                                       each.at("class"), each.at("fault"), flash_bytes, *outcome,
                                       each.at("verdict"), each.at("reasons"), each.at("members")});
        }
        return results;
    } catch (const nlohmann::json::exception& error) {
        throw CampaignError(source + ": not the results of a fault campaign: " + error.what());
    }
}

// Takes the shards in any order, but needs each shard of the split exactly once. An unsplit
// campaign counts as shard 1/1, so a single such file merges to itself and a second one is refused
// as a duplicate.
CampaignResults merge(const std::vector<CampaignResults>& shards) {
    if (shards.empty()) {
        throw CampaignError("nothing to merge");
    }
    // The shared fields come from the first shard. Clearing its shard and results leaves a frame
    // that the loop below fills.
    CampaignResults whole = shards.front();
    whole.shard.reset();
    whole.results.clear();
    const nlohmann::json identity = identity_json(whole);
    const uint64_t count = shards.front().shard.value_or(Shard{1, 1}).count;
    std::set<uint64_t> seen;
    for (const CampaignResults& shard : shards) {
        if (identity_json(shard) != identity) {
            throw CampaignError(
                "the files are of different campaigns (another image, seed, sample or classes)");
        }
        const Shard which = shard.shard.value_or(Shard{1, 1});
        if (which.count != count) {
            throw CampaignError("the files are shards of different splits: " +
                                std::to_string(which.count) + " and " + std::to_string(count));
        }
        if (!seen.insert(which.index).second) {
            throw CampaignError("shard " + std::to_string(which.index) + "/" +
                                std::to_string(count) + " given twice");
        }
        whole.results.insert(whole.results.end(), shard.results.begin(), shard.results.end());
    }
    // Given in order from 1, the first one missing is where the numbers part.
    uint64_t expected_index = 1;
    // The set iterates in ascending order. With shards 1, 2 and 4 of 4 the loop stops at
    // expected_index 3, which is then reported; with all four it ends at 5, beyond the count.
    for (const uint64_t index : seen) {
        if (index != expected_index) {
            break;
        }
        ++expected_index;
    }
    if (expected_index <= count) {
        throw CampaignError("shard " + std::to_string(expected_index) + "/" +
                            std::to_string(count) + " is missing");
    }
    // Shards hold interleaved numbers, so appending them leaves the list out of order, and the
    // check below needs it sorted.
    std::sort(whole.results.begin(), whole.results.end(),
              [](const FaultResult& a, const FaultResult& b) { return a.index < b.index; });
    // Each of the campaign's faults once, whatever the files say.
    for (uint64_t index = 0; index < whole.results.size(); ++index) {
        // In sorted order each number must equal its position. A duplicate such as 0, 1, 1 fails
        // at position 2, and a gap such as 0, 2 at position 1.
        if (whole.results[index].index != index) {
            throw CampaignError("the shards do not hold each of the campaign's " +
                                std::to_string(whole.faults) + " faults once");
        }
    }
    // The loop above cannot see results missing from the end: 0 to 7 of 10 faults pass it and are
    // caught here.
    if (whole.results.size() != whole.faults) {
        throw CampaignError("the shards hold " + std::to_string(whole.results.size()) +
                            " results of the campaign's " + std::to_string(whole.faults));
    }
    return whole;
}

}  // namespace fault_campaign
