// The core on a small test program: exception entry (the 8-word frame, its 8-byte alignment,
// EXC_RETURN, IPSR) and return, an invalid EXC_RETURN, SysTick held off by PRIMASK, faults
// taken as HardFault, an enabled interrupt without a handler of its own, SVC, WFI, and
// single-stepping.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "hex.h"
#include "report.h"
#include "simulation.h"

namespace {

using f303sim::ElfImage;
using f303sim::ExceptionState;
using f303sim::RunSummary;
using f303sim::Simulation;

enum Scenario : uint32_t {
    NOTHING = 0,
    FRAME = 1,
    MISALIGNED_FRAME = 2,
    SYSTICK_MASKED = 3,
    UNDEFINED_INSTRUCTION = 4,
    UNMAPPED_READ = 5,
    UNHANDLED_INTERRUPT = 6,
    SUPERVISOR_CALL = 7,
    WAIT_FOR_INTERRUPT = 8,
    FAULT_IN_HARD_FAULT = 9,
    STACK_IN_FLASH = 10,
    VECTORS_NOWHERE = 11,
    FAULT_LOOP = 12,
    GIVEN_EXC_RETURN = 13,
};

constexpr uint32_t DONE = 0xD0E;
constexpr uint32_t XPSR_THUMB = 1U << 24;
constexpr uint32_t XPSR_REALIGNED = 1U << 9;

class CpuExceptions : public testing::Test {
  protected:
    static void SetUpTestSuite() { image_.emplace(ElfImage::load(EXCEPTIONS_ELF)); }

    Simulation& fresh(Scenario scenario) {
        simulation_.emplace(*image_, f303sim::FaultPlan{});
        simulation_->measure_stack(image_->require_symbol("_estack").value,
                                   image_->require_symbol("_Min_Stack_Size").value);
        simulation_->board().write_word(symbol("scenario"), scenario);
        return *simulation_;
    }
    RunSummary run(Scenario scenario) {
        fresh(scenario);
        f303sim::RunLimits limits;
        limits.duration = f303sim::milliseconds(10);
        return simulation_->run(limits);
    }
    static const ElfImage& image() { return *image_; }
    static uint32_t symbol(const char* name) { return image_->require_symbol(name).value & ~1U; }
    uint32_t record(unsigned index) const {
        return *simulation_->board().read_word(symbol("record") + 4 * index);
    }
    // The frame the last exception entry stacked, found from the halted core's SP.
    uint32_t stacked(unsigned word) const {
        const uint32_t sp = simulation_->cpu().read_register(f303sim::CoreRegister::SP);
        return *simulation_->board().read_word(sp + 4 * word);
    }
    Simulation& simulation() { return *simulation_; }

  private:
    static inline std::optional<ElfImage> image_;
    std::optional<Simulation> simulation_;
};

TEST_F(CpuExceptions, EntryStacksTheFrameAndReturnRestoresIt) {
    for (const Scenario scenario : {FRAME, MISALIGNED_FRAME}) {
        SCOPED_TRACE(scenario);
        const RunSummary summary = run(scenario);
        ASSERT_EQ(summary.end, RunSummary::End::Halted);
        EXPECT_EQ(summary.halted_in, "finish");
        EXPECT_EQ(record(20), DONE);
        EXPECT_EQ(record(0), ExceptionState::FIRST_IRQ + 5);  // IPSR in the handler
        EXPECT_EQ(record(1), 0xFFFFFFF9U);                    // thread mode, main stack
        const uint32_t sp_before = record(16);
        const uint32_t frame = record(2);
        EXPECT_EQ(frame % 8, 0U);
        EXPECT_EQ(frame, (sp_before - 32) & ~7U);
        const uint32_t expected[] = {0x10101010, 0x21212121, 0x32323232,
                                     0x43434343, 0x5C5C5C5C, 0x0E0E0E0F};
        for (unsigned i = 0; i < 6; ++i) {
            EXPECT_EQ(record(3 + i), expected[i]) << "stacked word " << i;
        }
        EXPECT_EQ(record(9), symbol("pend_returns"));  // return address
        const uint32_t xpsr = record(10);
        EXPECT_EQ(xpsr & XPSR_THUMB, XPSR_THUMB);
        EXPECT_EQ((xpsr & XPSR_REALIGNED) != 0, sp_before % 8 != 0);
        // Back in thread mode: the handler's clobbers undone, the stack where it was.
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(record(11 + i), expected[i]) << "register after return " << i;
        }
        EXPECT_EQ(record(17), sp_before);
        // The frame is the deepest the stack went: the handler stores nothing on it.
        const auto stack = simulation().stack_use();
        ASSERT_TRUE(stack);
        EXPECT_EQ(stack->reserved_bytes, 0x400U);
        EXPECT_EQ(stack->used_bytes, symbol("_estack") - frame);
    }
}

TEST_F(CpuExceptions, SysTickWaitsWhilePrimaskIsSet) {
    const RunSummary summary = run(SYSTICK_MASKED);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(record(20), DONE);
    EXPECT_EQ(record(18), 0U);  // no tick taken while masked, though many wraps passed
    EXPECT_GE(record(19), 3U);
}

