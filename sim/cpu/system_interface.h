// What the CPU core sees of the chip around it: memory it executes from and writes directly,
// devices reached through the bus at a virtual time, and the time at which something next
// happens on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtual_time.h"

namespace f303sim {

// Memory the core accesses without the bus models: host bytes shown at `base`.
struct MemoryRegion {
    uint32_t base;
    uint32_t size;
    uint8_t* bytes;
    bool writable;
};

// The addresses [address, address + size).
struct AddressRange {
    uint32_t address;
    uint32_t size;
};

struct DeviceAccessContext {
    Picoseconds time;
    uint32_t pc;  // start of the instruction block making the access
    // A debugger's access, which no instruction of the firmware made: pc is where the core
    // stands, not who accessed.
    bool by_debugger = false;
};

class SystemInterface {
  public:
    virtual ~SystemInterface() = default;

    virtual std::vector<MemoryRegion> memory() = 0;
    // A read of anything outside memory(); nullopt is a bus error.
    virtual std::optional<uint32_t> read(uint32_t address, unsigned size,
                                         const DeviceAccessContext& context) = 0;
    // False is a bus error.
    virtual bool write(uint32_t address, unsigned size, uint32_t value,
                       const DeviceAccessContext& context) = 0;
    // Whether reading `address` returns a value that changes between events.
    virtual bool drifts(uint32_t address) const = 0;

    virtual void advance(Picoseconds now) = 0;
    virtual Picoseconds next_event() const = 0;
    // The core's clock (HCLK) as the clock tree has it now.
    virtual uint32_t core_clock_hz() const = 0;
};

}  // namespace f303sim
