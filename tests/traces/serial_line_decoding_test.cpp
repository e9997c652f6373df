// The firmware's pins as a logic analyser would show them: sigrok's UART decoder (115200 baud,
// 8 data bits, no parity, 1 stop bit) reads on PA9 of f303sim's trace exactly the bytes the
// simulator printed, when the transmitter stalls too, at the virtual times they were sent; PB6
// toggles once after each status line, starting low. Traces of two runs are the same bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "json_document.h"
#include "scratch_directory.h"
#include "trace_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t PS_PER_MS = 1'000'000'000;
constexpr uint64_t BAUD = 115'200;
constexpr uint64_t BIT_PS = 1'000'000'000'000 / BAUD;
// sigrok reads a VCD file as one sample per tick of its timescale: 200 million for 2 s at 10 ns,
// which take it seconds to go through. One sample in 8 still gives 108 samples a bit.
constexpr unsigned DOWNSAMPLE = 8;

// 0 when the command exits with status 0.
int shell(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The picoseconds of one tick of the file's timescale, as "$timescale 10 ns $end" states it.
uint64_t tick_ps(const std::string& vcd) {
    const std::string keyword = "$timescale";
    const std::size_t at = vcd.find(keyword);
    std::istringstream words(at == std::string::npos ? "" : vcd.substr(at + keyword.size()));
    uint64_t number = 0;
    std::string unit;
    words >> number >> unit;
    uint64_t ps = 1;
    for (const char* larger : {"ps", "ns", "us", "ms", "s"}) {
        if (unit == larger) {
            return number * ps;
        }
        ps *= 1000;
    }
    ADD_FAILURE() << "no timescale";
    return 0;
}

// One line of sigrok-cli's annotations: "START-END DECODER-ROW: TEXT", in samples.
struct Annotation {
    uint64_t start;
    uint64_t end;
    std::string decoder;
    char row;
    std::string text;
};

std::optional<Annotation> parse_annotation(const std::string& line) {
    std::istringstream fields(line);
    Annotation annotation{};
    char dash = 0;
    std::string source;
    fields >> annotation.start >> dash >> annotation.end >> source;
    const std::size_t split = source.rfind('-');
    if (!fields || dash != '-' || split == std::string::npos || source.size() != split + 3 ||
        source.back() != ':') {
        return std::nullopt;
    }
    annotation.decoder = source.substr(0, split);
    annotation.row = source[split + 1];
    if (std::isdigit(static_cast<unsigned char>(annotation.row)) == 0) {
        return std::nullopt;
    }
    std::getline(fields >> std::ws, annotation.text);
    return annotation;
}

// "4F": a byte as sigrok's UART decoder writes it in hexadecimal.
bool is_hex_byte(const std::string& text) {
    return text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0 && std::toupper(c) == c;
           });
}

struct DecodedByte {
    uint64_t start_ps;  // of its first data bit
    uint64_t end_ps;    // of its last data bit
    char value;
};

struct Decoded {
    std::vector<DecodedByte> bytes;
    std::vector<std::string> warnings;
    std::vector<uint64_t> led_edges_ps;
    std::vector<uint64_t> led_rising_ps;

    std::string text() const {
        std::string text;
        for (const DecodedByte& byte : bytes) {
            text.push_back(byte.value);
        }
        return text;
    }
};

// What sigrok-cli decodes in a trace: the UART's bytes on PA9 and the edges of PB6.
Decoded decode(const fs::path& vcd, const fs::path& annotations) {
    const std::string command =
        std::string(SIGROK_CLI) + " -i " + vcd.string() +
        " -I vcd:downsample=" + std::to_string(DOWNSAMPLE) +
        " -P uart:rx=PA9_USART1_TX:baudrate=" + std::to_string(BAUD) +
        ":data_bits=8:parity=none:stop_bits=1:bit_order=lsb-first:format=hex"
        " -P counter:data=PB6_LED -P counter:data=PB6_LED:data_edge=rising"
        " -A uart=rx-data:rx-warnings,counter=edge_count --protocol-decoder-samplenum >" +
        annotations.string() + " 2>&1";
    EXPECT_EQ(shell(command), 0) << slurp(annotations);
    const uint64_t sample_ps = tick_ps(slurp(vcd)) * DOWNSAMPLE;

    Decoded decoded;
    std::istringstream lines(slurp(annotations));
    std::string line;
    while (std::getline(lines, line)) {
        const std::optional<Annotation> annotation = parse_annotation(line);
        if (!annotation || (annotation->decoder != "uart" && annotation->decoder != "counter")) {
            ADD_FAILURE() << "sigrok-cli said: " << line;
            continue;
        }
        const uint64_t start = annotation->start * sample_ps;
        const uint64_t end = annotation->end * sample_ps;
        if (annotation->decoder == "counter") {
            // Each count spans from the edge before to the edge it counts.
            (annotation->row == '1' ? decoded.led_edges_ps : decoded.led_rising_ps).push_back(end);
        } else if (is_hex_byte(annotation->text)) {
            decoded.bytes.push_back(
                {start, end, static_cast<char>(std::stoi(annotation->text, nullptr, 16))});
        } else {
            decoded.warnings.push_back(line);
        }
    }
    return decoded;
}