TEST_F(CpuExceptions, UndefinedInstructionEntersHardFault) {
    const RunSummary summary = run(UNDEFINED_INSTRUCTION);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(summary.halted_in, "HardFault_Handler");
    ASSERT_EQ(summary.faults.size(), 1U);
    EXPECT_EQ(stacked(6), symbol("udf_here"));
    const ExceptionState& state = simulation().board().exceptions();
    EXPECT_NE(state.cfsr & ExceptionState::CFSR_UNDEFINSTR, 0U);
    EXPECT_NE(state.hfsr & ExceptionState::HFSR_FORCED, 0U);
}

TEST_F(CpuExceptions, ReadWhereNothingIsMappedEntersHardFault) {
    const RunSummary summary = run(UNMAPPED_READ);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(summary.halted_in, "HardFault_Handler");
    const ExceptionState& state = simulation().board().exceptions();
    EXPECT_NE(state.cfsr & ExceptionState::CFSR_BFARVALID, 0U);
    EXPECT_EQ(state.bfar, 0x30000000U);
    EXPECT_NE(record(20), DONE);
}

TEST_F(CpuExceptions, EnabledInterruptWithoutHandlerHaltsInDefaultHandler) {
    const RunSummary summary = run(UNHANDLED_INTERRUPT);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(summary.halted_in, "Default_Handler");
    EXPECT_EQ(summary.halt->reason, "spinning in the handler of interrupt 3");
}

TEST_F(CpuExceptions, SupervisorCallReturnsAfterTheSvc) {
    const RunSummary summary = run(SUPERVISOR_CALL);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(record(20), DONE);
    EXPECT_EQ(record(0), ExceptionState::SVCALL);
    EXPECT_EQ(record(9), symbol("after_svc"));
}

// A handler returns through EXC_RETURN: all ones down to bit 5, then one of three destinations
// (handler mode, thread mode on the main or the process stack). Any other value is a
// UsageFault, taken as HardFault here.
TEST_F(CpuExceptions, OnlyAValidExcReturnReturns) {
    struct Case {
        uint32_t exc_return;
        bool valid;
    };
    for (const Case& each : {Case{0xFFFFFFF9U, true}, Case{0xFFFFFFF5U, false},
                             Case{0xFFFFFFFBU, false}, Case{0xFFFFFFD9U, false}}) {
        SCOPED_TRACE(f303sim::hex(each.exc_return));
        Simulation& simulation = fresh(GIVEN_EXC_RETURN);
        simulation.board().write_word(symbol("exc_return"), each.exc_return);
        f303sim::RunLimits limits;
        limits.duration = f303sim::milliseconds(10);
        const RunSummary summary = simulation.run(limits);
        ASSERT_EQ(summary.end, RunSummary::End::Halted);
        const ExceptionState& state = simulation.board().exceptions();
        if (each.valid) {
            EXPECT_EQ(record(20), DONE);
            EXPECT_TRUE(summary.faults.empty());
            continue;
        }
        EXPECT_EQ(summary.halted_in, "HardFault_Handler");
        EXPECT_NE(state.cfsr & ExceptionState::CFSR_INVPC, 0U);
        ASSERT_EQ(summary.faults.size(), 1U);
        EXPECT_EQ(
            summary.faults[0].description,
            "return from exception 11 to the invalid EXC_RETURN " + f303sim::hex(each.exc_return));
    }
}

TEST_F(CpuExceptions, WfiSleepsUntilTheTick) {
    const RunSummary summary = run(WAIT_FOR_INTERRUPT);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(record(20), DONE);
    EXPECT_EQ(record(19), 1U);
}

struct LockUp {
    Scenario scenario;
    const char* pc;  // the symbol at the instruction the core locked up on
    const char* reason;
};

// On the chip a fault that no handler can take stops the core for good: the run ends there.
TEST_F(CpuExceptions, FaultsNoHandlerCanTakeLockTheCoreUp) {
    const LockUp cases[] = {
        {FAULT_IN_HARD_FAULT, "udf_in_hard_fault",
         "a fault where no handler can take it: undefined instruction"},
        {STACK_IN_FLASH, "udf_on_flash_stack",
         "the exception frame for HardFault cannot be stacked at 0x08000FE0, which is not RAM"},
        {VECTORS_NOWHERE, "after_lost_svc",
         "the vector of exception 11 at 0x3000002C cannot be fetched"},
    };
    for (const LockUp& lock_up : cases) {
        SCOPED_TRACE(lock_up.scenario);
        const RunSummary summary = run(lock_up.scenario);
        ASSERT_EQ(summary.end, RunSummary::End::LockedUp);
        ASSERT_TRUE(summary.halt);
        EXPECT_TRUE(summary.halt->locked_up);
        EXPECT_EQ(summary.halt->pc, symbol(lock_up.pc));
        EXPECT_NE(summary.halt->reason.find(lock_up.reason), std::string::npos)
            << summary.halt->reason;
        EXPECT_LT(summary.virtual_time, f303sim::milliseconds(1));
        EXPECT_NE(record(20), DONE);
    }
}

