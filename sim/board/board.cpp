/*
 * Joins the memories and the peripheral models into one chip: it maps the models on the bus, wires
 * their interrupts, and passes clock changes from the RCC to the models that depend on them. A
 * device access by the core first brings models up to the time of the access, then goes through
 * the bus; a write then applies whatever clock tree results. The list of models is shared by
 * reset, power-on, time keeping and the search for the next event. program() has to come before
 * power_on(), which rebuilds the flash from the copy that program() keeps.
 */
#include "board.h"

#include "counted.h"
#include "hex.h"
#include "unreachable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace f303sim {
namespace {

// Serves both as the size of an ordinary peripheral window and as the step in which renew()
// compares memory.
constexpr uint32_t BLOCK = 0x400;
constexpr uint32_t SYSTEM_MEMORY_BASE = 0x1FFFD800;  // boot loader, device ID, flash size
constexpr uint32_t SYSTEM_MEMORY_SIZE = 0x2010;      // up to the end of the option bytes
constexpr uint32_t SCS_BASE = 0xE000E000;

// Exceeding this only causes a notice from apply_clocks(); the clock is applied all the same.
constexpr uint32_t PCLK1_MAX_HZ = 36'000'000;

// Gives `memory` the bytes of `contents`, returning where they differed as offsets: a block at a
// time, from the first byte to the last that differs.
std::vector<AddressRange> renew(std::vector<uint8_t>& memory, const uint8_t* contents) {
    // `contents` must hold at least as many bytes as `memory`. A block gives at most one range,
    // which also covers equal bytes between its first and last difference: if only 0x410 and 0x4F0
    // differ, the result is offset 0x410, size 0xE1.
    std::vector<AddressRange> changed;
    for (uint32_t offset = 0; offset < memory.size(); offset += BLOCK) {
        const uint32_t size = std::min<uint32_t>(BLOCK, memory.size() - offset);
        uint8_t* now = memory.data() + offset;
        const uint8_t* next = contents + offset;
        if (std::memcmp(now, next, size) == 0) {
            continue;
        }
        const auto first = static_cast<uint32_t>(std::mismatch(now, now + size, next).first - now);
        uint32_t last = size - 1;
        // Needs no lower bound: memcmp found a difference, so the loop stops at `first` at the
        // latest.
        while (now[last] == next[last]) {
            --last;
        }
        // Copied only after both ends are found, since copying makes the two blocks equal.
        std::memcpy(now, next, size);
        changed.push_back({offset + first, last - first + 1});
    }
    return changed;
}

}  // namespace

// The offset keeps the last four of its eight hex digits. A read of 4 bytes at offset 0x10 of TIM2
// begins "read of TIM2 +0010 (0x40000010, 4 bytes) by", and the kind of report supplies the
// ending.
std::string describe(const BusReport& report) {
    const BusAccess& access = report.access;
    const std::string text =
        std::string(access.write ? "write to " : "read of ") + report.block + " +" +
        hex(report.offset).substr(6) + " (" + hex(access.address) + ", " +
        counted(access.size, "byte", "bytes") + ") by " +
        (access.by_debugger ? "the debugger" : "the block at pc " + hex(access.pc));
    switch (report.kind) {
        case BusReport::Kind::NotModelled:
            return text + ": not modelled, " + (access.write ? "ignored" : "reads as 0");
        case BusReport::Kind::UnmodelledField:
            return text + ": sets " + report.field + ", which is not modelled: without its effect";
        case BusReport::Kind::ClockOff:
            return text + ": its clock is off, " + (access.write ? "ignored" : "reads as 0");
    }
    unreachable();
}

