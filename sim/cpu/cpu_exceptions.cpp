// The core's exceptions as the chip takes them: what ended a run slice (an exception return,
// an SVC, a fault of the emulator), entry with its stack frame, return through EXC_RETURN,
// faults escalated to HardFault, and lock-up.
#include "cpu.h"

#include "hex.h"
#include "unicorn_status.h"

#include <algorithm>
#include <array>

namespace f303sim {
namespace {

// qemu's ARM exception numbers, as Unicorn's interrupt hook reports them.
constexpr uint32_t EXCP_SWI = 2;
constexpr uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr uint32_t EXCP_DATA_ABORT = 4;
// Kept apart from the faults in PROCESSOR_FAULTS: on_interrupt gives it an exit reason of its own,
// and handle_exit turns it into a HardFault marked as a debug event.
constexpr uint32_t EXCP_BKPT = 7;
constexpr uint32_t EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

constexpr uint32_t RESET_LR = 0xFFFFFFFFU;  // as the Cortex-M4 leaves it
// The Thumb state bit, which M-profile code must have set; reset and exception entry both write
// it, since clearing it makes the next instruction an INVSTATE UsageFault.
constexpr uint32_t XPSR_THUMB = 1U << 24;
// Used in the stacked xPSR only: set when entry moved the frame down by 4 to align it, so that the
// return knows to give those 4 bytes back.
constexpr uint32_t XPSR_REALIGNED = 1U << 9;
// The number of the exception being handled; zero means thread mode, and that is how entry and
// return tell the two modes apart.
constexpr uint32_t XPSR_IPSR_MASK = 0x1FF;
// NZCVQ are bits 31-27 (0xF8000000) and GE bits 19-16 (0x000F0000). Entry keeps just these, so the
// IT state of the interrupted code does not leak into the handler; the stacked xPSR still holds it
// for the return.
constexpr uint32_t XPSR_APSR_MASK = 0xF80F0000U;  // NZCVQ and GE
constexpr uint32_t CONTROL_SPSEL = 1U << 1;
// Set while the running code has a floating-point context; it decides whether entry stacks 8 or 26
// words.
constexpr uint32_t CONTROL_FPCA = 1U << 2;
// EXC_RETURN: bits 31-5 all ones, bit 4 clear for a frame with the floating-point registers,
// bits 3-0 the mode and stack returned to.
constexpr uint32_t EXC_RETURN_PREFIX = 0xFFFFFFE0U;
// With the prefix and a destination this gives 0xFFFFFFF1 for a return to a handler, 0xFFFFFFF9 to
// a thread on the main stack and 0xFFFFFFFD to a thread on the process stack. Clear, for an
// extended frame, they become 0xFFFFFFE1, 0xFFFFFFE9 and 0xFFFFFFED.
constexpr uint32_t EXC_RETURN_BASIC_FRAME = 1U << 4;
constexpr uint32_t EXC_RETURN_DESTINATION = 0xFU;
constexpr uint32_t EXC_RETURN_TO_HANDLER = 0x1U;  // on the main stack, the only one it uses
constexpr uint32_t EXC_RETURN_THREAD = 1U << 3;
constexpr uint32_t EXC_RETURN_PSP = 1U << 2;
constexpr uint32_t EXC_RETURN_TO_THREAD_ON_MSP = EXC_RETURN_TO_HANDLER | EXC_RETURN_THREAD;
constexpr uint32_t EXC_RETURN_TO_THREAD_ON_PSP = EXC_RETURN_TO_THREAD_ON_MSP | EXC_RETURN_PSP;

// An exception frame, a word a slot: R0-R3, R12 and LR, the return address and xPSR; an
// extended frame then holds S0-S15, FPSCR and a reserved word.
constexpr CoreRegister FRAME_CORE_REGISTERS[] = {CoreRegister::R0,  CoreRegister::R1,
                                                 CoreRegister::R2,  CoreRegister::R3,
                                                 CoreRegister::R12, CoreRegister::LR};
// The slots are word indices derived from the register list: return address 6, xPSR 7, S0 8 and
// FPSCR 24. Stacking and unstacking share them, so a change here moves both sides together.
constexpr size_t FRAME_RETURN_ADDRESS = std::size(FRAME_CORE_REGISTERS);
constexpr size_t FRAME_XPSR = FRAME_RETURN_ADDRESS + 1;
constexpr size_t FRAME_S0 = FRAME_XPSR + 1;
constexpr uint32_t FP_FRAME_REGISTERS = 16;
constexpr size_t FRAME_FPSCR = FRAME_S0 + FP_FRAME_REGISTERS;
constexpr uint32_t BASIC_FRAME_WORDS = FRAME_S0;
// FPSCR is slot 24 and the reserved word slot 25, hence the 2: 26 words, or 104 bytes.
constexpr uint32_t EXTENDED_FRAME_WORDS = FRAME_FPSCR + 2;
static_assert(BASIC_FRAME_WORDS == 8 && EXTENDED_FRAME_WORDS == 26, "as the Cortex-M4 stacks them");

// The fault the chip takes for each processor exception Unicorn raises as a fault.
struct ProcessorFault {
    uint32_t exception;
    unsigned kind;
    uint32_t cause;  // CFSR bit
};
// The data abort entry sets PRECISERR without BFARVALID, because this path has no address to put
// into BFAR. Accesses whose address is known are handled separately in handle_exit.
constexpr ProcessorFault PROCESSOR_FAULTS[] = {
    {EXCP_NOCP, ExceptionState::USAGE_FAULT, ExceptionState::CFSR_NOCP},
    {EXCP_INVSTATE, ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVSTATE},
    {EXCP_UNALIGNED, ExceptionState::USAGE_FAULT, ExceptionState::CFSR_UNALIGNED},
    {EXCP_DATA_ABORT, ExceptionState::BUS_FAULT, ExceptionState::CFSR_PRECISERR},
};
// Any other (EXCP_UDEF and the like) is an undefined instruction.
constexpr ProcessorFault UNDEFINED_INSTRUCTION = {0, ExceptionState::USAGE_FAULT,
                                                  ExceptionState::CFSR_UNDEFINSTR};

// The returned reference is to a constant of static storage, so it outlives the call. An exception
// missing from the table falls back to UNDEFINED_INSTRUCTION instead of failing.
const ProcessorFault& processor_fault(uint32_t exception) {
    const auto* found = std::find_if(
        std::begin(PROCESSOR_FAULTS), std::end(PROCESSOR_FAULTS),
        [exception](const ProcessorFault& each) { return each.exception == exception; });
    return found != std::end(PROCESSOR_FAULTS) ? *found : UNDEFINED_INSTRUCTION;
}

// Used only for messages. With FIRST_IRQ at the architecture's 16, exception 22 reads as
// "interrupt 6", the number the vendor's interrupt table uses.
std::string exception_name(unsigned n) {
    switch (n) {
        case ExceptionState::HARD_FAULT:
            return "HardFault";
        case ExceptionState::NMI:
            return "NMI";
        default:
            return n >= ExceptionState::FIRST_IRQ
                       ? "interrupt " + std::to_string(n - ExceptionState::FIRST_IRQ)
                       : "exception " + std::to_string(n);
    }
}

}  // namespace

// First drops what the last run left, so that a stale exit reason, bus error or watch hit cannot
// be acted on in the next one, then loads the registers. No exception frame is involved unless the
// reset vector itself is bad.
void Cpu::reset() {
    halt_.reset();
    sleeping_ = false;
    watching_masks_ = false;
    exit_ = Exit::None;
    bus_error_address_.reset();
    invalid_address_.reset();
    resuming_at_.reset();
    resumed_hint_pc_ = 1;
    pending_watch_hit_.reset();
    watch_hit_.reset();
    // Zeroed first because the result of the read is not checked: if the words stay zero, the
    // vector lacks its Thumb bit and ends in the fault below.
    uint32_t vectors[2] = {0, 0};
    read_memory(exceptions_.vector_table(), vectors, sizeof vectors);
    for (const CoreRegister special : {CoreRegister::PRIMASK, CoreRegister::BASEPRI,
                                       CoreRegister::FAULTMASK, CoreRegister::CONTROL}) {
        // CONTROL is cleared before SP is written, so that SP names the main stack and not the
        // process stack the last run may have selected.
        write_register(special, 0);
    }
    write_register(CoreRegister::SP, vectors[0] & ~3U);  // the stack pointer is word-aligned
    write_register(CoreRegister::LR, RESET_LR);
    write_register(CoreRegister::XPSR, XPSR_THUMB);
    write_register(CoreRegister::PC, vectors[1] & ~1U);
    // Taken last, since the entry stacks a frame at the SP just loaded and reads its vector from
    // the same table. A vector such as 0x08000100 faults; 0x08000101 starts at 0x08000100.
    if ((vectors[1] & 1U) == 0) {
        take_fault(ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVSTATE, vectors[1],
                   "the reset vector " + hex(vectors[1]) + " is not a Thumb address");
    }
}

// Runs inside the emulator, so it only notes why the slice ends and asks for the stop. The
// registers are changed afterwards by handle_exit, when the emulator is no longer executing the
// block.
void Cpu::on_interrupt(uc_engine* uc, uint32_t number, void* self) {
    auto& cpu = *static_cast<Cpu*>(self);
    cpu.interrupt_number_ = number;
    switch (number) {
        case EXCP_EXCEPTION_EXIT:
            cpu.exit_ = Exit::ExceptionReturn;
            break;
        case EXCP_SWI:
            cpu.exit_ = Exit::SupervisorCall;
            break;
        case EXCP_BKPT:
            cpu.exit_ = Exit::Breakpoint;
            break;
        case EXCP_PREFETCH_ABORT:
            cpu.exit_ = Exit::FetchAbort;
            break;
        default:
            cpu.exit_ = Exit::OtherException;
            break;
    }
    cpu.within_callback([uc] { check_unicorn(uc_emu_stop(uc), "stopping at an exception"); });
}

// Turns the end of an emulator run into what the chip would do. An engine error is dealt with
// first and returns; otherwise the exit reason noted by the callbacks decides, and then a bus
// error recorded on the way is taken.
void Cpu::handle_exit(int error) {
    const uint32_t pc = read_register(CoreRegister::PC);
    if (error != UC_ERR_OK) {
        // Consumed at once, so that an address from this error cannot be reported for a later one.
        const uint32_t invalid = invalid_address_.value_or(0);
        invalid_address_.reset();
        switch (error) {
            case UC_ERR_INSN_INVALID: {
                // WFE, YIELD and SEV stop Unicorn just past themselves; on the chip they may
                // complete at once. A second stop at the same PC is the next instruction.
                if (thumb::is_ignorable_hint(halfword_at(pc - 2)) && resumed_hint_pc_ != pc) {
                    // Returning here skips the reset of the mark further down. With a WFE at 0x100
                    // the first stop has PC 0x102 and execution resumes there; a second stop at
                    // 0x102 finds the mark and is charged to the instruction at 0x102.
                    resumed_hint_pc_ = pc;
                    return;
                }
                take_fault(
                    ExceptionState::USAGE_FAULT, ExceptionState::CFSR_UNDEFINSTR, pc,
                    "undefined instruction " + hex(halfword_at(pc)).substr(6) + " at " + hex(pc));
                return;
            }
            case UC_ERR_READ_UNMAPPED:
            case UC_ERR_WRITE_UNMAPPED:
            case UC_ERR_WRITE_PROT:
            case UC_ERR_READ_PROT:
                // Set before the fault is taken, so that BFAR and the BFARVALID bit describe the
                // same access when the handler reads them.
                exceptions_.bfar = invalid;
                take_fault(ExceptionState::BUS_FAULT,
                           ExceptionState::CFSR_PRECISERR | ExceptionState::CFSR_BFARVALID, pc,
                           std::string(bus_error_write_ ? "write to " : "read of ") + hex(invalid) +
                               (error == UC_ERR_WRITE_PROT ? ", which is read-only"
                                                           : ", where nothing is mapped") +
                               " (in the block at " + hex(pc) + ")");
                return;
            // A failed fetch sets IBUSERR alone: BFAR is left as it was and not declared valid,
            // since it describes data accesses.
            case UC_ERR_FETCH_UNMAPPED:
            case UC_ERR_FETCH_PROT:
                take_fault(ExceptionState::BUS_FAULT, ExceptionState::CFSR_IBUSERR, pc,
                           "instruction fetch from " + hex(pc));
                return;
            default:
                take_fault(ExceptionState::HARD_FAULT, 0, pc,
                           std::string("CPU emulator error: ") +
                               uc_strerror(static_cast<uc_err>(error)) + " at " + hex(pc));
                return;
        }
    }
    // The emulator got on without an error, so a hint at the same address may be skipped again, as
    // happens when a loop comes round to it.
    resumed_hint_pc_ = 1;
    switch (exit_) {
        case Exit::None:
            // Unicorn returns early, without an error, after WFI.
            if (thumb::is_wfi(halfword_at(pc - 2))) {
                // PC is already past the WFI, so once woken the core goes on with the instruction
                // after it, or stacks that address if it takes an exception first.
                sleeping_ = true;
            }
            break;
        case Exit::ExceptionReturn:
            // The engine reports the branch target with bit 0 cleared, but that bit is part of the
            // EXC_RETURN value: 0xFFFFFFF8 has to become 0xFFFFFFF9 to match a valid destination.
            return_from_exception(pc | 1U);
            break;
        case Exit::SupervisorCall:
            // A lower number is more urgent and equal does not pre-empt: SVCall at 32 interrupts
            // code running at 64, but at 64 it becomes a HardFault.
            if (exceptions_.group_priority(ExceptionState::SVCALL) < execution_priority()) {
                // The call goes through the ordinary pending path. PC is already past the SVC, so
                // the stacked return address is the next instruction and the call is not repeated
                // on return.
                exceptions_.set_pending(ExceptionState::SVCALL);
                take_pending_exception();
            } else {
                // The SVC is two bytes long, so pc - 2 makes the return address the SVC itself.
                take_fault(ExceptionState::HARD_FAULT, 0, pc - 2,
                           "SVC at " + hex(pc - 2) + " where it cannot be taken");
            }
            break;
        case Exit::Breakpoint:
            // Marks the HardFault as a debug event. Since HardFault is asked for directly, taking
            // it as such does not add the FORCED bit.
            exceptions_.hfsr |= ExceptionState::HFSR_DEBUGEVT;
            take_fault(ExceptionState::HARD_FAULT, 0, pc,
                       "BKPT at " + hex(pc) + " with no debugger attached");
            break;
        case Exit::FetchAbort:
            take_fault(ExceptionState::BUS_FAULT, ExceptionState::CFSR_IBUSERR, pc,
                       "instruction fetch from " + hex(pc) + ", where there is no code");
            break;
        case Exit::OtherException: {
            const ProcessorFault& fault = processor_fault(interrupt_number_);
            take_fault(
                fault.kind, fault.cause, pc,
                "processor exception " + std::to_string(interrupt_number_) + " at " + hex(pc));
            break;
        }
        // These stops are not exceptions of the simulated core, so its state stays as it is.
        case Exit::Reached:
        case Exit::Deadline:
        case Exit::DebugBreakpoint:
        case Exit::WatchedAccess:
        case Exit::Halted:
            break;
    }
    if (bus_error_address_) {
        const uint32_t address = *bus_error_address_;
        bus_error_address_.reset();
        // A write is treated as buffered: the core has moved on, the fault is imprecise and BFAR
        // is not set. A read has to wait for its data, so its fault is precise and carries the
        // address.
        uint32_t cause = ExceptionState::CFSR_IMPRECISERR;
        if (!bus_error_write_) {
            cause = ExceptionState::CFSR_PRECISERR | ExceptionState::CFSR_BFARVALID;
            exceptions_.bfar = address;
        }
        take_fault(ExceptionState::BUS_FAULT, cause, pc,
                   std::string(bus_error_write_ ? "write to " : "read of ") + hex(address) +
                       ", where nothing is mapped (in the block before " + hex(pc) + ")");
    }
}

// Only wakes the core; taking the exception is left to take_pending_exception. With PRIMASK set
// the two differ: the core leaves WFI and runs on while the interrupt stays pending. BASEPRI and
// FAULTMASK still count, so an interrupt they mask does not wake it.
void Cpu::sleep_until_woken() {
    // WFI wakes for an interrupt that would pre-empt were PRIMASK clear.
    PriorityMasks woken_by = masks();
    woken_by.primask = false;
    if (exceptions_.preempting(exceptions_.execution_priority(woken_by)) != 0) {
        sleeping_ = false;
    }
}

// Does nothing when no pending exception outranks the running code. Otherwise the current PC
// becomes the return address, so it must already stand at the instruction to resume with.
void Cpu::take_pending_exception() {
    const unsigned n = preempting_exception();
    if (n != 0) {
        sleeping_ = false;
        enter_exception(n, read_register(CoreRegister::PC));
    }
}

// The usual way in, for a fault of the running code. Entry uses take_fault_at instead when the
// fault belongs to an exception that is not active yet.
void Cpu::take_fault(unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                     const std::string& description) {
    take_fault_at(execution_priority(), kind, cfsr_bits, return_address, description);
}

// A fault is judged against `priority`: that of the running code, or of the exception being
// entered for a fault during its entry. One that nothing can take (it arises in HardFault or
// NMI, or escalates there) locks the core up, as on the chip.
void Cpu::take_fault_at(int priority, unsigned kind, uint32_t cfsr_bits, uint32_t return_address,
                        const std::string& description) {
    // The listener hears of the fault before any status bit or register changes, and also when the
    // fault ends in a lock-up.
    report_fault(return_address, description);
    // Added with OR because the status bits are sticky: earlier causes stay visible until the
    // program clears them.
    exceptions_.cfsr |= cfsr_bits;
    const unsigned target = exceptions_.fault_target(kind, priority);
    if (target == 0) {
        lock_up(return_address, "a fault where no handler can take it: " + description);
        return;
    }
    // A different target means the fault was escalated: a UsageFault that cannot be taken itself
    // arrives as a HardFault with FORCED set, while CFSR still names the original cause.
    if (target != kind) {
        exceptions_.hfsr |= ExceptionState::HFSR_FORCED;
    }
    enter_exception(target, return_address);
}

void Cpu::report_fault(uint32_t pc, const std::string& description) {
    if (fault_listener_) {
        fault_listener_(Fault{now(), pc, description});
    }
}

// set_halt must come first: it has to fill halt_ before the flag can be set in it.
void Cpu::lock_up(uint32_t pc, const std::string& reason) {
    set_halt(pc, reason);
    halt_->locked_up = true;
}

// The masks are looked at before the handler, so a handler spinning with PRIMASK set is reported
// as masked.
std::string Cpu::spin_reason() const {
    const uint32_t ipsr = read_register(CoreRegister::XPSR) & XPSR_IPSR_MASK;
    if (read_register(CoreRegister::PRIMASK) != 0) {
        return "spinning with interrupts masked";
    }
    if (ipsr != 0) {
        return "spinning in the handler of " + exception_name(ipsr);
    }
    return "spinning with no interrupt able to end it";
}

// The whole range must fit one region; one running across two adjoining regions is refused. With
// writable false, read-only and writable regions both qualify. The ends are added in 64 bits, so a
// range near the top of the address space cannot wrap round and seem to fit.
bool Cpu::in_memory(uint32_t address, uint32_t size, bool writable) const {
    return std::any_of(memory_.begin(), memory_.end(), [&](const MemoryRegion& region) {
        return (region.writable || !writable) && address >= region.base &&
               uint64_t{address} + size <= uint64_t{region.base} + region.size;
    });
}

// Checks that the frame and the vector are accessible before changing any register, then stacks,
// switches to handler mode and jumps to the vector. It calls itself through take_fault_at when the
// entry faults; each such fault is judged at the newer exception's priority, which leads to a
// handler or a lock-up.
void Cpu::enter_exception(unsigned n, uint32_t return_address) {
    const uint32_t xpsr = read_register(CoreRegister::XPSR);
    const uint32_t control = read_register(CoreRegister::CONTROL);
    const bool from_thread = (xpsr & XPSR_IPSR_MASK) == 0;
    // SPSEL counts only in thread mode, as handlers run on the main stack.
    const bool on_psp = from_thread && (control & CONTROL_SPSEL) != 0;
    const bool fp_context = (control & CONTROL_FPCA) != 0;
    const uint32_t words = fp_context ? EXTENDED_FRAME_WORDS : BASIC_FRAME_WORDS;

    // SP is the stack in use at this moment, main or process. For example, SP 0x20001004 less 32
    // bytes is 0x20000FE4, which is not a multiple of 8, so the frame moves down to 0x20000FE0.
    uint32_t frame = read_register(CoreRegister::SP) - words * 4;
    const bool realigned = exceptions_.align_frames_to_8 && (frame & 4U) != 0;
    if (realigned) {
        frame -= 4;
    }
    // A frame that cannot be pushed is a bus fault of the entry, judged at the priority of the
    // exception being entered; the fault's own entry pushes at the same stack pointer, so it
    // ends in a lock-up once it reaches HardFault.
    if (!in_memory(frame, words * 4, true)) {
        take_fault_at(exceptions_.group_priority(n), ExceptionState::BUS_FAULT,
                      ExceptionState::CFSR_STKERR, return_address,
                      "the exception frame for " + exception_name(n) + " cannot be stacked at " +
                          hex(frame) + ", which is not RAM");
        return;
    }
    // A vector that cannot be fetched makes the entry a HardFault, whose vector is in the same
    // table; none there either, or one missing for HardFault or NMI, locks the core up.
    const uint32_t vector_address = exceptions_.vector_table() + 4 * n;
    if (!in_memory(vector_address, 4, false)) {
        const std::string description = "the vector of " + exception_name(n) + " at " +
                                        hex(vector_address) + " cannot be fetched";
        report_fault(return_address, description);
        const uint32_t hard_fault_vector =
            exceptions_.vector_table() + 4 * ExceptionState::HARD_FAULT;
        // A negative priority means HardFault or NMI, which cannot be turned into a HardFault.
        if (exceptions_.priority(n) < 0 || !in_memory(hard_fault_vector, 4, false)) {
            lock_up(return_address, description);
            return;
        }
        exceptions_.hfsr |= ExceptionState::HFSR_VECTTBL;
        // Only the number changes: the frame's address and size depend on the interrupted code, so
        // the check made above still holds.
        n = ExceptionState::HARD_FAULT;
    }
    // Zeroed, so the reserved word of an extended frame is stored as 0.
    std::array<uint32_t, EXTENDED_FRAME_WORDS> stacked{};
    for (size_t i = 0; i < std::size(FRAME_CORE_REGISTERS); ++i) {
        stacked[i] = read_register(FRAME_CORE_REGISTERS[i]);
    }
    // The Thumb state travels in the stacked xPSR, so the address is stored without bit 0.
    stacked[FRAME_RETURN_ADDRESS] = return_address & ~1U;
    stacked[FRAME_XPSR] = (xpsr & ~XPSR_REALIGNED) | (realigned ? XPSR_REALIGNED : 0U);
    if (fp_context) {
        for (uint32_t i = 0; i < FP_FRAME_REGISTERS; ++i) {
            check_unicorn(
                uc_reg_read(uc_, UC_ARM_REG_S0 + static_cast<int>(i), &stacked[FRAME_S0 + i]),
                "reading a floating-point register");
        }
        check_unicorn(uc_reg_read(uc_, UC_ARM_REG_FPSCR, &stacked[FRAME_FPSCR]), "reading FPSCR");
    }
    // In RAM, as checked above.
    check_unicorn(uc_mem_write(uc_, frame, stacked.data(), size_t{words} * 4),
                  "stacking an exception frame at " + hex(frame));
    // Written while CONTROL still selects the interrupted code's stack: for a thread on the
    // process stack this moves PSP. After the CONTROL write below, SP would name the main stack.
    write_register(CoreRegister::SP, frame);
    // Handler mode runs on the main stack with no floating-point context yet.
    write_register(CoreRegister::CONTROL, control & ~(CONTROL_SPSEL | CONTROL_FPCA));
    // The handler returns by branching to this value, so it has to record what
    // return_from_exception cannot find elsewhere: frame size, mode and stack. A thread on the
    // main stack with no floating-point context gives 0xFFFFFFF9.
    write_register(CoreRegister::LR, EXC_RETURN_PREFIX | EXC_RETURN_TO_HANDLER |
                                         (fp_context ? 0U : EXC_RETURN_BASIC_FRAME) |
                                         (from_thread ? EXC_RETURN_THREAD : 0U) |
                                         (on_psp ? EXC_RETURN_PSP : 0U));
    write_register(CoreRegister::XPSR, (xpsr & XPSR_APSR_MASK) | XPSR_THUMB | n);
    uint32_t vector = 0;
    // The address is worked out again because n may have become HardFault since the check.
    read_memory(exceptions_.vector_table() + 4 * n, &vector, sizeof vector);
    write_register(CoreRegister::PC, vector & ~1U);
    // Activated before the vector's Thumb bit is judged, so that a fault from a bad vector counts
    // as arising in this handler. It then stacks a second frame below the first, and in HardFault
    // itself it locks the core up.
    exceptions_.activate(n);
    exceptions_.set_current(n);
    if ((vector & 1U) == 0) {
        take_fault(
            ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVSTATE, vector,
            "the vector of " + exception_name(n) + ", " + hex(vector) + ", is not a Thumb address");
    }
}

// Undoes enter_exception: validates the value, reads the frame back, then restores the registers,
// the stack and the mode. The frame is read whole before anything is changed, so a failed read
// leaves the registers as the handler had them.
void Cpu::return_from_exception(uint32_t exc_return) {
    // Only handler mode knows EXC_RETURN values: in thread mode the branch goes to the
    // address, in the part of the memory map that never executes.
    if ((read_register(CoreRegister::XPSR) & XPSR_IPSR_MASK) == 0) {
        const uint32_t target = exc_return & ~1U;
        take_fault(ExceptionState::MEM_MANAGE, ExceptionState::CFSR_IACCVIOL, target,
                   "instruction fetch from " + hex(target) + ", which never executes");
        return;
    }
    const unsigned returning = exceptions_.current();
    const uint32_t destination = exc_return & EXC_RETURN_DESTINATION;
    // The three destinations are 0x1, 0x9 and 0xD; 0xFFFFFFF5, for instance, has the prefix but
    // names no valid one. The returning exception is still active here, so the fault is judged at
    // its priority.
    if ((exc_return & EXC_RETURN_PREFIX) != EXC_RETURN_PREFIX ||
        (destination != EXC_RETURN_TO_HANDLER && destination != EXC_RETURN_TO_THREAD_ON_MSP &&
         destination != EXC_RETURN_TO_THREAD_ON_PSP)) {
        take_fault(ExceptionState::USAGE_FAULT, ExceptionState::CFSR_INVPC, exc_return,
                   "return from " + exception_name(returning) + " to the invalid EXC_RETURN " +
                       hex(exc_return));
        return;
    }
    const bool to_psp = (exc_return & EXC_RETURN_PSP) != 0;
    const bool fp_context = (exc_return & EXC_RETURN_BASIC_FRAME) == 0;
    const uint32_t words = fp_context ? EXTENDED_FRAME_WORDS : BASIC_FRAME_WORDS;
    // In handler mode SP is the main stack, so only the process stack needs to be asked for by
    // name.
    const uint32_t frame = read_register(to_psp ? CoreRegister::PSP : CoreRegister::SP);
    std::array<uint32_t, EXTENDED_FRAME_WORDS> stacked{};
    if (!read_memory(frame, stacked.data(), size_t{words} * 4)) {
        lock_up(exc_return, "the exception frame at " + hex(frame) + " cannot be read back");
        return;
    }
    exceptions_.deactivate(returning);
    // This also replaces the EXC_RETURN value in LR with the interrupted code's own LR.
    for (size_t i = 0; i < std::size(FRAME_CORE_REGISTERS); ++i) {
        write_register(FRAME_CORE_REGISTERS[i], stacked[i]);
    }
    if (fp_context) {
        for (uint32_t i = 0; i < FP_FRAME_REGISTERS; ++i) {
            check_unicorn(
                uc_reg_write(uc_, UC_ARM_REG_S0 + static_cast<int>(i), &stacked[FRAME_S0 + i]),
                "writing a floating-point register");
        }
        check_unicorn(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &stacked[FRAME_FPSCR]), "writing FPSCR");
    }
    const uint32_t xpsr = stacked[FRAME_XPSR];
    // Continuing the entry's example, 0x20000FE0 plus 32 plus the 4 bytes of realignment is
    // 0x20001004, the SP before the exception.
    const uint32_t after = frame + words * 4 + ((xpsr & XPSR_REALIGNED) != 0 ? 4U : 0U);
    const uint32_t control = read_register(CoreRegister::CONTROL);
    // Written before the stack pointer and CONTROL, since its exception number decides the mode,
    // and SPSEL selects a stack only in thread mode. The realignment bit belongs to the frame and
    // is taken out.
    write_register(CoreRegister::XPSR, xpsr & ~XPSR_REALIGNED);
    if (to_psp) {
        write_register(CoreRegister::PSP, after);
        // Only a thread can have its frame on the process stack, as the destination check has
        // established. The main stack pointer stays where the handler left it.
        write_register(CoreRegister::CONTROL, control | CONTROL_SPSEL);
    } else {
        write_register(CoreRegister::SP, after);
    }
    const uint32_t fpca = fp_context ? CONTROL_FPCA : 0U;
    // CONTROL is read afresh because SPSEL may just have been set; the copy taken earlier would
    // lose it. FPCA follows the frame's size, so the next exception stacks the floating-point
    // registers again if these were restored.
    write_register(CoreRegister::CONTROL,
                   (read_register(CoreRegister::CONTROL) & ~CONTROL_FPCA) | fpca);
    write_register(CoreRegister::PC, stacked[FRAME_RETURN_ADDRESS] & ~1U);
    // Zero when back in thread mode, otherwise the number of the handler that had been pre-empted.
    exceptions_.set_current(xpsr & XPSR_IPSR_MASK);
}

}  // namespace f303sim
