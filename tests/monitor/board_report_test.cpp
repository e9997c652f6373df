// What the reports of many boards are made of, in the process: a board's identity read from a
// sysfs tree built by the test, a verdict taken apart into checks, and text made safe for XML
// as Python's own parser reads it back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_checks.h"
#include "board_identity.h"
#include "good_board.h"
#include "json_document.h"
#include "junit_report.h"
#include "line_monitor.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using crc_monitor::CheckOutcome;
using crc_monitor::LineMonitor;
using crc_monitor::Verdict;

// Creates missing parents first, so a test can name a deep path straight away. The temporary
// stream is flushed and closed when the statement ends, so the file can be read at once.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// sysfs attributes end with a line feed.
void write_attributes(const fs::path& directory,
                      const std::vector<std::pair<std::string, std::string>>& attributes) {
    for (const auto& [name, value] : attributes) {
        write_file(directory / name, value + "\n");
    }
}

// A tty's class entry whose device link leads to `device`, as the kernel lays them out.
void add_tty(const fs::path& root, const std::string& name, const fs::path& device) {
    // Does nothing when the directory is already there, which lets a tty point at an interface
    // whose attributes were written earlier, as ttyACM2 does below. The node under dev is just an
    // empty file.
    fs::create_directories(device);
    fs::create_directories(root / "sys/class/tty" / name);
    fs::create_directory_symlink(device, root / "sys/class/tty" / name / "device");
    write_file(root / "dev" / name, "");
}

// Builds one tree holding several kinds of port, then asks for each port's identity by its path.
// The tree must be complete before the first lookup.
TEST(BoardIdentity, AUsbSerialAdapterIsNamedByWhatTheSystemKnowsOfIt) {
    const ScratchDirectory scratch("board-identity");
    const fs::path root = scratch.path();
    const fs::path usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1";
    // An FTDI adapter: the tty under its interface, udev's by-id link to it.
    write_attributes(usb / "1-2", {{"idVendor", "0403"},
                                   {"idProduct", "6001"},
                                   {"manufacturer", "FTDI"},
                                   {"product", "FT232R USB UART"},
                                   {"serial", "A50285BI"}});
    // The interface number sits one directory below the adapter's own attributes, so a full
    // identity has to be gathered from two levels above the tty's device.
    write_attributes(usb / "1-2/1-2:1.0", {{"bInterfaceNumber", "00"}});
    add_tty(root, "ttyUSB7", usb / "1-2/1-2:1.0/ttyUSB7");
    const std::string by_id = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_directories(root / "dev/serial/by-id");
    // The link is relative to its own directory: two steps up from dev/serial/by-id is dev, which
    // gives dev/ttyUSB7 inside the scratch tree and not on the real system.
    fs::create_symlink("../../ttyUSB7", root / "dev/serial/by-id" / by_id);
    // A clone with the same serial number on another port, which udev gave no by-id name.
    write_attributes(usb / "1-4", {{"idVendor", "0403"},
                                   {"idProduct", "6001"},
                                   {"manufacturer", "FTDI"},
                                   {"product", "FT232R USB UART"},
                                   {"serial", "A50285BI"}});
    // Ids, names and serial number equal those of the first adapter, so only the interface number
    // and the port can tell the two apart in a description.
    write_attributes(usb / "1-4/1-4:1.1", {{"bInterfaceNumber", "01"}});
    add_tty(root, "ttyUSB9", usb / "1-4/1-4:1.1/ttyUSB9");
    // A CDC-ACM board whose tty's device is the interface itself, without a manufacturer.
    write_attributes(usb / "1-3", {{"idVendor", "2e8a"},
                                   {"idProduct", "000a"},
                                   {"product", "Pico"},
                                   {"serial", "E6614C311B4A8C2B"}});
    write_attributes(usb / "1-3/1-3:1.0", {{"bInterfaceNumber", "00"}});
    // Here the device link ends at the interface directory, where ttyUSB7's ends one level deeper.
    // The lookup has to find the USB attributes from either depth.
    add_tty(root, "ttyACM2", usb / "1-3/1-3:1.0");
    // A port on the mainboard, and a device sysfs does not know.
    add_tty(root, "ttyS0", root / "sys/devices/pnp0/00:00/00:00:0/00:00:0.0");
    // The node exists under dev but has no entry in the tty class.
    write_file(root / "dev/pts/4", "");

    // Points the lookup at the scratch tree, so the result does not depend on what is plugged into
    // the machine running the test.
    const crc_monitor::SystemDirectories system{root / "sys/class/tty", root / "dev/serial/by-id"};
    struct Case {
        fs::path device;
        std::string by_id;
        std::string described;
    };
    // With a by-id name the description is that name alone, whether the port was given by its tty
    // or by the link. Without one it is put together from the USB attributes, and a missing one is
    // left out: the Pico's product follows its ids directly. A port without an adapter, and even a
    // path that does not exist, gives a plain answer and no error.
    const Case cases[] = {
        {root / "dev/ttyUSB7", by_id, by_id},
        {root / "dev/serial/by-id" / by_id, by_id, by_id},
        {root / "dev/ttyUSB9", "",
         "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI, interface 01, port 1-4"},
        {root / "dev/ttyACM2", "",
         "USB 2e8a:000a Pico, serial E6614C311B4A8C2B, interface 00, port 1-3"},
        {root / "dev/ttyS0", "", "no USB adapter"},
        {root / "dev/pts/4", "", "no USB adapter"},
        {root / "dev/absent", "", "no USB adapter"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.device);
        const auto identity = crc_monitor::identify_serial_device(each.device, system);
        EXPECT_EQ(identity.by_id, each.by_id);
        EXPECT_EQ(crc_monitor::describe(identity), each.described);
    }
    // The sysfs reading behind the by-id name, for the record.
    const auto adapter = crc_monitor::identify_serial_device(root / "dev/ttyUSB7", system).usb;
    // The adapter is optional and must be present before its members are read. The port expected
    // below, 1-2, is the name of the adapter's directory and not the content of an attribute.
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->vendor_id, "0403");
    EXPECT_EQ(adapter->product_id, "6001");
    EXPECT_EQ(adapter->manufacturer, "FTDI");
    EXPECT_EQ(adapter->product, "FT232R USB UART");
    EXPECT_EQ(adapter->serial, "A50285BI");
    EXPECT_EQ(adapter->interface, "00");
    EXPECT_EQ(adapter->usb_port, "1-2");
}

