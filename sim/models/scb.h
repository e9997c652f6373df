// The system control block (ARMv7-M, Cortex-M4 generic user guide): CPU identification,
// interrupt control and state, vector table offset, application interrupt and reset control
// (with its write key), system control, configuration and control, system handler priorities
// and state, fault status and addresses, and the coprocessor access control register.
// Mapped at 0xE000ED00.
#pragma once

#include <functional>

#include "exceptions.h"
#include "peripheral.h"

namespace f303sim {

// Models the block as a register window over an ExceptionState it shares with its owner. The field
// tables feed REGISTERS, from which the masks, the reset values in State and the constants in the
// source file are derived, so layout is described once. read() and write() dispatch on the offset,
// to the private helpers where a register is computed or its bits act as requests. A reset request
// leaves through a listener instead of being carried out here.
class Scb : public Peripheral {
  public:
    // Byte offsets from the block's base, one per 32-bit word. Accesses inside a word are matched
    // after clearing the low two bits.
    static constexpr uint32_t CPUID = 0x00;
    static constexpr uint32_t ICSR = 0x04;
    static constexpr uint32_t VTOR = 0x08;
    static constexpr uint32_t AIRCR = 0x0C;
    static constexpr uint32_t SCR = 0x10;
    static constexpr uint32_t CCR = 0x14;
    static constexpr uint32_t SHPR1 = 0x18;
    static constexpr uint32_t SHPR2 = 0x1C;
    static constexpr uint32_t SHPR3 = 0x20;
    static constexpr uint32_t SHCSR = 0x24;
    static constexpr uint32_t CFSR = 0x28;
    static constexpr uint32_t HFSR = 0x2C;
    static constexpr uint32_t MMFAR = 0x34;
    static constexpr uint32_t BFAR = 0x38;
    static constexpr uint32_t CPACR = 0x88;

  private:
    // Short names for the tables below. They and the tables must be declared before REGISTERS,
    // whose initialiser uses them.
    static constexpr auto RO = Access::ReadOnly;
    static constexpr auto W1C = Access::WriteOneToClear;
    static constexpr auto WO = Access::WriteOnly;
    static constexpr auto UNMODELLED = Access::Unmodelled;
    // Each entry gives lowest bit, width, name and access: PartNo is bits 4 to 15, which is 0xC24
    // in the reset value 0x410FC241.
    static constexpr Field CPUID_FIELDS[] = {
        {0, 4, "Revision", RO}, {4, 12, "PartNo", RO},      {16, 4, "Constant", RO},
        {20, 4, "Variant", RO}, {24, 8, "Implementer", RO},
    };
    // The two clear bits are write-only because icsr() does not report them; the matching set bits
    // read back as the pending state.
    static constexpr Field ICSR_FIELDS[] = {
        {0, 9, "VECTACTIVE", RO},  {11, 1, "RETTOBASE", RO}, {12, 9, "VECTPENDING", RO},
        {22, 1, "ISRPENDING", RO}, {25, 1, "PENDSTCLR", WO}, {26, 1, "PENDSTSET"},
        {27, 1, "PENDSVCLR", WO},  {28, 1, "PENDSVSET"},     {31, 1, "NMIPENDSET"},
    };
    // Bits 7 to 29, so a stored table address is a multiple of 128.
    static constexpr Field VTOR_FIELDS[] = {{7, 23, "TBLOFF"}};
    // The upper half is listed as write-only since it reads back as a different value, taken from
    // the register's reset value.
    static constexpr Field AIRCR_FIELDS[] = {
        {0, 1, "VECTRESET", UNMODELLED}, {1, 1, "VECTCLRACTIVE", UNMODELLED},
        {2, 1, "SYSRESETREQ", WO},       {8, 3, "PRIGROUP"},
        {15, 1, "ENDIANNESS", RO},       {16, 16, "VECTKEY", WO},
    };
    // Kept as plain storage; nothing in this class acts on these bits.
    static constexpr Field SCR_FIELDS[] = {
        {1, 1, "SLEEPONEXIT", UNMODELLED},
        {2, 1, "SLEEPDEEP", UNMODELLED},
        {4, 1, "SEVONPEND", UNMODELLED},
    };
    // STKALIGN is the one bit that write() passes on to the exception state.
    static constexpr Field CCR_FIELDS[] = {
        {0, 1, "NONBASETHRDENA", UNMODELLED}, {1, 1, "USERSETMPEND", UNMODELLED},
        {3, 1, "UNALIGN_TRP", UNMODELLED},    {4, 1, "DIV_0_TRP", UNMODELLED},
        {8, 1, "BFHFNMIGN", UNMODELLED},      {9, 1, "STKALIGN"},
    };
    // The STM32F3 implements the top four bits of each priority byte.
    static constexpr Field SHPR1_FIELDS[] = {{4, 4, "PRI_4"}, {12, 4, "PRI_5"}, {20, 4, "PRI_6"}};
    // PRI_11 is the top byte, as SHPR2 starts at exception 8; the lower three bytes are reserved.
    static constexpr Field SHPR2_FIELDS[] = {{28, 4, "PRI_11"}};
    static constexpr Field SHPR3_FIELDS[] = {
        {4, 4, "PRI_12"}, {20, 4, "PRI_14"}, {28, 4, "PRI_15"}};
    // Active bits are read-only here, in step with write_shcsr(), which skips them. Pended and
    // enable bits can be written.
    static constexpr Field SHCSR_FIELDS[] = {
        {0, 1, "MEMFAULTACT", RO}, {1, 1, "BUSFAULTACT", RO}, {3, 1, "USGFAULTACT", RO},
        {7, 1, "SVCALLACT", RO},   {8, 1, "MONITORACT", RO},  {10, 1, "PENDSVACT", RO},
        {11, 1, "SYSTICKACT", RO}, {12, 1, "USGFAULTPENDED"}, {13, 1, "MEMFAULTPENDED"},
        {14, 1, "BUSFAULTPENDED"}, {15, 1, "SVCALLPENDED"},   {16, 1, "MEMFAULTENA"},
        {17, 1, "BUSFAULTENA"},    {18, 1, "USGFAULTENA"},
    };
    // Memory management flags fill bits 0 to 7, bus fault flags 8 to 15 and usage fault flags the
    // upper half, so software may access each group by byte or halfword.
    static constexpr Field CFSR_FIELDS[] = {
        {0, 1, "IACCVIOL", W1C},   {1, 1, "DACCVIOL", W1C},    {3, 1, "MUNSTKERR", W1C},
        {4, 1, "MSTKERR", W1C},    {5, 1, "MLSPERR", W1C},     {7, 1, "MMARVALID", W1C},
        {8, 1, "IBUSERR", W1C},    {9, 1, "PRECISERR", W1C},   {10, 1, "IMPRECISERR", W1C},
        {11, 1, "UNSTKERR", W1C},  {12, 1, "STKERR", W1C},     {13, 1, "LSPERR", W1C},
        {15, 1, "BFARVALID", W1C}, {16, 1, "UNDEFINSTR", W1C}, {17, 1, "INVSTATE", W1C},
        {18, 1, "INVPC", W1C},     {19, 1, "NOCP", W1C},       {24, 1, "UNALIGNED", W1C},
        {25, 1, "DIVBYZERO", W1C},
    };
    static constexpr Field HFSR_FIELDS[] = {
        {1, 1, "VECTTBL", W1C}, {30, 1, "FORCED", W1C}, {31, 1, "DEBUGEVT", W1C}};
    // Holds a meaningful address only while MMARVALID is set in CFSR; BFAR depends on BFARVALID in
    // the same way.
    static constexpr Field MMFAR_FIELDS[] = {{0, 32, "ADDRESS"}};
    static constexpr Field BFAR_FIELDS[] = {{0, 32, "ADDRESS"}};
    // Two bits for each coprocessor; the floating-point unit needs both fields set alike, so full
    // access is 0x00F00000.
    static constexpr Field CPACR_FIELDS[] = {{20, 2, "CP10"}, {22, 2, "CP11"}};

