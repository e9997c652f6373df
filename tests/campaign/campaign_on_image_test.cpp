// The campaign on the real image: single faults whose outcome follows from what the firmware
// does with the bytes or the unit they hit, the same seed giving the same JSON whatever the
// threads, shards merged giving the whole; and the program as a user runs it, with its answers
// to bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "campaign.h"
#include "command_output.h"
#include "expectation.h"
#include "fault_run.h"
#include "json_document.h"
#include "programmed_flash.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using CommandOutcome = ::Outcome;
using fault_campaign::Outcome;

const f303sim::ElfImage& image() {
    static const f303sim::ElfImage loaded = f303sim::ElfImage::load(FIRMWARE_ELF);
    return loaded;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The flash address of the first byte of `text` in the programmed image.
uint32_t flash_address_of(const std::string& text) {
    const std::vector<uint8_t> flash = programmed_flash(image());
    const auto found = std::search(flash.begin(), flash.end(), text.begin(), text.end());
    if (found == flash.end()) {
        throw std::runtime_error("the image holds no '" + text + "'");
    }
    return f303sim::FLASH_BASE + static_cast<uint32_t>(found - flash.begin());
}

// The image is fed to the CRC unit a word at a time, its last words after everything else.
uint64_t image_words() {
    return programmed_flash(image()).size() / 4;
}

struct ReasonedFault {
    const char* name;
    // Given the writes to the CRC data register the run without faults makes.
    std::vector<std::string> (*faults)(uint64_t crc_data_writes);
    Outcome expected;
    std::vector<std::string> members;  // that differ, for a silent fault
};

std::vector<std::string> lost_write(uint64_t n) {
    return {"crc-data-write-lost=" + std::to_string(n)};
}

const ReasonedFault REASONED[] = {
    // The check value's raw readout, 340BC6D9, has bit 0 set: read as 0, crc_raw and CRC are
    // wrong on the line.
    {"ReadoutBitStuck",
     [](uint64_t) { return std::vector<std::string>{"crc-readout-stuck-0=0"}; },
     Outcome::SelfTest,
     {}},
    // "CRC=%08lX" with its C read as B: the line no longer has the status line's format.
    {"FormatStringBitFlipped",
     [](uint64_t) {
         return std::vector<std::string>{"flash-bit-flip=" + hex(flash_address_of("CRC=%08lX")) +
                                         ":0"};
     },
     Outcome::Stopping,
     {}},
    // The reset vector without its Thumb bit: the core faults before its first instruction.
    {"ResetVectorThumbBitCleared",
     [](uint64_t) { return std::vector<std::string>{"flash-bit-flip=0x08000004:0"}; },
     Outcome::Stopping,
     {}},
    // The reset handler sets the stack pointer itself before its first push, so the initial
    // stack pointer's top bit flipped changes only the bytes the image CRC covers.
    {"InitialStackPointerTopBit",
     [](uint64_t) { return std::vector<std::string>{"flash-bit-flip=0x08000003:7"}; },
     Outcome::ImageCheck,
     {}},
    // A vector of an interrupt the firmware never enables: covered, never read.
    {"UnusedVectorErased",
     [](uint64_t) { return std::vector<std::string>{"flash-word-erased=0x08000110"}; },
     Outcome::ImageCheck,
     {}},
    // The image's last word, after every case of the battery: only image_crc is wrong.
    {"LastImageWordLost",
     [](uint64_t writes) { return lost_write(writes); },
     Outcome::ImageCheck,
     {}},
    // The last of the three words of the 12 settings bytes, fed just before the image: the
    // firmware neither compares crc_settings nor reports it, so the board passes with it wrong.
    {"SettingsWordLost",
     [](uint64_t writes) { return lost_write(writes - image_words()); },
     Outcome::Silent,
     {"crc_settings"}},
};

class ReasonedOutcome : public testing::TestWithParam<ReasonedFault> {};

TEST_P(ReasonedOutcome, IsTheOneTheFirmwareImplies) {
    const crc_monitor::Expectation expected = crc_monitor::expectation_from_elf(FIRMWARE_ELF);
    fault_campaign::FaultRunner golden(image(), expected);
    ASSERT_EQ(golden.run({}).verdict, crc_monitor::Verdict::Pass);
    fault_campaign::FaultRunner runner(image(), expected, golden.record());
    const fault_campaign::Observation observation =
        runner.run(GetParam().faults(golden.crc_data_writes()));
    EXPECT_EQ(fault_campaign::classify(observation), GetParam().expected)
        << (observation.reasons.empty() ? "" : observation.reasons.front());
    if (GetParam().expected == Outcome::Silent) {
        EXPECT_EQ(observation.differing_members, GetParam().members);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReasonedOutcome, testing::ValuesIn(REASONED),
                         [](const testing::TestParamInfo<ReasonedFault>& info) {
                             return std::string(info.param.name);
                         });

fault_campaign::CampaignSettings small_campaign(unsigned jobs) {
    fault_campaign::CampaignSettings settings;
    settings.classes = {"crc-byte-lane", "flash-word-erased"};
    settings.selection.sample = 6;
    settings.selection.seed = 5;
    settings.jobs = jobs;
    return settings;
}

TEST(Campaign, SameSeedSameJsonWhateverTheThreads) {
    const auto one = fault_campaign::to_json(run_campaign(image(), small_campaign(1))).dump();
    const auto two = fault_campaign::to_json(run_campaign(image(), small_campaign(2))).dump();
    EXPECT_EQ(one, two);
    const JsonValue document = parse_json(one);
    ASSERT_EQ(document["results"].size(), 8U);
    EXPECT_EQ(document["results"][0]["fault"].text(), "crc-byte-write-as-word");
    EXPECT_EQ(document["classes"][1]["population"].unsigned_number(),
              document["image"]["bytes"].unsigned_number() / 4);
}

TEST(Campaign, ShardsMergedAreTheWhole) {
    const fault_campaign::CampaignResults whole = run_campaign(image(), small_campaign(1));
    std::vector<fault_campaign::CampaignResults> shards;
    for (const uint64_t k : {3U, 1U, 2U}) {
        fault_campaign::CampaignSettings settings = small_campaign(1);
        settings.shard = fault_campaign::Shard{k, 3};
        shards.push_back(run_campaign(image(), settings));
    }
    EXPECT_EQ(shards[1].results.size(), 3U);
    EXPECT_EQ(to_json(fault_campaign::merge(shards)).dump(), to_json(whole).dump());
    shards.pop_back();
    EXPECT_THROW(fault_campaign::merge(shards), fault_campaign::CampaignError);
}

class CampaignCommand : public testing::Test {
  protected:
    CommandOutcome run(const std::string& arguments) const {
        const fs::path out = file("stdout");
        const fs::path err = file("stderr");
        const std::string command = std::string(F303SIM_CAMPAIGN) + " " + arguments + " >" +
                                    out.string() + " 2>" + err.string() + " </dev/null";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
    fs::path file(const std::string& name) const { return directory_.path() / name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name)) << text;
    }

  private:
    ScratchDirectory directory_{"f303sim-campaign"};
};

TEST_F(CampaignCommand, ShardsRunAndMergedReportTheWhole) {
    const std::string firmware = std::string(FIRMWARE_ELF) + " --classes crc-byte-lane";
    const CommandOutcome whole = run(firmware + " --json " + file("whole.json").string());
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_NE(whole.out.find("crc-byte-lane "), std::string::npos) << whole.out;
    for (const char* k : {"1", "2"}) {
        ASSERT_EQ(run(firmware + " --shard " + k + "/2 --json " + file(k).string()).status, 0);
    }
    const CommandOutcome merged = run("--merge " + file("2").string() + " " + file("1").string() +
                                      " --json " + file("merged.json").string());
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(slurp(file("merged.json")), slurp(file("whole.json")));

    // A silent fault in a shard makes the whole report say so, and the exit status 1.
    write("silent", with_value(with_value(slurp(file("1")), "/results/0/outcome", R"("silent")"),
                               "/results/0/members", R"(["crc_settings"])"));
    const CommandOutcome silent =
        run("--merge " + file("silent").string() + " " + file("2").string());
    EXPECT_EQ(silent.status, 1) << silent.err;
    EXPECT_NE(silent.out.find("corrupts crc_settings"), std::string::npos) << silent.out;

    // Numbers out of their range are refused, not cut short.
    for (const auto& [pointer, value] :
         {std::pair{"/image/bytes", std::to_string(uint64_t{1} << 40U)},
          std::pair{"/results/0/flash_bytes/0", std::string("-1")}}) {
        SCOPED_TRACE(pointer);
        write("forged", with_value(slurp(file("1")), pointer, value));
        const CommandOutcome refused =
            run("--merge " + file("forged").string() + " " + file("2").string());
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find(value + " where a number up to"), std::string::npos)
            << refused.err;
    }
}

