#include "gpio.h"

#include "unreachable.h"

namespace f303sim {
namespace {

constexpr uint32_t LCKR_LCKK = in(GpioPort::REGISTERS, GpioPort::LCKR).bit("LCKK");
constexpr uint32_t LCKR_PINS = in(GpioPort::REGISTERS, GpioPort::LCKR).bit("LCK");
constexpr uint32_t ODR_PINS = in(GpioPort::REGISTERS, GpioPort::ODR).writable();
constexpr Field BSRR_SET = in(GpioPort::REGISTERS, GpioPort::BSRR).field("BS");
constexpr Field BSRR_RESET = in(GpioPort::REGISTERS, GpioPort::BSRR).field("BR");
constexpr uint32_t PULL_UP = 1;

// A mask of the fields of the pins set in `pins`, for registers of `bits` bits per pin.
uint32_t field_mask(uint32_t pins, unsigned bits, unsigned first_pin) {
    uint32_t mask = 0;
    for (unsigned slot = 0; slot * bits < 32; ++slot) {
        if (((pins >> (first_pin + slot)) & 1U) != 0) {
            mask |= Field{slot * bits, bits}.mask();
        }
    }
    return mask;
}

}  // namespace

const char* to_string(PinLevel level) {
    switch (level) {
        case PinLevel::Low:
            return "low";
        case PinLevel::High:
            return "high";
        case PinLevel::Floating:
            return "floating";
    }
    unreachable();
}

std::string to_string(Pin pin) {
    return std::string("P") + pin.port + std::to_string(pin.number);
}

// Port A keeps SWDIO/SWCLK/JTDI (PA13-15) and port B JTDO/NJTRST (PB3-4) on their debug
// function after reset, with the pulls and speed the reference manual gives.
GpioPort::State GpioPort::reset_state(char port) {
    State state;
    switch (port) {
        case 'A':
            state.moder = 0xA8000000U;
            state.ospeedr = 0x0C000000U;
            state.pupdr = 0x64000000U;
            break;
        case 'B':
            state.moder = 0x00000280U;
            state.ospeedr = 0x000000C0U;
            state.pupdr = 0x00000100U;
            break;
        default:
            break;
    }
    return state;
}

GpioPort::GpioPort(char name) : name_(name), state_(reset_state(name)) {
    for (unsigned pin = 0; pin < PINS; ++pin) {
        published_[pin] = level(pin);
    }
}

// The pins let go as their configuration returns to reset; the lock is lifted.
void GpioPort::reset() {
    state_ = reset_state(name_);
    publish(now_);
}

uint32_t GpioPort::alternate_function(unsigned pin) const {
    const uint32_t reg = pin < 8 ? state_.afrl : state_.afrh;
    return Field{4 * (pin % 8), 4}.extract(reg);
}

PinLevel GpioPort::level(unsigned pin) const {
    bool high = false;
    switch (mode(pin)) {
        case MODE_OUTPUT:
            high = ((state_.odr >> pin) & 1U) != 0;
            break;
        case MODE_ALTERNATE: {
            const Alternate& source = alternate_[pin];
            if (!source.wired || source.function != alternate_function(pin)) {
                return PinLevel::Floating;
            }
            high = source.high;
            break;
        }
        default:
            return PinLevel::Floating;  // input or analog: not driven by the port
    }
    // An open-drain output lets go of the pin instead of driving it high.
    if (high && ((state_.otyper >> pin) & 1U) != 0) {
        return PinLevel::Floating;
    }
    return high ? PinLevel::High : PinLevel::Low;
}

uint32_t GpioPort::input_data() const {
    uint32_t idr = 0;
    for (unsigned pin = 0; pin < PINS; ++pin) {
        bool high = false;
        switch (level(pin)) {
            case PinLevel::High:
                high = true;
                break;
            case PinLevel::Low:
                break;
            case PinLevel::Floating: {
                // Undriven: it reads high only when pulled up.
                high = Field{2 * pin, 2}.extract(state_.pupdr) == PULL_UP;
                break;
            }
        }
        idr |= (high ? 1U : 0U) << pin;
    }
    return idr;
}

std::span<const StoredRegister<GpioPort::State>> GpioPort::config_registers() {
    static constexpr StoredRegister<State> plain[] = {
        {&State::moder, in(REGISTERS, MODER)},     {&State::otyper, in(REGISTERS, OTYPER)},
        {&State::ospeedr, in(REGISTERS, OSPEEDR)}, {&State::pupdr, in(REGISTERS, PUPDR)},
        {&State::afrl, in(REGISTERS, AFRL)},       {&State::afrh, in(REGISTERS, AFRH)},
    };
    return plain;
}

// The fields of the locked pins in the configuration register at `offset`.
uint32_t GpioPort::frozen_fields(uint32_t offset) const {
    if (!state_.locked) {
        return 0;
    }
    switch (offset & ~3U) {
        case OTYPER:
            return field_mask(state_.lock_pins, 1, 0);
        case AFRL:
            return field_mask(state_.lock_pins, 4, 0);
        case AFRH:
            return field_mask(state_.lock_pins, 4, 8);
        default:  // MODER, OSPEEDR, PUPDR
            return field_mask(state_.lock_pins, 2, 0);
    }
}

std::optional<uint32_t> GpioPort::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case IDR:
            value = input_data();
            break;
        case ODR:
            value = state_.odr;
            break;
        case BSRR:
        case BRR:
            value = 0;  // write-only
            break;
        case LCKR:
            value = state_.lock_pins | (state_.locked ? LCKR_LCKK : 0U);
            break;
        default:
            return read_stored(state_, config_registers(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

bool GpioPort::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case IDR:
            break;  // read-only
        case ODR:
            state_.odr = merge_lanes(state_.odr, offset, size, value) & ODR_PINS;
            break;
        case BSRR: {
            // Set wins over reset when both name a pin.
            const uint32_t bits = place_lanes(offset, size, value);
            state_.odr = (state_.odr & ~BSRR_RESET.extract(bits)) | BSRR_SET.extract(bits);
            break;
        }
        case LCKR:
            write_lock(merge_lanes(state_.lock_pins, offset, size, value));
            break;
        case BRR:
            state_.odr &= ~place_lanes(offset, size, value) & ODR_PINS;
            break;
        default:
            if (!write_stored(state_, config_registers(), offset, size, value,
                              frozen_fields(offset))) {
                return false;
            }
            break;
    }
    publish(now_);
    return true;
}

// The key sequence: LCKK=1, LCKK=0, LCKK=1, each with the same pin bits; any other write
// starts it over. Once locked, nothing changes the lock until reset.
void GpioPort::write_lock(uint32_t value) {
    if (state_.locked) {
        return;
    }
    const uint32_t pins = value & LCKR_PINS;
    const bool key = (value & LCKR_LCKK) != 0;
    const bool continues = pins == state_.lock_pins &&
                           ((state_.lock_step == 1 && !key) || (state_.lock_step == 2 && key));
    state_.lock_pins = pins;
    if (continues) {
        ++state_.lock_step;
    } else {
        state_.lock_step = key ? 1U : 0U;
    }
    if (state_.lock_step == 3) {
        state_.locked = true;
    }
}

void GpioPort::drive_alternate(unsigned pin, unsigned function, bool high, Picoseconds time) {
    alternate_[pin] = {true, function, high};
    publish(time);
}

void GpioPort::publish(Picoseconds time) {
    for (unsigned pin = 0; pin < PINS; ++pin) {
        const PinLevel now_level = level(pin);
        if (now_level != published_[pin]) {
            published_[pin] = now_level;
            if (listener_) {
                listener_(name_, pin, time, now_level);
            }
        }
    }
}

}  // namespace f303sim
