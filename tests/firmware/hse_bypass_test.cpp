// The image built for an external 8 MHz clock on OSC_IN (make firmware HSE=bypass) against the
// reference image built for a crystal: the oscillator is bypassed and nothing else changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "board_run.h"
#include "firmware_layout.h"
#include "results_record.h"

namespace {

using f303sim::milliseconds;

constexpr uint32_t CR_HSEON = 1U << 16;
constexpr uint32_t CR_HSERDY = 1U << 17;
constexpr uint32_t CR_HSEBYP = 1U << 18;

// Every symbol of an image that has a size, with that size, as binutils' nm lists them.
std::map<std::string, unsigned long> symbol_sizes(const std::string& elf) {
    std::map<std::string, unsigned long> sizes;
    FILE* pipe = popen((std::string(ARM_NM) + " -S --defined-only " + elf).c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::istringstream line(buffer);
        std::string address;
        std::string size;
        std::string type;
        std::string name;
        if (line >> address >> size >> type >> name) {
            sizes[name] = std::stoul(size, nullptr, 16);
        }
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return sizes;
}

TEST(HseBypassImage, DiffersOnlyInTheClockConfigurationAndItsRecord) {
    auto reference = symbol_sizes(firmware_elf());
    auto bypass = symbol_sizes(HSE_BYPASS_ELF);
    ASSERT_GT(reference.count("SystemClock_Config"), 0U);
    reference.erase("SystemClock_Config");
    bypass.erase("SystemClock_Config");
    EXPECT_EQ(reference, bypass);

    using selftest::HseInput;
    EXPECT_EQ(selftest::hse_input(f303sim::ElfImage::load(firmware_elf())), HseInput::Crystal);
    EXPECT_EQ(selftest::hse_input(f303sim::ElfImage::load(HSE_BYPASS_ELF)), HseInput::Bypass);
}

TEST(HseBypassImage, RunsFromTheBypassedOscillatorAndReportsAsTheReferenceDoes) {
    BoardRun reference(firmware_elf());
    BoardRun bypass(HSE_BYPASS_ELF);
    reference.run_for(milliseconds(600));
    bypass.run_for(milliseconds(600));

    EXPECT_EQ(reference.device(RCC_CR) & (CR_HSEON | CR_HSERDY | CR_HSEBYP), CR_HSEON | CR_HSERDY);
    EXPECT_EQ(bypass.device(RCC_CR) & (CR_HSEON | CR_HSERDY | CR_HSEBYP),
              CR_HSEON | CR_HSERDY | CR_HSEBYP);
    for (const selftest::RecordMember& member : selftest::record_members()) {
        if (member.name == "image_crc" || member.name == "image_bytes") {
            continue;
        }
        for (uint32_t i = 0; i < member.words; ++i) {
            EXPECT_EQ(bypass.word(member.name, i), reference.word(member.name, i))
                << member.name << "[" << i;
        }
    }
    // The same line but for the image's own length and CRC-32, which zlib computes here.
    const std::string text = bypass.text();
    const std::string line = text.substr(0, text.find('\n') + 1);
    const std::string image_values = " image_len=";
    ASSERT_NE(line.find(image_values), std::string::npos);
    EXPECT_EQ(line.substr(0, line.find(image_values)),
              reference.text().substr(0, line.find(image_values)));
    const auto flash = selftest::flash_image(bypass.image());
    char expected[64];
    std::snprintf(expected, sizeof expected, " image_len=%zu image_crc=%08X\r\n",
                  flash.bytes.size(), selftest::crc32_of(flash.bytes));
    EXPECT_EQ(line.substr(line.find(image_values)), expected);

    // No crystal to wait for: the external clock is ready at once, so the line starts sooner,
    // and after that the pace is the same.
    const auto first_start = [](const BoardRun& board) { return board.bytes().front().start; };
    EXPECT_LT(first_start(bypass), first_start(reference));
}

TEST(HseBypassImage, WithNoClockOnOscInItStopsAsTheCrystalImageDoes) {
    BoardRun board(HSE_BYPASS_ELF, {"no-hse"});
    const f303sim::RunSummary summary = board.run_for(milliseconds(300));
    ASSERT_EQ(summary.end, f303sim::RunSummary::End::Halted);
    EXPECT_EQ(summary.halted_in, "Error_Handler");
    EXPECT_TRUE(board.bytes().empty());
}

}  // namespace