// The order of the steps matters: the ports must exist before models_ and the bus map take their
// addresses, and the models must be wired before the first clocks reach them. Callbacks capture
// `this`, which is one reason a board cannot be copied.
Board::Board(const BoardFaults& faults, const Rcc::Board& oscillators)
    : flash_(FLASH_SIZE, 0xFF),  // erased flash reads as ones
      sram_(SRAM_SIZE, 0),
      ccm_(CCM_SIZE, 0),
      flash_corruption_(faults.flash),
      rcc_(oscillators, faults.rcc),
      crc_(faults.crc),
      usart1_(faults.usart1),
      nvic_(exceptions_),
      scb_(exceptions_) {
    // Each port has its own allocation, so pointers and references to it stay valid while the
    // vector grows.
    std::transform(GPIO_PORTS.begin(), GPIO_PORTS.end(), std::back_inserter(ports_),
                   [](char port) { return std::make_unique<GpioPort>(port); });
    for (const auto& port : ports_) {
        // The listener list is read at the time of the change, so listeners added after
        // construction are heard too.
        port->on_pin_change([this](char name, unsigned pin, Picoseconds time, PinLevel level) {
            for (const PinListener& listener : pin_listeners_) {
                listener(name, pin, time, level);
            }
        });
    }
    // Pointers without ownership. A model missing here would be neither reset nor advanced, and
    // its events would not be seen by next_event().
    models_ = {&rcc_, &flash_interface_, &crc_, &usart1_, &systick_, &nvic_, &scb_};
    std::transform(ports_.begin(), ports_.end(), std::back_inserter(models_),
                   [](const std::unique_ptr<GpioPort>& port) { return port.get(); });
    attach_blocks();
    connect_interrupts();
    bus_.set_clock_check([this](const ClockGate& gate) { return rcc_.enabled(gate); });
    bus_.on_report([this](const BusReport& report) { notice(describe(report)); });

    GpioPort& tx_port = gpio(USART1_TX_PORT);
    usart1_.on_tx_level([&tx_port](Picoseconds time, bool high) {
        tx_port.drive_alternate(USART1_TX_PIN, USART1_TX_FUNCTION, high, time);
    });
    drive_idle_tx_line();
    // One callback stays installed in the USART; it looks up uart_listener_ for each frame, so the
    // listener can be set or replaced later.
    usart1_.on_transmit([this](const Usart::Frame& frame) {
        if (uart_listener_) {
            uart_listener_(frame);
        }
    });
    apply_clocks();
}