// A handler that returns to the faulting instruction faults for ever, without locking up: the
// run keeps the first faults and notices and counts the rest.
TEST_F(CpuExceptions, EndlessFaultsAreCountedNotKept) {
    const RunSummary summary = run(FAULT_LOOP);
    ASSERT_EQ(summary.end, RunSummary::End::TimeLimit);
    EXPECT_GT(summary.fault_count, 10 * RunSummary::KEPT_EVENTS);
    EXPECT_EQ(summary.faults.size(), RunSummary::KEPT_EVENTS);
    EXPECT_EQ(summary.notices.size(), RunSummary::KEPT_EVENTS);
    EXPECT_EQ(summary.notice_count, summary.fault_count);
    EXPECT_NE(
        f303sim::summary_text(summary).find(
            "and " + std::to_string(summary.notice_count - RunSummary::KEPT_EVENTS) + " more"),
        std::string::npos);
}

// A reset after a lock-up: the core starts again from the reset vector with the exception state
// as from power-on, so that an interrupt pre-empts again; RAM keeps the scenario written there.
TEST_F(CpuExceptions, ResetAfterALockUpStartsAgainFromTheResetVector) {
    ASSERT_EQ(run(FAULT_IN_HARD_FAULT).end, RunSummary::End::LockedUp);
    Simulation& again = simulation();
    again.board().write_word(symbol("scenario"), FRAME);
    again.board().reset();
    again.cpu().reset();
    EXPECT_EQ(again.cpu().read_register(f303sim::CoreRegister::PC), symbol("Reset_Handler"));
    f303sim::RunLimits limits;
    limits.duration = f303sim::milliseconds(10);
    const RunSummary summary = again.run(limits);
    ASSERT_EQ(summary.end, RunSummary::End::Halted);
    EXPECT_EQ(summary.halted_in, "finish");
    EXPECT_EQ(record(20), DONE);
    EXPECT_EQ(record(0), ExceptionState::FIRST_IRQ + 5);
}

TEST_F(CpuExceptions, RunStopsOnReachingAnAddressAndGoesOnFromThere) {
    Simulation& simulation = fresh(FRAME);
    f303sim::Cpu& cpu = simulation.cpu();
    int visits = 0;
    cpu.on_reaching(symbol("pend_returns"), [&visits] { ++visits; });
    cpu.stop_on_reaching(symbol("pend_returns"));
    ASSERT_EQ(cpu.run_until(f303sim::milliseconds(1)), f303sim::Cpu::Stop::Reached);
    EXPECT_EQ(cpu.read_register(f303sim::CoreRegister::PC), symbol("pend_returns"));
    EXPECT_EQ(record(0), ExceptionState::FIRST_IRQ + 5);  // the interrupt came before
    EXPECT_EQ(record(11), 0U);                            // pend_returns has not run yet
    EXPECT_EQ(cpu.run_until(f303sim::milliseconds(1)), f303sim::Cpu::Stop::Halted);
    EXPECT_EQ(record(11), 0x10101010U);
    EXPECT_EQ(visits, 1);
}

// Nothing can be thrown through the emulator's generated code: what an action throws comes
// out of the run, for the program to report as its internal error, with the core stopped.
TEST_F(CpuExceptions, WhatAnActionThrowsComesOutOfTheRun) {
    f303sim::Cpu& cpu = fresh(FRAME).cpu();
    cpu.on_reaching(symbol("pend_returns"), [] { throw std::runtime_error("the action failed"); });
    try {
        cpu.run_until(f303sim::milliseconds(1));
        FAIL() << "the run ended without the action's error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the action failed");
    }
    EXPECT_EQ(record(11), 0U);  // pend_returns has not run
}

TEST_F(CpuExceptions, StepExecutesOneInstructionAtATime) {
    f303sim::Cpu& cpu = fresh(NOTHING).cpu();
    using f303sim::CoreRegister;
    EXPECT_EQ(cpu.read_register(CoreRegister::PC), symbol("Reset_Handler"));
    // Reset_Handler starts with 16-bit loads, compares and untaken branches when no scenario
    // is chosen, so each step moves the PC on by two bytes.
    for (int i = 0; i < 8; ++i) {
        const uint32_t pc = cpu.read_register(CoreRegister::PC);
        const uint64_t cycles = cpu.cycles();
        ASSERT_EQ(cpu.step(), f303sim::Cpu::Stop::Stepped);
        EXPECT_EQ(cpu.cycles(), cycles + 1);
        EXPECT_EQ(cpu.read_register(CoreRegister::PC), pc + 2);
        if (i == 0) {
            EXPECT_EQ(cpu.read_register(CoreRegister::R4), symbol("record"));
        }
    }
    // A normal run goes on from there.
    f303sim::RunLimits limits;
    limits.duration = f303sim::milliseconds(1);
    EXPECT_EQ(simulation().run(limits).halted_in, "finish");
    EXPECT_EQ(record(20), DONE);
}

}  // namespace
