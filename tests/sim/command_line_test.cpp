// f303sim as a user runs it: exit statuses, one-line errors for bad input, the status line on
// standard output, and the JSON summary.
#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "command_output.h"
#include "json_document.h"
#include "scratch_directory.h"
#include "simulator_process.h"
#include "text_pattern.h"

namespace {

namespace fs = std::filesystem;

class CommandLine : public testing::Test {
  protected:
    Outcome run(const std::string& arguments) const {
        const fs::path out = directory_.path() / "stdout";
        const fs::path err = directory_.path() / "stderr";
        const std::string command = std::string(F303SIM) + " " + arguments + " >" + out.string() +
                                    " 2>" + err.string() + " </dev/null";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
    static void expect_one_line_error(const Outcome& outcome, const std::string& words) {
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(words), std::string::npos) << outcome.err;
    }
    fs::path file(const std::string& name) const { return directory_.path() / name; }
    const fs::path& directory() const { return directory_.path(); }

  private:
    ScratchDirectory directory_{"f303sim-cli"};
};

// The firmware image with one field of its ELF headers or of its vector table changed.
using ImagePatch = void (*)(std::string& elf);

Elf32_Ehdr& header_of(std::string& elf) {
    return *reinterpret_cast<Elf32_Ehdr*>(elf.data());
}
Elf32_Phdr& program_header(std::string& elf, unsigned index) {
    return *reinterpret_cast<Elf32_Phdr*>(elf.data() + header_of(elf).e_phoff +
                                          index * sizeof(Elf32_Phdr));
}
Elf32_Shdr& section_header(std::string& elf, unsigned index) {
    return *reinterpret_cast<Elf32_Shdr*>(elf.data() + header_of(elf).e_shoff +
                                          index * sizeof(Elf32_Shdr));
}
Elf32_Shdr& section_named(std::string& elf, std::string_view name) {
    const char* names = elf.data() + section_header(elf, header_of(elf).e_shstrndx).sh_offset;
    for (unsigned index = 0; index < header_of(elf).e_shnum; ++index) {
        if (names + section_header(elf, index).sh_name == name) {
            return section_header(elf, index);
        }
    }
    throw std::runtime_error("the image has no section " + std::string(name));
}
Elf32_Sym& symbol_entry(std::string& elf, std::string_view name) {
    const Elf32_Shdr& table = section_named(elf, ".symtab");
    const char* names = elf.data() + section_header(elf, table.sh_link).sh_offset;
    for (Elf32_Off at = table.sh_offset; at < table.sh_offset + table.sh_size;
         at += sizeof(Elf32_Sym)) {
        auto& symbol = *reinterpret_cast<Elf32_Sym*>(elf.data() + at);
        if (names + symbol.st_name == name) {
            return symbol;
        }
    }
    throw std::runtime_error("the image has no symbol " + std::string(name));
}
// A word of the vector table at the start of flash, in the first segment's file bytes.
void set_vector(std::string& elf, unsigned index, uint32_t value) {
    std::memcpy(elf.data() + program_header(elf, 0).p_offset + 4 * index, &value, sizeof value);
}

struct BadImage {
    const char* name;
    ImagePatch patch;
    const char* words;
};

const BadImage BAD_IMAGES[] = {
    {"relocatable", [](std::string& elf) { header_of(elf).e_type = ET_REL; }, "relocatable"},
    {"shared", [](std::string& elf) { header_of(elf).e_type = ET_DYN; }, "shared object"},
    {"core", [](std::string& elf) { header_of(elf).e_type = ET_CORE; }, "a core dump"},
    {"no-loadable-segment",
     [](std::string& elf) {
         for (unsigned index = 0; index < header_of(elf).e_phnum; ++index) {
             program_header(elf, index).p_type = PT_NULL;
         }
     },
     "no loadable segment"},
    // The initial values of .data half beyond the file's last byte.
    {"segment-past-the-end",
     [](std::string& elf) {
         Elf32_Phdr& data = program_header(elf, 1);
         data.p_offset = static_cast<Elf32_Off>(elf.size() - data.p_filesz / 2);
     },
     "a segment runs past the end of the file"},
    {"section-past-the-end",
     [](std::string& elf) {
         section_named(elf, ".comment").sh_offset = static_cast<Elf32_Off>(elf.size());
     },
     "a section runs past the end of the file"},
    {"no-memory", [](std::string& elf) { program_header(elf, 0).p_memsz = 0; }, "only 0 in memory"},
    {"short-memory",
     [](std::string& elf) {
         Elf32_Phdr& segment = program_header(elf, 0);
         segment.p_memsz = segment.p_filesz - 1;
     },
     "in memory"},
    {"huge-memory", [](std::string& elf) { program_header(elf, 0).p_memsz = 0xFFFFFFFF; },
     "runs past the end of the address space"},
    {"overlapping",
     [](std::string& elf) { program_header(elf, 1).p_paddr = program_header(elf, 0).p_paddr + 16; },
     "overlap"},
    // A Cortex-M program linked for a board whose flash starts at 0x00008000.
    {"other-board",
     [](std::string& elf) {
         program_header(elf, 0).p_paddr = 0x8000;
         program_header(elf, 0).p_vaddr = 0x8000;
     },
     "at 0x00008000 lies outside the board's flash and RAM"},
    {"nothing-at-boot",
     [](std::string& elf) {
         program_header(elf, 0).p_paddr = 0x08010000;
         program_header(elf, 0).p_vaddr = 0x08010000;
     },
     "nothing is programmed at 0x08000000"},
    // The results record's members as the symbol table sizes them, against the record's own
    // sizes: a corrupt table must not have millions of words read, nor an array read short.
    {"huge-record-member",
     [](std::string& elf) { symbol_entry(elf, "crc_single").st_size = 0x400000; },
     "member crc_single is 4194304 bytes in the symbol table, not the record's 4"},
    {"short-record-array", [](std::string& elf) { symbol_entry(elf, "crc_splits").st_size = 36; },
     "member crc_splits is 36 bytes in the symbol table, not the record's 40"},
    {"empty-record-member", [](std::string& elf) { symbol_entry(elf, "image_crc").st_size = 0; },
     "member image_crc is 0 bytes"},
    {"stack-outside", [](std::string& elf) { set_vector(elf, 0, 0x30000000); },
     "initial stack pointer 0x30000000 is outside"},
    {"reset-outside", [](std::string& elf) { set_vector(elf, 1, 0x60000001); },
     "reset vector 0x60000001 is outside"},
};

TEST_F(CommandLine, BadFirmwareFilesAreRefusedInOneLine) {
    expect_one_line_error(run(file("absent.elf").string()), "no such file");
    expect_one_line_error(run("''"), "firmware file name is empty");
    expect_one_line_error(run(directory().string()), "is a directory");
    expect_one_line_error(run("/dev/zero"), "is a device");
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    expect_one_line_error(run(file("fifo").string()), "is a FIFO");

    const std::string firmware = slurp(FIRMWARE_ELF);
    std::ofstream(file("truncated.elf"), std::ios::binary) << firmware.substr(0, 200);
    expect_one_line_error(run(file("truncated.elf").string()), "truncated");

    // This test program is an ELF file too, for another machine.
    expect_one_line_error(run(fs::read_symlink("/proc/self/exe").string()), "not a 32-bit");

    std::ofstream(file("text.elf")) << "not an image\n";
    expect_one_line_error(run(file("text.elf").string()), "not an ELF file");
}

TEST_F(CommandLine, ImagesNotLinkedForTheBoardAreRefusedInOneLine) {
    std::string firmware = slurp(FIRMWARE_ELF);
    ASSERT_EQ(header_of(firmware).e_phnum, 3);  // flash, data, bss
    for (const BadImage& bad : BAD_IMAGES) {
        SCOPED_TRACE(bad.name);
        std::string patched = firmware;
        bad.patch(patched);
        const fs::path path = file(std::string(bad.name) + ".elf");
        std::ofstream(path, std::ios::binary) << patched;
        expect_one_line_error(run(path.string() + " --seconds 1"), bad.words);
    }
}

TEST_F(CommandLine, BadFaultsAreRefusedInOneLine) {
    const std::string firmware = FIRMWARE_ELF;
    expect_one_line_error(run(firmware + " --fault bogus"), "unknown fault 'bogus'");
    expect_one_line_error(run(firmware + " --fault crc-readout-xor=zz"), "bad value 'zz'");
    expect_one_line_error(run(firmware + " --fault tick-start"), "needs a value");
    expect_one_line_error(run(firmware + " --fault uart-stall-ms=9:3"), "bad value '9:3'");
    expect_one_line_error(run(firmware + " --fault flash-bit-flip=0x08000000:8"),
                          "bad value '0x08000000:8'");
    expect_one_line_error(run(firmware + " --fault flash-bit-flip=0x20000000:1"),
                          "bad value '0x20000000:1'");
    expect_one_line_error(run(firmware + " --fault flash-word-erased=0x08000002"),
                          "bad value '0x08000002'");
    expect_one_line_error(run(firmware + " --fault crc-readout-stuck-0=32"), "bad value '32'");
    expect_one_line_error(run(firmware + " --fault crc-data-write-lost=0"), "bad value '0'");
    expect_one_line_error(run(firmware + " --fault crc-control-stuck-1=2"), "bad value '2'");
    expect_one_line_error(run(firmware + " --fault crc-reset-ignored=1"), "takes no value");
    expect_one_line_error(run(firmware + " --seconds -1"), "--seconds");
}

// A port of 127.0.0.1 held by a listener of the test's own.
class BusyPort {
  public:
    BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { close(fd_); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    std::string port() const { return std::to_string(port_); }

  private:
    int fd_;
    uint16_t port_ = 0;
};

TEST_F(CommandLine, BadOptionsAndOutputPathsAreRefusedBeforeTheRun) {
    const std::string firmware = FIRMWARE_ELF;
    const std::string nowhere = file("absent-directory").string() + "/out";
    const BusyPort busy;
    const std::pair<std::string, std::string> cases[] = {
        {"--json " + nowhere + ".json", "cannot write"},
        {"--json /dev/full", "cannot write /dev/full"},
        {"--vcd /dev/full", "cannot write /dev/full"},
        {"--coverage " + nowhere + ".info", "cannot write"},
        {"--coverage /dev/full", "cannot write /dev/full"},
        {"--coverage ''", "--coverage: the value is empty"},
        {"--json ''", "--json: the value is empty"},
        {"--vcd ''", "--vcd: the value is empty"},
        {"--trace-regs ''", "--trace-regs: the value is empty"},
        {"--trace-regs=RCC,XYZ " + file("registers.trace").string(),
         "--trace-regs: no modelled peripheral XYZ to trace"},
        {"--uart ''", "--uart: the value is empty"},
        {"--gdb-wait", "--gdb"},
        {"--uart serial", "serial"},
        {"--gdb " + busy.port(), "--gdb: cannot listen on 127.0.0.1:" + busy.port()},
        {"--gdb 65536", "--gdb: '65536' is not a port"},
        {"--seconds -1", "--seconds"},
        {"--seconds nan", "--seconds: 'nan' is not a number of seconds"},
        {"--seconds inf", "--seconds: 'inf' is not a number of seconds"},
        {"--seconds 1e308", "--seconds: '1e308' is not from 0 to"},
        {"--lines -1", "--lines: '-1' is not a whole number of lines"},
        {"--lines 99999999999999999999", "--lines: '99999999999999999999' is not a whole number"},
        {"--lines 1.5", "--lines: '1.5' is not a whole number of lines"},
        {"--timestamps=5", "--timestamps takes no value"},
        {"--paced --fast", "--paced excludes --fast"},
    };
    for (const auto& [options, words] : cases) {
        SCOPED_TRACE(options);
        expect_one_line_error(run(firmware + " --seconds 1 " + options), words);
    }
    // A value too long to repeat is cut short.
    const Outcome outcome = run(firmware + " --seconds abc" + std::string(300, '9'));
    expect_one_line_error(outcome, "--seconds: 'abc");
    EXPECT_LT(outcome.err.size(), 80U) << outcome.err;
}

// An output over the firmware file would destroy the image being run; two outputs in one file
// would leave neither whole. Either is found by the file itself, whatever name it goes by.
TEST_F(CommandLine, OutputsThatShareAFileWithTheFirmwareOrEachOtherAreRefused) {
    const fs::path firmware = file("firmware.elf");
    fs::copy_file(FIRMWARE_ELF, firmware);
    fs::create_hard_link(firmware, file("hard-link.elf"));
    fs::create_symlink(firmware, file("symbolic-link.elf"));
    fs::create_directory(file("directory"));
    fs::create_symlink(file("not-yet.json"), file("dangling-link"));
    std::ofstream(file("existing.json")) << "{}";
    fs::create_hard_link(file("existing.json"), file("existing-link.json"));
    const std::pair<std::string, std::string> cases[] = {
        {"--coverage " + firmware.string(),
         "--coverage: " + firmware.string() + " is the firmware"},
        {"--json " + file("hard-link.elf").string(), "is the firmware file"},
        {"--vcd " + file("symbolic-link.elf").string(), "is the firmware file"},
        {"--trace-regs " + firmware.string(), "is the firmware file"},
        {"--json " + file("out").string() + " --coverage " + (directory() / "." / "out").string(),
         "name the same file"},
        {"--vcd " + file("out").string() + " --json " + (file("directory") / ".." / "out").string(),
         "name the same file"},
        {"--json " + file("not-yet.json").string() + " --vcd " + file("dangling-link").string(),
         "name the same file"},
        {"--json " + file("existing.json").string() + " --coverage " +
             file("existing-link.json").string(),
         "name the same file"},
    };
    for (const auto& [options, words] : cases) {
        SCOPED_TRACE(options);
        expect_one_line_error(run(firmware.string() + " --seconds 1 " + options), words);
    }
    EXPECT_TRUE(slurp(firmware) == slurp(FIRMWARE_ELF));
    EXPECT_EQ(slurp(file("existing.json")), "{}");
    EXPECT_FALSE(fs::exists(file("out")));
    EXPECT_FALSE(fs::exists(file("not-yet.json")));
}

// Coverage maps code to source lines through the image's debug line table: without one, a
// tracefile would name nothing.
TEST_F(CommandLine, CoverageOfAnImageWithoutALineTableIsRefused) {
    const fs::path stripped = file("stripped.elf");
    ASSERT_EQ(std::system((std::string(ARM_OBJCOPY) + " --strip-debug " + FIRMWARE_ELF + " " +
                           stripped.string())
                              .c_str()),
              0);
    expect_one_line_error(
        run(stripped.string() + " --seconds 1 --coverage " + file("run.info").string()),
        "the image has no debug line table");
    EXPECT_FALSE(fs::exists(file("run.info")));
}

// The tracefile maps the run's code with the image that ran, even when the file it came from is
// replaced during the run (by a new build).
TEST_F(CommandLine, CoverageIsOfTheImageAsLoaded) {
    const fs::path firmware = file("firmware.elf");
    fs::copy_file(FIRMWARE_ELF, firmware);
    fs::copy_file(BRANCHES_ELF, file("another-build.elf"));
    SimulatorProcess simulator({firmware.string(), "--coverage", file("run.info").string()});
    simulator.wait_for_stderr("LED PB6 high");  // the self-test done
    fs::rename(file("another-build.elf"), firmware);
    simulator.interrupt();
    ASSERT_EQ(simulator.wait_for_exit(), 0) << simulator.err();
    const std::string tracefile = slurp(file("run.info"));
    EXPECT_NE(tracefile.find("/Core/Src/main.cpp\n"), std::string::npos) << tracefile;
    EXPECT_NE(tracefile.find("FNDA:1,main\n"), std::string::npos) << tracefile;
    EXPECT_EQ(tracefile.find("branches.S"), std::string::npos) << tracefile;
}

// Standard output closed by its reader ends the run as a filter ends, not by SIGPIPE: the run
// gives its verdict and writes its files whole.
TEST_F(CommandLine, AClosedStandardOutputEndsTheRunWithItsFilesWhole) {
    const std::string command =
        std::string(F303SIM) + " " + FIRMWARE_ELF + " --json " + file("run.json").string() +
        " --coverage " + file("run.info").string() + " 2>" + file("err").string() +
        " </dev/null | head -1 >" + file("out").string() + "; exit ${PIPESTATUS[0]}";
    const int raw = std::system(("bash -c '" + command + "'").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << slurp(file("err"));
    const std::string printed = slurp(file("out"));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(slurp(file("err")).find("run ended: standard output closed\n"), std::string::npos)
        << slurp(file("err"));
    const JsonValue summary = parse_json(slurp(file("run.json")));
    EXPECT_EQ(summary["end"]["reason"].text(), "output-closed");
    EXPECT_EQ(summary["verdict"]["outcome"].text(), "PASS");
    EXPECT_TRUE(slurp(file("run.info")).ends_with("end_of_record\n"));
}

// Files that cannot be completed when the run ends (a disk that fills; here the process's limit
// on file size, which fails a write the same way) are removed rather than left cut short, and
// named.
TEST_F(CommandLine, FilesThatCannotBeCompletedAreRemovedAndNamed) {
    const std::vector<std::pair<std::string, fs::path>> outputs = {
        {"--json", file("run.json")}, {"--coverage", file("run.info")}, {"--vcd", file("run.vcd")}};
    std::string options;
    for (const auto& [option, path] : outputs) {
        options += " " + option + " " + path.string();
    }
    // Messages through a pipe, which the limit does not hold back.
    const std::string command = "ulimit -f 4; trap \"\" XFSZ; exec " + std::string(F303SIM) + " " +
                                FIRMWARE_ELF + " --seconds 1.1" + options +
                                " 2>&1 >/dev/null </dev/null | cat >" + file("err").string() +
                                "; exit ${PIPESTATUS[0]}";
    const int raw = std::system(("bash -c '" + command + "'").c_str());
    const std::string messages = slurp(file("err"));
    ASSERT_TRUE(WIFEXITED(raw)) << messages;
    EXPECT_EQ(WEXITSTATUS(raw), 2) << messages;
    EXPECT_NE(messages.find("verdict               PASS"), std::string::npos) << messages;
    for (const auto& [option, path] : outputs) {
        SCOPED_TRACE(option);
        EXPECT_TRUE(first_match(messages, "\nf303sim: .*" + path.filename().string() +
                                              ": .*File too large \\(the file is removed\\)\n"))
            << messages;
        EXPECT_FALSE(fs::exists(path));
    }
}

// No --seconds and no --lines run without a limit; 0 for either is the same as leaving it out.
TEST_F(CommandLine, ZeroSetsNoLimit) {
    const Outcome lines = run(std::string(FIRMWARE_ELF) + " --lines 0 --seconds 1.2 --json " +
                              file("lines.json").string());
    ASSERT_EQ(lines.status, 0) << lines.err;
    const JsonValue summary = parse_json(slurp(file("lines.json")));
    EXPECT_EQ(summary["end"]["reason"].text(), "time-limit");
    EXPECT_EQ(summary["lines"].size(), 3U);  // at about 0.01, 0.52 and 1.02 s

    const Outcome seconds = run(std::string(FIRMWARE_ELF) + " --seconds 0 --lines 1 --json " +
                                file("seconds.json").string());
    ASSERT_EQ(seconds.status, 0) << seconds.err;
    EXPECT_EQ(parse_json(slurp(file("seconds.json")))["end"]["reason"].text(), "line-limit");
}

TEST_F(CommandLine, VersionAndHelpNameEveryExitStatus) {
    const Outcome version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("f303sim ", 0), 0U) << version.out;
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* status :
         {"\n  0  PASS", "\n  1  FAIL", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  no verdict"}) {
        EXPECT_NE(help.out.find(status), std::string::npos) << status;
    }
}

// Where the messages share the status lines' terminal or file, a line the board left unfinished
// is ended before the summary; standard output alone keeps exactly the bytes sent.
TEST_F(CommandLine, TheSummaryStartsOnAFreshLine) {
    const std::string stalled = std::string(FIRMWARE_ELF) + " --seconds 0.1 --fault uart-stall=1";
    const Outcome apart = run(stalled);
    EXPECT_EQ(apart.out, "C");
    EXPECT_EQ(apart.err.find("\n\n"), std::string::npos) << apart.err;
    EXPECT_NE(apart.err.find("(1 byte on USART1)"), std::string::npos) << apart.err;

    const fs::path both = file("both");
    const int raw = std::system(
        (std::string(F303SIM) + " " + stalled + " >" + both.string() + " 2>&1").c_str());
    ASSERT_EQ(WEXITSTATUS(raw), 1) << "the stalled transmission fails: uart_status";
    EXPECT_NE(slurp(both).find("C\nf303sim: run ended"), std::string::npos) << slurp(both);
}

TEST_F(CommandLine, StatusLineOnStandardOutputAndTheSummaryAsJson) {
    const Outcome outcome = run(std::string(FIRMWARE_ELF) + " --lines 2 --timestamps --json " +
                                file("run.json").string());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("[", 0), 0U);
    EXPECT_NE(outcome.out.find("] CRC=CBF43926 raw=340BC6D9 fail=0 cases=146 image_len="),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.err.find("LED PB6 high"), std::string::npos);
    EXPECT_NE(outcome.err.find("crc_single"), std::string::npos);