// The STM32F303xC memory map: every block of the chip in address order, the modelled ones with
// their model and the clock they need. Accesses to the others are reported, not faults.
void Board::attach_blocks() {
    // The windows from SCS_BASE on are cut around the models and together fill 0x1000 bytes
    // without a gap. NVIC appears twice because the register at 0xF00 lies outside its main
    // window, 0x100 to 0x4FF; the last field of that row tells which of the model's registers the
    // window starts at. A row without a clock, such as RCC, is not subject to the clock check.
    const Bus::Window map[] = {
        {"TIM2", 0x40000000, BLOCK},
        {"TIM3", 0x40000400, BLOCK},
        {"TIM4", 0x40000800, BLOCK},
        {"TIM6", 0x40001000, BLOCK},
        {"TIM7", 0x40001400, BLOCK},
        {"RTC", 0x40002800, BLOCK},
        {"WWDG", 0x40002C00, BLOCK},
        {"IWDG", 0x40003000, BLOCK},
        {"I2S2ext", 0x40003400, BLOCK},
        {"SPI2", 0x40003800, BLOCK},
        {"SPI3", 0x40003C00, BLOCK},
        {"I2S3ext", 0x40004000, BLOCK},
        {"USART2", 0x40004400, BLOCK},
        {"USART3", 0x40004800, BLOCK},
        {"UART4", 0x40004C00, BLOCK},
        {"UART5", 0x40005000, BLOCK},
        {"I2C1", 0x40005400, BLOCK},
        {"I2C2", 0x40005800, BLOCK},
        {"USB", 0x40005C00, BLOCK},
        {"USB SRAM", 0x40006000, BLOCK},
        {"bxCAN", 0x40006400, BLOCK},
        {"PWR", 0x40007000, BLOCK},
        {"DAC", 0x40007400, BLOCK},
        {"SYSCFG", 0x40010000, BLOCK},
        {"EXTI", 0x40010400, BLOCK},
        {"TIM1", 0x40012C00, BLOCK},
        {"SPI1", 0x40013000, BLOCK},
        {"TIM8", 0x40013400, BLOCK},
        {"USART1", 0x40013800, BLOCK, &usart1_, Rcc::USART1_CLOCK},
        {"TIM15", 0x40014000, BLOCK},
        {"TIM16", 0x40014400, BLOCK},
        {"TIM17", 0x40014800, BLOCK},
        {"DMA1", 0x40020000, BLOCK},
        {"DMA2", 0x40020400, BLOCK},
        {"RCC", 0x40021000, BLOCK, &rcc_},
        {"FLASH", 0x40022000, BLOCK, &flash_interface_},
        {"CRC", 0x40023000, BLOCK, &crc_, Rcc::CRC_CLOCK},
        {"TSC", 0x40024000, BLOCK},
        {"GPIOA", 0x48000000, BLOCK, &gpio('A'), Rcc::GPIOA_CLOCK},
        {"GPIOB", 0x48000400, BLOCK, &gpio('B'), Rcc::GPIOB_CLOCK},
        {"GPIOC", 0x48000800, BLOCK, &gpio('C'), Rcc::GPIOC_CLOCK},
        {"GPIOD", 0x48000C00, BLOCK},
        {"GPIOE", 0x48001000, BLOCK},
        {"GPIOF", 0x48001400, BLOCK, &gpio('F'), Rcc::GPIOF_CLOCK},
        {"ADC1/2", 0x50000000, BLOCK},
        {"ADC3/4", 0x50000400, BLOCK},
        {"system memory", SYSTEM_MEMORY_BASE, SYSTEM_MEMORY_SIZE},
        {"ITM", 0xE0000000, 0x1000},
        {"DWT", 0xE0001000, 0x1000},
        {"FPB", 0xE0002000, 0x1000},
        {"SCS", SCS_BASE, 0x10},
        {"SysTick", SCS_BASE + 0x10, 0x10, &systick_},
        {"SCS", SCS_BASE + 0x20, 0xE0},
        {"NVIC", SCS_BASE + 0x100, 0x400, &nvic_},
        {"SCS", SCS_BASE + 0x500, 0x800},
        {"SCB", SCS_BASE + 0xD00, 0x90, &scb_},
        {"MPU/debug", SCS_BASE + 0xD90, 0x170},
        {"NVIC", SCS_BASE + 0xF00, 0x4, &nvic_, std::nullopt, Nvic::STIR},
        {"FPU/ID", SCS_BASE + 0xF04, 0xFC},
        {"TPIU", 0xE0040000, 0x1000},
        {"ETM", 0xE0041000, 0x1000},
        {"DBGMCU", 0xE0042000, 0x1000},
        {"ROM table", 0xE00FF000, 0x1000},
    };
    for (const Bus::Window& window : map) {
        bus_.attach(window);
    }
}

// The interrupt wiring: each model's request line to its exception, once; the lines then tell
// the exception state of every change themselves.
void Board::connect_interrupts() {
    // An interrupt's exception number is its IRQ number after the system exceptions: USART1's 37
    // becomes 53, as the Cortex-M's first IRQ is exception 16.
    const std::pair<InterruptLine*, unsigned> wiring[] = {
        {&systick_.interrupt(), ExceptionState::SYSTICK},
        {&usart1_.interrupt(), ExceptionState::FIRST_IRQ + USART1_IRQ},
    };
    for (const auto& [line, exception] : wiring) {
        line->connect(exceptions_, exception);
    }
}

GpioPort& Board::gpio(char port) {
    // The ports are found by name, not by index, because the letters have gaps. Asking for D or E
    // throws.
    const auto found = std::find_if(
        ports_.begin(), ports_.end(),
        [port](const std::unique_ptr<GpioPort>& each) { return each->name() == port; });
    if (found == ports_.end()) {
        throw std::out_of_range(std::string("GPIO port ") + port + " is not modelled");
    }
    return **found;
}

