// The GDB commands on the real firmware image, without a socket: registers, memory and device
// registers, the target description, breakpoints and watchpoints, and errors for packets that
// make no sense.
#include "gdb_stub.h"

#include <gtest/gtest.h>

#include "rsp_packet.h"
#include "test_name.h"

namespace {

using f303sim::GdbStub;

class Stub : public testing::Test {
  protected:
    Stub()
        : image_(f303sim::ElfImage::load(FIRMWARE_ELF)),
          simulation_(image_, f303sim::FaultPlan{}),
          target_(simulation_, image_),
          stub_(target_) {}

    std::string ask(std::string_view packet) {
        const GdbStub::Response response = stub_.handle(packet);
        EXPECT_EQ(response.then, GdbStub::Response::Then::Reply) << packet;
        return response.replies.empty() ? "(none)" : response.replies.back();
    }
    uint32_t symbol(std::string_view name) const { return image_.require_symbol(name).value; }
    static std::string hex_address(uint32_t address) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", address);
        return text;
    }

    f303sim::ElfImage image_;
    f303sim::Simulation simulation_;
    f303sim::DebugTarget target_;
    GdbStub stub_;
};

TEST_F(Stub, RegistersAtResetInTheOrderOfTheDescription) {
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), f303sim::DebugTarget::REGISTER_COUNT * 8);
    // sp, pc and xpsr: the first two vector table words, and the Thumb bit.
    uint32_t vectors[2];
    ASSERT_TRUE(simulation_.cpu().read_memory(0x08000000, vectors, sizeof vectors));
    EXPECT_EQ(f303sim::rsp::word_from_hex(all.substr(13 * 8, 8)), vectors[0]);
    EXPECT_EQ(f303sim::rsp::word_from_hex(all.substr(15 * 8, 8)), vectors[1] & ~1U);
    EXPECT_EQ(ask("p10"), f303sim::rsp::word_to_hex(1U << 24));
    EXPECT_EQ(ask("p11"), all.substr(13 * 8, 8));  // msp is the sp in use

    EXPECT_EQ(ask("P4=efbeadde"), "OK");
    EXPECT_EQ(simulation_.cpu().read_register(f303sim::CoreRegister::R4), 0xDEADBEEFU);
    std::string changed = all;
    changed.replace(0, 8, "78563412");
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(simulation_.cpu().read_register(f303sim::CoreRegister::R0), 0x12345678U);
}

TEST_F(Stub, TargetDescriptionReadInPieces) {
    std::string xml;
    for (;;) {
        const std::string part =
            ask("qXfer:features:read:target.xml:" + hex_address(static_cast<uint32_t>(xml.size())) +
                ",40");
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        if (part.front() == 'l') {
            break;
        }
        ASSERT_EQ(part.front(), 'm');
    }
    EXPECT_EQ(xml, f303sim::DebugTarget::description_xml());
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(ask("qSupported:multiprocess+;xmlRegisters=arm").find("PacketSize=4000"),
              std::string::npos);
}

TEST_F(Stub, MemoryWrittenAsHexAndAsBinaryReadsBack) {
    const std::string ram = hex_address(symbol("crc_single"));
    EXPECT_EQ(ask("M" + ram + ",4:2639f4cb"), "OK");
    EXPECT_EQ(ask("m" + ram + ",4"), "2639f4cb");
    // Bytes that the binary form must escape: '#', '$', '}' and '*'.
    EXPECT_EQ(ask("X" + ram + ",4:}\x03}\x04}]}\x0a"), "OK");
    EXPECT_EQ(ask("m" + ram + ",4"), "23247d2a");
    EXPECT_EQ(ask("X" + ram + ",0:"), "OK");  // how GDB probes for X
}

// The firmware is not blamed for what the debugger wrote: the report names the debugger, not the
// block of code the core stands at.
TEST_F(Stub, DeviceWritesOfTheDebuggerAreReportedAsItsOwn) {
    EXPECT_EQ(ask("M40000000,4:01000000"), "OK");  // TIM2, which is not modelled
    const std::vector<f303sim::BusReport> reports = simulation_.board().bus().reports();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(f303sim::describe(reports.front()),
              "write to TIM2 +0000 (0x40000000, 4 bytes) by the debugger: not modelled, ignored");
}

TEST_F(Stub, DeviceRegistersReadWithoutSideEffects) {
    // SysTick's CTRL has COUNTFLAG, which a read by the core clears; the debugger's does not.
    ASSERT_EQ(target_.run_until(f303sim::milliseconds(30)).kind,
              f303sim::DebugTarget::Stop::Kind::TimeReached);
    const std::string ctrl = ask("me000e010,4");
    ASSERT_EQ(ctrl.size(), 8U);
    EXPECT_NE(*f303sim::rsp::word_from_hex(ctrl) & (1U << 16), 0U) << ctrl;
    EXPECT_EQ(ask("me000e010,4"), ctrl);
    EXPECT_EQ(ask("me000e010,4"), ctrl);
    // GPIOB's mode register as the firmware left it: PB6 an output.
    const auto moder = f303sim::rsp::word_from_hex(ask("m48000400,4"));
    ASSERT_TRUE(moder);
    EXPECT_EQ((*moder >> 12) & 3U, 1U);
}