// Changes the first occurrence only, on a copy of the line. The text to replace must occur:
// otherwise find gives npos and replace throws std::out_of_range, so a case cannot silently go on
// with an unchanged line.
std::string with(std::string line, const std::string& from, const std::string& to) {
    return line.replace(line.find(from), from.size(), to);
}

TEST(BoardChecks, EachCheckHasTheOutcomeOfTheLinesThatShowedIt) {
    // How a case reaches its verdict: from the fed lines alone, by the source ending, or by
    // running out of time.
    enum class End { Verdict, SourceEnded, TimedOut };
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // one period apart
        // Seconds added to the last line's arrival only; earlier lines keep their regular times.
        double last_late_s;              // the last line this much later
        // When false, the arrival times say nothing about the board, so cadence stays unjudged
        // even after three lines.
        bool live_source;
        End end;
        // line format, CRC unit, self-test failures, image, cadence, signal
        std::vector<std::string> outcomes;
    };
    const std::string passed = "passed";
    const std::string failed = "failed";
    const std::string none = "not judged";
    const std::string silent = "no signal";
    // Cadence needs an interval, so each case with a single line expects it not judged. The wrong
    // CRC case changes two fields together because raw is the bitwise complement of CRC: CBF43926
    // goes with 340BC6D9, and CBF43927 with 340BC6D8. The line thus stays consistent in itself and
    // fails on the CRC unit alone. One good line before the end passes what it showed, yet the
    // signal check still reports no signal.
    const Case cases[] = {
        {"three good lines",
         {GOOD, GOOD, GOOD},
         0,
         true,
         End::Verdict,
         {passed, passed, passed, passed, passed, passed}},
        {"failures counted on the first line",
         {with(GOOD, "fail=0", "fail=133")},
         0,
         true,
         End::Verdict,
         {passed, passed, failed, passed, none, passed}},
        {"a wrong CRC unit",
         {with(with(GOOD, "CRC=CBF43926", "CRC=CBF43927"), "raw=340BC6D9", "raw=340BC6D8")},
         0,
         true,
         End::Verdict,
         {passed, failed, passed, passed, none, passed}},
        {"another image",
         {GOOD, with(GOOD, "image_crc=637E75D6", "image_crc=637E75D7")},
         0,
         true,
         End::Verdict,
         {passed, passed, passed, failed, passed, passed}},
        // Its values cannot be read: a format failure, though it names the CRC's field.
        {"a lower-case CRC after a good line",
         {GOOD, with(GOOD, "CBF43926", "cbf43926")},
         0,
         true,
         End::Verdict,
         {failed, passed, passed, passed, passed, passed}},
        {"a late line",
         {GOOD, GOOD},
         1.0,
         true,
         End::Verdict,
         {passed, passed, passed, passed, failed, passed}},
        {"nothing", {}, 0, true, End::TimedOut, {none, none, none, none, none, silent}},
        {"one good line, then the end",
         {GOOD},
         0,
         true,
         End::SourceEnded,
         {passed, passed, passed, passed, none, silent}},
        {"a capture without time stamps",
         {GOOD, GOOD, GOOD},
         0,
         false,
         End::Verdict,
         {passed, passed, passed, passed, none, passed}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        LineMonitor monitor(settings(each.live_source));
        // Line i arrives at i periods. In the late case the lines come at 0 and at one period plus
        // 1.0 s.
        for (size_t i = 0; i < each.lines.size(); ++i) {
            const bool last = i + 1 == each.lines.size();
            monitor.feed(each.lines[i],
                         static_cast<double>(i) * PERIOD_S + (last ? each.last_late_s : 0));
        }
        // Cases that end with a verdict call neither function, so the lines alone must have
        // settled it.
        if (each.end == End::SourceEnded) {
            monitor.source_ended();
        } else if (each.end == End::TimedOut) {
            monitor.time_out();
        }
        // A pending verdict means the case never finished, and its outcomes would say nothing. The
        // assertion ends the whole test, so later cases are not run.
        ASSERT_NE(monitor.verdict(), Verdict::Pending);

        const auto checks = crc_monitor::checks(monitor);
        std::vector<std::string> outcomes;
        std::vector<std::string> failure_reasons;
        for (const auto& check : checks) {
            outcomes.emplace_back(crc_monitor::to_string(check.outcome));
            // Both outcomes count against the board, so each must say why. Checks that were not
            // judged are left out of the collected reasons.
            if (check.outcome == CheckOutcome::Failed || check.outcome == CheckOutcome::NoSignal) {
                EXPECT_FALSE(check.reasons.empty()) << check.name;
                failure_reasons.insert(failure_reasons.end(), check.reasons.begin(),
                                       check.reasons.end());
            }
        }
        EXPECT_EQ(outcomes, each.outcomes);
        // The checks say what the verdict says, in its words: each reason of a failed board is
        // in exactly one failed check, and a board passes only when nothing failed.
        if (monitor.verdict() == Verdict::Pass) {
            EXPECT_TRUE(failure_reasons.empty());
        } else {
            // The checks group the reasons by subject while the monitor keeps its own order, so
            // both lists are sorted first. Sorting keeps duplicates, so a reason reported by two
            // checks, or by none, makes the lists differ.
            std::sort(failure_reasons.begin(), failure_reasons.end());
            std::vector<std::string> reasons = monitor.reasons();
            std::sort(reasons.begin(), reasons.end());
            EXPECT_EQ(failure_reasons, reasons);
        }
    }
}