    const JsonValue summary = parse_json(slurp(file("run.json")));
    EXPECT_EQ(summary["end"]["reason"].text(), "line-limit");
    EXPECT_EQ(summary["lines"].size(), 2U);
    EXPECT_EQ(summary["results"]["crc_single"].unsigned_number(), 0xCBF43926U);
    EXPECT_EQ(summary["results"]["crc_splits"].size(), 10U);
    EXPECT_EQ(summary["led"]["toggles"].unsigned_number(), 1U);
    // Some stack was used, within what the image reserves.
    EXPECT_NE(outcome.err.find("bytes used"), std::string::npos);
    EXPECT_GT(summary["stack"]["used_bytes"].unsigned_number(), 0U);
    EXPECT_LE(summary["stack"]["used_bytes"].unsigned_number(),
              summary["stack"]["reserved_bytes"].unsigned_number());
}

// The clock bring-up as the register trace shows it: each write of the firmware's sequence, in
// its order, with the values the reference manual gives for 72 MHz from the 8 MHz crystal: HSE
// on, the PLL fed by it multiplying by 9, the PLL on, the system clock switched to it with APB1
// at half of it, USART1 clocked by PCLK2 and enabled.
TEST_F(CommandLine, TheRegisterTraceShowsTheRccBringUpInTheFirmwaresOrder) {
    const fs::path trace = file("registers.trace");
    const Outcome outcome =
        run(std::string(FIRMWARE_ELF) + " --lines 1 --trace-regs=RCC " + trace.string());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    struct Write {
        std::string reg;
        uint32_t value;
    };
    std::vector<Write> writes;
    const std::string line =
        R"(^(\d+)\.(\d{9}) s  pc [0-9A-F]{8}  (\S+) +(read |write) 0x([0-9A-F]{8}).*)";
    std::istringstream lines(slurp(trace));
    std::string text;
    unsigned long long last_time = 0;
    while (std::getline(lines, text)) {
        const auto match = whole_match(text, line);
        ASSERT_TRUE(match) << text;
        const TextMatch& parts = *match;
        ASSERT_EQ(parts[3].rfind("RCC.", 0), 0U) << text;
        const unsigned long long time =
            std::stoull(parts[1]) * 1'000'000'000 + std::stoull(parts[2]);
        EXPECT_GE(time, last_time) << text;
        last_time = time;
        if (parts[4] == "write") {
            writes.push_back(
                {parts[3].substr(4), static_cast<uint32_t>(std::stoul(parts[5], nullptr, 16))});
        }
    }
    const auto field = [](uint32_t value, unsigned shift, unsigned width) {
        return (value >> shift) & ((1U << width) - 1U);
    };
    struct Step {
        const char* what;
        const char* reg;
        std::function<bool(uint32_t)> made;
    };
    const Step steps[] = {
        {"HSE on", "CR", [&](uint32_t cr) { return field(cr, 16, 1) == 1; }},
        {"PLL from HSE, x9", "CFGR",
         [&](uint32_t cfgr) { return field(cfgr, 16, 1) == 1 && field(cfgr, 18, 4) == 9 - 2; }},
        {"PLL on", "CR", [&](uint32_t cr) { return field(cr, 24, 1) == 1; }},
        {"SYSCLK from the PLL, AHB /1, APB1 /2, APB2 /1", "CFGR",
         [&](uint32_t cfgr) {
             return field(cfgr, 0, 2) == 2 && field(cfgr, 4, 4) == 0 && field(cfgr, 8, 3) == 4 &&
                    field(cfgr, 11, 3) == 0;
         }},
        {"USART1 on PCLK2", "CFGR3", [&](uint32_t cfgr3) { return field(cfgr3, 0, 2) == 0; }},
        {"USART1 clock enabled", "APB2ENR", [&](uint32_t enr) { return field(enr, 14, 1) == 1; }},
    };
    auto from = writes.begin();
    for (const Step& step : steps) {
        from = std::find_if(from, writes.end(), [&step](const Write& write) {
            return write.reg == step.reg && step.made(write.value);
        });
        ASSERT_NE(from, writes.end()) << step.what << ": no such write after the step before";
        ++from;
    }
}

// The verdict on the record a run leaves, and the exit status, for the normal run and each fault
// the simulator offers.
struct VerdictCase {
    const char* arguments;
    int status;
    const char* outcome;
    std::vector<std::string> failed;  // the members that differ from a good board's
};

const VerdictCase VERDICT_CASES[] = {
    {"--seconds 1.1", 0, "PASS", {}},
    // The battery and the image CRC take about 9 ms: the record is still being written.
    {"--seconds 0.005", 5, "NO VERDICT", {}},
    // The clock never comes up: the firmware stops in Error_Handler before the self-test.
    {"--seconds 1 --fault no-hse", 3, "NO VERDICT", {}},
    {"--seconds 1 --fault pll-no-lock", 3, "NO VERDICT", {}},
    // Every result read from the unit is off by one bit, so every CRC it computed is wrong and
    // the comparisons fail; the counts of cases and the image length do not come from the unit.
    {"--seconds 1.1 --fault crc-readout-xor=1",
     1,
     "FAIL",
     {"crc_single", "crc_raw", "crc_splits", "crc_unaligned", "crc_prefix", "crc_accumulated",
      "crc_tail_calculate", "crc_words8", "crc_bytes8", "crc_settings", "crc_failures",
      "image_crc"}},
    // No character ever leaves: each transmission times out (HAL_TIMEOUT).
    {"--seconds 0.1 --fault uart-stall", 1, "FAIL", {"uart_status"}},
    // The passes at about 0.51 and 1.02 s fall in the stall and time out; those after it send
    // whole lines, and uart_status holds the status of the last one.
    {"--seconds 1.1 --fault uart-stall-ms=400:1300", 1, "FAIL", {"uart_status"}},
    {"--seconds 2.1 --fault uart-stall-ms=400:1300", 0, "PASS", {}},
    // An interrupt's vector that the firmware never enables, read as erased: nothing uses it, but
    // the image's CRC covers it.
    {"--seconds 1.1 --fault flash-word-erased=0x08000110", 1, "FAIL", {"image_crc"}},
    // The reset vector without its Thumb bit: the core faults before the first instruction.
    {"--seconds 1 --fault flash-bit-flip=0x08000004:0", 3, "NO VERDICT", {}},
    // The initial stack pointer's top bit flipped would put the stack outside every memory, but
    // the reset handler loads the stack pointer itself before it first pushes: only the image's
    // CRC tells.
    {"--seconds 1.1 --fault flash-bit-flip=0x08000003:7", 1, "FAIL", {"image_crc"}},
    // The tick counter wraps 0.7 s into the run; the delays and time-outs work across it.
    {"--seconds 2.1 --fault tick-start=4294966595", 0, "PASS", {}},
};

// The run's verdict, in its exit status, its summary and its JSON summary, as the row has it.
void expect_verdict(const VerdictCase& row, const Outcome& outcome, const fs::path& json) {
    ASSERT_TRUE(fs::exists(json)) << outcome.err;
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_NE(outcome.err.find("\n  verdict               " + std::string(row.outcome)),
              std::string::npos)
        << outcome.err;
    const JsonValue verdict = parse_json(slurp(json))["verdict"];
    EXPECT_EQ(verdict["outcome"].text(), row.outcome);
    // 16 members, crc_splits as ten words, each with the value a good board leaves.
    ASSERT_EQ(verdict["members"].size(), 25U);
    std::vector<std::string> failed;
    for (const JsonValue& word : verdict["members"].elements()) {
        if (!word["pass"].is_null() && !word["pass"].boolean()) {
            const std::string name = word["name"].text();
            const std::string member = name.substr(0, name.find('['));
            if (failed.empty() || failed.back() != member) {
                failed.push_back(member);
            }
        }
        EXPECT_EQ(word["pass"].is_null(), std::string(row.outcome) == "NO VERDICT");
    }
    EXPECT_EQ(failed, row.failed);
}

TEST_F(CommandLine, TheRecordsVerdictGivesTheExitStatus) {
    for (const VerdictCase& each : VERDICT_CASES) {
        SCOPED_TRACE(each.arguments);
        // Each row's own summary: one left by the row before must not stand in for it.
        fs::remove(file("run.json"));
        const Outcome outcome = run(std::string(FIRMWARE_ELF) + " " + each.arguments + " --json " +
                                    file("run.json").string());
        expect_verdict(each, outcome, file("run.json"));
    }
}

// Every word of the record a debugger can change for good once the self-test has finished, the
// ends of crc_splits among them. uart_status is not: the firmware writes it again with every
// line; the uart-stall rows above have it differ on its own.
const char* const RECORD_WORDS[] = {
    "crc_single",    "crc_raw",         "crc_splits[0]",   "crc_splits[9]",
    "crc_unaligned", "crc_prefix",      "crc_accumulated", "crc_tail_calculate",
    "crc_words8",    "crc_bytes8",      "crc_settings",    "crc_failures",
    "crc_cases",     "crc_input_error", "image_crc",       "image_bytes",
};

// A verdict that overlooked any one word would pass a board where only that word is wrong. A
// debugger stops the board where it sends its first status line, the self-test done, flips the
// lowest bit of one word of the record, and lets the run go on to its end. One test per word, so
// that CTest runs them side by side: each waits on GDB's start-up.
class OneWrongWordOfTheRecord : public CommandLine,
                                public testing::WithParamInterface<const char*> {};

TEST_P(OneWrongWordOfTheRecord, FailsTheBoard) {
    const std::string word = GetParam();
    SimulatorProcess simulator({FIRMWARE_ELF, "--seconds", "0.1", "--json",
                                file("run.json").string(), "--gdb", "0", "--gdb-wait", "--fast"});
    const auto port = static_cast<unsigned>(
        std::stoul(simulator.wait_for_stderr("listening on 127\\.0\\.0\\.1:(\\d+)")[1]));
    run_gdb(port, {"break HAL_UART_Transmit", "continue", "set var " + word + " = " + word + " ^ 1",
                   "delete", "detach"});
    const int status = simulator.wait_for_exit();
    const VerdictCase row{"", 1, "FAIL", {word.substr(0, word.find('['))}};
    expect_verdict(row, {status, simulator.out(), simulator.err()}, file("run.json"));
}

INSTANTIATE_TEST_SUITE_P(EachWord, OneWrongWordOfTheRecord, testing::ValuesIn(RECORD_WORDS),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // crc_splits[9] is named crc_splits_9.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '[', '_');
                             std::erase(name, ']');
                             return name;
                         });