struct TracedRun {
    std::string printed;  // the serial line as f303sim wrote it on standard output
    JsonValue summary;
    fs::path vcd;
    Decoded decoded;
};

class SerialLineTrace : public testing::Test {
  protected:
    void SetUp() override { scratch_ = std::make_unique<ScratchDirectory>("f303sim-trace"); }
    void TearDown() override { scratch_.reset(); }
    static const fs::path& directory() { return scratch_->path(); }

    // f303sim for 2 virtual seconds with `options`, ending with `status`, its trace decoded.
    static TracedRun simulate(const std::string& options, int status = 0) {
        const fs::path base = directory() / "trace";
        TracedRun run;
        run.vcd = base.string() + ".vcd";
        const std::string command = std::string(F303SIM) + " " + FIRMWARE_ELF +
                                    " --seconds 2 --vcd " + run.vcd.string() + " --json " +
                                    base.string() + ".json " + options + " >" + base.string() +
                                    ".out 2>" + base.string() + ".err";
        EXPECT_EQ(shell(command), status) << slurp(base.string() + ".err");
        run.printed = slurp(base.string() + ".out");
        run.summary = parse_json(slurp(base.string() + ".json"));
        run.decoded = decode(run.vcd, base.string() + ".annotations");
        return run;
    }
    static void expect_decoded_as_printed(const TracedRun& run) {
        EXPECT_EQ(run.decoded.text(), run.printed);
        EXPECT_EQ(run.printed.size(), run.summary["uart_bytes"].unsigned_number());
        EXPECT_TRUE(run.decoded.warnings.empty()) << run.decoded.warnings.front();
    }

  private:
    static inline std::unique_ptr<ScratchDirectory> scratch_;
};

TEST_F(SerialLineTrace, DecodesToTheStatusLinesPrinted) {
    const TracedRun run = simulate("");
    const std::vector<JsonValue> lines = run.summary["lines"].elements();
    ASSERT_GE(lines.size(), 3U);
    expect_decoded_as_printed(run);
    // The time axis is virtual time: each line starts where the simulator says, the start bit
    // coming before the first data bit.
    std::size_t first = 0;
    for (const JsonValue& line : lines) {
        const std::string text = line["text"].text();
        SCOPED_TRACE(text);
        ASSERT_LT(first, run.decoded.bytes.size());
        const int64_t offset = static_cast<int64_t>(run.decoded.bytes[first].start_ps) -
                               static_cast<int64_t>(line["time_ps"].unsigned_number() + BIT_PS);
        EXPECT_LT(std::abs(offset), static_cast<int64_t>(BIT_PS / 10));
        EXPECT_EQ(run.printed.substr(first, text.size() + 2), text + "\r\n");
        first += text.size() + 2;
    }
}

TEST_F(SerialLineTrace, TheLedTogglesOnceAfterEachStatusLineStartingLow) {
    const TracedRun run = simulate("");
    const Decoded& decoded = run.decoded;
    std::vector<uint64_t> line_ends;
    std::vector<uint64_t> line_starts{decoded.bytes.empty() ? 0 : decoded.bytes.front().start_ps};
    for (std::size_t i = 0; i < decoded.bytes.size(); ++i) {
        if (decoded.bytes[i].value == '\n') {
            line_ends.push_back(decoded.bytes[i].end_ps);
            if (i + 1 < decoded.bytes.size()) {
                line_starts.push_back(decoded.bytes[i + 1].start_ps);
            }
        }
    }
    ASSERT_GE(line_ends.size(), 3U);
    ASSERT_EQ(decoded.led_edges_ps.size(), line_ends.size());
    for (std::size_t k = 0; k < line_ends.size(); ++k) {
        EXPECT_GT(decoded.led_edges_ps[k], line_ends[k]) << k;
        if (k + 1 < line_starts.size()) {
            EXPECT_LT(decoded.led_edges_ps[k], line_starts[k + 1]) << k;
        }
    }
    // sigrok reads an undriven pin as low; the file says the firmware drove it low before the
    // first line.
    const std::vector<traces::Change> led =
        traces::of_signal(traces::read_trace(slurp(run.vcd)), "PB6_LED");
    const auto driven = std::find_if(
        led.begin(), led.end(), [](const traces::Change& change) { return change.value != 'z'; });
    ASSERT_NE(driven, led.end());
    EXPECT_EQ(driven->value, '0');
    EXPECT_LT(driven->tick * tick_ps(slurp(run.vcd)), line_starts.front());
    // Low before the first toggle: the first edge and every other one rise.
    std::vector<uint64_t> odd_edges;
    for (std::size_t k = 0; k < decoded.led_edges_ps.size(); k += 2) {
        odd_edges.push_back(decoded.led_edges_ps[k]);
    }
    EXPECT_EQ(decoded.led_rising_ps, odd_edges);
}