// Unlike power_on(), this leaves clocks_, the bus's reports and latency_warned_ alone, so a flash
// latency notice already given is not repeated after a system reset.
void Board::reset() {
    exceptions_.reset();
    for (Peripheral* model : models_) {
        model->reset();
    }
    apply_clocks();
}

// The serial line idles high from the start.
void Board::drive_idle_tx_line() {
    // Time 0 fits both callers: the constructor and power_on(), where virtual time starts afresh.
    gpio(USART1_TX_PORT).drive_alternate(USART1_TX_PIN, USART1_TX_FUNCTION, true, 0);
}

void Board::on_reset_request(std::function<void()> listener) {
    scb_.on_reset_request(std::move(listener));
}

void Board::notice(const std::string& text) const {
    // Without a listener the text is dropped, which includes anything noticed during construction.
    if (notice_listener_) {
        notice_listener_(text);
    }
}

uint8_t* Board::memory_at(uint32_t address, uint32_t size) {
    // Casting const away is sound here because this overload runs on a board that is not const,
    // and the vectors belong to it.
    return const_cast<uint8_t*>(std::as_const(*this).memory_at(address, size));
}

const uint8_t* Board::memory_at(uint32_t address, uint32_t size) const {
    struct Area {
        uint32_t base;
        const std::vector<uint8_t>& bytes;
    };
    // Flash is also seen at 0, where the boot pins put it.
    const Area areas[] = {{0, flash_}, {FLASH_BASE, flash_}, {SRAM_BASE, sram_}, {CCM_BASE, ccm_}};
    // The whole range must fit in one area: 4 bytes starting 2 before the end of SRAM give
    // nullptr. The sum is made in 64 bits, so an address near the top of the address space cannot
    // wrap round and seem to fit.
    const auto holder = std::find_if(std::begin(areas), std::end(areas), [&](const Area& area) {
        return address >= area.base && uint64_t{address} + size <= area.base + area.bytes.size();
    });
    return holder == std::end(areas) ? nullptr : holder->bytes.data() + (address - holder->base);
}

// Bytes that no segment covers keep what they held, 0xFF in the flash of a new board. When a
// segment is refused, those before it have already been written.
void Board::program(const ElfImage& image) {
    for (const Segment& segment : image.segments()) {
        const auto size = static_cast<uint32_t>(segment.bytes.size());
        // Flash is programmed at its own addresses; the boot alias at 0 only reads it.
        uint8_t* target = segment.physical_address >= FLASH_BASE
                              ? memory_at(segment.physical_address, size)
                              : nullptr;
        if (target == nullptr) {
            throw ElfError(image.path() + ": a segment of " + counted(size, "byte", "bytes") +
                           " at " + hex(segment.physical_address) +
                           " lies outside the board's flash and RAM");
        }
        std::memcpy(target, segment.bytes.data(), size);
    }
    // A corrupt vector table is the board's fault, not the image's: it boots and fails.
    check_boot_vectors(image);
    // Saved before the corruption, so that each power_on() can apply other faults to the same
    // clean image.
    programmed_flash_ = flash_;
    corrupt(flash_);
}

