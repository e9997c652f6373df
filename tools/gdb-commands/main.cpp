// Writes the GDB command file for a firmware image to standard output: `results`, which prints
// the self-test results record by name with a verdict per word. What each member must hold is
// worked out here, from the image with the firmware library, and written into the file beside
// the command (RESULTS_COMMAND, a Python source), so that GDB compares what it reads from the
// board against the expectations for that very build.
// usage: gdb-commands FIRMWARE.elf RESULTS_COMMAND.py
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "elf_image.h"
#include "hex.h"
#include "results_record.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;

// A Python string literal: a JSON string is one.
std::string python_string(const std::string& text) {
    return nlohmann::json(text).dump();
}

std::string members_list(const f303sim::ElfImage& image) {
    std::string text = "MEMBERS = [\n";
    for (const selftest::ExpectedMember& member : selftest::expected_members(image)) {
        const bool hex = member.notation == selftest::Notation::Hex;
        const uint32_t value = member.expected.value;
        text +=
            "    (" + python_string(member.name) + ", " + std::to_string(member.words) +
            (hex ? ", \"hex\", " + f303sim::hex(value) : ", \"dec\", " + std::to_string(value)) +
            ", " + python_string(member.expected.source) + "),\n";
    }
    return text + "]\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gdb-commands FIRMWARE.elf RESULTS_COMMAND.py\n");
        return EXIT_BAD_INPUT;
    }
    try {
        const f303sim::ElfImage image = f303sim::ElfImage::load(argv[1]);
        std::ifstream command_file(argv[2]);
        const std::string command{std::istreambuf_iterator<char>(command_file),
                                  std::istreambuf_iterator<char>()};
        if (!command_file || command.empty()) {
            std::fprintf(stderr, "gdb-commands: cannot read %s\n", argv[2]);
            return EXIT_BAD_INPUT;
        }
        std::printf(
            "# GDB commands for the crc-selftest firmware, written by gdb-commands for\n"
            "# %s: `results` prints the self-test results record.\n"
            "# Load with: gdb-multiarch -x THIS_FILE ELF\npython\n%s\n%send\n",
            image.path().c_str(), members_list(image).c_str(), command.c_str());
        return std::fflush(stdout) == 0 ? 0 : EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gdb-commands: %s\n", error.what());
        return EXIT_BAD_INPUT;
    }
}
