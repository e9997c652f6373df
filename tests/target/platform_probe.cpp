// Test image: platform operations driven directly with what the firmware's normal run never
// passes them. The NVIC operations get every system exception number, from NMI to SysTick, each
// with a priority of its own, and one device interrupt; the CRC unit gets buffers starting at
// every offset from a word boundary, of every length up to FEED_LENGTHS. The host test reads the
// simulated chip's registers and the results afterwards.
#include "crc.h"
#include "spin_forever.h"

// Two rounds of four words, single words and every tail of one to three bytes.
constexpr uint32_t FEED_LENGTHS = 40;

// Raw result of a calculate over `length` bytes of the pattern, starting `offset` bytes past a
// word boundary.
volatile uint32_t probe_feed_raw[4][FEED_LENGTHS + 1];
volatile uint32_t probe_done;

namespace {

// Byte i is i * 37 + 11, modulo 256.
alignas(4) uint8_t pattern[3 + FEED_LENGTHS];

void probe_nvic() {
    // Exception 16 + n asks for priority 15 + n: NMI 1, hard fault 2, ..., SysTick 14.
    for (int n = NonMaskableInt_IRQn; n < 0; ++n) {
        const auto system_exception = static_cast<IRQn_Type>(n);
        HAL_NVIC_SetPriority(system_exception, static_cast<uint32_t>(15 + n), 0U);
        HAL_NVIC_EnableIRQ(system_exception);
        HAL_NVIC_SetPendingIRQ(system_exception);
    }
    HAL_NVIC_SetPriority(EXTI0_IRQn, 5U, 0U);
}

void probe_crc_feed() {
    for (uint32_t i = 0U; i < sizeof pattern; ++i) {
        pattern[i] = static_cast<uint8_t>(i * 37U + 11U);
    }
    MX_CRC_Init();
    for (uint32_t offset = 0U; offset < 4U; ++offset) {
        for (uint32_t length = 0U; length <= FEED_LENGTHS; ++length) {
            probe_feed_raw[offset][length] =
                HAL_CRC_Calculate(&hcrc, reinterpret_cast<uint32_t*>(pattern + offset), length);
        }
    }
}

}  // namespace

// The unit's set-up stops here should it fail, as the firmware's does.
extern "C" void Error_Handler() {
    __disable_irq();
    SPIN_FOREVER();
}

int main() {
    probe_nvic();
    probe_crc_feed();
    probe_done = 1U;
    SPIN_FOREVER();
}
