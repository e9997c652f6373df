#include "rcc.h"

#include <algorithm>

namespace f303sim {
namespace {

// Writable bits of each register on the STM32F303xB/C.
constexpr uint32_t CFGR_WRITABLE = 0x07FF3FF3U;  // SW, HPRE, PPRE1/2, PLLSRC..MCO, not SWS
constexpr uint32_t CFGR_PLL_FIELDS =
    Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLXTPRE | Rcc::CFGR_PLLMUL.mask();
constexpr uint32_t CFGR2_WRITABLE = 0x3FFFU;
constexpr uint32_t CFGR3_WRITABLE = 0x00FF0333U;
constexpr uint32_t AHBENR_WRITABLE = 0x317E0057U;
constexpr uint32_t APB2ENR_WRITABLE = 0x00077801U;
constexpr uint32_t APB1ENR_WRITABLE = 0x32FEC837U;
constexpr uint32_t AHBRSTR_WRITABLE = 0x317E0000U;
constexpr Field CFGR2_PREDIV{0, 4};
constexpr Field CFGR3_USART1SW{0, 2};
// HSICAL, the factory calibration: any fixed value will do.
constexpr uint32_t CR_HSICAL = Field{8, 8}.place(0x40);

// An external clock in bypass mode needs no crystal start-up, only a few clock cycles.
constexpr Picoseconds HSE_BYPASS_STARTUP = microseconds(1);

// HPRE: 0xxx is /1, then /2, /4, /8, /16, /64, /128, /256, /512.
constexpr unsigned ahb_shift(uint32_t hpre) {
    constexpr unsigned shifts[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return shifts[hpre & 0xFU];
}

// PPREx: 0xx is /1, then /2, /4, /8, /16.
constexpr unsigned apb_shift(uint32_t ppre) {
    return (ppre & 4U) != 0 ? (ppre & 3U) + 1U : 0U;
}

}  // namespace

uint32_t Rcc::cfgr_value() const {
    // PLLXTPRE is the same bit as PREDIV's least significant one.
    const uint32_t xtpre = (cfgr2_ & 1U) != 0 ? CFGR_PLLXTPRE : 0U;
    return (cfgr_ & ~CFGR_PLLXTPRE) | xtpre | CFGR_SWS.place(sws_);
}

std::span<const StoredRegister<Rcc>> Rcc::stored() {
    static constexpr StoredRegister<Rcc> registers[] = {
        {&Rcc::apb2rstr_, APB2RSTR, APB2ENR_WRITABLE},
        {&Rcc::apb1rstr_, APB1RSTR, APB1ENR_WRITABLE},
        {&Rcc::ahbenr_, AHBENR, AHBENR_WRITABLE},
        {&Rcc::apb2enr_, APB2ENR, APB2ENR_WRITABLE},
        {&Rcc::apb1enr_, APB1ENR, APB1ENR_WRITABLE},
        {&Rcc::ahbrstr_, AHBRSTR, AHBRSTR_WRITABLE},
        {&Rcc::cfgr3_, CFGR3, CFGR3_WRITABLE},
    };
    return registers;
}

std::optional<uint32_t> Rcc::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case CR:
            value = (hsi_on_ ? CR_HSION : 0U) | (hsi_ready_ ? CR_HSIRDY : 0U) | cr_trim_ |
                    CR_HSICAL | (hse_on_ ? CR_HSEON : 0U) | (hse_ready_ ? CR_HSERDY : 0U) |
                    (hse_bypass_ ? CR_HSEBYP : 0U) | (pll_on_ ? CR_PLLON : 0U) |
                    (pll_ready_ ? CR_PLLRDY : 0U);
            break;
        case CFGR:
            value = cfgr_value();
            break;
        case CFGR2:
            value = cfgr2_;
            break;
        default:
            return read_stored(*this, stored(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

bool Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case CR:
            write_cr(merge_lanes(*read(CR, 4), offset, size, value));
            return true;
        case CFGR:
            write_cfgr(merge_lanes(cfgr_value(), offset, size, value));
            return true;
        case CFGR2: {
            uint32_t written = merge_lanes(cfgr2_, offset, size, value) & CFGR2_WRITABLE;
            // The pre-divider may change only while the PLL is off.
            if (pll_on_) {
                written = (written & ~CFGR2_PREDIV.mask()) | (cfgr2_ & CFGR2_PREDIV.mask());
            }
            cfgr2_ = written;
            return true;
        }
        default:
            return write_stored(*this, stored(), offset, size, value);
    }
}

bool Rcc::system_clock_uses(uint32_t oscillator) const {
    if (sws_ == oscillator) {
        return true;
    }
    const uint32_t pll_source = (cfgr_ & CFGR_PLLSRC) != 0 ? SOURCE_HSE : SOURCE_HSI;
    return sws_ == SOURCE_PLL && pll_source == oscillator;
}

bool Rcc::pll_source_ready() const {
    return (cfgr_ & CFGR_PLLSRC) != 0 ? hse_ready_ : hsi_ready_;
}

void Rcc::start_pll_lock(Picoseconds from) {
    if (pll_on_ && !pll_ready_ && pll_ready_at_ == NEVER && pll_source_ready() &&
        !faults_.pll_never_locks) {
        pll_ready_at_ = from + board_.pll_lock;
    }
}

void Rcc::write_cr(uint32_t value) {
    cr_trim_ = value & CR_HSITRIM.mask();

    // An oscillator feeding the system clock, directly or through the PLL, cannot be stopped;
    // nor can the PLL while it is the system clock.
    const bool hsi_on = (value & CR_HSION) != 0 || system_clock_uses(SOURCE_HSI);
    const bool hse_on = (value & CR_HSEON) != 0 || system_clock_uses(SOURCE_HSE);
    const bool pll_on = (value & CR_PLLON) != 0 || sws_ == SOURCE_PLL;

    if (hsi_on && !hsi_on_) {
        hsi_ready_at_ = now_ + board_.hsi_startup;
    } else if (!hsi_on) {
        hsi_ready_ = false;
        hsi_ready_at_ = NEVER;
    }
    hsi_on_ = hsi_on;

    if (!hse_on_) {
        hse_bypass_ = (value & CR_HSEBYP) != 0;  // writable only while the HSE is off
    }
    if (hse_on && !hse_on_ && !faults_.hse_never_ready) {
        hse_ready_at_ = now_ + (hse_bypass_ ? HSE_BYPASS_STARTUP : board_.hse_startup);
    } else if (!hse_on) {
        hse_ready_ = false;
        hse_ready_at_ = NEVER;
    }
    hse_on_ = hse_on;

    if (!pll_on) {
        pll_ready_ = false;
        pll_ready_at_ = NEVER;
    }
    pll_on_ = pll_on;
    if (!pll_source_ready() && !pll_ready_) {
        pll_ready_at_ = NEVER;  // locks only once its input runs
    }
    start_pll_lock(now_);
    follow_clock_switch();
}

void Rcc::write_cfgr(uint32_t value) {
    uint32_t written = value & CFGR_WRITABLE;
    if (pll_on_) {
        written = (written & ~CFGR_PLL_FIELDS) | (cfgr_ & CFGR_PLL_FIELDS);
    } else {
        cfgr2_ = (cfgr2_ & ~1U) | ((written & CFGR_PLLXTPRE) != 0 ? 1U : 0U);
    }
    cfgr_ = written & ~CFGR_PLLXTPRE;
    follow_clock_switch();
}

void Rcc::hold_clock_switch(bool held) {
    switch_held_ = held;
    follow_clock_switch();
}

// The switch happens once the selected source is ready; until then SWS keeps the old one.
void Rcc::follow_clock_switch() {
    if (switch_held_) {
        return;
    }
    const uint32_t selected = CFGR_SW.extract(cfgr_);
    const bool ready = (selected == SOURCE_HSI && hsi_ready_) ||
                       (selected == SOURCE_HSE && hse_ready_) ||
                       (selected == SOURCE_PLL && pll_ready_);
    if (ready) {
        sws_ = selected;
    }
}

void Rcc::advance(Picoseconds now) {
    // In time order, so that the PLL locks a fixed time after its input became ready.
    while (next_event() <= now) {
        const Picoseconds at = next_event();
        if (hsi_ready_at_ == at) {
            hsi_ready_ = true;
            hsi_ready_at_ = NEVER;
        } else if (hse_ready_at_ == at) {
            hse_ready_ = true;
            hse_ready_at_ = NEVER;
        } else {
            pll_ready_ = true;
            pll_ready_at_ = NEVER;
        }
        start_pll_lock(at);
        follow_clock_switch();
    }
    now_ = now;
}

Picoseconds Rcc::next_event() const {
    return std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_});
}

