/*
 * Finds the window holding an address by binary search and passes the access to that window's
 * model. Reads and writes take the same path: window_at, route, the model, then the access
 * listener. An access that route or the model turns down goes to report instead, which counts
 * repeats and calls the reporter for the first one only. peek follows the path without reports or
 * listener. A window pointer lasts until the next attach, which may move the vector's elements.
 */
#include "bus.h"

#include <algorithm>

namespace f303sim {

// Inserts in base order, which the searches in window_at depend on. The insertion can shift later
// windows, so the remembered index goes back to 0, valid now that there is at least one window.
void Bus::attach(Window window) {
    const auto place =
        std::upper_bound(windows_.begin(), windows_.end(), window.base,
                         [](uint32_t base, const Window& other) { return base < other.base; });
    windows_.insert(place, std::move(window));
    last_found_ = 0;
}

const Bus::Window* Bus::window_at(uint32_t address) const {
    if (last_found_ < windows_.size()) {
        const Window& last = windows_[last_found_];
        // One unsigned comparison tests both ends: for base 0x40000000, address 0x3FFFFFFC wraps
        // to 0xFFFFFFFC, which is not below the size.
        if (address - last.base < last.size) {
            return &last;
        }
    }
    // The first window starting beyond the address; only the one before it can hold the address.
    // With none before it, the address lies below every window.
    auto after =
        std::upper_bound(windows_.begin(), windows_.end(), address,
                         [](uint32_t value, const Window& window) { return value < window.base; });
    if (after == windows_.begin()) {
        return nullptr;
    }
    const Window& window = *std::prev(after);
    if (address - window.base >= window.size) {
        return nullptr;
    }
    // Only a hit is remembered, so a lookup that finds nothing leaves the previous window in
    // place.
    last_found_ = static_cast<size_t>(std::prev(after) - windows_.begin());
    return &window;
}

void Bus::report(BusReport::Kind kind, const Window& window, const BusAccess& access,
                 const std::string& field) {
    // Size, pc and time are not in the key. A register polled 1000 times from two places makes one
    // entry with count 1000 that keeps the first access's pc and time.
    const auto key = std::make_tuple(access.address, access.write, access.by_debugger, kind, field);
    auto found = reports_.find(key);
    if (found != reports_.end()) {
        ++found->second.count;
        return;
    }
    const BusReport entry{kind,   window.name, access.address - window.base + window.offset_bias,
                          access, 1,           field};
    reports_.emplace(key, entry);
    if (reporter_) {
        reporter_(entry);
    }
}

std::pair<Peripheral*, uint32_t> Bus::route(const Window& window, const BusAccess& access) {
    // Tested before the clock, so a block without a model is reported as NotModelled even while
    // its clock is off.
    if (window.model == nullptr) {
        report(BusReport::Kind::NotModelled, window, access);
        return {nullptr, 0};
    }
    // An unclocked peripheral's registers read as zero and ignore writes.
    if (window.gate && clock_check_ && !clock_check_(*window.gate)) {
        report(BusReport::Kind::ClockOff, window, access);
        return {nullptr, 0};
    }
    return {window.model, access.address - window.base + window.offset_bias};
}

std::optional<uint32_t> Bus::read(const BusAccess& access) {
    const Window* window = window_at(access.address);
    if (window == nullptr) {
        return std::nullopt;
    }
    const auto [model, offset] = route(*window, access);
    // Zero, not nullopt: the block exists, and nullopt would tell the caller of a bus error.
    if (model == nullptr) {
        return 0U;
    }
    const std::optional<uint32_t> value = model->read(offset, access.size);
    if (!value) {
        report(BusReport::Kind::NotModelled, *window, access);
        return 0U;
    }
    if (access_listener_) {
        access_listener_(*window, offset, access, *value);
    }
    return value;
}

std::optional<uint32_t> Bus::peek(uint32_t address, unsigned size) const {
    const Window* window = window_at(address);
    if (window == nullptr) {
        return std::nullopt;
    }
    // Answers zero in the cases where read would report and return zero.
    if (window->model == nullptr ||
        (window->gate && clock_check_ && !clock_check_(*window->gate))) {
        return 0U;
    }
    return window->model->peek(address - window->base + window->offset_bias, size).value_or(0U);
}

bool Bus::write(const BusAccess& access, uint32_t value) {
    const Window* window = window_at(access.address);
    if (window == nullptr) {
        return false;
    }
    const auto [model, offset] = route(*window, access);
    if (model == nullptr) {
        return true;
    }
    if (model->write(offset, access.size, value)) {
        if (access_listener_) {
            access_listener_(*window, offset, access, value);
        }
        // Runs only after the model has taken the write, so a refused write is reported once, as
        // NotModelled, and not again by field.
        report_unmodelled_fields(*window, *model, offset, access, value);
    } else {
        report(BusReport::Kind::NotModelled, *window, access);
    }
    return true;
}

void Bus::report_unmodelled_fields(const Window& window, const Peripheral& model, uint32_t offset,
                                   const BusAccess& access, uint32_t value) {
    const Register* reg = register_at(model.registers(), offset);
    if (reg == nullptr) {
        return;
    }
    // The bits written as 1 that fall in unmodelled fields. Writing zeros to such a field reports
    // nothing, and one write can report several fields.
    const uint32_t set = place_lanes(offset, access.size, value) & reg->mask(Access::Unmodelled);
    for (const Field& field : reg->fields) {
        if (field.access == Access::Unmodelled && (set & field.mask()) != 0) {
            report(BusReport::Kind::UnmodelledField, window, access,
                   std::string(reg->name) + "." + std::string(field.name));
        }
    }
}

bool Bus::drifts(uint32_t address) const {
    const Window* window = window_at(address);
    return window != nullptr && window->model != nullptr &&
           window->model->drifts(address - window->base + window->offset_bias);
}

std::vector<BusReport> Bus::reports() const {
    std::vector<BusReport> all;
    all.reserve(reports_.size());
    // The address comes first in the key, so the map's own order is address order.
    for (const auto& [key, entry] : reports_) {
        all.push_back(entry);
    }
    return all;
}

}  // namespace f303sim
