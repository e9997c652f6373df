// The STM32F303xC board: its memories, the peripheral models on their bus addresses, the clock
// tree wiring between them, and the pins and serial line the outside world sees.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "crc_unit.h"
#include "elf_image.h"
#include "exceptions.h"
#include "flash_interface.h"
#include "gpio.h"
#include "memory_map.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "system_interface.h"
#include "systick.h"
#include "usart.h"

namespace f303sim {

// The flash as the core reads it, data and instructions alike, changed since it was programmed:
// bits flipped, words read as erased.
struct FlashCorruption {
    struct FlippedBit {
        uint32_t address;
        unsigned bit;  // 0 to 7, of the byte at address
    };
    std::vector<FlippedBit> flipped_bits;
    std::vector<uint32_t> erased_words;  // word-aligned addresses
    bool empty() const { return flipped_bits.empty() && erased_words.empty(); }
};

// Fault injection: properties of the models.
struct BoardFaults {
    Rcc::Faults rcc;
    Usart::Faults usart1;
    CrcUnit::Faults crc;
    FlashCorruption flash;
};

class Board : public SystemInterface {
  public:
    static constexpr unsigned USART1_IRQ = 37;
    static constexpr char USART1_TX_PORT = 'A';
    static constexpr unsigned USART1_TX_PIN = 9;  // PA9
    static constexpr unsigned USART1_TX_FUNCTION = 7;
    static constexpr std::array<char, 4> GPIO_PORTS = {'A', 'B', 'C', 'F'};  // D and E not modelled

    using PinListener = GpioPort::PinListener;
    using FrameListener = Usart::FrameListener;
    using NoticeListener = std::function<void(const std::string&)>;

    explicit Board(const BoardFaults& faults = {}, const Rcc::Board& oscillators = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // A system reset: every model and the exception state as the chip's reset leaves them, the
    // clock tree back on the HSI. The memories keep what they hold: RAM survives a system reset
    // on the chip, and the flash is not touched by one. Virtual time goes on.
    void reset();
    // Power cycled, for another run of the image it was programmed with: every model and the
    // memories as they were just after programming, the flash corrupted as `faults` say and the
    // models with their faults, time back at zero. Returns where the core sees bytes that differ
    // from what it saw before, at every address it sees them at: code translated from them is
    // stale.
    std::vector<AddressRange> power_on(const BoardFaults& faults);

    // Writes every loadable segment at its physical address, then corrupts the flash as the
    // faults say. Throws ElfError when a segment lies outside the flash, RAM or CCM RAM, or when
    // the vector table as programmed does not boot this board.
    void program(const ElfImage& image);
    // A word of flash, RAM or CCM RAM, or nullopt elsewhere.
    std::optional<uint32_t> read_word(uint32_t address) const;
    bool write_word(uint32_t address, uint32_t value);

    std::vector<MemoryRegion> memory() override;
    std::optional<uint32_t> read(uint32_t address, unsigned size,
                                 const DeviceAccessContext& context) override;
    bool write(uint32_t address, unsigned size, uint32_t value,
               const DeviceAccessContext& context) override;
    bool drifts(uint32_t address) const override { return bus_.drifts(address); }
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;
    uint32_t core_clock_hz() const override { return clocks_.hclk; }

    // Every listener hears every change of a pin's level.
    void on_pin_change(PinListener listener) { pin_listeners_.push_back(std::move(listener)); }
    // Changes not yet heard will be at or after this time: most are heard as they happen, but
    // the serial line's edges of a frame only when the frame ends.
    Picoseconds pin_changes_untold_from() const { return usart1_.untold_tx_levels_from(); }
    void on_uart_transmit(FrameListener listener) { uart_listener_ = std::move(listener); }
    // Unmodelled accesses, accesses to unclocked peripherals, questionable configurations.
    void on_notice(NoticeListener listener) { notice_listener_ = std::move(listener); }
    // Every access a model takes, with its window and the value read or written.
    void on_register_access(Bus::AccessListener listener) { bus_.on_access(std::move(listener)); }
    // Called when the firmware requests a system reset.
    void on_reset_request(std::function<void()> listener);

    ExceptionState& exceptions() { return exceptions_; }
    Rcc& rcc() { return rcc_; }
    FlashInterface& flash_interface() { return flash_interface_; }
    Usart& usart1() { return usart1_; }
    const CrcUnit& crc() const { return crc_; }
    GpioPort& gpio(char port);
    const Bus& bus() const { return bus_; }
    Clocks clocks() const { return clocks_; }

  private:
    void check_boot_vectors(const ElfImage& image) const;
    // Corrupts `flash`, the flash's bytes, as the faults say.
    void corrupt(std::vector<uint8_t>& flash) const;
    void drive_idle_tx_line();
    uint8_t* memory_at(uint32_t address, uint32_t size);
    const uint8_t* memory_at(uint32_t address, uint32_t size) const;
    void attach_blocks();
    void connect_interrupts();
    void apply_clocks();
    void notice(const std::string& text) const;

    std::vector<uint8_t> flash_;
    std::vector<uint8_t> sram_;
    std::vector<uint8_t> ccm_;
    std::vector<uint8_t> programmed_flash_;  // as programmed, before any corruption
    FlashCorruption flash_corruption_;

    ExceptionState exceptions_;
    Rcc rcc_;
    FlashInterface flash_interface_;
    CrcUnit crc_;
    Usart usart1_;
    std::vector<std::unique_ptr<GpioPort>> ports_;
    SysTick systick_;
    Nvic nvic_;
    Scb scb_;
    std::vector<Peripheral*> models_;
    Bus bus_;
    Clocks clocks_;
    bool latency_warned_ = false;

    std::vector<PinListener> pin_listeners_;
    FrameListener uart_listener_;
    NoticeListener notice_listener_;
};

std::string describe(const BusReport& report);

}  // namespace f303sim