TEST_F(SerialLineTrace, AStalledTransmitterSendsOnlyTheBytesItStarted) {
    const uint64_t stall_after = 100;
    // The transmissions time out, which the record's uart_status shows: the board fails.
    const TracedRun run = simulate("--fault uart-stall=" + std::to_string(stall_after), 1);
    expect_decoded_as_printed(run);
    EXPECT_EQ(run.printed.size(), stall_after);
}

TEST_F(SerialLineTrace, NoCharacterStartsWhileTheTransmitterIsHeldBack) {
    const uint64_t from_ms = 520;
    const uint64_t until_ms = 1100;
    const TracedRun run = simulate("--fault uart-stall-ms=" + std::to_string(from_ms) + ":" +
                                   std::to_string(until_ms));
    expect_decoded_as_printed(run);
    std::size_t before = 0;
    std::size_t after = 0;
    for (const DecodedByte& byte : run.decoded.bytes) {
        const uint64_t frame_start = byte.start_ps - BIT_PS;
        EXPECT_TRUE(frame_start + BIT_PS / 10 < from_ms * PS_PER_MS ||
                    frame_start + BIT_PS / 10 >= until_ms * PS_PER_MS)
            << frame_start;
        (frame_start < from_ms * PS_PER_MS ? before : after) += 1;
    }
    EXPECT_GT(before, 0U);
    EXPECT_GT(after, 0U);
}

// Ctrl-C, and SIGTERM as a service manager or kill sends it, end a run cleanly: exit status 0,
// "interrupted" as the end reason, and the summary, the coverage tracefile and the trace written
// whole, the trace decoding to every byte printed.
TEST_F(SerialLineTrace, AnInterruptedRunWritesItsFilesWhole) {
    const std::pair<std::string, int> cases[] = {{"", SIGINT}, {"--paced", SIGINT}, {"", SIGTERM}};
    for (const auto& [pacing, signal] : cases) {
        SCOPED_TRACE(pacing + " " + strsignal(signal));
        const fs::path base = directory() / ("interrupted" + pacing + "-" + std::to_string(signal));
        TracedRun run;
        run.vcd = base.string() + ".vcd";
        const std::string json = base.string() + ".json";
        const std::string coverage = base.string() + ".info";
        const std::string out = base.string() + ".out";
        const std::string err = base.string() + ".err";
        std::vector<const char*> arguments = {F303SIM,         FIRMWARE_ELF,    "--vcd",
                                              run.vcd.c_str(), "--json",        json.c_str(),
                                              "--coverage",    coverage.c_str()};
        if (!pacing.empty()) {
            arguments.push_back(pacing.c_str());
        }
        arguments.push_back(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            execv(F303SIM, const_cast<char* const*>(arguments.data()));
            _exit(127);
        }
        // Once a whole line has been printed.
        for (int waited_ms = 0; slurp(out).find('\n') == std::string::npos; ++waited_ms) {
            ASSERT_LT(waited_ms, 10'000) << "no status line";
            usleep(1000);
        }
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << slurp(err);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        run.printed = slurp(out);
        run.summary = parse_json(slurp(json));
        EXPECT_EQ(run.summary["end"]["reason"].text(), "interrupted");
        EXPECT_TRUE(slurp(coverage).ends_with("end_of_record\n"));
        run.decoded = decode(run.vcd, base.string() + ".annotations");
        expect_decoded_as_printed(run);
    }
}

TEST_F(SerialLineTrace, TwoRunsWriteTheSameTrace) {
    const std::string command = std::string(F303SIM) + " " + FIRMWARE_ELF + " --seconds 1 --vcd ";
    const fs::path first = directory() / "first.vcd";
    const fs::path second = directory() / "second.vcd";
    ASSERT_EQ(shell(command + first.string() + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(shell(command + second.string() + " >/dev/null 2>&1"), 0);
    EXPECT_FALSE(slurp(first).empty());
    EXPECT_TRUE(slurp(first) == slurp(second));
}

TEST_F(SerialLineTrace, AnUnwritableTraceIsRefusedBeforeTheRun) {
    const fs::path err = directory() / "err";
    const std::string command = std::string(F303SIM) + " " + FIRMWARE_ELF + " --seconds 1 --vcd " +
                                (directory() / "absent" / "t.vcd").string() + " >" +
                                (directory() / "out").string() + " 2>" + err.string();
    EXPECT_EQ(shell(command), 2);
    EXPECT_EQ(slurp(directory() / "out"), "");
    EXPECT_NE(slurp(err).find("cannot write"), std::string::npos) << slurp(err);
}

}  // namespace
