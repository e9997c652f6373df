// Address decoding of the peripheral and system control spaces: each address belongs to a
// block the chip has (modelled or not) or to nothing. Accesses to blocks or registers that are
// not modelled, or to a peripheral whose clock is off, are reported once per address and kind,
// and read as zero; so is a write setting a field its model's table marks unmodelled, once per
// field. Accesses where the chip has nothing are bus errors.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "peripheral.h"
#include "rcc.h"

namespace f303sim {

struct BusAccess {
    uint32_t address;
    unsigned size;
    bool write;
    uint32_t pc;               // start of the instruction block that made it
    bool by_debugger = false;  // made by a debugger rather than by the firmware; pc says nothing
    Picoseconds time = 0;
};

struct BusReport {
    enum class Kind { NotModelled, ClockOff, UnmodelledField };
    Kind kind;
    std::string block;  // the peripheral's name
    uint32_t offset;    // within the block
    BusAccess access;
    uint64_t count = 1;  // accesses of this kind to this address (and field) so far
    std::string field;   // for UnmodelledField: the register and field, as in CFGR.MCO
};

class Bus {
  public:
    struct Window {
        std::string name;
        uint32_t base;
        uint32_t size;
        Peripheral* model = nullptr;  // null for a block of the chip that is not modelled
        std::optional<ClockGate> gate = std::nullopt;  // the clock the block needs
        uint32_t offset_bias = 0;                      // added to the offset within the window
    };
    using ClockCheck = std::function<bool(const ClockGate&)>;
    using Reporter = std::function<void(const BusReport&)>;
    // An access a model took: its window, the offset in it and the value read or written.
    using AccessListener =
        std::function<void(const Window&, uint32_t offset, const BusAccess&, uint32_t value)>;

    void attach(Window window);
    void set_clock_check(ClockCheck check) { clock_check_ = std::move(check); }
    void on_report(Reporter reporter) { reporter_ = std::move(reporter); }
    void on_access(AccessListener listener) { access_listener_ = std::move(listener); }

    const Window* window_at(uint32_t address) const;
    // Every block, in address order.
    const std::vector<Window>& windows() const { return windows_; }
    // nullopt for a bus error.
    std::optional<uint32_t> read(const BusAccess& access);
    // A debugger's read: what a read would return, with no side effect and no report; nullopt
    // where the chip has nothing.
    std::optional<uint32_t> peek(uint32_t address, unsigned size) const;
    // False for a bus error.
    bool write(const BusAccess& access, uint32_t value);
    bool drifts(uint32_t address) const;

    // Every distinct report with how often it happened, in address order.
    std::vector<BusReport> reports() const;
    // For a board powered up afresh: nothing has happened yet.
    void forget_reports() { reports_.clear(); }

  private:
    // The window's model and the offset within it when the access may go there; otherwise
    // the access is reported and the model is null.
    std::pair<Peripheral*, uint32_t> route(const Window& window, const BusAccess& access);
    void report(BusReport::Kind kind, const Window& window, const BusAccess& access,
                const std::string& field = {});
    void report_unmodelled_fields(const Window& window, const Peripheral& model, uint32_t offset,
                                  const BusAccess& access, uint32_t value);

    std::vector<Window> windows_;  // sorted by base
    // The window found last: a polling loop's accesses, looked up several times each, hit it.
    // Windows do not overlap, so one holding the address is the one a search would find.
    mutable size_t last_found_ = 0;
    ClockCheck clock_check_;
    Reporter reporter_;
    AccessListener access_listener_;
    // By address, direction, maker, kind and field.
    std::map<std::tuple<uint32_t, bool, bool, BusReport::Kind, std::string>, BusReport> reports_;
};

}  // namespace f303sim
