// crc-monitor as a user runs it: against the simulated board over each kind of source, on a
// serial device fed at the board's pace, and with bad input of every kind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_output.h"
#include "firmware_layout.h"
#include "json_document.h"
#include "scratch_directory.h"
#include "simulator_process.h"
#include "status_line.h"
#include "text_pattern.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A writer thread at the board's pace can be woken late on a loaded machine; a real board needs
// no such allowance.
const std::string LOADED_MACHINE_TOLERANCE = " --tolerance 250";
// The simulated board on a socket or a terminal keeps the wall clock's pace only as well as the
// machine lets it run: starved of the processor it falls behind, then catches up in a burst
// (seen: two lines 256 ms apart). Its pace is not what those tests are about, so they take the
// widest tolerance there is; the cadence on arrival times is proven on fed bytes and on the
// serial pair.
const std::string PACE_NOT_AT_ISSUE = " --tolerance 60000";

bool contains(const std::string& text, const std::string& words) {
    return text.find(words) != std::string::npos;
}

// The flash image's bytes through zlib, as eight hexadecimal digits.
std::string crc32_text(const std::string& bytes) {
    return crc_monitor::hex8(selftest::crc32_of(bytes));
}

// The fixture for the tests that run crc-monitor as a program. GoogleTest builds a new one for
// each test, so each has its own scratch directory and no files left over from another.
class Monitor : public testing::Test {
  protected:
    // A shell command whose standard output and error are kept.
    Outcome run(const std::string& command) const {
        const fs::path out = file("stdout");
        const fs::path err = file("stderr");
        // The redirections are appended to the end, so in a pipeline they bind to its last
        // command, and the files hold crc-monitor's output alone. Each call writes the same two
        // files again, which is why their contents are read into the Outcome before returning.
        const std::string line = command + " >" + out.string() + " 2>" + err.string();
        const int raw = std::system(line.c_str());
        // The value from system() is a wait status, not an exit status. A shell that did not exit
        // normally gives -1, which matches none of the statuses the tests expect.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
    // Input comes from /dev/null unless a file is named, so a "-" source ends at once and never
    // waits on the terminal the tests were started from.
    Outcome monitor(const std::string& arguments, const std::string& input = "/dev/null") const {
        return run(std::string(CRC_MONITOR) + " " + arguments + " <" + input);
    }
    // f303sim's status lines piped into crc-monitor, as `make verify` does.
    Outcome monitor_simulator(const std::string& simulator_arguments,
                              const std::string& elf = FIRMWARE_ELF,
                              const std::string& monitor_arguments = "") const {
        // The simulator runs FIRMWARE_ELF whatever image the monitor is told to expect, which is
        // how a test sets the two at odds. The shell reports the status of the pipeline's last
        // command, so the status returned is the monitor's, not the simulator's.
        return run(std::string(F303SIM) + " " + FIRMWARE_ELF + " " + simulator_arguments +
                   " </dev/null 2>/dev/null | " + CRC_MONITOR + " --elf " + elf + " " +
                   monitor_arguments + " -");
    }
    fs::path file(const std::string& name) const { return directory_.path() / name; }

  private:
    ScratchDirectory directory_{"crc-monitor"};
};

// Lines exactly as the simulated board sends them, with the virtual time each one started.
struct SentLine {
    // Seconds on the simulator's clock, taken from the line's stamp. Only differences between
    // lines are used, to send them again at the same pace.
    double virtual_s;
    std::string text;
};

// The simulated board's first lines, each with the simulator's time stamp in front.
std::string stamped_lines_of_the_simulated_board() {
    // At about 507 ms a line, 2.2 simulated seconds leave room for the four lines that the serial
    // test asks for. The simulator's own messages are dropped so that the output holds stamped
    // lines only.
    const std::string command =
        std::string(F303SIM) + " " + FIRMWARE_ELF + " --seconds 2.2 --timestamps 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    // If the pipe could not be opened the loop is passed over and the result is empty. Callers
    // then find no first line, and their at(0) throws.
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return output;
}

std::vector<SentLine> lines_of_the_simulated_board() {
    std::vector<SentLine> lines;
    std::istringstream output(stamped_lines_of_the_simulated_board());
    for (std::string stamped; std::getline(output, stamped);) {
        // The stamp ends at the first "] ". The number between the brackets is padded with spaces,
        // which stod skips.
        const size_t end = stamped.find("] ");
        // getline takes away the LF but leaves the CR, so adding "\n" gives back the exact CR LF
        // ending the board sent. Without it each line would fail on its format.
        lines.push_back({std::stod(stamped.substr(1, end - 1)), stamped.substr(end + 2) + "\n"});
    }
    return lines;
}

// A board at the other end of a socket: sends its bytes to the first client that connects,
// then closes the connection, or resets it as a peer that crashed does.
class SocketPeer {
  public:
    enum class Ending { Close, Reset };

