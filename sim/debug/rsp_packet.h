// The framing of the GDB remote serial protocol: "$payload#cs" packets with a modulo-256
// checksum, '+'/'-' acknowledgements, the interrupt byte 0x03 sent outside packets, and the
// "}" escape of binary data. Knows nothing of what the packets mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f303sim::rsp {

inline constexpr char INTERRUPT = '\x03';

uint8_t checksum(std::string_view payload);
// The packet as sent on the wire, with '$', '#', '}' and '*' in the payload escaped.
std::string frame(std::string_view payload);
// Binary data with its "}" escapes removed; nullopt when it ends inside an escape.
std::optional<std::string> unescape(std::string_view data);

std::string to_hex(std::string_view bytes);
// nullopt for an odd length or a character that is not a hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A number in hex with no prefix, at most 32 bits; nullopt otherwise.
std::optional<uint32_t> parse_hex_number(std::string_view text);
// A 32-bit value as the target's memory holds it: little-endian hex.
std::string word_to_hex(uint32_t value);
std::optional<uint32_t> word_from_hex(std::string_view hex);

// Splits the byte stream from a client into what it carries.
class Reader {
  public:
    struct Event {
        enum class Kind {
            Packet,       // a well-formed packet: acknowledge and handle it
            BadChecksum,  // answer '-' so that the client sends it again
            Oversize,     // longer than the limit; its bytes were dropped
            Interrupt,    // 0x03 outside a packet
            Ack,
            Nak,
        };
        Kind kind;
        std::string payload;  // for Packet
    };

    explicit Reader(size_t max_payload) : max_payload_(max_payload) {}

    // The events completed by these bytes, in order. Bytes outside packets other than the
    // ones above are ignored, as line noise.
    std::vector<Event> feed(std::string_view bytes);

  private:
    enum class State { Idle, Payload, Checksum };
    size_t max_payload_;
    State state_ = State::Idle;
    std::string payload_;
    bool oversize_ = false;
    uint8_t sum_ = 0;
    std::string checksum_text_;
};

}  // namespace f303sim::rsp
