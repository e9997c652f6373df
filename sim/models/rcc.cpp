/*
 * Turns register writes and the passing of time into the state of the oscillators, the PLL and the
 * system clock switch, and works out the clock frequencies from it. A write to CR or CFGR sets on
 * flags and the times at which sources become ready; advance() later turns due times into ready
 * flags. After either, the switch is tried again. Delays count from the model's present time, so
 * advance() has to bring it up to date before a write.
 */
#include "rcc.h"

#include <algorithm>

namespace f303sim {
namespace {

constexpr uint32_t CFGR_PLL_FIELDS =
    Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLXTPRE | Rcc::CFGR_PLLMUL.mask();
// SWS is read-only and so left out, which keeps its bits zero in the stored word and lets
// cfgr_value() OR the live switch state in.
constexpr uint32_t CFGR_WRITABLE = in(Rcc::REGISTERS, Rcc::CFGR).writable();
constexpr uint32_t CFGR2_WRITABLE = in(Rcc::REGISTERS, Rcc::CFGR2).writable();
// PLLXTPRE is the same bit as PREDIV's least significant one.
constexpr uint32_t PREDIV_LOW_BIT = Rcc::CFGR2_PREDIV.place(1);
constexpr uint32_t CR_HSICAL =
    in(Rcc::REGISTERS, Rcc::CR).reset & in(Rcc::REGISTERS, Rcc::CR).bit("HSICAL");

// An external clock in bypass mode needs no crystal start-up, only a few clock cycles.
constexpr Picoseconds HSE_BYPASS_STARTUP = microseconds(1);

// HPRE: 0xxx is /1, then /2, /4, /8, /16, /64, /128, /256, /512.
constexpr unsigned ahb_shift(uint32_t hpre) {
    constexpr unsigned shifts[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    // HPRE 1011 is index 11, shift 4, so /16; 1100 gives 6, so /64, as there is no /32.
    return shifts[hpre & 0xFU];
}

// PPREx: 0xx is /1, then /2, /4, /8, /16.
constexpr unsigned apb_shift(uint32_t ppre) {
    return (ppre & 4U) != 0 ? (ppre & 3U) + 1U : 0U;
}

}  // namespace

uint32_t Rcc::cfgr_value() const {
    // CFGR2 holds the one copy of the shared bit, so CFGR and CFGR2 cannot disagree about it.
    const uint32_t xtpre = (state_.cfgr2 & PREDIV_LOW_BIT) != 0 ? CFGR_PLLXTPRE : 0U;
    return (state_.cfgr & ~CFGR_PLLXTPRE) | xtpre | CFGR_SWS.place(state_.sws);
}

std::span<const StoredRegister<Rcc::State>> Rcc::stored() {
    // Static, because the returned span points into it. CR, CFGR and CFGR2 are left out since
    // their accesses need more than a masked store.
    static constexpr StoredRegister<State> plain[] = {
        {&State::apb2rstr, in(REGISTERS, APB2RSTR)}, {&State::apb1rstr, in(REGISTERS, APB1RSTR)},
        {&State::ahbenr, in(REGISTERS, AHBENR)},     {&State::apb2enr, in(REGISTERS, APB2ENR)},
        {&State::apb1enr, in(REGISTERS, APB1ENR)},   {&State::ahbrstr, in(REGISTERS, AHBRSTR)},
        {&State::cfgr3, in(REGISTERS, CFGR3)},
    };
    return plain;
}

std::optional<uint32_t> Rcc::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case CR:
            value = (state_.hsi_on ? CR_HSION : 0U) | (state_.hsi_ready ? CR_HSIRDY : 0U) |
                    state_.cr_trim | CR_HSICAL | (state_.hse_on ? CR_HSEON : 0U) |
                    (state_.hse_ready ? CR_HSERDY : 0U) | (state_.hse_bypass ? CR_HSEBYP : 0U) |
                    (state_.pll_on ? CR_PLLON : 0U) | (state_.pll_ready ? CR_PLLRDY : 0U);
            break;
        case CFGR:
            value = cfgr_value();
            break;
        case CFGR2:
            value = state_.cfgr2;
            break;
        default:
            return read_stored(state_, stored(), offset, size);
    }
    return extract_lanes(value, offset, size);
}