TEST_F(CommandLine, HaltedFirmwareExitsWithThree) {
    const Outcome outcome = run(std::string(FIRMWARE_ELF) + " --seconds 1 --fault no-hse");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("firmware halted in Error_Handler"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("spinning with interrupts masked"), std::string::npos);
}

// Skipping idle loops changes how fast a run goes, nothing it shows: the lines and their times,
// the LED, the summary and the exit status, of a normal run and of one that halts.
TEST_F(CommandLine, ExactRunsShowWhatSkippingRunsShow) {
    for (const char* options : {"--seconds 1.1", "--seconds 1 --fault no-hse"}) {
        SCOPED_TRACE(options);
        const std::string run_of = std::string(FIRMWARE_ELF) + " --timestamps " + options;
        const Outcome skipping = run(run_of + " --json " + file("skipping.json").string());
        const Outcome exact = run(run_of + " --exact --json " + file("exact.json").string());
        EXPECT_EQ(exact.status, skipping.status) << exact.err;
        EXPECT_EQ(exact.out, skipping.out);
        EXPECT_EQ(exact.err, skipping.err);
        EXPECT_EQ(parse_json(slurp(file("exact.json"))).dump(),
                  parse_json(slurp(file("skipping.json"))).dump());
    }
}

// The image's flash bytes taken 8 bytes too far into the file: the vector table's third and
// fourth words become the initial stack pointer (in flash) and the reset vector. The first fault
// cannot be stacked there, which on the chip locks the core up at once.
TEST_F(CommandLine, ACorruptVectorTableLocksTheCoreUpWithThree) {
    std::string firmware = slurp(FIRMWARE_ELF);
    program_header(firmware, 0).p_offset += 8;
    std::ofstream(file("shifted.elf"), std::ios::binary) << firmware;
    const Outcome outcome =
        run(file("shifted.elf").string() + " --seconds 10 --json " + file("run.json").string());
    EXPECT_EQ(outcome.status, 3);
    EXPECT_NE(outcome.err.find("run ended: core locked up"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("cannot be stacked"), std::string::npos) << outcome.err;
    const JsonValue summary = parse_json(slurp(file("run.json")));
    EXPECT_EQ(summary["end"]["reason"].text(), "locked-up");
    EXPECT_LT(summary["virtual_time_ps"].unsigned_number(), 1'000'000'000U);  // within 1 ms
}

}  // namespace