    // The listener is bound to port 0, so the kernel picks a free port and getsockname tells
    // which. It is already listening when the constructor returns, so a client may connect before
    // the thread has reached accept: the connection waits in the queue.
    SocketPeer(std::string bytes, Ending ending) : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (bind(listener_, any, length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, any, &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        // The thread owns its copy of the bytes, but uses listener_ through this, so the object
        // must stay in place until the destructor has joined the thread.
        peer_ = std::thread([this, bytes = std::move(bytes), ending] {
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                (void)!write(client, bytes.data(), bytes.size());
                // A linger time of zero makes close() drop the connection with RST in place of an
                // orderly end, so the client's read reports a reset and not an end of stream.
                if (ending == Ending::Reset) {
                    const linger at_once{1, 0};  // closing sends RST
                    setsockopt(client, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
                }
                close(client);
            }
        });
    }
    // The order matters. The shutdown lets a waiting accept return, the join then waits for the
    // thread to finish, and only after that is the descriptor closed, so the thread cannot use a
    // number that has been given to another file.
    ~SocketPeer() {
        shutdown(listener_, SHUT_RDWR);  // wakes an accept that no client came to
        peer_.join();
        close(listener_);
    }
    // A copy would share the descriptor and close it twice, and the running thread knows only the
    // first object's address.
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    std::string source() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  private:
    int listener_;
    unsigned port_ = 0;
    std::thread peer_;
};

TEST_F(Monitor, BadInputIsRefusedInOneLine) {
    // A plain text file that serves two refusals: as an image it is not ELF, and as a source it is
    // not a serial device.
    std::ofstream(file("text.elf")) << "not an image\n";
    const std::string firmware = std::string(" --elf ") + FIRMWARE_ELF + " ";
    struct Case {
        std::string arguments;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"-", "--elf is required"},
        {firmware, "SOURCE is required"},
        {"--elf " + file("absent.elf").string() + " -", "no such file"},
        {"--elf " + file("text.elf").string() + " -", "not an ELF file"},
        {firmware + file("absent-device").string(), "cannot open"},
        {firmware + file("text.elf").string(), "is not a serial device"},
        {firmware + "--baud 12345 " + file("text.elf").string(), "not a standard serial rate"},
        // The rate times a line's sending on every source.
        {firmware + "--baud 0 -", "--baud: 0 is not a standard serial rate"},
        {firmware + "--baud 12345 tcp:127.0.0.1:1", "--baud: 12345 is not a standard serial rate"},
        {firmware + "tcp:127.0.0.1", "is not tcp:HOST:PORT"},
        {firmware + "tcp:127.0.0.1:1", "cannot connect to 127.0.0.1:1"},
        {firmware + "tcp:127.0.0.1:99999", "the port must be a number from 1 to 65535"},
        {firmware + "tcp:127.0.0.1:65536", "the port must be a number from 1 to 65535"},
        {firmware + "tcp:127.0.0.1:0", "the port must be a number from 1 to 65535"},
        {firmware + "tcp:127.0.0.1:5000x", "the port must be a number from 1 to 65535"},
        {firmware + "--lines 0 -", "--lines"},
        {firmware + "--lines 0x -", "--lines: '0x' is not a number from 1 to 1000000"},
        {firmware + "--baud +115200 -", "--baud: +115200 is not a standard serial rate"},
        {firmware + "tcp:127.0.0.1:0x10000", "the port must be a number from 1 to 65535"},
        {firmware + "--timeout -1 -", "--timeout"},
        {firmware + "--timeout nan -", "'nan' is not a finite number"},
        {firmware + "--tolerance inf -", "'inf' is not a finite number"},
        {firmware + "--json " + file("absent-directory/out.json").string() + " -", "cannot write"},
        {firmware + "--junit " + file("absent-directory/out.xml").string() + " -", "cannot write"},
        {firmware + "--capture " + file("absent-directory").string() + " -", "not a directory"},
        {firmware + "--capture " + file(std::string(300, 'n')).string() + " -", "not a directory"},
        // Several boards: each named once, and each name giving a file of its own.
        {firmware + "- -", "standard input (-) can be given once"},
        {firmware + "tcp:127.0.0.1:1 tcp:127.0.0.1:1", "tcp:127.0.0.1:1 is given twice"},
        {firmware + "--dut tcp:127.0.0.1:1=tray-1 -",
         "tcp:127.0.0.1:1 is not among the sources given"},
        {firmware + "--dut tray-1 -", "--dut takes SOURCE=NAME, not 'tray-1'"},
        {firmware + "--dut -=tray-1 --dut -=tray-2 -", "--dut names - twice"},
        {firmware + "--dut -=tray --dut tcp:127.0.0.1:1=tray - tcp:127.0.0.1:1",
         "two boards are named tray (- and tcp:127.0.0.1:1)"},
        {firmware + "--capture " + file("").string() +
             " --dut -=tray/1 --dut tcp:127.0.0.1:1=tray_1 - tcp:127.0.0.1:1",
         "boards tray/1 and tray_1 would share the capture file tray_1.raw"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.arguments);
        const Outcome outcome = monitor(each.arguments);
        EXPECT_EQ(outcome.status, 2);
        // Nothing may reach standard output, and standard error gets exactly one line, so a script
        // sees either a report or a refusal and never a mixture.
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_TRUE(contains(outcome.err, each.words)) << outcome.err;
    }
}

TEST_F(Monitor, HelpNamesEveryExitStatus) {
    const Outcome help = monitor("--help");
    EXPECT_EQ(help.status, 0);
    // Each text begins with a line break and two spaces, so a digit elsewhere in the help cannot
    // match. For status 3 only the entry itself is required, not its wording.
    for (const char* status : {"\n  0  every board PASS", "\n  1  any board FAIL",
                               "\n  2  bad usage", "\n  3  ", "\n  4  internal error"}) {
        EXPECT_TRUE(contains(help.out, status)) << status;
    }
}

// The line with the digits of its hexadecimal fields in lower case, the labels as they are.
std::string with_lower_case_digits(std::string line) {
    // The line must hold all three labels, each followed by eight digits, as the simulated board's
    // lines do. Labels are matched with their case, so "CRC=" does not match inside "image_crc=".
    // CBF43926 becomes cbf43926: the same number, but not the same text.
    for (const std::string_view label : {"CRC=", "raw=", "image_crc="}) {
        const auto digits =
            line.begin() + static_cast<std::ptrdiff_t>(line.find(label) + label.size());
        std::transform(digits, digits + 8, digits, [](char c) {
            // The cast is needed because tolower is undefined for a negative value, which a plain
            // char may hold.
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
    }
    return line;
}

TEST_F(Monitor, GarbageOnTheLineNeverPasses) {
    const std::string good = lines_of_the_simulated_board().at(0).text;
    // Reporting failures, and departing from the format as well.
    std::string failing = good.substr(0, good.size() - 2) + "\n";
    failing.replace(failing.find("fail=0"), 6, "fail=133");
    // Drops only the LF, so the line ends in a lone CR. Four of these in a row are one stretch of
    // some 300 bytes with no line end, which is over the limit of 256.
    const std::string cr_ended = good.substr(0, good.size() - 1);
    std::string every_byte;
    // Four rounds of all 256 byte values, with LF replaced by NUL. The result is far longer than a
    // line may be and has no line end anywhere, so alone it gives no status line, and after a good
    // line it is over-long.
    for (int i = 0; i < 1024; ++i) {
        every_byte += static_cast<char>(i % 256 == '\n' ? 0 : i % 256);
    }
    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string words;
    };
    // The statuses separate two outcomes. Bytes in which no line was ever found give 3, as nothing
    // was judged, while a line that was found and is wrong gives 1, whatever good lines come after
    // it.
    const std::vector<Case> cases = {
        {"nothing", "", 3, "NO SIGNAL: the source ended before any status line"},
        {"noise without a line end", every_byte, 3, "NO SIGNAL: the source ended before any"},
        {"noise lines", "\x01\x02junk\r\nmore junk\r\n", 1, "FAIL: line 1: format"},
        {"an over-long line", good + every_byte, 1, "a line end within 256 bytes"},
        {"hexadecimal digits in lower case", good + with_lower_case_digits(good), 1,
         "FAIL: line 2: CRC"},
        {"a failing line first", failing + good + good + good, 1, "FAIL: line 1: format"},
        {"lines ended by CR alone", cr_ended + cr_ended + cr_ended + cr_ended, 1,
         "a line end within 256 bytes"},
        {"a NUL between good lines", good + std::string(1, '\0') + good + good, 1,
         "FAIL: line 2: format"},
        {"bytes between good lines", good + "\x13" + good + good, 1, "FAIL: line 2: format"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Binary mode keeps the bytes as they are. The stream is a temporary, so the file is
        // flushed and closed at the end of this statement, before the monitor opens it.
        std::ofstream(file("capture"), std::ios::binary) << each.bytes;
        const Outcome outcome =
            monitor(std::string("--elf ") + FIRMWARE_ELF + " -", file("capture").string());
        EXPECT_EQ(outcome.status, each.status);
        // A FAIL or NO SIGNAL is a result, not an error of the program: it is told on standard
        // output and standard error stays empty.
        EXPECT_TRUE(outcome.err.empty()) << outcome.err;
        EXPECT_TRUE(contains(outcome.out, each.words)) << outcome.out;
    }
}

TEST_F(Monitor, TheSimulatedBoardIsJudgedThroughAPipe) {
    struct Case {
        std::string simulator;
        int status;
        std::vector<std::string> words;
    };
    // The first two rows differ only in the stamps. With them the cadence is judged on virtual
    // time; without them a pipe gives no clock, and the lines can pass with the cadence not
    // judged. The xor fault flips the lowest bit of each CRC read, so CBF43926 is seen as
    // CBF43927.
    const std::vector<Case> cases = {
        {"--seconds 3 --timestamps",
         0,
         {"PASS: 3 good status lines in a row", "cadence judged on the simulator's virtual"}},
        {"--seconds 3", 0, {"PASS", "cadence not judged"}},
        // Every CRC the unit gives is off: the check value, its complement, the count of
        // failures, and the image CRC; the battery still runs every case.
        {"--seconds 3 --fault crc-readout-xor=1",
         1,
         {"FAILED CRC, raw, fail, image_crc  CRC=CBF43927", "FAIL: line 1: CRC, raw, fail, "}},
        {"--seconds 3 --fault no-hse", 3, {"NO SIGNAL: the source ended before any status line"}},
        // Nothing is sent between 520 and 560 ms: the second line is cut off, wherever the
        // window falls in it.
        {"--seconds 3 --timestamps --fault uart-stall-ms=520:560",
         1,
         {"line 1 ", "ok", "FAIL: line 2: ", "a line cut short"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.simulator);
        const Outcome outcome = monitor_simulator(each.simulator);
        EXPECT_EQ(outcome.status, each.status) << outcome.out;
        for (const std::string& words : each.words) {
            EXPECT_TRUE(contains(outcome.out, words)) << words << " in\n" << outcome.out;
        }
        // None of these faults changes the number of cases run, so a complaint about that field
        // would mean that one fault had been charged to another.
        EXPECT_FALSE(contains(outcome.out, "cases: expected")) << outcome.out;
    }
}

TEST_F(Monitor, ColourMarksTheVerdictOnlyOnATerminal) {
    // The text is later put between single quotes for script, so it must hold no single quote of
    // its own. Two simulated seconds are enough for the three lines a pass needs.
    const std::string pipeline = std::string(F303SIM) + " " + FIRMWARE_ELF +
                                 " --seconds 2 </dev/null 2>/dev/null | " + CRC_MONITOR +
                                 " --elf " + FIRMWARE_ELF + " -";
    const Outcome to_a_file = run(pipeline);
    EXPECT_EQ(to_a_file.status, 0);
    // No escape sequence of any kind may reach a file, since it would end up in logs and break
    // searches for the verdict's words.
    EXPECT_FALSE(contains(to_a_file.out, "\033[")) << to_a_file.out;
    // script(1) runs the pipeline with a pseudo-terminal as its standard output.
    const Outcome on_a_terminal = run("script -qec '" + pipeline + "' /dev/null");
    // The -e option makes script return the status of the command it ran, so the verdict's status
    // can be checked here as well.
    EXPECT_EQ(on_a_terminal.status, 0);
    EXPECT_TRUE(contains(on_a_terminal.out, "\033[32mok\033[0m")) << on_a_terminal.out;
    EXPECT_TRUE(contains(on_a_terminal.out, "\033[32mPASS\033[0m: ")) << on_a_terminal.out;
}

TEST_F(Monitor, TheRecordHoldsTheVerdictAndEveryLine) {
    // Four lines are asked for, which is not the default of three, so the record shows that the
    // option was followed.
    const Outcome outcome = monitor_simulator("--seconds 3 --timestamps", FIRMWARE_ELF,
                                              "--lines 4 --json " + file("run.json").string());
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const JsonValue run = parse_json(slurp(file("run.json")));
    EXPECT_EQ(run["exit_status"].unsigned_number(), 0U);
    ASSERT_EQ(run["boards"].size(), 1U);
    const JsonValue record = run["boards"][0];
    EXPECT_EQ(record["verdict"].text(), "PASS");
    EXPECT_EQ(record["exit_status"].unsigned_number(), 0U);
    EXPECT_EQ(record["source"]["kind"].text(), "stdin");
    EXPECT_EQ(record["elf"]["path"].text(), FIRMWARE_ELF);
    // objcopy's flash contents, through zlib: the image the board should run.
    const auto image_len = static_cast<uint32_t>(record["elf"]["image_len"].unsigned_number());
    // The CRC is worked out here from the raw flash image and zlib, not from the ELF file, so an
    // error in how the monitor gathers the image from the ELF cannot hide in the expected value.
    const std::string flash = slurp(FIRMWARE_BIN).substr(0, image_len);
    // substr shortens without complaint when the file is too small, and the CRC would then be that
    // of a shorter image.
    ASSERT_EQ(flash.size(), image_len);
    EXPECT_EQ(record["elf"]["image_crc"].text(), crc32_text(flash));
    EXPECT_EQ(record["skipped_start"]["bytes"].unsigned_number(), 0U);
    ASSERT_EQ(record["lines"].size(), 4U);
    for (const JsonValue& line : record["lines"].elements()) {
        EXPECT_TRUE(line["good"].boolean());
        EXPECT_TRUE(line["virtual_s"].is_number());
        // The record shows a line's CR and LF as visible escapes: after the JSON is parsed the
        // text still holds a backslash and an r, then a backslash and an n.
        EXPECT_TRUE(contains(line["text"].text(), "image_crc=" + crc32_text(flash) + "\\r\\n"));
    }
    // A period runs from the line before, so the first line has none, and null says so where 0
    // would read as a measurement.
    EXPECT_TRUE(record["lines"][0]["period_ms"].is_null());
    EXPECT_NEAR(record["lines"][3]["period_ms"].number(), 507.0, 1.0);
    EXPECT_EQ(record["reasons"][0].text(), "4 good status lines in a row");
    EXPECT_EQ(record["lines_judged"].unsigned_number(), 4U);
    // Four lines are fewer than the twenty the record keeps, so none is left out.
    EXPECT_EQ(record["lines_left_out"].unsigned_number(), 0U);
}

TEST_F(Monitor, ALongRunsRecordListsItsFirstAndLastLines) {
    const std::string good = lines_of_the_simulated_board().at(0).text;
    std::ofstream capture(file("capture"), std::ios::binary);
    for (int i = 0; i < 25; ++i) {
        capture << good;
    }
    // The stream must be closed before the monitor runs, or some of the lines could still be in
    // its buffer and missing from the file.
    capture.close();
    const Outcome outcome = monitor(std::string("--elf ") + FIRMWARE_ELF + " --lines 25 --json " +
                                        file("run.json").string() + " -",
                                    file("capture").string());
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "\nline 25 ")) << outcome.out;  // every line printed
    const JsonValue record = parse_json(slurp(file("run.json")))["boards"][0];
    EXPECT_EQ(record["lines_judged"].unsigned_number(), 25U);
    EXPECT_EQ(record["lines_left_out"].unsigned_number(), 5U);
    std::vector<uint64_t> numbers;
    for (const JsonValue& line : record["lines"].elements()) {
        numbers.push_back(line["number"].unsigned_number());
    }
    const std::vector<uint64_t> first_and_last = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    EXPECT_EQ(numbers, first_and_last);
}

// Numbers are read as f303sim reads its own: decimal, or hexadecimal after 0x; a leading 0 is
// not octal.
TEST_F(Monitor, NumbersAreReadAsTheSimulatorReadsThem) {
    const std::string good = lines_of_the_simulated_board().at(0).text;
    std::ofstream capture(file("capture"), std::ios::binary);
    // Twelve lines, so that a run of 10 can finish and a wrong reading of the option shows in the
    // printed count: 010 taken as octal would pass after 8 lines.
    for (int i = 0; i < 12; ++i) {
        capture << good;
    }
    capture.close();
    // 0xA is 10, so both rows must print the same verdict, and 0x1C200 is 115200, which is
    // accepted only if the rate is also read as hexadecimal.
    for (const std::string options : {"--lines 010", "--lines 0xA --baud 0x1C200"}) {
        SCOPED_TRACE(options);
        const Outcome outcome = monitor(std::string("--elf ") + FIRMWARE_ELF + " " + options + " -",
                                        file("capture").string());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(contains(outcome.out, "PASS: 10 good status lines in a row")) << outcome.out;
    }
    const SocketPeer peer(good, SocketPeer::Ending::Close);
    const std::string source = peer.source();
    std::ostringstream in_hexadecimal;
    // std::hex writes the digits without a prefix, so the 0x is part of the text before it. A port
    // of 40000 comes out as 0x9C40.
    in_hexadecimal << "tcp:127.0.0.1:0x" << std::hex
                   << std::stoul(source.substr(source.rfind(':') + 1));
    const Outcome outcome =
        monitor(std::string("--elf ") + FIRMWARE_ELF + " " + in_hexadecimal.str());
    // A single line followed by a close cannot pass, but the one good line counted proves that the
    // hexadecimal port led to this peer.
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_TRUE(contains(outcome.out, "after 1 good status line of the 3 needed")) << outcome.out;
}

TEST_F(Monitor, AnotherBuildsImageIsNamed) {
    // A copy of the image with one byte of its vector table changed, as another build would.
    std::string elf = slurp(FIRMWARE_ELF);
    const std::string flash = slurp(FIRMWARE_BIN);
    // The first 64 bytes of the flash image are the start of the vector table. Searching for them
    // gives their offset in the ELF file without having to read its headers.
    const size_t vectors = elf.find(flash.substr(0, 64));
    ASSERT_NE(vectors, std::string::npos);
    // One bit of byte 9 is flipped in the contents alone, so the file is still a valid ELF with
    // the same lengths, and only the image CRC can differ.
    elf[vectors + 9] = static_cast<char>(elf[vectors + 9] ^ 0x40);
    std::ofstream(file("other.elf"), std::ios::binary) << elf;

    const std::string seen = lines_of_the_simulated_board().at(0).text;
    const size_t image_len = std::stoul(seen.substr(seen.find("image_len=") + 10));
    // The same flip on the raw image gives the CRC that the monitor should expect from the changed
    // ELF. The length comes from the board's own line, since the CRC covers only that many bytes
    // of the file.
    std::string other_flash = flash.substr(0, image_len);
    other_flash[9] = static_cast<char>(other_flash[9] ^ 0x40);

    // The simulator still runs the unchanged firmware, so the board's CRC is right for its own
    // image and wrong for the one given to the monitor.
    const Outcome outcome = monitor_simulator("--seconds 3", file("other.elf").string());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(contains(outcome.out, "image_crc: expected " + crc32_text(other_flash) + " (from " +
                                          file("other.elf").string() + "), seen " +
                                          seen.substr(seen.find("image_crc=") + 10, 8) +
                                          ": this board runs another image"))
        << outcome.out;
    // The line break after the field name shows that image_crc is the only field in the list:
    // everything else on the line was good.
    EXPECT_TRUE(contains(outcome.out, "FAIL: line 1: image_crc\n")) << outcome.out;
}

TEST_F(Monitor, TheSimulatedBoardIsJudgedOnASocketAndOnATerminal) {
    for (const std::string uart : {"tcp:0", "pty"}) {
        SCOPED_TRACE(uart);
        SimulatorProcess simulator({FIRMWARE_ELF, "--uart", uart, "--seconds", "20"});
        // The simulator tells where its port is on standard error once it is open. Waiting for
        // that both finds the address, as port 0 leaves the choice to the system, and keeps the
        // monitor from connecting too early.
        std::string where = simulator.wait_for_stderr("USART1 on (\\S+)")[1];
        if (uart != "pty") {
            where = "tcp:" + where;
        }
        // The tolerance keeps the simulator's uneven pace from deciding the verdict, but the
        // cadence must still be reported as judged on arrival times, since both kinds of source
        // are live.
        const Outcome outcome =
            monitor(std::string("--elf ") + FIRMWARE_ELF + " " + where + PACE_NOT_AT_ISSUE);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_TRUE(contains(outcome.out, "PASS: 3 good status lines in a row")) << outcome.out;
        EXPECT_TRUE(contains(outcome.out, "cadence judged on arrival times")) << outcome.out;
    }
}

TEST_F(Monitor, WhatAPeerOnASocketSentIsJudgedOnItsArrival) {
    const std::string good = lines_of_the_simulated_board().at(0).text;
    std::string failing = good;
    // Only the value of one field changes and the CR LF stays, so the line is well formed and must
    // be reported under fail, not under format.
    failing.replace(failing.find("fail=0"), 6, "fail=133");
    using Ending = SocketPeer::Ending;
    struct Case {
        std::string name;
        std::string bytes;
        Ending ending;
        int status;
        std::vector<std::string> words;
    };
    // The rows with a good line differ only in how the peer ends, and the reason must tell the two
    // apart while the status stays 3. In the last row the line's failure was already heard, so the
    // reset after it does not turn the verdict into NO SIGNAL.
    const std::vector<Case> cases = {
        // Stamps with the board's exact pace, all sent at once.
        {"a capture with time stamps, replayed",
         stamped_lines_of_the_simulated_board(),
         Ending::Close,
         1,
         {"FAILED cadence", "(arrival time)", "time stamps not trusted on a live source"}},
        {"a good line, then closed",
         good,
         Ending::Close,
         3,
         {"line 1 ", "NO SIGNAL: the source ended after 1 good status line of the 3 needed"}},
        {"a good line, then reset",
         good,
         Ending::Reset,
         3,
         {"line 1 ", "NO SIGNAL: the peer reset the connection after 1 good status line of the 3"}},
        {"a failing line, then reset", failing, Ending::Reset, 1, {"FAIL: line 1: fail"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The peer serves a single client, so each case needs a new one with a port of its own.
        const SocketPeer peer(each.bytes, each.ending);
        const Outcome outcome = monitor(std::string("--elf ") + FIRMWARE_ELF + " " + peer.source());
        EXPECT_EQ(outcome.status, each.status) << outcome.out << outcome.err;
        for (const std::string& words : each.words) {
            EXPECT_TRUE(contains(outcome.out, words)) << words << " in\n" << outcome.out;
        }
    }
}

// socat with two pseudo-terminals joined, as a USB-serial adapter's driver and its board.
class SerialPair {
  public:
    // Starts socat, which makes two linked pseudo-terminals and passes on to one what is written
    // to the other. It puts a symbolic link to each in the directory, so the tests can open them
    // by names known in advance.
    explicit SerialPair(const fs::path& directory)
        : board_(directory / "board"), host_(directory / "host") {
        const std::string board = "pty,raw,echo=0,link=" + board_.string();
        const std::string host = "pty,raw,echo=0,link=" + host_.string();
        // posix_spawnp needs a list ended by a null pointer, and the strings behind it must live
        // until the call returns.
        const char* argv[] = {"socat", board.c_str(), host.c_str(), nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char* const*>(argv),
                         environ) != 0) {
            throw std::runtime_error("cannot start socat");
        }
        const auto deadline = Clock::now() + HANG_TIMEOUT;
        // The spawn returns before socat has made its terminals. Without this wait for both links
        // a test could open a path that does not exist yet.
        while (!fs::exists(board_) || !fs::exists(host_)) {
            if (Clock::now() > deadline) {
                throw std::runtime_error("socat made no terminals");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The process is waited for after the signal, so it has gone and leaves no zombie by the time
    // the scratch directory is removed.
    ~SerialPair() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Each object ends the process it started, so a copy would signal and wait for the same
    // process a second time.
    SerialPair(const SerialPair&) = delete;
    SerialPair& operator=(const SerialPair&) = delete;

    const fs::path& board() const { return board_; }
    const fs::path& host() const { return host_; }

  private:
    fs::path board_;
    fs::path host_;
    pid_t pid_ = -1;
};

TEST_F(Monitor, ASerialDeviceFedAtTheBoardsPaceAfterStartUpNoisePasses) {
    const std::vector<SentLine> lines = lines_of_the_simulated_board();
    // Three whole lines are needed for a pass, and one more gives room beyond the moment of the
    // verdict.
    ASSERT_GE(lines.size(), 4U);
    SerialPair serial(file(""));
    // Standard error is joined to the output, so that a refusal would show up in the text printed
    // when the test fails.
    const std::string command = std::string(CRC_MONITOR) + " --elf " + FIRMWARE_ELF + " " +
                                serial.host().string() + LOADED_MACHINE_TOLERANCE + " 2>&1";
    // popen is used here and not run(), because the test has to act while the monitor is running:
    // it waits for the first line of output before it sends anything.
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::string printed;
    char buffer[512];
    // Its first line is printed once the device is open and set up.
    if (std::fgets(buffer, sizeof buffer, output) != nullptr) {
        printed += buffer;
    }

    // Stray bytes from a reset and the second half of a line, then whole lines at the pace the
    // simulated board sent them.
    const std::string noise = std::string("\xFF\x00\xF8", 3) + lines[0].text.substr(30);
    // Writes from a thread of its own, since the test has to keep reading the monitor's output
    // meanwhile. It borrows serial, lines and noise by reference and must be joined before they go
    // out of scope.
    std::thread board([&serial, &lines, &noise] {
        const int fd = open(serial.board().c_str(), O_WRONLY | O_NOCTTY);
        // A failed open only ends the thread. The test then fails by its verdict, as the monitor
        // hears nothing.
        if (fd < 0) {
            return;
        }
        // The first whole line is due 100 ms from now, after the noise has been sent.
        const auto start = Clock::now() + std::chrono::milliseconds(100);
        ssize_t written = write(fd, noise.data(), noise.size());
        for (const SentLine& line : lines) {
            // Each line is due at a fixed time counted from start, not a while after the line
            // before, so a late wake-up does not push back the rest. A line stamped 0.507 s after
            // the first is sent 507000 microseconds after start.
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(
                            static_cast<int64_t>((line.virtual_s - lines[0].virtual_s) * 1e6)));
            written += write(fd, line.text.data(), line.text.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
        (void)written;
    });
    while (std::fgets(buffer, sizeof buffer, output) != nullptr) {
        printed += buffer;
    }
    // The loop above ends when the monitor closes its output, and pclose then waits for it and
    // gives its wait status.
    const int raw = pclose(output);
    board.join();

    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << printed;
    // The number must cover the three stray bytes and the tail of the cut line together, and the
    // bytes that cannot be printed must appear as escapes.
    EXPECT_TRUE(contains(printed, "skipped " + std::to_string(noise.size()) +
                                      " bytes before the first line start: \"\\xFF\\x00\\xF8"))
        << printed;
    EXPECT_TRUE(contains(printed, "cadence judged on arrival times")) << printed;
    EXPECT_TRUE(contains(printed, "PASS: 3 good status lines in a row")) << printed;
}

// A file crc-monitor wrote, read by Python's parser and handed over as JSON: XML as its
// elements (tag, attributes, text, children), JSON as it is.
JsonValue read_by_python(const fs::path& path) {
    // XML goes through a script that turns it into JSON, and JSON is loaded and written out again.
    // Either way Python's own parser has to accept the file first, so a mistake shared by the
    // monitor's writer and the tests' reader would still be noticed.
    const std::string reader =
        path.extension() == ".xml"
            ? std::string(XML_AS_JSON)
            : "-c 'import json, sys; json.dump(json.load(open(sys.argv[1])), "
              "sys.stdout)'";
    const std::string command = std::string(PYTHON3) + " " + reader + " " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // A null pipe is never passed to pclose, because the first test already decides. A non-zero
    // status means Python rejected the file, and throwing then keeps half an output from being
    // parsed.
    if (pipe == nullptr || pclose(pipe) != 0) {
        throw std::runtime_error("Python could not read " + path.string());
    }
    return parse_json(output);
}

// One row of the table, with every column as printed. The count stays text so that it can be
// compared with exactly what the user sees.
struct SummaryRow {
    std::string identity;
    std::string verdict;
    std::string lines;
    std::string failure;
};

// Removes the padding spaces around a column. A column of nothing but spaces comes back empty, a
// case handled apart because there is then no first character to start from.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? ""
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of the summary table by board, read by the columns of its heading, and the line
// that counts the verdicts.
std::pair<std::map<std::string, SummaryRow>, std::string> summary_table(const std::string& out) {
    std::istringstream text(out);
    std::string heading;
    while (std::getline(text, heading) && !heading.starts_with("board ")) {
    }
    // The columns are found from the heading, since their widths change with the names of the
    // boards. The position for the count is the end of the word "lines", as the numbers are
    // aligned to its right edge.
    const size_t identity = heading.find("identity");
    const size_t verdict = heading.find("verdict");
    const size_t lines_end = heading.find("lines") + 5;
    const size_t failure = heading.find("first failure");
    std::map<std::string, SummaryRow> rows;
    for (std::string row; std::getline(text, row);) {
        // The counting line closes the table, so whatever is printed after it is not taken for a
        // row.
        if (row.find(" boards: ") != std::string::npos) {
            return {rows, row};
        }
        // A row may end before its last column, as when there is no failure to show. The column is
        // then empty, where substr would throw for a position past the end.
        const auto column = [&row](size_t from, size_t to) {
            return from < row.size() ? trimmed(row.substr(from, to - from)) : "";
        };
        // The count is right-aligned under its heading, after the verdict.
        const std::string verdict_and_count = column(verdict, lines_end);
        // The verdict may itself hold a space, so the text is split at its last one: "NO SIGNAL
        // 0" gives "NO SIGNAL" and "0".
        const size_t count = verdict_and_count.rfind(' ');
        rows[column(0, identity)] = {
            column(identity, verdict), trimmed(verdict_and_count.substr(0, count)),
            verdict_and_count.substr(count + 1), column(failure, std::string::npos)};
    }
    // Reached when the output ends without a counting line. With no heading either, the rows are
    // empty too, and the callers' checks on the number of rows fail.
    return {rows, ""};
}

// The simulated board's USART1 as crc-monitor names it: a terminal's path, or tcp:ADDRESS.
std::string uart_source(SimulatorProcess& simulator) {
    // Serves both kinds of port: a path under /dev/ is a source as it stands, while an address and
    // port need "tcp:" in front.
    const std::string where = simulator.wait_for_stderr("USART1 on (\\S+)")[1];
    return where.starts_with("/dev/") ? where : "tcp:" + where;
}

TEST_F(Monitor, FourSimulatedBoardsAreJudgedAtOnceAndTheirReportsAgree) {
    // Two good boards, one on a terminal and one on a socket; one whose CRC unit is wrong; one
    // halted in bring-up without its clock, and kept there by a debugger port, as a board stays
    // powered.
    SimulatorProcess terminal_board({FIRMWARE_ELF, "--uart", "pty", "--seconds", "20"});
    SimulatorProcess socket_board({FIRMWARE_ELF, "--uart", "tcp:0", "--seconds", "20"});
    SimulatorProcess faulty_board(
        {FIRMWARE_ELF, "--uart", "tcp:0", "--seconds", "20", "--fault", "crc-readout-xor=1"});
    SimulatorProcess halted_board(
        {FIRMWARE_ELF, "--uart", "pty", "--gdb", "0", "--fault", "no-hse"});
    const std::string terminal = uart_source(terminal_board);
    const std::string socket = uart_source(socket_board);
    const std::string faulty = uart_source(faulty_board);
    const std::string halted = uart_source(halted_board);
    // The directory has to exist before the run, since crc-monitor refuses a --capture path that
    // is not a directory.
    fs::create_directory(file("captures"));
    // Two boards get names through --dut and two keep those taken from their sources, so both ways
    // of naming are followed through all the reports.
    const Outcome outcome = monitor(
        std::string("--elf ") + FIRMWARE_ELF + " " + terminal + " " + socket + " " + faulty + " " +
        halted + " --dut " + faulty + "=tray-3 --dut " + halted + "=tray-4 --junit " +
        file("run.xml").string() + " --json " + file("run.json").string() + " --capture " +
        file("captures").string() + PACE_NOT_AT_ISSUE);
    // One board fails and another gives no signal. The failure decides the status of the whole
    // run: 1, not 3.
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.err.empty()) << outcome.err;

    const std::string crc_failure =
        "line 1: CRC: expected CBF43926 (the standard CRC-32 of \"123456789\"), seen CBF43927: "
        "the CRC unit does not compute the standard CRC-32";
    // What every report must say about one board. The table, the JUnit file, the JSON record and
    // the captures are all compared with this one description, so they cannot disagree with each
    // other unnoticed.
    struct Board {
        std::string name;
        std::string identity;
        std::string verdict;
        int status;
        std::string lines;
        std::string failure;
        std::string capture;
        // line format, CRC unit, self-test failures, image, cadence, signal
        std::vector<std::string> cases;
    };
    const std::vector<std::string> all_passed(6, "passed");
    std::string socket_name = socket.substr(4);
    std::replace(socket_name.begin(), socket_name.end(), ':', '_');
    // In the same order as the sources on the command line, as the reports are read by index
    // below. For a terminal /dev/pts/7 the name is pts/7 and the capture pts_7. The faulty board's
    // cadence is skipped because it was judged on one line, and one line has no period.
    const Board boards[] = {
        {terminal.substr(5), "no USB adapter", "PASS", 0, "3", "", "pts_" + terminal.substr(9),
         all_passed},
        {socket.substr(4), "TCP " + socket.substr(4), "PASS", 0, "3", "", socket_name, all_passed},
        {"tray-3",
         "TCP " + faulty.substr(4),
         "FAIL",
         1,
         "1",
         crc_failure,
         "tray-3",
         {"passed", "failure", "failure", "failure", "skipped", "passed"}},
        {"tray-4",
         "no USB adapter",
         "NO SIGNAL",
         3,
         "0",
         "nothing arrived within 3 s",
         "tray-4",
         {"skipped", "skipped", "skipped", "skipped", "skipped", "error"}},
    };
    size_t name_width = 0;
    for (const Board& board : boards) {
        name_width = std::max(name_width, board.name.size());
    }
    // With several boards each line of output starts with the board's name, padded to the longest
    // name and followed by two spaces. The line break in front ties the match to the start of a
    // line.
    const auto prefix = [name_width](const std::string& name) {
        return "\n" + name + std::string(name_width - name.size(), ' ') + "  ";
    };
    const auto [rows, counts] = summary_table(outcome.out);
    EXPECT_EQ(rows.size(), 4U) << outcome.out;
    EXPECT_EQ(counts, "4 boards: 2 PASS, 1 FAIL, 1 NO SIGNAL");
    // Each board's verdict on its own lines, and the same in the table.
    EXPECT_TRUE(
        contains(outcome.out, prefix("tray-3") + "FAIL: line 1: CRC, raw, fail, image_crc\n"))
        << outcome.out;
    EXPECT_TRUE(contains(outcome.out, prefix("tray-4") + "NO SIGNAL: nothing arrived within 3 s\n"))
        << outcome.out;
    for (const Board& board : boards) {
        SCOPED_TRACE(board.name);
        // Asserted first because at() throws for a missing name, which would end the test without
        // showing the output.
        ASSERT_EQ(rows.count(board.name), 1U) << outcome.out;
        const SummaryRow& row = rows.at(board.name);
        EXPECT_EQ(row.identity, board.identity);
        EXPECT_EQ(row.verdict, board.verdict);
        EXPECT_EQ(row.lines, board.lines);
        EXPECT_EQ(row.failure, board.failure);
        EXPECT_TRUE(contains(outcome.out, prefix(board.name) + board.verdict + ": "))
            << outcome.out;
    }

    // The JUnit file, as Python reads it: a suite per board, the verdict's own words in it.
    const std::string flash = slurp(FIRMWARE_BIN);
    const JsonValue junit = read_by_python(file("run.xml"));
    EXPECT_EQ(junit["tag"].text(), "testsuites");
    ASSERT_EQ(junit["children"].size(), 4U);
    // The suites must come in the order the boards were given, since they are matched by position
    // and then checked by name.
    for (size_t i = 0; i < 4; ++i) {
        const Board& board = boards[i];
        SCOPED_TRACE(board.name);
        const JsonValue suite = junit["children"][i];
        EXPECT_EQ(suite["attributes"]["name"].text(), board.name);
        std::map<std::string, std::string> properties;
        std::vector<std::string> cases;
        std::vector<std::string> messages;
        std::string system_out;
        for (const JsonValue& child : suite["children"].elements()) {
            const std::string tag = child["tag"].text();
            if (tag == "properties") {
                for (const JsonValue& property : child["children"].elements()) {
                    properties[property["attributes"]["name"].text()] =
                        property["attributes"]["value"].text();
                }
            } else if (tag == "testcase") {
                EXPECT_EQ(child["attributes"]["classname"].text(), board.name);
                // JUnit marks a passed case by the absence of a child element. Otherwise the tag
                // of the first child is the outcome: failure, skipped or error.
                const bool passed = child["children"].size() == 0;
                cases.push_back(passed ? "passed" : child["children"][0]["tag"].text());
                if (!passed) {
                    messages.push_back(child["children"][0]["attributes"]["message"].text());
                }
            } else if (tag == "system-out") {
                system_out = child["text"].text();
            }
        }
        EXPECT_EQ(properties["verdict"], board.verdict);
        EXPECT_EQ(properties["identity"], board.identity);
        EXPECT_EQ(properties["elf"], FIRMWARE_ELF);
        const uint32_t image_len = std::stoul(properties["image_len"]);
        // The image CRC is computed again from the flash contents, so the property is checked
        // against the image itself and not only against the other reports.
        EXPECT_EQ(properties["image_crc"], crc32_text(flash.substr(0, image_len)));
        EXPECT_EQ(cases, board.cases);
        // The table's first failure must appear in some message of the suite. Which case holds it
        // depends on the board: the CRC unit for tray-3, the signal for tray-4.
        if (!board.failure.empty()) {
            EXPECT_TRUE(
                std::any_of(messages.begin(), messages.end(),
                            [&board](const std::string& m) { return contains(m, board.failure); }))
                << board.failure;
        }
        // Every line the board sent, as the terminal showed it; a note in brackets on what was
        // skipped when the monitor joined in the middle of a line, in the terminal's words.
        std::istringstream sent(system_out);
        size_t lines = 0;
        for (std::string line; std::getline(sent, line);) {
            // A note is compared without its brackets, and is not counted as a line because it
            // stands for bytes that were never judged.
            if (line.starts_with("[skipped ")) {
                EXPECT_TRUE(contains(outcome.out,
                                     prefix(board.name) + line.substr(1, line.size() - 2) + "\n"))
                    << line;
                continue;
            }
            EXPECT_TRUE(contains(outcome.out, "  " + line + "\n")) << line;
            ++lines;
        }
        // Equal counts close the gap left by the search above: each line in the file was on the
        // terminal, and the file holds as many lines as were judged.
        EXPECT_EQ(std::to_string(lines), board.lines);
    }

    // The JSON record, as Python reads it.
    const JsonValue record = read_by_python(file("run.json"));
    EXPECT_EQ(record["exit_status"].unsigned_number(), 1U);
    ASSERT_EQ(record["boards"].size(), 4U);
    for (size_t i = 0; i < 4; ++i) {
        const Board& board = boards[i];
        SCOPED_TRACE(board.name);
        const JsonValue each = record["boards"][i];
        EXPECT_EQ(each["name"].text(), board.name);
        EXPECT_EQ(each["verdict"].text(), board.verdict);
        EXPECT_EQ(each["identity"]["summary"].text(), board.identity);
        EXPECT_EQ(std::to_string(each["lines_judged"].unsigned_number()), board.lines);
        // Holds because no board here comes near the twenty lines at which a record starts to
        // leave some out.
        EXPECT_EQ(each["lines"].size(), each["lines_judged"].unsigned_number());
        // The times are compared as text, so they must be written in a form whose alphabetical
        // order is the order in time. Equal times are allowed.
        EXPECT_LE(each["started_utc"].text(), each["ended_utc"].text());
        EXPECT_EQ(each["capture"].text(), file("captures/" + board.capture + ".raw").string());
        if (!board.failure.empty()) {
            EXPECT_EQ(each["reasons"][0].text(), board.failure);
        }
    }
    // Board 2 is the faulty one and check 1 its CRC unit. The fault flips the lowest bit of both
    // values, so 6 is seen as 7 in the check value and 9 as 8 in its complement.
    const JsonValue crc_unit = record["boards"][2]["checks"][1];
    EXPECT_EQ(crc_unit["name"].text(), "CRC unit");
    EXPECT_EQ(crc_unit["outcome"].text(), "failed");
    EXPECT_EQ(crc_unit["expected"].text(), "CRC=CBF43926 raw=340BC6D9");
    EXPECT_EQ(crc_unit["seen"].text(), "CRC=CBF43927 raw=340BC6D8");

    // Each capture judged again from its file: the same verdict, with the cadence not judged.
    for (const Board& board : boards) {
        SCOPED_TRACE(board.name);
        // The raw capture goes in on standard input, without stamps and not live, so the arrival
        // times of the first run play no part. The silent board must have a capture as well: the
        // shell could not open a missing one, while an empty one gives NO SIGNAL again.
        const Outcome again = monitor(std::string("--elf ") + FIRMWARE_ELF + " -",
                                      file("captures/" + board.capture + ".raw").string());
        EXPECT_EQ(again.status, board.status) << again.out;
        EXPECT_TRUE(contains(again.out, "\n" + board.verdict + ": ")) << again.out;
    }
    const Outcome faulty_again =
        monitor(std::string("--elf ") + FIRMWARE_ELF + " -", file("captures/tray-3.raw").string());
    // The same fields in the same order as in the live run, which shows that the capture kept the
    // bytes the verdict rested on.
    EXPECT_TRUE(contains(faulty_again.out, "FAIL: line 1: CRC, raw, fail, image_crc\n"))
        << faulty_again.out;
}

TEST_F(Monitor, EachBoardsVerdictCountsAndOnlyEveryPassIsAPass) {
    const std::string good = lines_of_the_simulated_board().at(0).text;
    std::string failing = good;
    failing.replace(failing.find("fail=0"), 6, "fail=133");
    // Three good lines, enough for standard input to pass in every case, so any status other than
    // 0 has to come from the peer.
    std::ofstream(file("good"), std::ios::binary) << good << good << good;
    using Ending = SocketPeer::Ending;
    struct Case {
        std::string name;
        std::string peer_sends;
        Ending ending;
        int status;
        std::string peer_verdict;
    };
    // Standard input passes; the board on the socket decides.
    const Case cases[] = {
        {"a board whose source ended", good, Ending::Close, 3, "NO SIGNAL"},
        {"a board whose peer reset", good, Ending::Reset, 3, "NO SIGNAL"},
        {"a failing board", failing, Ending::Close, 1, "FAIL"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const SocketPeer peer(each.peer_sends, each.ending);
        // The peer's port changes with every run, so --dut gives it a fixed name under which its
        // row can be found.
        const Outcome outcome = monitor(std::string("--elf ") + FIRMWARE_ELF + " - " +
                                            peer.source() + " --dut " + peer.source() + "=peer",
                                        file("good").string());
        EXPECT_EQ(outcome.status, each.status) << outcome.out;
        const auto [rows, counts] = summary_table(outcome.out);
        ASSERT_EQ(rows.size(), 2U) << outcome.out;
        // The passing board keeps its own verdict in the table, although the run as a whole does
        // not pass.
        EXPECT_EQ(rows.at("stdin").verdict, "PASS");
        EXPECT_EQ(rows.at("peer").verdict, each.peer_verdict);
    }
}

TEST_F(Monitor, OneBoardUnderTwoNamesIsRefused) {
    // A terminal named by its path and by a link, as /dev/serial/by-id names an adapter.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // A new pseudo-terminal's other side cannot be opened until it has been granted and unlocked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
    // string at once.
    const std::string device = ptsname(master);
    fs::create_symlink(device, file("by-id"));
    // A peer reached at two addresses that are one.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(bind(listener, any, length), 0);
    // Nothing ever accepts here. The kernel completes the connections and holds them in the queue,
    // which is enough for both sources to open and for their peers to be compared.
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, any, &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::string sources;
        std::string words;
    };
    // The names differ as text, so the check for a source given twice does not catch them. They
    // have to be recognised by what they lead to: the same device behind a link, or the same
    // address and port behind a host name.
    const Case cases[] = {
        {device + " " + file("by-id").string(), "are one board (character device "},
        {"tcp:127.0.0.1:" + port + " tcp:localhost:" + port,
         "are one board (TCP 127.0.0.1:" + port + ")"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.sources);
        // The short time-out bounds the run if the pair is wrongly accepted, since neither source
        // will ever send anything.
        const Outcome outcome =
            monitor(std::string("--elf ") + FIRMWARE_ELF + " --timeout 0.5 " + each.sources);
        EXPECT_EQ(outcome.status, 2) << outcome.out;
        // The refusal has to come before any report is started, so no board has a line on standard
        // output.
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        EXPECT_TRUE(contains(outcome.err, each.words)) << outcome.err;
    }
    close(listener);
    close(master);
}

}  // namespace

TEST_F(Monitor, ASerialDeviceIsSetRawAtItsRateWithoutFlowControl) {
    // A terminal set up the way a login's would be, with every setting the monitor must change
    // set otherwise: line editing, echo, signals, CR and LF translated, parity bits stripped,
    // output processed, two stop bits, both kinds of flow control, 9600 baud.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    // Held open for the test, since a pseudo-terminal's settings are reset when its last user
    // closes it.
    const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    termios login{};
    // The present settings are read first and then changed, so the fields not named here keep
    // values the terminal accepts.
    ASSERT_EQ(tcgetattr(held, &login), 0);
    login.c_iflag |= ICRNL | INLCR | ISTRIP | IXON | IXOFF | IXANY;
    login.c_oflag |= OPOST;
    login.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    login.c_cflag |= CSTOPB | CRTSCTS;
    login.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    // With VMIN at 0 and VTIME at 5 a read gives up after half a second and returns nothing, which
    // looks like the end of the source. The monitor has to replace both values.
    login.c_cc[VMIN] = 0;
    login.c_cc[VTIME] = 5;
    ASSERT_EQ(cfsetspeed(&login, B9600), 0);
    ASSERT_EQ(tcsetattr(held, TCSANOW, &login), 0);

    // The rate is neither the 9600 set above nor the 115200 used elsewhere, so finding it later
    // proves that the option reached the device. The long time-out leaves the device's
    // disappearance as what ends the run.
    const std::string command = std::string(CRC_MONITOR) + " --elf " + FIRMWARE_ELF +
                                " --baud 57600 --timeout 60 " + device + " 2>&1";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    // Its first line is printed once the device is open and set up.
    char first[256] = "";
    const bool told = std::fgets(first, sizeof first, output) != nullptr;
    termios seen{};
    // Both sides of a pseudo-terminal share one set of settings, so the test can read what the
    // monitor set while the monitor holds the other side open. This has to happen before the close
    // on the next line.
    const int read_back = tcgetattr(master, &seen);  // the other side's settings
    close(master);                                   // the device goes away: the monitor ends
    std::string rest;
    // Reads until the monitor closes its output, so it is not held up by a full pipe before pclose
    // waits for it.
    for (char buffer[256]; std::fgets(buffer, sizeof buffer, output) != nullptr;) {
        rest += buffer;
    }
    const int raw = pclose(output);
    close(held);
    // The checks start only now because a failed ASSERT returns from the test at once, and the
    // process and descriptors have been released by this point.
    ASSERT_TRUE(told);
    EXPECT_TRUE(contains(first, "serial device " + device + " at 57600 baud 8N1")) << first;
    // A device that goes away with no line heard is NO SIGNAL, hence 3 and not the 2 of a refused
    // command.
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 3) << first << rest;
    // Without this check a failed read would leave the settings all zero, and many of the rows
    // below would hold for that reason alone.
    ASSERT_EQ(read_back, 0);

    // A pseudo-terminal keeps 8 data bits and no parity whatever it is told, so only the
    // settings it does keep can show here.
    struct Setting {
        const char* name;
        bool as_needed;
    };
    // Each row turns one requirement into a yes or no with a name. The loop checks them all, so
    // one run shows every setting that is wrong and not just the first.
    const Setting settings[] = {
        {"input at 57600 baud", cfgetispeed(&seen) == B57600},
        {"output at 57600 baud", cfgetospeed(&seen) == B57600},
        {"one stop bit", (seen.c_cflag & CSTOPB) == 0},
        {"no RTS/CTS flow control", (seen.c_cflag & CRTSCTS) == 0},
        {"no XON/XOFF flow control", (seen.c_iflag & (IXON | IXOFF | IXANY)) == 0},
        {"modem lines ignored, receiver on", (seen.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD)},
        {"no line editing", (seen.c_lflag & (ICANON | IEXTEN)) == 0},
        {"no echo", (seen.c_lflag & (ECHO | ECHONL)) == 0},
        {"no signals from characters", (seen.c_lflag & ISIG) == 0},
        {"CR and LF as they come", (seen.c_iflag & (ICRNL | INLCR | IGNCR)) == 0},
        {"all eight bits kept", (seen.c_iflag & ISTRIP) == 0},
        {"no output processing", (seen.c_oflag & OPOST) == 0},
        {"a read returns each byte", seen.c_cc[VMIN] == 1 && seen.c_cc[VTIME] == 0},
    };
    for (const Setting& setting : settings) {
        EXPECT_TRUE(setting.as_needed) << setting.name;
    }
}

TEST_F(Monitor, ASilentSerialDeviceIsNoSignalWithTheClockToCheck) {
    // Nobody opens the board's end, so the device opens normally and stays silent. One pair serves
    // both cases, since the monitor leaves nothing behind on it that matters to a silent line.
    SerialPair serial(file(""));
    struct Case {
        std::string elf;
        std::string hint;
    };
    // The device and its silence are the same in both rows and only the ELF file differs, so the
    // hint about the clock must come from the image the monitor was given.
    const Case cases[] = {
        {FIRMWARE_ELF,
         "This image expects a crystal; a board that feeds an external 8 MHz clock "
         "into OSC_IN instead"},
        {HSE_BYPASS_ELF, "This image expects an external clock into OSC_IN (HSE=bypass)"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.elf);
        // Half a second keeps the test short, and the same figure must return in the reason, which
        // shows that the message uses the time-out given and not a fixed 3 s.
        const Outcome outcome =
            monitor("--elf " + each.elf + " --timeout 0.5 " + serial.host().string());
        EXPECT_EQ(outcome.status, 3);
        EXPECT_TRUE(contains(outcome.out, "NO SIGNAL: nothing arrived within 0.5 s"))
            << outcome.out;
        EXPECT_TRUE(contains(outcome.out, "the adapter's RX on PA9")) << outcome.out;
        EXPECT_TRUE(contains(outcome.out, each.hint)) << outcome.out;
    }
}
