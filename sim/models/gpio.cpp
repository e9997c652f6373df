#include "gpio.h"

#include "unreachable.h"

namespace f303sim {
namespace {

constexpr uint32_t LCKR_LCKK = 1U << 16;
constexpr uint32_t PULL_UP = 1;

struct ResetValues {
    uint32_t moder;
    uint32_t ospeedr;
    uint32_t pupdr;
};

// Port A keeps SWDIO/SWCLK/JTDI (PA13-15) and port B JTDO/NJTRST (PB3-4) on their debug
// function after reset, with the pulls and speed the reference manual gives.
ResetValues reset_values(char port) {
    switch (port) {
        case 'A':
            return {0xA8000000U, 0x0C000000U, 0x64000000U};
        case 'B':
            return {0x00000280U, 0x000000C0U, 0x00000100U};
        default:
            return {0, 0, 0};
    }
}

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

GpioPort::GpioPort(char name) : name_(name) {
    const ResetValues reset = reset_values(name);
    moder_ = reset.moder;
    ospeedr_ = reset.ospeedr;
    pupdr_ = reset.pupdr;
    for (unsigned pin = 0; pin < PINS; ++pin) {
        published_[pin] = level(pin);
    }
}

uint32_t GpioPort::alternate_function(unsigned pin) const {
    const uint32_t reg = pin < 8 ? afrl_ : afrh_;
    return Field{4 * (pin % 8), 4}.extract(reg);
}

PinLevel GpioPort::level(unsigned pin) const {
    bool high = false;
    switch (mode(pin)) {
        case MODE_OUTPUT:
            high = ((odr_ >> pin) & 1U) != 0;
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
    if (high && ((otyper_ >> pin) & 1U) != 0) {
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
                high = Field{2 * pin, 2}.extract(pupdr_) == PULL_UP;
                break;
            }
        }
        idr |= (high ? 1U : 0U) << pin;
    }
    return idr;
}

std::span<const StoredRegister<GpioPort>> GpioPort::config_registers() {
    // A one-bit-per-pin register has only sixteen fields.
    static constexpr StoredRegister<GpioPort> registers[] = {
        {&GpioPort::moder_, MODER, 0xFFFFFFFFU},     {&GpioPort::otyper_, OTYPER, 0xFFFFU},
        {&GpioPort::ospeedr_, OSPEEDR, 0xFFFFFFFFU}, {&GpioPort::pupdr_, PUPDR, 0xFFFFFFFFU},
        {&GpioPort::afrl_, AFRL, 0xFFFFFFFFU},       {&GpioPort::afrh_, AFRH, 0xFFFFFFFFU},
    };
    return registers;
}

// The fields of the locked pins in the configuration register at `offset`.
uint32_t GpioPort::frozen_fields(uint32_t offset) const {
    if (!locked_) {
        return 0;
    }
    switch (offset & ~3U) {
        case OTYPER:
            return field_mask(lock_pins_, 1, 0);
        case AFRL:
            return field_mask(lock_pins_, 4, 0);
        case AFRH:
            return field_mask(lock_pins_, 4, 8);
        default:  // MODER, OSPEEDR, PUPDR
            return field_mask(lock_pins_, 2, 0);
    }
}

std::optional<uint32_t> GpioPort::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case IDR:
            value = input_data();
            break;
        case ODR:
            value = odr_;
            break;
        case BSRR:
        case BRR:
            value = 0;  // write-only
            break;
        case LCKR:
            value = lock_pins_ | (locked_ ? LCKR_LCKK : 0U);
            break;
        default:
            return read_stored(*this, config_registers(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

bool GpioPort::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case IDR:
            break;  // read-only
        case ODR:
            odr_ = merge_lanes(odr_, offset, size, value) & 0xFFFFU;
            break;
        case BSRR: {
            // Set wins over reset when both name a pin.
            const uint32_t bits = place_lanes(offset, size, value);
            odr_ = ((odr_ & ~(bits >> 16)) | bits) & 0xFFFFU;
            break;
        }
        case LCKR:
            write_lock(merge_lanes(lock_pins_, offset, size, value));
            break;
        case BRR:
            odr_ &= ~place_lanes(offset, size, value) & 0xFFFFU;
            break;
        default:
            if (!write_stored(*this, config_registers(), offset, size, value,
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
    if (locked_) {
        return;
    }
    const uint32_t pins = value & 0xFFFFU;
    const bool key = (value & LCKR_LCKK) != 0;
    const bool continues =
        pins == lock_pins_ && ((lock_step_ == 1 && !key) || (lock_step_ == 2 && key));
    lock_pins_ = pins;
    if (continues) {
        ++lock_step_;
    } else {
        lock_step_ = key ? 1U : 0U;
    }
    if (lock_step_ == 3) {
        locked_ = true;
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
