// Each model against its own register table: every register reads its reset value on a fresh
// model, a read-only field ignores writes, a read-write field holds what is written, a
// write-1-to-clear field clears, and a write setting an unmodelled field is reported on the bus
// once, counted. The tables are read, not restated.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bus.h"
#include "crc_unit.h"
#include "exceptions.h"
#include "flash_interface.h"
#include "gpio.h"
#include "rcc.h"
#include "scb.h"
#include "systick.h"
#include "usart.h"

namespace {

using f303sim::Access;
using f303sim::ExceptionState;
using f303sim::Field;
using f303sim::Peripheral;
using f303sim::Register;

struct TabledModel {
    const char* name;
    std::function<std::unique_ptr<Peripheral>(ExceptionState&)> make;
};

void PrintTo(const TabledModel& model, std::ostream* out) {
    *out << model.name;
}

const TabledModel TABLED_MODELS[] = {
    {"RCC", [](ExceptionState&) { return std::make_unique<f303sim::Rcc>(); }},
    {"FLASH", [](ExceptionState&) { return std::make_unique<f303sim::FlashInterface>(); }},
    {"CRC", [](ExceptionState&) { return std::make_unique<f303sim::CrcUnit>(); }},
    {"USART", [](ExceptionState&) { return std::make_unique<f303sim::Usart>(); }},
    {"GPIOC", [](ExceptionState&) { return std::make_unique<f303sim::GpioPort>('C'); }},
    {"SysTick", [](ExceptionState&) { return std::make_unique<f303sim::SysTick>(); }},
    {"SCB", [](ExceptionState& state) { return std::make_unique<f303sim::Scb>(state); }},
};

// Read-write fields whose writes take only under a condition of their own. (Those frozen while
// another field is set, as the USART's frame format while it is enabled, are each written on a
// fresh model.)
const std::set<std::string> GUARDED = {
    "RCC.CR.HSION",       // the HSI runs the system clock, which cannot be stopped
    "CRC.DR.DR",          // a write feeds the calculation, a read gives its result
    "GPIOC.LCKR.LCKK",    // reads the lock, which only its key sequence sets
    "SCB.AIRCR.PRIGROUP"  // taken only with the key
};

std::string name_of(const TabledModel& model, const Register& reg, const Field& field) {
    return std::string(model.name) + "." + std::string(reg.name) + "." + std::string(field.name);
}

class RegisterTable : public testing::TestWithParam<TabledModel> {
  protected:
    void SetUp() override { fresh(); }
    void fresh() {
        exceptions_.reset();
        model_ = GetParam().make(exceptions_);
    }
    uint32_t read(const Register& reg) { return *model_->peek(reg.offset, 4); }
    void write(const Register& reg, uint32_t value) { model_->write(reg.offset, 4, value); }
    Peripheral& model() { return *model_; }

  private:
    ExceptionState exceptions_;
    std::unique_ptr<Peripheral> model_;
};

TEST_P(RegisterTable, EveryRegisterReadsItsResetValue) {
    ASSERT_FALSE(model().registers().empty());
    for (const Register& reg : model().registers()) {
        EXPECT_EQ(read(reg), reg.reset) << reg.name;
    }
}

TEST_P(RegisterTable, AReadOnlyFieldIgnoresWrites) {
    for (const Register& reg : model().registers()) {
        if (reg.mask(Access::ReadOnly) == 0) {
            continue;  // a write may act, as on the CRC's data register
        }
        const uint32_t before = read(reg);
        write(reg, before ^ reg.mask(Access::ReadOnly));
        EXPECT_EQ(read(reg), before) << reg.name;
    }
}

TEST_P(RegisterTable, AReadWriteFieldHoldsWhatIsWritten) {
    for (const Register& reg : model().registers()) {
        for (const Field& field : reg.fields) {
            if (field.access != Access::ReadWrite ||
                GUARDED.contains(name_of(GetParam(), reg, field))) {
                continue;
            }
            fresh();
            const uint32_t written = read(reg) ^ field.mask();
            write(reg, written);
            EXPECT_EQ(field.extract(read(reg)), field.extract(written))
                << name_of(GetParam(), reg, field);
        }
    }
}

TEST_P(RegisterTable, AWriteSettingAnUnmodelledFieldIsReportedOnceWithItsCount) {
    for (const Register& reg : model().registers()) {
        for (const Field& field : reg.fields) {
            if (field.access != Access::Unmodelled) {
                continue;
            }
            const std::string name = std::string(reg.name) + "." + std::string(field.name);
            fresh();
            f303sim::Bus bus;
            bus.attach({"BLOCK", 0, 0x1000, &model()});
            unsigned heard = 0;
            bus.on_report([&heard](const f303sim::BusReport&) { ++heard; });
            const f303sim::BusAccess access{reg.offset, 4, true, 0x08000100};
            const uint32_t before = read(reg);
            bus.write(access, before | field.mask());
            bus.write(access, before | field.mask());
            bus.write(access, before & ~field.mask());
            const std::vector<f303sim::BusReport> reports = bus.reports();
            ASSERT_EQ(reports.size(), 1U) << name;
            EXPECT_EQ(reports[0].kind, f303sim::BusReport::Kind::UnmodelledField) << name;
            EXPECT_EQ(reports[0].field, name);
            EXPECT_EQ(reports[0].count, 2U) << name;
            EXPECT_EQ(heard, 1U) << name << ": told once";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RegisterTable, testing::ValuesIn(TABLED_MODELS),
                         [](const testing::TestParamInfo<TabledModel>& info) {
                             return std::string(info.param.name);
                         });

TEST(RegisterTable, AWriteOneToClearFieldClearsAlone) {
    struct Status {
        uint32_t offset;
        uint32_t ExceptionState::*bits;
    };
    for (const Status status : {Status{f303sim::Scb::CFSR, &ExceptionState::cfsr},
                                Status{f303sim::Scb::HFSR, &ExceptionState::hfsr}}) {
        const Register& reg = *f303sim::register_at(f303sim::Scb::REGISTERS, status.offset);
        const uint32_t all = reg.mask(Access::WriteOneToClear);
        ASSERT_NE(all, 0U) << reg.name;
        for (const Field& field : reg.fields) {
            ExceptionState exceptions;
            f303sim::Scb scb(exceptions);
            exceptions.*status.bits = all;
            scb.write(reg.offset, 4, field.mask());
            EXPECT_EQ(*scb.read(reg.offset, 4), all & ~field.mask()) << field.name;
        }
    }
}

TEST(RegisterTable, AClearFlagFieldClearsItsFlag) {
    using f303sim::Usart;
    Usart usart;
    const Register& icr = *f303sim::register_at(Usart::REGISTERS, Usart::ICR);
    ASSERT_NE(*usart.read(Usart::ISR, 4) & Usart::ISR_TC, 0U) << "TC is set from reset";
    usart.write(Usart::ICR, 4, icr.mask(Access::WriteOneToClear) & ~Usart::ICR_TCCF);
    EXPECT_NE(*usart.read(Usart::ISR, 4) & Usart::ISR_TC, 0U) << "cleared by another's flag";
    usart.write(Usart::ICR, 4, Usart::ICR_TCCF);
    EXPECT_EQ(*usart.read(Usart::ISR, 4) & Usart::ISR_TC, 0U);
}

}  // namespace
