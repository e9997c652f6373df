// Every model's reset: after writes all over its registers and time for what they started, a
// reset leaves each register reading as on a model fresh from construction, and the model goes
// on from there as a fresh one would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "crc_unit.h"
#include "exceptions.h"
#include "flash_interface.h"
#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "systick.h"
#include "usart.h"

namespace {

using f303sim::ExceptionState;
using f303sim::milliseconds;
using f303sim::Peripheral;

constexpr uint32_t USART_KERNEL_HZ = 8'000'000;

struct Model {
    const char* name;
    uint32_t block_size;  // the span of offsets its registers lie in
    std::function<std::unique_ptr<Peripheral>(ExceptionState&)> make;
};

const Model MODELS[] = {
    {"RCC", 0x34, [](ExceptionState&) { return std::make_unique<f303sim::Rcc>(); }},
    {"FLASH", 0x04, [](ExceptionState&) { return std::make_unique<f303sim::FlashInterface>(); }},
    {"CRC", 0x18, [](ExceptionState&) { return std::make_unique<f303sim::CrcUnit>(); }},
    {"USART", 0x2C,
     [](ExceptionState&) {
         auto usart = std::make_unique<f303sim::Usart>();
         usart->set_kernel_clock(USART_KERNEL_HZ);
         return usart;
     }},
    {"GPIOA", 0x2C, [](ExceptionState&) { return std::make_unique<f303sim::GpioPort>('A'); }},
    {"GPIOB", 0x2C, [](ExceptionState&) { return std::make_unique<f303sim::GpioPort>('B'); }},
    {"SysTick", 0x10, [](ExceptionState&) { return std::make_unique<f303sim::SysTick>(); }},
    {"SCB", 0x90, [](ExceptionState& state) { return std::make_unique<f303sim::Scb>(state); }},
    {"NVIC", 0xE04, [](ExceptionState& state) { return std::make_unique<f303sim::Nvic>(state); }},
};

// Writes that reach every register with values that set most of what can be set; the GPIO
// lock's key sequence among them, as a lock outlives any other write.
void scribble(Peripheral& model, uint32_t block_size) {
    for (const uint32_t value :
         {0xFFFFFFFFU, 0x5A5AA5A5U, 0x0001FFFFU, 0x00000000U, 0x0001FFFFU, 0x3C3C3C3CU}) {
        for (uint32_t offset = 0; offset < block_size; offset += 4) {
            model.write(offset, 4, value);
        }
    }
}

TEST(ModelReset, EveryRegisterReadsAsOnAFreshModel) {
    for (const Model& each : MODELS) {
        SCOPED_TRACE(each.name);
        ExceptionState fresh_state;
        ExceptionState used_state;
        const std::unique_ptr<Peripheral> fresh = each.make(fresh_state);
        const std::unique_ptr<Peripheral> used = each.make(used_state);
        scribble(*used, each.block_size);
        used->advance(milliseconds(10));  // oscillators start, frames go out
        scribble(*used, each.block_size);
        used->reset();
        used_state.reset();
        for (uint32_t offset = 0; offset < each.block_size; offset += 4) {
            EXPECT_EQ(used->peek(offset, 4), fresh->peek(offset, 4)) << "offset " << offset;
        }
        // And it goes on as a fresh one: nothing left over to happen later.
        fresh->advance(milliseconds(10));
        EXPECT_EQ(used->next_event(), fresh->next_event());
    }
}

TEST(ModelReset, GpioPinsLetGoAndTheLockLifts) {
    f303sim::GpioPort port('B');
    std::vector<std::pair<unsigned, f303sim::PinLevel>> changes;
    port.on_pin_change([&](char, unsigned pin, f303sim::Picoseconds, f303sim::PinLevel level) {
        changes.emplace_back(pin, level);
    });
    port.write(f303sim::GpioPort::MODER, 4, 0x00001000);  // PB6 an output
    port.write(f303sim::GpioPort::BSRR, 4, 1U << 6);
    for (const uint32_t key : {0x00010040U, 0x00000040U, 0x00010040U}) {
        port.write(f303sim::GpioPort::LCKR, 4, key);
    }
    port.reset();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), std::make_pair(6U, f303sim::PinLevel::Floating));
    port.write(f303sim::GpioPort::MODER, 4, 0x00001000);
    EXPECT_EQ(port.level(6), f303sim::PinLevel::Low) << "PB6 configurable again";
}

}  // namespace
