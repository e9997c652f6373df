// A USART of the STM32F3 family (RM0316 USART chapter, ISR/ICR/RDR/TDR register map) in
// asynchronous mode: each frame occupies the line for the bit times that BRR and the kernel
// clock give, with the transmit data register double-buffered in front of the shift register.
// Frames sent and the TX line's level are observable with their virtual times; bytes can be
// fed to the receiver.
#pragma once

#include <deque>
#include <functional>

#include "interrupt_line.h"
#include "peripheral.h"

namespace f303sim {

class Usart : public Peripheral {
  public:
    struct Faults {
        // The transmitter takes no more frames once this many have started.
        uint64_t stall_after_frames = UINT64_MAX;
        // Nor does it start one in [stall_from, stall_until).
        Picoseconds stall_from = NEVER;
        Picoseconds stall_until = NEVER;
    };
    struct Frame {
        uint16_t data;
        Picoseconds start;
        Picoseconds end;
    };
    using FrameListener = std::function<void(const Frame&)>;
    using LevelListener = std::function<void(Picoseconds, bool high)>;

    static constexpr uint32_t CR1 = 0x00;
    static constexpr uint32_t CR2 = 0x04;
    static constexpr uint32_t CR3 = 0x08;
    static constexpr uint32_t BRR = 0x0C;
    static constexpr uint32_t GTPR = 0x10;
    static constexpr uint32_t RTOR = 0x14;
    static constexpr uint32_t RQR = 0x18;
    static constexpr uint32_t ISR = 0x1C;
    static constexpr uint32_t ICR = 0x20;
    static constexpr uint32_t RDR = 0x24;
    static constexpr uint32_t TDR = 0x28;

    static constexpr uint32_t CR1_UE = 1U << 0;
    static constexpr uint32_t CR1_RE = 1U << 2;
    static constexpr uint32_t CR1_TE = 1U << 3;
    static constexpr uint32_t CR1_RXNEIE = 1U << 5;
    static constexpr uint32_t CR1_TCIE = 1U << 6;
    static constexpr uint32_t CR1_TXEIE = 1U << 7;
    static constexpr uint32_t CR1_PS = 1U << 9;
    static constexpr uint32_t CR1_PCE = 1U << 10;
    static constexpr uint32_t CR1_M0 = 1U << 12;
    static constexpr uint32_t CR1_OVER8 = 1U << 15;
    static constexpr uint32_t CR1_M1 = 1U << 28;
    static constexpr Field CR2_STOP{12, 2};
    static constexpr uint32_t CR2_TXINV = 1U << 17;
    static constexpr uint32_t CR2_DATAINV = 1U << 18;
    static constexpr uint32_t CR2_MSBFIRST = 1U << 19;
    static constexpr uint32_t CR3_EIE = 1U << 0;
    static constexpr uint32_t CR3_OVRDIS = 1U << 12;
    static constexpr uint32_t RQR_RXFRQ = 1U << 3;
    static constexpr uint32_t ISR_ORE = 1U << 3;
    static constexpr uint32_t ISR_RXNE = 1U << 5;
    static constexpr uint32_t ISR_TC = 1U << 6;
    static constexpr uint32_t ISR_TXE = 1U << 7;
    static constexpr uint32_t ISR_BUSY = 1U << 16;
    static constexpr uint32_t ISR_TEACK = 1U << 21;
    static constexpr uint32_t ISR_REACK = 1U << 22;
    static constexpr uint32_t ICR_ORECF = 1U << 3;
    static constexpr uint32_t ICR_TCCF = 1U << 6;

    Usart() = default;
    explicit Usart(const Faults& faults) : faults_(faults) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;

    // The kernel clock from the clock tree; 0 when its source does not run.
    void set_kernel_clock(uint32_t hz) { kernel_hz_ = hz; }
    // A frame carrying `data` starts arriving on RX now, or after those still arriving.
    void receive(uint16_t data);

    // How long one frame lasts with the present configuration and clock; NEVER without a
    // clock or a baud-rate divider.
    Picoseconds frame_duration() const;
    // Requests while an enabled interrupt's flag is set.
    InterruptLine& interrupt() { return interrupt_; }
    // The earliest time a TX level change not yet told to the listener can have: the edges of a
    // frame are told when it ends, so the start of the frame being shifted out, or now.
    Picoseconds untold_tx_levels_from() const;

    void on_transmit(FrameListener listener) { on_transmit_ = std::move(listener); }
    void on_receive(FrameListener listener) { on_receive_ = std::move(listener); }
    void on_tx_level(LevelListener listener) { on_tx_level_ = std::move(listener); }

  private:
    // What a reset restores, at its reset values.
    struct State {
        uint32_t cr1 = 0;
        uint32_t cr2 = 0;
        uint32_t cr3 = 0;
        uint32_t brr = 0;
        uint32_t gtpr = 0;
        uint32_t rtor = 0;

        uint16_t tdr = 0;
        bool tdr_full = false;
        bool tc = true;
        bool shifting = false;
        Frame shift{};
        Picoseconds idle_until = 0;  // the idle frame sent when the transmitter is enabled
        uint64_t frames_started = 0;

        uint16_t rdr = 0;
        bool rxne = false;
        bool ore = false;
        std::deque<uint16_t> arriving;
        Frame receiving{0, 0, NEVER};
    };

    static std::span<const StoredRegister<State>> stored();
    // Where the line is, in half-bit units, during a frame of the present configuration.
    struct FrameShape {
        unsigned data_bits;    // including the parity bit
        unsigned stop_halves;  // stop bits in half bits
        unsigned half_bits() const { return 2 * (1 + data_bits) + stop_halves; }
    };
    FrameShape shape() const;
    // When half bit `half` of a frame starting at `start` begins.
    Picoseconds half_bit_time(Picoseconds start, uint64_t half) const;
    uint32_t isr() const;
    // Sets the interrupt line's level after whatever may have changed a flag or an enable.
    void update_interrupt();
    bool transmitter_on() const;
    bool receiver_on() const;
    Picoseconds next_transmit_start() const;
    void start_transmit(Picoseconds at);
    void finish_transmit();
    void finish_receive();
    void emit_waveform(const Frame& frame) const;
    void write_cr1(uint32_t value);
    void disable();

    Faults faults_;
    uint32_t kernel_hz_ = 0;
    State state_;

    FrameListener on_transmit_;
    FrameListener on_receive_;
    LevelListener on_tx_level_;
    InterruptLine interrupt_;
};

}  // namespace f303sim
