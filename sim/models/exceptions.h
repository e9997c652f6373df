// The Cortex-M4 exception model's state (ARMv7-M): which exceptions are pending, active and
// enabled, their priorities and grouping, where the vector table is, and the fault status the
// last faults left. The NVIC and SCB register blocks are views onto it; the CPU takes and
// returns exceptions through it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace f303sim {

// The special registers that raise the execution priority.
struct PriorityMasks {
    bool primask = false;
    uint8_t basepri = 0;
    bool faultmask = false;
};

class ExceptionState {
  public:
    static constexpr unsigned NMI = 2;
    static constexpr unsigned HARD_FAULT = 3;
    static constexpr unsigned MEM_MANAGE = 4;
    static constexpr unsigned BUS_FAULT = 5;
    static constexpr unsigned USAGE_FAULT = 6;
    static constexpr unsigned SVCALL = 11;
    static constexpr unsigned PENDSV = 14;
    static constexpr unsigned SYSTICK = 15;
    static constexpr unsigned FIRST_IRQ = 16;
    static constexpr unsigned IRQS = 82;  // device interrupt lines of the STM32F303xC
    static constexpr unsigned COUNT = FIRST_IRQ + IRQS;

    // Thread mode with nothing active runs below every exception.
    static constexpr int THREAD_PRIORITY = 256;
    // The STM32F3 implements the top four bits of each priority field.
    static constexpr uint8_t PRIORITY_BITS_MASK = 0xF0;

    // Configurable fault status (CFSR) bits.
    static constexpr uint32_t CFSR_IACCVIOL = 1U << 0;
    static constexpr uint32_t CFSR_IBUSERR = 1U << 8;
    static constexpr uint32_t CFSR_PRECISERR = 1U << 9;
    static constexpr uint32_t CFSR_IMPRECISERR = 1U << 10;
    static constexpr uint32_t CFSR_STKERR = 1U << 12;
    static constexpr uint32_t CFSR_BFARVALID = 1U << 15;
    static constexpr uint32_t CFSR_UNDEFINSTR = 1U << 16;
    static constexpr uint32_t CFSR_INVSTATE = 1U << 17;
    static constexpr uint32_t CFSR_INVPC = 1U << 18;
    static constexpr uint32_t CFSR_NOCP = 1U << 19;
    static constexpr uint32_t CFSR_UNALIGNED = 1U << 24;
    static constexpr uint32_t HFSR_VECTTBL = 1U << 1;
    static constexpr uint32_t HFSR_DEBUGEVT = 1U << 31;
    static constexpr uint32_t HFSR_FORCED = 1U << 30;

    // Nothing pending, active or enabled, priorities zero, the vector table at 0, the fault
    // status clear: as the core comes out of reset.
    void reset() { *this = ExceptionState{}; }

    bool pending(unsigned n) const { return n < COUNT && pending_[n]; }
    // Clearing the pending state of an exception whose request line is high leaves it pending.
    void set_pending(unsigned n, bool pending = true);
    // A level-sensitive request line, as a peripheral drives it: while high, the exception is
    // pending unless active, and pends again when its handler returns with the line still high.
    void set_line(unsigned n, bool high);
    bool active(unsigned n) const { return n < COUNT && active_[n]; }
    // Device interrupts by their NVIC enable bit; the configurable faults by SHCSR; the other
    // system exceptions always.
    bool enabled(unsigned n) const;
    void set_enabled(unsigned n, bool enabled);
    // A device interrupt whose line may be raised by a peripheral without the CPU's doing.
    void set_source_running(unsigned n, bool running);

    uint8_t priority_field(unsigned n) const { return n < COUNT ? priority_[n] : 0; }
    void set_priority_field(unsigned n, uint8_t field);
    unsigned priority_grouping() const { return prigroup_; }
    void set_priority_grouping(unsigned prigroup) { prigroup_ = prigroup & 7U; }
    // Reset, NMI and HardFault have fixed negative priorities; the others their field.
    int priority(unsigned n) const;
    // The part of the priority that decides pre-emption under the current grouping.
    int group_priority(unsigned n) const;
    int execution_priority(const PriorityMasks& masks) const;

    // The pending exception that pre-empts code running at `execution_priority`, or 0.
    unsigned preempting(int execution_priority) const;
    // The highest-priority pending exception whatever the execution priority, or 0.
    unsigned highest_pending() const;
    // Whether anything could ever pre-empt code at `execution_priority`: pending now, or with a
    // source that may raise it later.
    bool may_preempt(int execution_priority) const;
    // The exception a synchronous fault of kind `fault` is taken as at `execution_priority`:
    // itself when enabled and able to pre-empt, HardFault when escalated, 0 for lockup.
    unsigned fault_target(unsigned fault, int execution_priority) const;

    void activate(unsigned n);
    void deactivate(unsigned n);
    unsigned active_count() const;
    unsigned current() const { return current_; }
    void set_current(unsigned n) { current_ = n; }

    uint32_t vector_table() const { return vtor_; }
    void set_vector_table(uint32_t base) { vtor_ = base; }

    // CCR.STKALIGN: exception frames start on an 8-byte boundary.
    bool align_frames_to_8 = true;
    uint32_t cfsr = 0;
    uint32_t hfsr = 0;
    uint32_t bfar = 0;
    uint32_t mmfar = 0;

  private:
    int group_of(uint8_t field) const;

    // Sets of bits, so that the common case of nothing pending or nothing active, asked on every
    // device write, is a word or two to test rather than every exception's entry.
    std::bitset<COUNT> pending_;
    std::bitset<COUNT> active_;
    std::array<bool, COUNT> enabled_{};
    std::array<bool, COUNT> source_running_{};
    std::array<bool, COUNT> line_high_{};
    std::array<uint8_t, COUNT> priority_{};
    unsigned prigroup_ = 0;
    unsigned current_ = 0;
    uint32_t vtor_ = 0;
};

}  // namespace f303sim
