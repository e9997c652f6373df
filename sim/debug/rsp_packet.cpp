/*
 * Converts between payloads and the bytes on the wire, and between binary values and hex text.
 * Outgoing payloads are escaped, summed and framed in one go; incoming bytes pass through a state
 * machine that keeps its place between calls, so a packet may arrive in pieces. Received payloads
 * come out still escaped, and whoever expects binary data unescapes them. Malformed text makes the
 * decoders return no value rather than a partial one.
 */
#include "rsp_packet.h"

#include <charconv>
#include <numeric>

namespace f303sim::rsp {
namespace {

constexpr char ESCAPE = '}';
constexpr char ESCAPE_XOR = 0x20;
constexpr const char* DIGITS = "0123456789abcdef";

// `$` and `#` would be taken for the bounds of a packet, and `*` in a reply for the start of a
// run-length count.
bool needs_escape(char c) {
    return c == '$' || c == '#' || c == ESCAPE || c == '*';
}

std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

}  // namespace

// The sum modulo 256. Each character goes through `uint8_t` first, as a plain `char` may be
// negative.
uint8_t checksum(std::string_view payload) {
    return static_cast<uint8_t>(
        std::accumulate(payload.begin(), payload.end(), 0U,
                        [](unsigned sum, char c) { return sum + static_cast<uint8_t>(c); }));
}

std::string frame(std::string_view payload) {
    std::string escaped;
    escaped.reserve(payload.size() + 4);
    for (const char c : payload) {
        if (needs_escape(c)) {
            escaped.push_back(ESCAPE);
            escaped.push_back(static_cast<char>(c ^ ESCAPE_XOR));
        } else {
            escaped.push_back(c);
        }
    }
    // The sum covers the text as sent, escapes included. "OK" adds up to 0x4f + 0x4b = 0x9a and
    // goes out as "$OK#9a".
    const uint8_t sum = checksum(escaped);
    return "$" + escaped + "#" + DIGITS[sum >> 4] + DIGITS[sum & 0xF];
}

std::optional<std::string> unescape(std::string_view data) {
    std::string bytes;
    bytes.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != ESCAPE) {
            bytes.push_back(data[i]);
            continue;
        }
        // Steps on to the escaped character; an escape with nothing after it is an error. `}`
        // followed by 0x03 gives 0x23, a `#`.
        if (++i == data.size()) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(data[i] ^ ESCAPE_XOR));
    }
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without this a byte from 0x80 up could be negative and index outside `DIGITS`.
        const auto byte = static_cast<uint8_t>(c);
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0xF]);
    }
    return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto high = hex_digit(hex[i]);
        const auto low = hex_digit(hex[i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>((*high << 4) | *low));
    }
    return bytes;
}

// Takes the whole text or nothing: empty text, a sign, a "0x" prefix, trailing characters and
// values over 32 bits are all refused.
std::optional<uint32_t> parse_hex_number(std::string_view text) {
    uint32_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto [next, error] = std::from_chars(begin, end, value, 16);
    if (text.empty() || error != std::errc{} || next != end) {
        return std::nullopt;
    }
    return value;
}

// Lowest byte first, as the little-endian target stores it: 0x08000100 becomes "00010008".
// Addresses and lengths in packets are written the usual way round and need `parse_hex_number`
// instead.
std::string word_to_hex(uint32_t value) {
    std::string bytes(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return to_hex(bytes);
}

std::optional<uint32_t> word_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    // Exactly eight digits; a shorter value is not padded.
    if (!bytes || bytes->size() != 4) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= uint32_t{static_cast<uint8_t>((*bytes)[i])} << (8 * i);
    }
    return value;
}

// Returns the events completed by these bytes, in order of arrival: none for half a packet,
// several when packets and acknowledgements come together.
std::vector<Reader::Event> Reader::feed(std::string_view bytes) {
    std::vector<Event> events;
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    oversize_ = false;
                    sum_ = 0;
                } else if (c == INTERRUPT) {
                    events.push_back({Event::Kind::Interrupt, {}});
                } else if (c == '+') {
                    events.push_back({Event::Kind::Ack, {}});
                } else if (c == '-') {
                    events.push_back({Event::Kind::Nak, {}});
                }
                break;
            case State::Payload:
                if (c == '$') {  // a packet cut short: start again with the new one
                    payload_.clear();
                    oversize_ = false;
                    sum_ = 0;
                    break;
                }
                if (c == '#') {
                    state_ = State::Checksum;
                    checksum_text_.clear();
                    break;
                }
                // Summed before any unescaping, to match what the sender summed.
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                // A payload of exactly `max_payload_` bytes is still kept whole; the next byte
                // makes it oversize.
                if (payload_.size() < max_payload_) {
                    payload_.push_back(c);
                } else {
                    oversize_ = true;  // counted for the checksum, not kept
                }
                break;
            case State::Checksum:
                checksum_text_.push_back(c);
                if (checksum_text_.size() < 2) {
                    break;
                }
                state_ = State::Idle;
                // Tested before the checksum, so a packet that is too long is reported as such
                // even if its checksum is wrong too.
                if (oversize_) {
                    events.push_back({Event::Kind::Oversize, {}});
                } else if (parse_hex_number(checksum_text_) != sum_) {
                    events.push_back({Event::Kind::BadChecksum, {}});
                } else {
                    events.push_back({Event::Kind::Packet, std::move(payload_)});
                    // A moved-from string has no specified content, so it is emptied explicitly.
                    payload_.clear();
                }
                break;
        }
    }
    return events;
}

}  // namespace f303sim::rsp