uint32_t Rcc::pll_hz() const {
    // PLLMUL 0000 is x2, up to x16; 1111 is x16 as well.
    const uint32_t multiplier = std::min(CFGR_PLLMUL.extract(cfgr_) + 2U, 16U);
    const uint32_t input = (cfgr_ & CFGR_PLLSRC) != 0
                               ? board_.hse_hz / (CFGR2_PREDIV.extract(cfgr2_) + 1U)
                               : HSI_HZ / 2U;
    return input * multiplier;
}

Clocks Rcc::clocks() const {
    Clocks clocks;
    switch (sws_) {
        case SOURCE_HSE:
            clocks.sysclk = board_.hse_hz;
            break;
        case SOURCE_PLL:
            clocks.sysclk = pll_hz();
            break;
        default:
            clocks.sysclk = HSI_HZ;
            break;
    }
    clocks.hclk = clocks.sysclk >> ahb_shift(CFGR_HPRE.extract(cfgr_));
    clocks.pclk1 = clocks.hclk >> apb_shift(CFGR_PPRE1.extract(cfgr_));
    clocks.pclk2 = clocks.hclk >> apb_shift(CFGR_PPRE2.extract(cfgr_));
    // USART1SW: PCLK2, SYSCLK, LSE (not modelled, so not running), HSI.
    switch (CFGR3_USART1SW.extract(cfgr3_)) {
        case 0:
            clocks.usart1 = clocks.pclk2;
            break;
        case 1:
            clocks.usart1 = clocks.sysclk;
            break;
        case 3:
            clocks.usart1 = hsi_ready_ ? HSI_HZ : 0U;
            break;
        default:
            clocks.usart1 = 0;
            break;
    }
    return clocks;
}

bool Rcc::enabled(ClockGate gate) const {
    switch (gate.enable_register) {
        case AHBENR:
            return (ahbenr_ & gate.bit) != 0;
        case APB2ENR:
            return (apb2enr_ & gate.bit) != 0;
        case APB1ENR:
            return (apb1enr_ & gate.bit) != 0;
        default:
            return false;
    }
}

}  // namespace f303sim