TEST_F(CampaignCommand, BadInputIsRefusedInOneLine) {
    write("foreign.json", R"({"campaign": "another tool", "results": []})");
    write("broken.json", R"({"campaign": "crc-selftest fault campaign", "version": 1})");
    write("text.json", "not json at all");
    const std::string firmware = FIRMWARE_ELF;
    const struct {
        std::string arguments;
        const char* words;
    } rows[] = {
        {"", "either the firmware image or --merge"},
        {firmware + " --shard 3/2", "bad shard '3/2'"},
        {firmware + " --shard 0/2", "bad shard '0/2'"},
        {firmware + " --classes bogus", "unknown fault class 'bogus'"},
        {firmware + " --classes crc-byte-lane,crc-byte-lane", "given twice"},
        {firmware + " --sample 0", "--sample"},
        {"no-such-image.elf", "no-such-image.elf"},
        {"--merge " + file("foreign.json").string(), "not the results of a fault campaign"},
        {"--merge " + file("broken.json").string(), "not the results of a fault campaign"},
        {"--merge " + file("text.json").string(), "not JSON"},
        {"--merge " + file("missing.json").string(), "cannot be read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments);
        const CommandOutcome outcome = run(row.arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(row.words), std::string::npos) << outcome.err;
    }
}

}  // namespace