bool Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3U) {
        case CR:
            // Merging with the full register keeps the untouched lanes: a byte write of 0x01 at
            // offset 3 asks for PLLON and leaves the oscillator bits as they read.
            write_cr(merge_lanes(*read(CR, 4), offset, size, value));
            return true;
        case CFGR:
            // Merged with what reads back, not with state_.cfgr, or a byte write to SW would bring
            // in PLLXTPRE as zero and clear the shared bit.
            write_cfgr(merge_lanes(cfgr_value(), offset, size, value));
            return true;
        case CFGR2: {
            uint32_t written = merge_lanes(state_.cfgr2, offset, size, value) & CFGR2_WRITABLE;
            // The pre-divider may change only while the PLL is off.
            if (state_.pll_on) {
                written = (written & ~CFGR2_PREDIV.mask()) | (state_.cfgr2 & CFGR2_PREDIV.mask());
            }
            state_.cfgr2 = written;
            return true;
        }
        default:
            return write_stored(state_, stored(), offset, size, value);
    }
}

bool Rcc::system_clock_uses(uint32_t oscillator) const {
    if (state_.sws == oscillator) {
        return true;
    }
    // PLLSRC is frozen while the PLL is on, so this is the source the PLL runs from.
    const uint32_t pll_source = (state_.cfgr & CFGR_PLLSRC) != 0 ? SOURCE_HSE : SOURCE_HSI;
    return state_.sws == SOURCE_PLL && pll_source == oscillator;
}

bool Rcc::pll_source_ready() const {
    return (state_.cfgr & CFGR_PLLSRC) != 0 ? state_.hse_ready : state_.hsi_ready;
}

void Rcc::start_pll_lock(Picoseconds from) {
    // A lock already pending is left alone, so further writes to CR do not push its end back.
    if (state_.pll_on && !state_.pll_ready && state_.pll_ready_at == NEVER && pll_source_ready() &&
        !faults_.pll_never_locks) {
        state_.pll_ready_at = from + board_.pll_lock;
    }
}

void Rcc::write_cr(uint32_t value) {
    state_.cr_trim = value & CR_HSITRIM.mask();

    // An oscillator feeding the system clock, directly or through the PLL, cannot be stopped;
    // nor can the PLL while it is the system clock.
    const bool hsi_on = (value & CR_HSION) != 0 || system_clock_uses(SOURCE_HSI);
    const bool hse_on = (value & CR_HSEON) != 0 || system_clock_uses(SOURCE_HSE);
    const bool pll_on = (value & CR_PLLON) != 0 || state_.sws == SOURCE_PLL;

    // Timed on the change from off to on: writing HSION again neither restarts the start-up nor
    // drops the ready flag.
    if (hsi_on && !state_.hsi_on) {
        state_.hsi_ready_at = now_ + board_.hsi_startup;
    } else if (!hsi_on) {
        state_.hsi_ready = false;
        state_.hsi_ready_at = NEVER;
    }
    state_.hsi_on = hsi_on;

    // Taken before the start-up below is timed, so one write setting HSEBYP and HSEON together
    // gets the bypass delay of 1 us.
    if (!state_.hse_on) {
        state_.hse_bypass = (value & CR_HSEBYP) != 0;  // writable only while the HSE is off
    }
    if (hse_on && !state_.hse_on && !faults_.hse_never_ready) {
        state_.hse_ready_at = now_ + (state_.hse_bypass ? HSE_BYPASS_STARTUP : board_.hse_startup);
    } else if (!hse_on) {
        state_.hse_ready = false;
        state_.hse_ready_at = NEVER;
    }
    state_.hse_on = hse_on;

    if (!pll_on) {
        state_.pll_ready = false;
        state_.pll_ready_at = NEVER;
    }
    state_.pll_on = pll_on;
    if (!pll_source_ready() && !state_.pll_ready) {
        state_.pll_ready_at = NEVER;  // locks only once its input runs
    }
    // These two come last because they read the on and ready flags settled above.
    start_pll_lock(now_);
    follow_clock_switch();
}