  public:
    // The reset values are used beyond reset: CPUID reads return theirs, and AIRCR reads start
    // from theirs. For computed registers such as ICSR they should agree with what the idle
    // exception state yields.
    static constexpr Register REGISTERS[] = {
        {"CPUID", CPUID, 0x410FC241, CPUID_FIELDS},  // Cortex-M4 r0p1
        {"ICSR", ICSR, 0x00000800, ICSR_FIELDS},     // RETTOBASE: nothing active
        {"VTOR", VTOR, 0, VTOR_FIELDS},
        {"AIRCR", AIRCR, 0xFA050000, AIRCR_FIELDS},  // VECTKEYSTAT
        {"SCR", SCR, 0, SCR_FIELDS},
        {"CCR", CCR, 0x00000200, CCR_FIELDS},  // STKALIGN
        {"SHPR1", SHPR1, 0, SHPR1_FIELDS},
        {"SHPR2", SHPR2, 0, SHPR2_FIELDS},
        {"SHPR3", SHPR3, 0, SHPR3_FIELDS},
        {"SHCSR", SHCSR, 0, SHCSR_FIELDS},
        {"CFSR", CFSR, 0, CFSR_FIELDS},
        {"HFSR", HFSR, 0, HFSR_FIELDS},
        {"MMFAR", MMFAR, 0, MMFAR_FIELDS},
        {"BFAR", BFAR, 0, BFAR_FIELDS},
        {"CPACR", CPACR, 0, CPACR_FIELDS},
    };

    // Compared with the extracted field, so it is written here without the shift to bit 16.
    static constexpr uint32_t AIRCR_VECTKEY = 0x05FAU;
    // Must follow REGISTERS, which is searched at compile time.
    static constexpr uint32_t AIRCR_SYSRESETREQ = in(REGISTERS, AIRCR).bit("SYSRESETREQ");
    static constexpr uint32_t CCR_STKALIGN = in(REGISTERS, CCR).bit("STKALIGN");

    // Keeps a reference, so the exception state must outlive this object.
    explicit Scb(ExceptionState& exceptions) : exceptions_(exceptions) {}

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    // The registers it holds itself; the exception state it shows is the board's to reset.
    void reset() override { state_ = State{}; }
    std::span<const Register> registers() const override { return REGISTERS; }

    // Called when software requests a system reset, which the board decides how to honour.
    void on_reset_request(std::function<void()> listener) {
        // Replaces an earlier listener; an empty function turns the notification off.
        on_reset_request_ = std::move(listener);
    }

  private:
    // What a reset restores, at its reset values.
    struct State {
        // Defaults come from the register table, so State{} is by itself the reset state.
        uint32_t scr = in(REGISTERS, SCR).reset;
        uint32_t ccr = in(REGISTERS, CCR).reset;
        uint32_t cpacr = in(REGISTERS, CPACR).reset;
    };

    static std::span<const StoredRegister<State>> stored();
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void write_icsr(uint32_t value);
    void write_shcsr(uint32_t value);

    // Shared, not owned: a change made elsewhere shows in the next register read.
    ExceptionState& exceptions_;
    State state_;
    // Kept outside State so that reset() does not disconnect the listener.
    std::function<void()> on_reset_request_;
};

}  // namespace f303sim