TEST(BoardChecks, AFailedCheckShowsTheValuesExpectedAndSeen) {
    LineMonitor monitor(settings(true));
    // One line with a foreign image CRC is enough here; the checks are read without ending the
    // source.
    monitor.feed(with(GOOD, "image_crc=637E75D6", "image_crc=12345678"), 0);
    const auto checks = crc_monitor::checks(monitor);
    const auto image = std::find_if(checks.begin(), checks.end(),
                                    [](const auto& check) { return check.name == "image"; });
    // Guards the dereferences below in case no check carries that name.
    ASSERT_NE(image, checks.end());
    EXPECT_EQ(image->outcome, CheckOutcome::Failed);
    // Expected and seen agree on the length, 8380, and differ only in the CRC. That is why the
    // reason below speaks of another image of the same length.
    EXPECT_EQ(image->expected, "image_len=8380 image_crc=637E75D6");
    EXPECT_EQ(image->seen, "image_len=8380 image_crc=12345678");
    EXPECT_EQ(image->reasons, std::vector<std::string>{
                                  "line 1: image_crc: expected 637E75D6 (from fw.elf), seen "
                                  "12345678: this board runs another image of the same length, "
                                  "or its flash is corrupt"});
}

// The JSON that Python's XML parser makes of `xml`, or null when it finds it not well-formed.
JsonValue read_by_python(const fs::path& directory, const std::string& xml) {
    const fs::path file = directory / "read.xml";
    // Binary mode writes the bytes as they are, and the stream is closed before the parser starts.
    std::ofstream(file, std::ios::binary) << xml;
    const std::string command =
        std::string(PYTHON3) + " " + XML_AS_JSON + " " + file.string() + " 2>&1";
    // The command sends stderr into the same pipe, so the parser's complaint ends up in the
    // failure message below.
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe == nullptr ? -1 : pclose(pipe);
    // Covers a pipe that did not open (-1), a parser that reports an error and one ended by a
    // signal. The failure is recorded here, and the null result tells the caller to stop.
    if (status != 0) {
        ADD_FAILURE() << output;
        return {};
    }
    return parse_json(output);
}