std::vector<AddressRange> Board::power_on(const BoardFaults& faults) {
    flash_corruption_ = faults.flash;
    // The new contents are completed in a copy, corruption included, and only then compared with
    // what the core saw. A bit flipped in both runs is therefore not reported as changed.
    std::vector<uint8_t> flash = programmed_flash_;
    corrupt(flash);
    // The memories keep their bytes where the core maps them: each takes its new contents in
    // place.
    const std::vector<uint8_t> zeros(std::max(SRAM_SIZE, CCM_SIZE), 0);
    std::vector<AddressRange> changed;
    const auto seen_at = [&changed](const std::vector<AddressRange>& offsets, uint32_t base) {
        std::transform(offsets.begin(), offsets.end(), std::back_inserter(changed),
                       [base](AddressRange range) {
                           return AddressRange{base + range.address, range.size};
                       });
    };
    const std::vector<AddressRange> flash_changes = renew(flash_, flash.data());
    // Code may have been translated through either address of the flash, so each change is
    // reported twice: offset 0x200 as 0x200 and as FLASH_BASE + 0x200.
    seen_at(flash_changes, 0);
    seen_at(flash_changes, FLASH_BASE);
    seen_at(renew(sram_, zeros.data()), SRAM_BASE);
    seen_at(renew(ccm_, zeros.data()), CCM_BASE);

    // Set before the models' power_on(), so that it already runs with the new faults.
    rcc_.set_faults(faults.rcc);
    crc_.set_faults(faults.crc);
    usart1_.set_faults(faults.usart1);
    exceptions_.reset();
    for (Peripheral* model : models_) {
        model->power_on();
    }
    bus_.forget_reports();
    // Comes after the ports have been powered on, so that nothing they do then can undo the idle
    // level.
    drive_idle_tx_line();
    // Forgets the old tree. If the new one equalled it, apply_clocks() would return early and
    // SysTick and USART1 would not be given their clocks again.
    clocks_ = {};
    // Lets the new run give its own flash latency notice.
    latency_warned_ = false;
    apply_clocks();
    return changed;
}

void Board::corrupt(std::vector<uint8_t>& flash) const {
    // Flips come before erasures, so a word named in both ends as 0xFF bytes. Addresses count from
    // FLASH_BASE, not from the alias at 0. Flipping bit 3 of 0x41 gives 0x49, and the same flip
    // listed twice cancels out.
    for (const FlashCorruption::FlippedBit& flip : flash_corruption_.flipped_bits) {
        flash.at(flip.address - FLASH_BASE) ^= static_cast<uint8_t>(1U << flip.bit);
    }
    constexpr uint8_t ERASED = 0xFF;
    for (const uint32_t word : flash_corruption_.erased_words) {
        std::fill_n(flash.begin() + (word - FLASH_BASE), 4, ERASED);
    }
}

// The core boots from the first two words of flash: the initial stack pointer and the reset
// vector. An image that leaves them unprogrammed, or points them outside the board's memories,
// was linked for another board and would only fault.
void Board::check_boot_vectors(const ElfImage& image) const {
    // One segment must cover all eight bytes of the two words. The end is computed in 64 bits so
    // that it cannot wrap.
    const bool programmed =
        std::any_of(image.segments().begin(), image.segments().end(), [](const Segment& segment) {
            return segment.physical_address <= FLASH_BASE &&
                   segment.physical_address + uint64_t{segment.bytes.size()} >= FLASH_BASE + 8U;
        });
    if (!programmed) {
        throw ElfError(image.path() + ": nothing is programmed at " + hex(FLASH_BASE) +
                       ", where the board boots from: not an image for this board");
    }
    // Dereferenced without a check because FLASH_BASE is always inside the flash, so read_word()
    // has a value to return.
    const uint32_t stack = *read_word(FLASH_BASE);
    const uint32_t reset_vector = *read_word(FLASH_BASE + 4);
    // The stack grows down: its first word goes just below the initial stack pointer.
    if (memory_at(stack - 4, 4) == nullptr) {
        throw ElfError(image.path() + ": the initial stack pointer " + hex(stack) +
                       " is outside the board's memories: not an image for this board");
    }
    // Bit 0 marks Thumb code and is not part of the address: 0x08000125 means code at 0x08000124.
    // Two bytes are the shortest instruction.
    if (memory_at(reset_vector & ~1U, 2) == nullptr) {
        throw ElfError(image.path() + ": the reset vector " + hex(reset_vector) +
                       " is outside the board's memories: not an image for this board");
    }
}

