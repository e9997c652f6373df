// One general-purpose I/O port (RM0316 GPIO chapter): mode, output type, speed, pull, input and
// output data, atomic set/reset, configuration lock and alternate-function selection. The level
// each pin drives is observable with the virtual time it changed.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>

#include "peripheral.h"

namespace f303sim {

enum class PinLevel : uint8_t { Low, High, Floating };

const char* to_string(PinLevel level);

// A pin of the chip: its port's letter and its number within the port.
struct Pin {
    char port;
    unsigned number;
    bool operator==(const Pin&) const = default;
};

// As the datasheet names it: "PB6".
std::string to_string(Pin pin);

class GpioPort : public Peripheral {
  public:
    static constexpr unsigned PINS = 16;

    static constexpr uint32_t MODER = 0x00;
    static constexpr uint32_t OTYPER = 0x04;
    static constexpr uint32_t OSPEEDR = 0x08;
    static constexpr uint32_t PUPDR = 0x0C;
    static constexpr uint32_t IDR = 0x10;
    static constexpr uint32_t ODR = 0x14;
    static constexpr uint32_t BSRR = 0x18;
    static constexpr uint32_t LCKR = 0x1C;
    static constexpr uint32_t AFRL = 0x20;
    static constexpr uint32_t AFRH = 0x24;
    static constexpr uint32_t BRR = 0x28;

  private:
    static constexpr auto WO = Access::WriteOnly;
    // One field per pin in each: two bits in MODER, OSPEEDR and PUPDR, four in AFRL and AFRH,
    // one in the others.
    static constexpr Field MODER_FIELDS[] = {{0, 32, "MODER"}};
    static constexpr Field OTYPER_FIELDS[] = {{0, 16, "OT"}};
    static constexpr Field OSPEEDR_FIELDS[] = {{0, 32, "OSPEEDR"}};
    static constexpr Field PUPDR_FIELDS[] = {{0, 32, "PUPDR"}};
    static constexpr Field IDR_FIELDS[] = {{0, 16, "IDR", Access::ReadOnly}};
    static constexpr Field ODR_FIELDS[] = {{0, 16, "ODR"}};
    static constexpr Field BSRR_FIELDS[] = {{0, 16, "BS", WO}, {16, 16, "BR", WO}};
    static constexpr Field LCKR_FIELDS[] = {{0, 16, "LCK"}, {16, 1, "LCKK"}};
    static constexpr Field AFRL_FIELDS[] = {{0, 32, "AFRL"}};
    static constexpr Field AFRH_FIELDS[] = {{0, 32, "AFRH"}};
    static constexpr Field BRR_FIELDS[] = {{0, 16, "BR", WO}};

  public:
    // The reset values of ports C to F; A and B keep their debug pins (reset_state()).
    static constexpr Register REGISTERS[] = {
        {"MODER", MODER, 0, MODER_FIELDS},
        {"OTYPER", OTYPER, 0, OTYPER_FIELDS},
        {"OSPEEDR", OSPEEDR, 0, OSPEEDR_FIELDS},
        {"PUPDR", PUPDR, 0, PUPDR_FIELDS},
        {"IDR", IDR, 0, IDR_FIELDS},
        {"ODR", ODR, 0, ODR_FIELDS},
        {"BSRR", BSRR, 0, BSRR_FIELDS},
        {"LCKR", LCKR, 0, LCKR_FIELDS},
        {"AFRL", AFRL, 0, AFRL_FIELDS},
        {"AFRH", AFRH, 0, AFRH_FIELDS},
        {"BRR", BRR, 0, BRR_FIELDS},
    };

    static constexpr uint32_t MODE_INPUT = 0;
    static constexpr uint32_t MODE_OUTPUT = 1;
    static constexpr uint32_t MODE_ALTERNATE = 2;

    using PinListener = std::function<void(char port, unsigned pin, Picoseconds, PinLevel)>;

    // Port 'A' to 'F', with that port's reset configuration (the debug pins of A and B).
    explicit GpioPort(char name);

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    std::span<const Register> registers() const override { return REGISTERS; }

    // A peripheral output wired to `pin` on alternate function `function`, driving `level`
    // from `time` on. Times given for one pin never go backwards.
    void drive_alternate(unsigned pin, unsigned function, bool high, Picoseconds time);

    PinLevel level(unsigned pin) const;
    char name() const { return name_; }
    void on_pin_change(PinListener listener) { listener_ = std::move(listener); }

  private:
    // What a reset restores; the reset values differ from port to port.
    struct State {
        uint32_t moder = 0;
        uint32_t otyper = 0;
        uint32_t ospeedr = 0;
        uint32_t pupdr = 0;
        uint32_t odr = 0;
        uint32_t afrl = 0;
        uint32_t afrh = 0;
        uint32_t lock_pins = 0;
        bool locked = false;
        unsigned lock_step = 0;  // progress through the lock key sequence
    };
    static State reset_state(char port);

    struct Alternate {
        bool wired = false;
        unsigned function = 0;
        bool high = true;
    };

    uint32_t mode(unsigned pin) const { return Field{2 * pin, 2}.extract(state_.moder); }
    uint32_t alternate_function(unsigned pin) const;
    uint32_t input_data() const;
    // The configuration registers: one field per pin, frozen for locked pins.
    static std::span<const StoredRegister<State>> config_registers();
    uint32_t frozen_fields(uint32_t offset) const;
    void write_lock(uint32_t value);
    void publish(Picoseconds time);

    char name_;
    State state_;
    std::array<Alternate, PINS> alternate_{};
    std::array<PinLevel, PINS> published_{};
    PinListener listener_;
};

}  // namespace f303sim