// Sends each text through xml_text in both places it can stand, then compares what an independent
// parser reads back. Bytes that form no XML character must come back as a visible \xNN.
TEST(XmlText, AnyBytesMakeWellFormedXmlThatReadsBackAsTheirText) {
    std::string every_byte;
    std::string every_byte_read;
    // The counter is an int because an 8-bit type could not reach 256 and the loop would not end.
    // In ascending order no byte from 0x80 up completes a UTF-8 sequence: 0xC2, for one, is
    // followed by 0xC3 and not by a continuation byte. Each of them is therefore expected as its
    // own escape.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        every_byte += c;
        // Only tab, the line ends and printable ASCII are characters on their own.
        const bool character =
            byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte < 0x80);
        // An escape takes four characters and the terminating NUL, so eight bytes are enough.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
        every_byte_read += character ? std::string(1, c) : std::string(escaped);
    }
    struct Case {
        std::string bytes;
        std::string read;
    };
    // An XML parser turns a plain CR LF into LF, and tabs and line ends in attributes into spaces,
    // so these survive only as character references. The s suffix keeps the text after the
    // embedded NUL, where a plain literal would be cut. Ill-formed UTF-8 is escaped byte by byte,
    // as is U+FFFE (EF BF BE), which is well-formed UTF-8 but no XML character. The sequence ]]>
    // may not stand unescaped in content.
    const Case cases[] = {
        {"markup <a href=\"x\">&amp;</a> and 'quotes'",
         "markup <a href=\"x\">&amp;</a> and 'quotes'"},
        {"a\r\nb\tc\nd", "a\r\nb\tc\nd"},
        {"NUL \0 bell \a escape \x1B"s, "NUL \\x00 bell \\x07 escape \\x1B"},
        {"tray-\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "tray-\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"cut \xC3", "cut \\xC3"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"not a character \xEF\xBF\xBE", "not a character \\xEF\\xBF\\xBE"},
        {"beyond U+10FFFF \xF4\x90\x80\x80", "beyond U+10FFFF \\xF4\\x90\\x80\\x80"},
        {"]]> ends nothing", "]]> ends nothing"},
        {every_byte, every_byte_read},
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cases>";
    for (const Case& each : cases) {
        // The same bytes go into a quoted attribute and into element content, since the two places
        // have different rules for quotes and white space.
        xml += "<case value=\"" +
               crc_monitor::xml_text(each.bytes, crc_monitor::XmlPlace::Attribute) + "\">" +
               crc_monitor::xml_text(each.bytes, crc_monitor::XmlPlace::Content) + "</case>";
    }
    xml += "</cases>\n";
    const ScratchDirectory scratch("xml-text");
    const JsonValue read = read_by_python(scratch.path(), xml);
    // The reason is already recorded by read_by_python; this only stops the test from indexing a
    // null document.
    ASSERT_FALSE(read.is_null());
    // Children are matched to cases by position, so the counts must agree before the loop indexes
    // both.
    ASSERT_EQ(read["children"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Traces the index because the bytes of a case may not be printable.
        SCOPED_TRACE(i);
        EXPECT_EQ(read["children"][i]["attributes"]["value"].text(), cases[i].read);
        EXPECT_EQ(read["children"][i]["text"].text(), cases[i].read);
    }
}

}  // namespace
