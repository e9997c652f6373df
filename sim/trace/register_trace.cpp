/*
 * Turns each register access the board reports into one line of text on a stream. The constructor
 * settles which peripherals are traced and only then registers a callback with the board. That
 * callback filters by window name and hands the access to the static line(), which looks the
 * register up and lays out time, origin, name, direction, value and fields.
 */
#include "register_trace.h"

#include <cstdio>

#include "hex.h"

namespace f303sim {
namespace {

// Seconds with nine decimals, from whole picoseconds, as the other traces print virtual time.
std::string seconds(Picoseconds time) {
    constexpr Picoseconds PER_SECOND = 1'000'000'000'000;
    constexpr Picoseconds PER_NANOSECOND = 1'000;
    char text[32];
    // Integer arithmetic only, so a long run loses no digits; what is below a nanosecond is cut,
    // not rounded: 1234567 ps gives 0.000001234 s.
    std::snprintf(text, sizeof text, "%llu.%09llu s",
                  static_cast<unsigned long long>(time / PER_SECOND),
                  static_cast<unsigned long long>(time % PER_SECOND / PER_NANOSECOND));
    return text;
}

// A one-bit field by its name when set; a wider one as NAME=value when not zero.
std::string decoded(const Register& reg, uint32_t placed) {
    std::string text;
    for (const Field& field : reg.fields) {
        const uint32_t value = field.extract(placed);
        if (value == 0) {
            continue;
        }
        text += "  " + std::string(field.name);
        if (field.width > 1) {
            text += "=" + std::to_string(value);
        }
    }
    return text;
}

}  // namespace

RegisterTrace::RegisterTrace(Board& board, std::ostream& out,
                             const std::set<std::string>& peripherals)
    : out_(out) {
    std::set<std::string> modelled;
    for (const Bus::Window& window : board.bus().windows()) {
        if (window.model != nullptr) {
            modelled.insert(window.name);
        }
    }
    for (const std::string& name : peripherals) {
        // A bad name throws before the callback is registered, so the board never keeps a pointer
        // to a half-built trace.
        if (!modelled.contains(name)) {
            std::string refusal = "no modelled peripheral " + name + " to trace (there are ";
            for (const std::string& each : modelled) {
                refusal += each == *modelled.begin() ? "" : ", ";
                refusal += each;
            }
            throw RegisterTraceError(refusal + ")");
        }
    }
    traced_ = peripherals.empty() ? modelled : peripherals;
    // The callback holds `this`, so the trace and its stream must live as long as the board can
    // report accesses.
    board.on_register_access([this](const Bus::Window& window, uint32_t offset,
                                    const BusAccess& access, uint32_t value) {
        // line() dereferences window.model; traced_ holds only names of modelled windows.
        if (traced_.contains(window.name)) {
            out_ << line(window, offset, access, value) << '\n';
        }
    });
}

std::string RegisterTrace::line(const Bus::Window& window, uint32_t offset, const BusAccess& access,
                                uint32_t value) {
    const Register* reg = register_at(window.model->registers(), offset);
    const std::string by = access.by_debugger ? "debugger   " : "pc " + hex(access.pc).substr(2);
    std::string name = window.name + ".";
    if (reg != nullptr) {
        name += std::string(reg->name);
        // Offset 0x26 starts at byte 2 of its word and adds "+2".
        if ((offset & 3U) != 0) {
            name += "+" + std::to_string(offset & 3U);
        }
    } else {
        name += hex(offset).substr(6);
    }
    char shown[16];
    std::snprintf(shown, sizeof shown, "0x%0*X", static_cast<int>(2 * access.size), value);
    std::string text = seconds(access.time) + "  " + by + "  " + name;
    // Pads to column 48; a text already that long still gets one space.
    text.append(text.size() < 48 ? 48 - text.size() : 1, ' ');
    text += std::string(access.write ? "write " : "read  ") + shown;
    if (reg != nullptr) {
        text += decoded(*reg, place_lanes(offset, access.size, value));
    }
    return text;
}

}  // namespace f303sim
