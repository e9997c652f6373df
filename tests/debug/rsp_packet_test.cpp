// The framing layer of the GDB remote protocol on its own: checksums, escapes, hex, and how a
// byte stream from a client splits into packets, acknowledgements and interrupts.
#include "rsp_packet.h"

#include <gtest/gtest.h>

#include "test_name.h"

namespace {

using f303sim::rsp::Reader;
using Kind = Reader::Event::Kind;

// Both sums can be worked by hand: 'O' 0x4F plus 'K' 0x4B is 0x9A, and the escaped text below adds
// up to 0x2C3, of which the low byte, c3, is kept. An empty payload sums to 00.
TEST(RspPacket, FramesWithTheModulo256ChecksumAndEscapes) {
    EXPECT_EQ(f303sim::rsp::frame("OK"), "$OK#9a");
    EXPECT_EQ(f303sim::rsp::frame(""), "$#00");
    // '}' escapes '$', '#', '}' and '*' as the character XOR 0x20; the checksum covers the
    // escaped text.
    EXPECT_EQ(f303sim::rsp::frame("a$#}*"), "$a}\x04}\x03}]}\x0a#c3");
    EXPECT_EQ(f303sim::rsp::checksum("a}\x04}\x03}]}\x0a"), 0xC3);
}

TEST(RspPacket, UnescapesBinaryData) {
    // The literal is split before the 'b' because a hex escape takes every hex digit that follows,
    // so "\x0ab" would be read as one character.
    EXPECT_EQ(f303sim::rsp::unescape("a}\x04}\x03}]}\x0a"
                                     "b"),
              "a$#}*b");
    // The length is given because the NUL would otherwise end the string at once. Bytes outside
    // ASCII pass through unchanged.
    EXPECT_EQ(f303sim::rsp::unescape(std::string("\0\xff", 2)), std::string("\0\xff", 2));
    // An escape with no character after it gives no value, rather than the text before it.
    EXPECT_FALSE(f303sim::rsp::unescape("ab}"));
}

TEST(RspPacket, HexCodecs) {
    // Output is in lower case, while the next line shows that input may be in upper case.
    EXPECT_EQ(f303sim::rsp::to_hex(std::string("\x00\x7f\xa5", 3)), "007fa5");
    EXPECT_EQ(f303sim::rsp::from_hex("007FA5"), std::string("\x00\x7f\xa5", 3));
    // An odd number of digits leaves half a byte, so nothing is decoded.
    EXPECT_FALSE(f303sim::rsp::from_hex("abc"));
    EXPECT_FALSE(f303sim::rsp::from_hex("zz"));
    EXPECT_EQ(f303sim::rsp::word_to_hex(0x12345678), "78563412");  // little-endian
    EXPECT_EQ(f303sim::rsp::word_from_hex("78563412"), 0x12345678U);
    // A word needs all eight digits; three bytes are not padded to four.
    EXPECT_FALSE(f303sim::rsp::word_from_hex("785634"));
    EXPECT_EQ(f303sim::rsp::parse_hex_number("8000fFf"), 0x8000FFFU);
    EXPECT_FALSE(f303sim::rsp::parse_hex_number(""));
    EXPECT_FALSE(f303sim::rsp::parse_hex_number("-1"));
    EXPECT_FALSE(f303sim::rsp::parse_hex_number("123456789"));  // more than 32 bits
    EXPECT_FALSE(f303sim::rsp::parse_hex_number("12 "));
}

// Only packets carry a payload in these cases; for the other kinds the expected text is empty.
struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
};

class RspReaderStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(RspReaderStreams, SplitIntoEvents) {
    const StreamCase& c = GetParam();
    // Whole, and one byte at a time: packets may arrive in any pieces.
    for (const bool bytewise : {false, true}) {
        // A new reader for each pass, so nothing half read carries over. The limit of 16 is what
        // the 16 and 17 character cases below lie on either side of.
        Reader reader(16);
        std::vector<Reader::Event> events;
        if (bytewise) {
            for (const char byte : c.bytes) {
                // One byte rarely completes an event, so most calls return none and the reader
                // must keep the unfinished packet between them.
                for (auto& event : reader.feed(std::string_view(&byte, 1))) {
                    events.push_back(std::move(event));
                }
            }
        } else {
            events = reader.feed(c.bytes);
        }
        // Stops here on a mismatch, since the loop below indexes both lists by the same number.
        ASSERT_EQ(events.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.events[i].first) << c.name << " event " << i;
            EXPECT_EQ(events[i].payload, c.events[i].second) << c.name << " event " << i;
        }
    }
}

// Noise between packets, and a packet cut short by a new '$', give no event at all. A bad checksum
// or an oversized packet gives one, and the reader then finds the next packet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RspReaderStreams,
    testing::Values(
        StreamCase{"packet", "$g#67", {{Kind::Packet, "g"}}},
        StreamCase{"upper-case checksum", "$OK#9A", {{Kind::Packet, "OK"}}},
        StreamCase{"bad checksum", "$g#68", {{Kind::BadChecksum, ""}}},
        StreamCase{"checksum not hex", "$g#zz", {{Kind::BadChecksum, ""}}},
        StreamCase{"acks, interrupt, noise",
                   "+-\x03x$?#3f",
                   {{Kind::Ack, ""}, {Kind::Nak, ""}, {Kind::Interrupt, ""}, {Kind::Packet, "?"}}},
        StreamCase{"longest accepted",
                   f303sim::rsp::frame(std::string(16, 'm')),
                   {{Kind::Packet, std::string(16, 'm')}}},
        StreamCase{"one byte too long, then a good one",
                   f303sim::rsp::frame(std::string(17, 'm')) + "$g#67",
                   {{Kind::Oversize, ""}, {Kind::Packet, "g"}}},
        StreamCase{"cut short by a new packet", "$m0,4$g#67", {{Kind::Packet, "g"}}},
        StreamCase{
            "escapes kept for the command to undo", "$X0,1:}]#f9", {{Kind::Packet, "X0,1:}]"}}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return as_test_name(info.param.name); });

}  // namespace