std::optional<uint32_t> Board::read_word(uint32_t address) const {
    // Reads the bytes directly, without advancing time or touching a device. Copying with memcpy
    // lets the address be unaligned.
    const uint8_t* bytes = memory_at(address, 4);
    if (bytes == nullptr) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

bool Board::write_word(uint32_t address, uint32_t value) {
    // Flash can be written here too, through either of its addresses. The saved image stays as it
    // was, so power_on() undoes the change, and the core is not told: dropping code translated
    // from these bytes is up to the caller.
    uint8_t* bytes = memory_at(address, 4);
    if (bytes == nullptr) {
        return false;
    }
    std::memcpy(bytes, &value, 4);
    return true;
}

std::vector<MemoryRegion> Board::memory() {
    // The core maps these pointers directly, so the vectors must not be resized or replaced once
    // it has them. Both flash entries share the same bytes, and neither is writable by the
    // firmware.
    return {{0, FLASH_SIZE, flash_.data(), false},
            {FLASH_BASE, FLASH_SIZE, flash_.data(), false},
            {CCM_BASE, CCM_SIZE, ccm_.data(), true},
            {SRAM_BASE, SRAM_SIZE, sram_.data(), true}};
}

std::optional<uint32_t> Board::read(uint32_t address, unsigned size,
                                    const DeviceAccessContext& context) {
    // With no event due, only the model read can show that time went on: the others catch up
    // at the next write, event or slice, sparing a polling loop the whole board's advance.
    if (next_event() > context.time) {
        // An address outside the map has no window, and a window may have no model; in both cases
        // there is nothing to bring up to date.
        const Bus::Window* window = bus_.window_at(address);
        if (window != nullptr && window->model != nullptr) {
            window->model->advance(context.time);
        }
    } else {
        advance(context.time);
    }
    const std::optional<uint32_t> value =
        bus_.read({address, size, false, context.pc, context.by_debugger, context.time});
    return value;
}

bool Board::write(uint32_t address, unsigned size, uint32_t value,
                  const DeviceAccessContext& context) {
    // The time up to the write must pass under the old settings, for every model, before the new
    // value takes effect.
    advance(context.time);
    const bool done =
        bus_.write({address, size, true, context.pc, context.by_debugger, context.time}, value);
    // Done before returning because the core asks for core_clock_hz() right after a write and gets
    // the value stored here.
    apply_clocks();
    return done;
}

void Board::advance(Picoseconds now) {
    // Event by event, so that a clock that changes on its own does so for the others too.
    for (;;) {
        // With events at 40 and 70 and `now` at 100, the models are advanced to 40, 70 and 100,
        // with the clocks applied after each. The loop ends only if a model that has been advanced
        // to its event then names a later one.
        const Picoseconds step = std::min(next_event(), now);
        for (Peripheral* model : models_) {
            model->advance(step);
        }
        apply_clocks();
        if (step == now) {
            return;
        }
    }
}

Picoseconds Board::next_event() const {
    // Stays NEVER when no model has anything scheduled, which the core takes as nothing to wait
    // for.
    Picoseconds next = NEVER;
    for (const Peripheral* model : models_) {
        next = std::min(next, model->next_event());
    }
    return next;
}

void Board::apply_clocks() {
    // Called after each write and each step of advance(), so an unchanged tree returns at once.
    // The checks below therefore run only when the clocks change.
    const Clocks tree = rcc_.clocks();
    if (tree == clocks_) {
        return;
    }
    clocks_ = tree;
    systick_.set_core_clock(tree.hclk);
    usart1_.set_kernel_clock(tree.usart1);
    if (tree.pclk1 > PCLK1_MAX_HZ) {
        notice("APB1 clock " + std::to_string(tree.pclk1) + " Hz exceeds its 36 MHz limit");
    }
    // The wait states are compared at the moment the clock changes, so firmware that raises them
    // before speeding up HCLK gets no notice. Unlike the APB1 notice, this one is given once until
    // the next power_on().
    const uint32_t required = FlashInterface::required_latency(tree.hclk);
    if (flash_interface_.latency() < required && !latency_warned_) {
        latency_warned_ = true;
        notice("HCLK " + std::to_string(tree.hclk) + " Hz with " +
               std::to_string(flash_interface_.latency()) + " flash wait states; the chip needs " +
               std::to_string(required));
    }
}

}  // namespace f303sim
