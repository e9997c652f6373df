/*
 * Carries out one debugger command per call and hands back the payloads to send, plus what the
 * caller must do next with the target and the connection. The first character picks the handler,
 * with the `q`, `Q` and `v` families matched by name, and the handlers work on the DebugTarget and
 * encode results through the rsp helpers. A step finishes inside the call, while a resume returns
 * no payload and its stop is turned into replies later. Both ways of stopping record the stop, so
 * that a `?` can repeat it. An empty payload tells the debugger that a command is not supported.
 */
#include "gdb_stub.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "rsp_packet.h"

namespace f303sim {
namespace {

// Failures go out as `E` and two digits; the debugger takes any of them as an error, so the
// numbers only tell the causes apart.
constexpr const char* OK = "OK";
constexpr const char* BAD_ARGUMENTS = "E01";
constexpr const char* NO_ACCESS = "E02";   // memory or register that cannot be reached
constexpr const char* ALL_IN_USE = "E03";  // no breakpoint or watchpoint left to set
// Signal numbers as two hex digits, as a `T` reply carries them: SIGINT, then SIGTRAP.
constexpr const char* SIGNAL_INTERRUPT = "02";
constexpr const char* SIGNAL_TRAP = "05";
constexpr unsigned HEX_DIGITS_PER_BYTE = 2;

// "A,B" or "A,B:rest" with A and B in hex: an address, a length and the rest.
using AddressLength = std::tuple<uint32_t, uint32_t, std::string_view>;

// Splits at the first comma and at the first colon after it, so binary data may itself hold either
// character. "20000000,4:0a0b0c0d" gives address 0x20000000, length 4 and "0a0b0c0d". The data is
// a view into the packet, valid only as long as the packet's text is.
std::optional<AddressLength> parse_address_length(std::string_view args, bool with_data) {
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t colon = args.find(':', comma);
    // The colon must be there exactly when data is expected: a read with one is refused, and so is
    // a write without one.
    if (with_data != (colon != std::string_view::npos)) {
        return std::nullopt;
    }
    const auto address = rsp::parse_hex_number(args.substr(0, comma));
    const auto length = rsp::parse_hex_number(args.substr(comma + 1, colon - comma - 1));
    if (!address || !length) {
        return std::nullopt;
    }
    return AddressLength{*address, *length,
                         with_data ? args.substr(colon + 1) : std::string_view{}};
}

// Even an empty text makes one payload, which is sent as an empty packet; an empty list, as
// resuming returns, means that nothing is sent yet.
GdbStub::Response reply(std::string payload) {
    return {GdbStub::Response::Then::Reply, {std::move(payload)}};
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

GdbStub::Response GdbStub::handle(std::string_view packet) {
    // `front()` and `substr(1)` below need at least one character.
    if (packet.empty()) {
        return reply("");
    }
    const std::string_view args = packet.substr(1);
    switch (packet.front()) {
        case '?':
            // Repeats the stop reply alone, without the console line that may have come with it.
            // Before any stop is recorded the initial `Stepped` value gives "T05thread:1;".
            return reply(stop_reply(last_stop_));
        case 'q':
        case 'Q':
        case 'v':
            return query(packet);
        case 'H':
        case 'T':
            return reply(OK);  // one thread
        case 'g':
            return reply(read_registers());
        case 'G':
            return reply(write_registers(args));
        case 'p':
            return reply(read_register(args));
        case 'P':
            return reply(write_register(args));
        case 'm':
            return reply(read_memory(args));
        case 'M':
            return reply(write_memory(args, false));
        case 'X':
            return reply(write_memory(args, true));
        case 'Z':
        case 'z':
            return reply(change_point(packet.front() == 'Z', args));
        case 'c':
        case 'C':
            return resume(packet);
        case 's':
        case 'S':
            return step();
        case 'D':
            return {Response::Then::Detach, {OK}};
        case 'k':
            return {Response::Then::Kill, {}};
        default:
            return reply("");  // not supported
    }
}

GdbStub::Response GdbStub::query(std::string_view packet) {
    if (starts_with(packet, "qSupported")) {
        char text[128];
        // The size is announced in hex, so 0x4000 goes out as "PacketSize=4000".
        std::snprintf(text, sizeof text,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                      PACKET_SIZE);
        return reply(text);
    }
    if (packet == "QStartNoAckMode") {
        // Nothing in the stub clears this again; it lasts as long as the stub, which the server
        // keeps for one connection.
        no_ack_mode_ = true;
        return reply(OK);
    }
    if (starts_with(packet, "qXfer:features:read:")) {
        return reply(features(packet.substr(std::string_view("qXfer:features:read:").size())));
    }
    if (packet == "qAttached" || starts_with(packet, "qAttached:")) {
        return reply("1");  // attached to a running board: quitting detaches
    }
    if (packet == "qC") {
        return reply("QC1");
    }
    // The thread list comes in two steps: `m1` names thread 1 and the `l` that answers the
    // follow-up ends the list. The same id 1 appears in `QC1` and in the stop replies.
    if (packet == "qfThreadInfo") {
        return reply("m1");
    }
    if (packet == "qsThreadInfo") {
        return reply("l");
    }
    if (packet == "qSymbol::") {
        return reply(OK);
    }
    if (packet == "vCont?") {
        return reply("vCont;c;C;s;S");
    }
    if (starts_with(packet, "vCont;")) {
        // One thread: the first action is the one for it.
        const std::string_view actions = packet.substr(std::string_view("vCont;").size());
        // In "vCont;s:1;c" the actions are "s:1;c", so the `s` steps and the rest is ignored.
        const char action = actions.empty() ? '\0' : actions.front();
        if (action == 'c' || action == 'C') {
            return resume(actions);
        }
        if (action == 's' || action == 'S') {
            return step();
        }
        return reply(BAD_ARGUMENTS);
    }
    if (starts_with(packet, "vKill")) {
        // Unlike a plain `k`, a vKill expects an answer, so this response carries one along with
        // the kill.
        return {Response::Then::Kill, {OK}};
    }
    return reply("");
}

std::string GdbStub::features(std::string_view args) const {
    // "target.xml:OFFSET,LENGTH"
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos) {
        return BAD_ARGUMENTS;
    }
    if (args.substr(0, colon) != "target.xml") {
        return "E00";  // no such annex
    }
    const auto range = parse_address_length(args.substr(colon + 1), false);
    if (!range) {
        return BAD_ARGUMENTS;
    }
    const auto& [start, count, data] = *range;
    const std::string_view xml = DebugTarget::description_xml();
    // An offset at or past the end is a normal way to finish, answered with an empty last part; it
    // also keeps `substr` from throwing.
    if (start >= xml.size()) {
        return "l";
    }
    // One byte less than a packet holds, to leave room for the `m` or `l` in front.
    const size_t length = std::min<size_t>(count, PACKET_SIZE - 1);
    const std::string_view part = xml.substr(start, length);
    // `m` makes the debugger ask again from where this part ended. With 5000 bytes of XML and
    // requests of 0xfff, the first reply is `m` and 4095 bytes, the second `l` and the remaining
    // 905.
    const bool last = start + part.size() >= xml.size();
    return (last ? "l" : "m") + std::string(part);
}

std::string GdbStub::read_registers() const {
    std::string hex;
    // The debugger finds each register by its position in the reply, so one that cannot be read is
    // sent as zero to keep those after it in place.
    for (unsigned n = 0; n < DebugTarget::REGISTER_COUNT; ++n) {
        hex += rsp::word_to_hex(target_.read_register(n).value_or(0));
    }
    return hex;
}

std::string GdbStub::write_registers(std::string_view hex) {
    constexpr size_t WORD_DIGITS = size_t{4} * HEX_DIGITS_PER_BYTE;
    // Every register must be present at eight digits each, since only the position says which
    // value belongs to which.
    if (hex.size() != DebugTarget::REGISTER_COUNT * WORD_DIGITS) {
        return BAD_ARGUMENTS;
    }
    std::vector<uint32_t> values;
    for (size_t at = 0; at < hex.size(); at += WORD_DIGITS) {
        const auto value = rsp::word_from_hex(hex.substr(at, WORD_DIGITS));
        if (!value) {
            return BAD_ARGUMENTS;
        }
        values.push_back(*value);
    }
    // Writing starts only after all values have parsed, so a bad digit anywhere leaves every
    // register as it was.
    for (unsigned n = 0; n < values.size(); ++n) {
        target_.write_register(n, values[n]);
    }
    return OK;
}

std::string GdbStub::read_register(std::string_view args) const {
    const auto number = rsp::parse_hex_number(args);
    if (!number) {
        return BAD_ARGUMENTS;
    }
    // Asked for by itself, an unreadable register is an error, not the zero that the full dump
    // puts in its place.
    const auto value = target_.read_register(*number);
    return value ? rsp::word_to_hex(*value) : NO_ACCESS;
}

std::string GdbStub::write_register(std::string_view args) {
    const size_t equals = args.find('=');
    if (equals == std::string_view::npos) {
        return BAD_ARGUMENTS;
    }
    // The number is plain hex, but the value is in target byte order: "f=00010008" sets register
    // 15 to 0x08000100.
    const auto number = rsp::parse_hex_number(args.substr(0, equals));
    const auto value = rsp::word_from_hex(args.substr(equals + 1));
    if (!number || !value) {
        return BAD_ARGUMENTS;
    }
    return target_.write_register(*number, *value) ? OK : NO_ACCESS;
}

std::string GdbStub::read_memory(std::string_view args) {
    const auto range = parse_address_length(args, false);
    if (!range) {
        return BAD_ARGUMENTS;
    }
    const auto& [start, count, data] = *range;
    // A longer read gets the part that fits in a packet; the client asks again for the rest.
    const size_t length = std::min<size_t>(count, PACKET_SIZE / HEX_DIGITS_PER_BYTE);
    const std::string bytes = target_.read_memory(start, length);
    // No bytes at all is an error only if some were asked for; whatever else comes back is sent as
    // it is, even when shorter than requested.
    if (bytes.empty() && length > 0) {
        return NO_ACCESS;
    }
    return rsp::to_hex(bytes);
}

// "M" sends the bytes in hex, "X" as escaped binary.
std::string GdbStub::write_memory(std::string_view args, bool binary) {
    const auto range = parse_address_length(args, true);
    if (!range) {
        return BAD_ARGUMENTS;
    }
    const auto& [start, count, data] = *range;
    const auto bytes = binary ? rsp::unescape(data) : rsp::from_hex(data);
    // The announced length counts decoded bytes, not characters in the packet, so the check comes
    // after decoding and before memory is touched.
    if (!bytes || bytes->size() != count) {
        return BAD_ARGUMENTS;
    }
    return target_.write_memory(start, *bytes) == bytes->size() ? OK : NO_ACCESS;
}

// "TYPE,ADDRESS,KIND": 0 and 1 breakpoints, 2 write, 3 read and 4 access watchpoints.
std::string GdbStub::change_point(bool insert, std::string_view args) {
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) {
        return BAD_ARGUMENTS;
    }
    const auto type = rsp::parse_hex_number(args.substr(0, comma));
    // Conditions and commands after ';' are for agents the stub does not have.
    const auto range =
        parse_address_length(args.substr(comma + 1, args.find(';') - comma - 1), false);
    if (!type || !range) {
        return BAD_ARGUMENTS;
    }
    // For breakpoints the third field must parse but is otherwise unused; for watchpoints it is
    // the length in bytes. "2,20000000,4" watches writes to the four bytes from 0x20000000.
    const auto& [start, count, data] = *range;
    switch (*type) {
        case 0:
        case 1:
            if (insert) {
                return target_.add_breakpoint(start) ? OK : ALL_IN_USE;
            }
            target_.remove_breakpoint(start);
            return OK;
        case 2:
        case 3:
        case 4: {
            if (count == 0) {
                return BAD_ARGUMENTS;
            }
            constexpr Cpu::WatchKind KINDS[] = {Cpu::WatchKind::Write, Cpu::WatchKind::Read,
                                                Cpu::WatchKind::Access};
            // Types 2, 3 and 4 become indexes 0, 1 and 2, so `KINDS` must stay in the protocol's
            // order.
            const Cpu::Watchpoint watchpoint{start, count, KINDS[*type - 2]};
            if (insert) {
                return target_.add_watchpoint(watchpoint) ? OK : ALL_IN_USE;
            }
            return target_.remove_watchpoint(watchpoint) ? OK : BAD_ARGUMENTS;
        }
        default:
            return "";  // not supported
    }
}

GdbStub::Response GdbStub::resume(std::string_view action) {
    // "c" or "C sig" with an optional address after it; a given address is where to resume.
    const size_t at = action.find_first_of(";:");
    const std::string_view resume_address =
        action.front() == 'c' && action.size() > 1 && at == std::string_view::npos
            ? action.substr(1)
            : std::string_view{};
    // Only a bare `c` can bring an address: "c8000100" moves the PC to 0x8000100 first, while in
    // "c:1" from a vCont the 1 is a thread, which the colon gives away.
    if (!resume_address.empty()) {
        const auto address = rsp::parse_hex_number(resume_address);
        if (!address) {
            return reply(BAD_ARGUMENTS);
        }
        target_.write_register(static_cast<unsigned>(CoreRegister::PC), *address);
    }
    return {Response::Then::Resume, {}};
}

// The target has stopped again by the time this returns, so the stop reply is the answer to the
// packet itself.
GdbStub::Response GdbStub::step() {
    return {Response::Then::Reply, stop_replies(target_.step())};
}

std::string GdbStub::stop_reply(const DebugTarget::Stop& stop) const {
    using Kind = DebugTarget::Stop::Kind;
    std::string text = "T";
    text += stop.kind == Kind::Interrupted ? SIGNAL_INTERRUPT : SIGNAL_TRAP;
    if (stop.kind == Kind::Watchpoint && stop.watch) {
        constexpr const char* NAMES[] = {"watch", "rwatch", "awatch"};
        char field[32];
        // The name is looked up by the numeric value of the watch kind, so the enumerators must
        // run write, read, access from zero. A write caught at 0x20000010 gives
        // "T05watch:20000010;thread:1;".
        std::snprintf(field, sizeof field, "%s:%x;",
                      NAMES[static_cast<size_t>(stop.watch->watchpoint.kind)], stop.watch->address);
        text += field;
    }
    return text + "thread:1;";
}

std::vector<std::string> GdbStub::stop_replies(const DebugTarget::Stop& stop) {
    last_stop_ = stop;
    std::vector<std::string> replies;
    if (!stop.reason.empty()) {
        // Console text has to precede the stop reply, because the debugger stops waiting for
        // output once it has that reply.
        replies.push_back("O" + rsp::to_hex("f303sim: " + stop.reason + "\n"));
    }
    replies.push_back(stop_reply(stop));
    return replies;
}

}  // namespace f303sim