TEST_F(Stub, BreakpointAndWatchpointStops) {
    const uint32_t main_entry = symbol("main") & ~1U;
    EXPECT_EQ(ask("Z0," + hex_address(main_entry) + ",2"), "OK");
    ASSERT_EQ(stub_.handle("c").then, GdbStub::Response::Then::Resume);
    const auto at_main = target_.run_until(f303sim::NEVER);
    EXPECT_EQ(at_main.kind, f303sim::DebugTarget::Stop::Kind::Breakpoint);
    EXPECT_EQ(simulation_.cpu().read_register(f303sim::CoreRegister::PC), main_entry);
    EXPECT_EQ(ask("z0," + hex_address(main_entry) + ",2"), "OK");

    const std::string cases = hex_address(symbol("crc_cases"));
    EXPECT_EQ(ask("Z2," + cases + ",4"), "OK");
    const auto counted = target_.run_until(f303sim::NEVER);
    ASSERT_EQ(counted.kind, f303sim::DebugTarget::Stop::Kind::Watchpoint);
    EXPECT_EQ(stub_.stop_replies(counted).back(), "T05watch:" + cases + ";thread:1;");
    EXPECT_EQ(ask("m" + cases + ",4"), "01000000");  // the store has happened
    EXPECT_EQ(ask("z2," + cases + ",4"), "OK");
    EXPECT_EQ(ask("z2," + cases + ",4"), "E01");  // no longer set
}

// Breakpoints and watchpoints are as many as the core offers: past that the stub refuses, and a
// place freed by a removal, or by a debugger leaving, can be taken again.
struct PointKind {
    const char* type;
    size_t allowed;
};

class StubLimits : public Stub, public testing::WithParamInterface<PointKind> {};

TEST_P(StubLimits, RefusesPastTheAllowanceAndTakesAFreedPlace) {
    const auto [type, allowed] = GetParam();
    const std::string kind = type;
    const auto point = [&kind](size_t n) {
        return kind + "," + hex_address(0x20000000U + 8U * static_cast<uint32_t>(n)) + ",4";
    };
    for (size_t n = 0; n < allowed; ++n) {
        ASSERT_EQ(ask("Z" + point(n)), "OK") << n;
    }
    EXPECT_EQ(ask("Z" + point(allowed)), "E03");
    EXPECT_EQ(ask("z" + point(0)), "OK");
    EXPECT_EQ(ask("Z" + point(allowed)), "OK");
    EXPECT_EQ(ask("Z" + point(allowed + 1)), "E03");
    target_.remove_all_breakpoints_and_watchpoints();
    EXPECT_EQ(ask("Z" + point(allowed + 1)), "OK");
}

INSTANTIATE_TEST_SUITE_P(Points, StubLimits,
                         testing::Values(PointKind{"0", f303sim::Cpu::MAX_BREAKPOINTS},
                                         PointKind{"1", f303sim::Cpu::MAX_BREAKPOINTS},
                                         PointKind{"2", f303sim::Cpu::MAX_WATCHPOINTS},
                                         PointKind{"4", f303sim::Cpu::MAX_WATCHPOINTS}),
                         [](const testing::TestParamInfo<PointKind>& info) {
                             return std::string("Z") + info.param.type;
                         });

struct BadPacket {
    const char* packet;
    const char* reply;
};

class StubRefuses : public Stub, public testing::WithParamInterface<BadPacket> {};

TEST_P(StubRefuses, WithAnErrorOrAsUnsupported) {
    EXPECT_EQ(ask(GetParam().packet), GetParam().reply) << GetParam().packet;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, StubRefuses,
    testing::Values(BadPacket{"J", ""}, BadPacket{"qNoSuchQuery", ""}, BadPacket{"vNoSuch", ""},
                    BadPacket{"mzz,4", "E01"}, BadPacket{"m20000000", "E01"},
                    BadPacket{"m20000000,", "E01"}, BadPacket{"m123456789,4", "E01"},
                    BadPacket{"m0fff0000,4", "E02"},  // nothing there on the chip
                    BadPacket{"M20000000,4:12", "E01"}, BadPacket{"M20000000,1:zz", "E01"},
                    BadPacket{"X20000000,4:ab", "E01"}, BadPacket{"X20000000,1:}", "E01"},
                    BadPacket{"p", "E01"}, BadPacket{"p99", "E02"}, BadPacket{"P1", "E01"},
                    BadPacket{"P1=12", "E01"}, BadPacket{"G00", "E01"}, BadPacket{"Z9,0,0", ""},
                    BadPacket{"Z0", "E01"}, BadPacket{"Z2,20000000,0", "E01"},
                    BadPacket{"qXfer:features:read:other.xml:0,10", "E00"},
                    BadPacket{"qXfer:features:read:target.xml:zz", "E01"},
                    BadPacket{"vCont;x", "E01"}, BadPacket{"cZZ", "E01"}),
    [](const testing::TestParamInfo<BadPacket>& info) { return as_test_name(info.param.packet); });

}  // namespace