void Rcc::write_cfgr(uint32_t value) {
    uint32_t written = value & CFGR_WRITABLE;
    if (state_.pll_on) {
        written = (written & ~CFGR_PLL_FIELDS) | (state_.cfgr & CFGR_PLL_FIELDS);
    } else {
        state_.cfgr2 = (state_.cfgr2 & ~PREDIV_LOW_BIT) |
                       ((written & CFGR_PLLXTPRE) != 0 ? PREDIV_LOW_BIT : 0U);
    }
    state_.cfgr = written & ~CFGR_PLLXTPRE;
    // SW may name a source that is not ready yet; it stays stored, and advance() tries the switch
    // again when a source becomes ready.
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
    // The value 3 matches no source, so SWS stays as it is.
    const uint32_t selected = CFGR_SW.extract(state_.cfgr);
    const bool ready = (selected == SOURCE_HSI && state_.hsi_ready) ||
                       (selected == SOURCE_HSE && state_.hse_ready) ||
                       (selected == SOURCE_PLL && state_.pll_ready);
    if (ready) {
        state_.sws = selected;
    }
}

// With the default delays, switch on the HSE and the PLL fed by it at 0, then advance to 5 ms: the
// HSE is ready at 2 ms, that event starts the lock, and the loop completes it at 2.2 ms. `now`
// must be before NEVER, or the loop would not end.
void Rcc::advance(Picoseconds now) {
    // In time order, so that the PLL locks a fixed time after its input became ready.
    while (next_event() <= now) {
        const Picoseconds at = next_event();
        if (state_.hsi_ready_at == at) {
            state_.hsi_ready = true;
            state_.hsi_ready_at = NEVER;
        } else if (state_.hse_ready_at == at) {
            state_.hse_ready = true;
            state_.hse_ready_at = NEVER;
        } else {
            state_.pll_ready = true;
            state_.pll_ready_at = NEVER;
        }
        // Counted from the event's own time, not from `now`, which may be much later.
        start_pll_lock(at);
        follow_clock_switch();
    }
    now_ = now;
}

Picoseconds Rcc::next_event() const {
    return std::min({state_.hsi_ready_at, state_.hse_ready_at, state_.pll_ready_at});
}

uint32_t Rcc::pll_hz() const {
    // PLLMUL 0000 is x2, up to x16; 1111 is x16 as well.
    const uint32_t multiplier = std::min(CFGR_PLLMUL.extract(state_.cfgr) + 2U, 16U);
    // HSE at 8 MHz with PREDIV 0 and PLLMUL 7 gives 8 / 1 * 9 = 72 MHz; from the HSI the input is
    // 4 MHz, so the most is 64 MHz.
    const uint32_t input = (state_.cfgr & CFGR_PLLSRC) != 0
                               ? board_.hse_hz / (CFGR2_PREDIV.extract(state_.cfgr2) + 1U)
                               : HSI_HZ / 2U;
    return input * multiplier;
}

Clocks Rcc::clocks() const {
    Clocks clocks;
    switch (state_.sws) {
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
    // Both APB clocks divide HCLK, so HPRE slows them too: 72 MHz with HPRE 0 and PPRE1 100 gives
    // 36 MHz on PCLK1.
    clocks.hclk = clocks.sysclk >> ahb_shift(CFGR_HPRE.extract(state_.cfgr));
    clocks.pclk1 = clocks.hclk >> apb_shift(CFGR_PPRE1.extract(state_.cfgr));
    clocks.pclk2 = clocks.hclk >> apb_shift(CFGR_PPRE2.extract(state_.cfgr));
    // USART1SW: PCLK2, SYSCLK, LSE (not modelled, so not running), HSI.
    switch (CFGR3_USART1SW.extract(state_.cfgr3)) {
        case 0:
            clocks.usart1 = clocks.pclk2;
            break;
        case 1:
            clocks.usart1 = clocks.sysclk;
            break;
        case 3:
            clocks.usart1 = state_.hsi_ready ? HSI_HZ : 0U;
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
            return (state_.ahbenr & gate.bit) != 0;
        case APB2ENR:
            return (state_.apb2enr & gate.bit) != 0;
        case APB1ENR:
            return (state_.apb1enr & gate.bit) != 0;
        default:
            return false;
    }
}

}  // namespace f303sim
