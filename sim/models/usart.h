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

  private:
    static constexpr auto RO = Access::ReadOnly;
    static constexpr auto W1C = Access::WriteOneToClear;
    static constexpr auto WO = Access::WriteOnly;
    static constexpr auto UNMODELLED = Access::Unmodelled;
    // Bit 1 (UESM) is absent on this part.
    static constexpr Field CR1_FIELDS[] = {
        {0, 1, "UE"},
        {2, 1, "RE"},
        {3, 1, "TE"},
        {4, 1, "IDLEIE", UNMODELLED},
        {5, 1, "RXNEIE"},
        {6, 1, "TCIE"},
        {7, 1, "TXEIE"},
        {8, 1, "PEIE", UNMODELLED},
        {9, 1, "PS"},
        {10, 1, "PCE"},
        {11, 1, "WAKE", UNMODELLED},
        {12, 1, "M0"},
        {13, 1, "MME", UNMODELLED},
        {14, 1, "CMIE", UNMODELLED},
        {15, 1, "OVER8"},
        {16, 5, "DEDT", UNMODELLED},
        {21, 5, "DEAT", UNMODELLED},
        {26, 1, "RTOIE", UNMODELLED},
        {27, 1, "EOBIE", UNMODELLED},
        {28, 1, "M1"},
    };
    static constexpr Field CR2_FIELDS[] = {
        {4, 1, "ADDM7", UNMODELLED},  {5, 1, "LBDL", UNMODELLED},
        {6, 1, "LBDIE", UNMODELLED},  {8, 1, "LBCL", UNMODELLED},
        {9, 1, "CPHA", UNMODELLED},   {10, 1, "CPOL", UNMODELLED},
        {11, 1, "CLKEN", UNMODELLED}, {12, 2, "STOP"},
        {14, 1, "LINEN", UNMODELLED}, {15, 1, "SWAP", UNMODELLED},
        {16, 1, "RXINV", UNMODELLED}, {17, 1, "TXINV"},
        {18, 1, "DATAINV"},           {19, 1, "MSBFIRST"},
        {20, 1, "ABREN", UNMODELLED}, {21, 2, "ABRMOD", UNMODELLED},
        {23, 1, "RTOEN", UNMODELLED}, {24, 8, "ADD", UNMODELLED},
    };
    static constexpr Field CR3_FIELDS[] = {
        {0, 1, "EIE"},
        {1, 1, "IREN", UNMODELLED},
        {2, 1, "IRLP", UNMODELLED},
        {3, 1, "HDSEL", UNMODELLED},
        {4, 1, "NACK", UNMODELLED},
        {5, 1, "SCEN", UNMODELLED},
        {6, 1, "DMAR", UNMODELLED},
        {7, 1, "DMAT", UNMODELLED},
        {8, 1, "RTSE", UNMODELLED},
        {9, 1, "CTSE", UNMODELLED},
        {10, 1, "CTSIE", UNMODELLED},
        {11, 1, "ONEBIT", UNMODELLED},
        {12, 1, "OVRDIS"},
        {13, 1, "DDRE", UNMODELLED},
        {14, 1, "DEM", UNMODELLED},
        {15, 1, "DEP", UNMODELLED},
        {17, 3, "SCARCNT", UNMODELLED},
        {20, 2, "WUS", UNMODELLED},
        {22, 1, "WUFIE", UNMODELLED},
    };
    static constexpr Field BRR_FIELDS[] = {{0, 16, "BRR"}};
    // Guard time and prescaler are for smartcard and IrDA modes, not modelled.
    static constexpr Field GTPR_FIELDS[] = {{0, 8, "PSC", UNMODELLED}, {8, 8, "GT", UNMODELLED}};
    static constexpr Field RTOR_FIELDS[] = {{0, 24, "RTO", UNMODELLED},
                                            {24, 8, "BLEN", UNMODELLED}};
    // Only the receive-data flush is modelled.
    static constexpr Field RQR_FIELDS[] = {
        {0, 1, "ABRRQ", UNMODELLED}, {1, 1, "SBKRQ", UNMODELLED}, {2, 1, "MMRQ", UNMODELLED},
        {3, 1, "RXFRQ", WO},         {4, 1, "TXFRQ", UNMODELLED},
    };
    static constexpr Field ISR_FIELDS[] = {
        {0, 1, "PE", RO},     {1, 1, "FE", RO},     {2, 1, "NF", RO},    {3, 1, "ORE", RO},
        {4, 1, "IDLE", RO},   {5, 1, "RXNE", RO},   {6, 1, "TC", RO},    {7, 1, "TXE", RO},
        {8, 1, "LBDF", RO},   {9, 1, "CTSIF", RO},  {10, 1, "CTS", RO},  {11, 1, "RTOF", RO},
        {12, 1, "EOBF", RO},  {14, 1, "ABRE", RO},  {15, 1, "ABRF", RO}, {16, 1, "BUSY", RO},
        {17, 1, "CMF", RO},   {18, 1, "SBKF", RO},  {19, 1, "RWU", RO},  {20, 1, "WUF", RO},
        {21, 1, "TEACK", RO}, {22, 1, "REACK", RO},
    };
    // Each clears the flag of ISR it names; the model sets only ORE and TC of these.
    static constexpr Field ICR_FIELDS[] = {
        {0, 1, "PECF", UNMODELLED},   {1, 1, "FECF", UNMODELLED},   {2, 1, "NCF", UNMODELLED},
        {3, 1, "ORECF", W1C},         {4, 1, "IDLECF", UNMODELLED}, {6, 1, "TCCF", W1C},
        {8, 1, "LBDCF", UNMODELLED},  {9, 1, "CTSCF", UNMODELLED},  {11, 1, "RTOCF", UNMODELLED},
        {12, 1, "EOBCF", UNMODELLED}, {17, 1, "CMCF", UNMODELLED},  {20, 1, "WUCF", UNMODELLED},
    };
    static constexpr Field RDR_FIELDS[] = {{0, 9, "RDR", RO}};
    static constexpr Field TDR_FIELDS[] = {{0, 9, "TDR"}};

  public:
    static constexpr Register REGISTERS[] = {
        {"CR1", CR1, 0, CR1_FIELDS},    {"CR2", CR2, 0, CR2_FIELDS},
        {"CR3", CR3, 0, CR3_FIELDS},    {"BRR", BRR, 0, BRR_FIELDS},
        {"GTPR", GTPR, 0, GTPR_FIELDS}, {"RTOR", RTOR, 0, RTOR_FIELDS},
        {"RQR", RQR, 0, RQR_FIELDS},    {"ISR", ISR, 0x000000C0, ISR_FIELDS},  // TC and TXE
        {"ICR", ICR, 0, ICR_FIELDS},    {"RDR", RDR, 0, RDR_FIELDS},
        {"TDR", TDR, 0, TDR_FIELDS},
    };

    static constexpr uint32_t CR1_UE = in(REGISTERS, CR1).bit("UE");
    static constexpr uint32_t CR1_RE = in(REGISTERS, CR1).bit("RE");
    static constexpr uint32_t CR1_TE = in(REGISTERS, CR1).bit("TE");
    static constexpr uint32_t CR1_RXNEIE = in(REGISTERS, CR1).bit("RXNEIE");
    static constexpr uint32_t CR1_TCIE = in(REGISTERS, CR1).bit("TCIE");
    static constexpr uint32_t CR1_TXEIE = in(REGISTERS, CR1).bit("TXEIE");
    static constexpr uint32_t CR1_PS = in(REGISTERS, CR1).bit("PS");
    static constexpr uint32_t CR1_PCE = in(REGISTERS, CR1).bit("PCE");
    static constexpr uint32_t CR1_M0 = in(REGISTERS, CR1).bit("M0");
    static constexpr uint32_t CR1_OVER8 = in(REGISTERS, CR1).bit("OVER8");
    static constexpr uint32_t CR1_M1 = in(REGISTERS, CR1).bit("M1");
    static constexpr Field CR2_STOP = in(REGISTERS, CR2).field("STOP");
    static constexpr uint32_t CR2_TXINV = in(REGISTERS, CR2).bit("TXINV");
    static constexpr uint32_t CR2_DATAINV = in(REGISTERS, CR2).bit("DATAINV");
    static constexpr uint32_t CR2_MSBFIRST = in(REGISTERS, CR2).bit("MSBFIRST");
    static constexpr uint32_t CR3_EIE = in(REGISTERS, CR3).bit("EIE");
    static constexpr uint32_t CR3_OVRDIS = in(REGISTERS, CR3).bit("OVRDIS");
    static constexpr uint32_t RQR_RXFRQ = in(REGISTERS, RQR).bit("RXFRQ");
    static constexpr uint32_t ISR_ORE = in(REGISTERS, ISR).bit("ORE");
    static constexpr uint32_t ISR_RXNE = in(REGISTERS, ISR).bit("RXNE");
    static constexpr uint32_t ISR_TC = in(REGISTERS, ISR).bit("TC");
    static constexpr uint32_t ISR_TXE = in(REGISTERS, ISR).bit("TXE");
    static constexpr uint32_t ISR_BUSY = in(REGISTERS, ISR).bit("BUSY");
    static constexpr uint32_t ISR_TEACK = in(REGISTERS, ISR).bit("TEACK");
    static constexpr uint32_t ISR_REACK = in(REGISTERS, ISR).bit("REACK");
    static constexpr uint32_t ICR_ORECF = in(REGISTERS, ICR).bit("ORECF");
    static constexpr uint32_t ICR_TCCF = in(REGISTERS, ICR).bit("TCCF");

    Usart() = default;
    explicit Usart(const Faults& faults) : faults_(faults) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    void advance(Picoseconds now) override;
    Picoseconds next_event() const override;
    std::span<const Register> registers() const override { return REGISTERS; }

    // The kernel clock from the clock tree; 0 when its source does not run.
    void set_kernel_clock(uint32_t hz) { kernel_hz_ = hz; }
    // The faults from the next reset on.
    void set_faults(const Faults& faults) { faults_ = faults; }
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
        uint32_t cr1 = in(REGISTERS, CR1).reset;
        uint32_t cr2 = in(REGISTERS, CR2).reset;
        uint32_t cr3 = in(REGISTERS, CR3).reset;
        uint32_t brr = in(REGISTERS, BRR).reset;
        uint32_t gtpr = in(REGISTERS, GTPR).reset;
        uint32_t rtor = in(REGISTERS, RTOR).reset;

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
