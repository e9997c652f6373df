// The self-test: bring-up, the CRC-32 battery, the CRC of the firmware's own flash image, then
// a status line and an LED toggle every half second, forever.
#include "main.h"

#include <cstdio>
#include <cstring>

#include "crc.h"
#include "gpio.h"
#include "memory_layout.h"
#include "spin_forever.h"
#include "usart.h"

// Self-test results record: one volatile word per result, in RAM for a debugger to watch. Its
// own section, which the link keeps whole, even the members that no code of the image writes;
// global symbols through link-time optimisation, for whoever reads them by name.
#define RESULTS_RECORD [[gnu::section(".bss.results_record"), gnu::externally_visible]]
RESULTS_RECORD volatile uint32_t crc_single;
RESULTS_RECORD volatile uint32_t crc_raw;
RESULTS_RECORD volatile uint32_t crc_splits[10];
RESULTS_RECORD volatile uint32_t crc_unaligned;
RESULTS_RECORD volatile uint32_t crc_prefix;
RESULTS_RECORD volatile uint32_t crc_accumulated;
RESULTS_RECORD volatile uint32_t crc_tail_calculate;
RESULTS_RECORD volatile uint32_t crc_words8;
RESULTS_RECORD volatile uint32_t crc_bytes8;
RESULTS_RECORD volatile uint32_t crc_settings;
RESULTS_RECORD volatile uint32_t crc_failures;
RESULTS_RECORD volatile uint32_t crc_cases;
RESULTS_RECORD volatile uint32_t crc_input_error;
RESULTS_RECORD volatile uint32_t uart_status;
RESULTS_RECORD volatile uint32_t image_crc;
RESULTS_RECORD volatile uint32_t image_bytes;
#undef RESULTS_RECORD

namespace {

constexpr uint32_t CRC32_CHECK_VALUE = 0xCBF43926U;  // CRC-32 of "123456789"
constexpr uint32_t CRC32_REFLECTED_POLYNOMIAL = 0xEDB88320U;
constexpr uint32_t CRC_STAGING_SIZE = 64U;
// Images larger than this are implausible for the board and are not checksummed.
constexpr uintptr_t FLASH_IMAGE_LIMIT = FLASH_BASE + 0x20000U;
constexpr uint32_t UART_LINE_TIMEOUT_MS = 20U;
constexpr uint32_t REPORT_PERIOD_MS = 500U;

const uint8_t check_vector[10] = "123456789";
// Its bytes without the string's terminator.
constexpr uint32_t CHECK_VECTOR_LENGTH = sizeof check_vector - 1U;
// Word-aligned, so "123456789" starts one byte past a word boundary.
alignas(4) const uint8_t offset_fixture[11] = "x123456789";
const uint8_t settings_bytes[12] = {0x57, 0x4E, 0x01, 0x00, 0x04, 0x00,
                                    0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// Stream state. The running CRC lives in the unit between updates; stream_raw is a copy of its
// last result, never fed back, so only one stream can be open at a time.
uint32_t stream_started;
uint32_t stream_raw;
// The unit is always fed from this word-aligned buffer, whatever the caller's alignment.
alignas(4) uint8_t crc_scratch[CRC_STAGING_SIZE];

void Crc32_Begin() {
    stream_started = 0U;
    stream_raw = 0xFFFFFFFFU;
}

void Crc32_Update(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr && length != 0U) {
        crc_input_error = crc_input_error + 1U;
        return;
    }
    while (length != 0U) {
        const uint32_t chunk = length < CRC_STAGING_SIZE ? length : CRC_STAGING_SIZE;
        std::memcpy(crc_scratch, bytes, chunk);
        auto* staged = reinterpret_cast<uint32_t*>(crc_scratch);
        // The first chunk restarts the unit; later ones continue from the value it holds.
        if (stream_started != 0U) {
            stream_raw = HAL_CRC_Accumulate(&hcrc, staged, chunk);
        } else {
            stream_raw = HAL_CRC_Calculate(&hcrc, staged, chunk);
            stream_started = 1U;
        }
        bytes += chunk;
        length -= chunk;
    }
}

uint32_t Crc32_End() {
    return stream_started != 0U ? ~stream_raw : 0U;
}

uint32_t Crc32_Bytes(const uint8_t* bytes, uint32_t length) {
    Crc32_Begin();
    Crc32_Update(bytes, length);
    return Crc32_End();
}

// Bitwise reference, independent of the unit: reflected CRC-32, no table.
uint32_t SoftwareCrc32(const uint8_t* bytes, uint32_t length) {
    uint32_t value = 0xFFFFFFFFU;
    for (uint32_t i = 0U; i < length; ++i) {
        value ^= bytes[i];
        for (uint32_t bit = 0U; bit < 8U; ++bit) {
            const bool carry = (value & 1U) != 0U;
            value >>= 1U;
            if (carry) {
                value ^= CRC32_REFLECTED_POLYNOMIAL;
            }
        }
    }
    return ~value;
}

// Ends a counted case of the battery.
void CountCase(bool passed) {
    if (!passed) {
        crc_failures = crc_failures + 1U;
    }
    crc_cases = crc_cases + 1U;
}

// Stores the length and CRC-32 of the flash image ending at flash_end; an implausible end is
// counted as a failure and leaves both at zero.
void ChecksumImage(uintptr_t flash_end) {
    if (flash_end > FLASH_BASE && flash_end <= FLASH_IMAGE_LIMIT) {
        image_bytes = flash_end - FLASH_BASE;
        image_crc = Crc32_Bytes(reinterpret_cast<const uint8_t*>(FLASH_BASE), image_bytes);
    } else {
        crc_failures = crc_failures + 1U;
    }
}

}  // namespace

// Kept out of line under its name, for a debugger to stop at.
extern "C" [[gnu::noinline]] void SystemClock_Config();

// Entered from the reset sequence's instructions, which link-time optimisation does not read.
[[gnu::used]] int main() {
    static uint8_t long_vector[131];
    alignas(4) static uint8_t prefix[4] = {'1', '2', '3', '4'};
    alignas(4) static uint8_t suffix[5] = {'5', '6', '7', '8', '9'};
    // "1234" and "5678" with the first character in the most significant byte.
    static uint32_t packed_words[2] = {0x31323334U, 0x35363738U};

    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_USART1_UART_Init();
    MX_CRC_Init();

    // Check value through the streaming front end.
    crc_single = Crc32_Bytes(check_vector, CHECK_VECTOR_LENGTH);
    crc_raw = stream_raw;
    CountCase(crc_single == CRC32_CHECK_VALUE);

    // The same bytes in two pieces, split at every position; the last split leaves the second
    // piece empty.
    static_assert(sizeof crc_splits / sizeof crc_splits[0] == CHECK_VECTOR_LENGTH + 1U);
    for (uint32_t split = 0U; split <= CHECK_VECTOR_LENGTH; ++split) {
        Crc32_Begin();
        Crc32_Update(check_vector, split);
        Crc32_Update(check_vector + split, CHECK_VECTOR_LENGTH - split);
        crc_splits[split] = Crc32_End();
        CountCase(crc_splits[split] == crc_single);
    }

    crc_unaligned = Crc32_Bytes(offset_fixture + 1, CHECK_VECTOR_LENGTH);
    CountCase(crc_unaligned == crc_single);

    // Lengths 0 to 131 cross the 64-byte staging chunk twice.
    for (uint32_t i = 0U; i < sizeof long_vector; ++i) {
        long_vector[i] = static_cast<uint8_t>(i);
    }
    for (uint32_t length = 0U; length <= sizeof long_vector; ++length) {
        const uint32_t actual = Crc32_Bytes(long_vector, length);
        CountCase(actual == SoftwareCrc32(long_vector, length));
    }

    // The unit directly: a calculate, an accumulate onto it, and a calculate that restarts.
    crc_prefix = ~HAL_CRC_Calculate(&hcrc, reinterpret_cast<uint32_t*>(prefix), 4U);
    crc_accumulated = ~HAL_CRC_Accumulate(&hcrc, reinterpret_cast<uint32_t*>(suffix), 5U);
    crc_tail_calculate = ~HAL_CRC_Calculate(&hcrc, reinterpret_cast<uint32_t*>(suffix), 5U);
    CountCase(crc_accumulated == crc_single &&
              SoftwareCrc32(suffix, sizeof suffix) == crc_tail_calculate);

    // Word format: each word is consumed from its most significant byte, so the two words
    // stand for "12345678".
    hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_WORDS;
    crc_words8 = ~HAL_CRC_Calculate(&hcrc, packed_words, 2U);
    hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
    crc_bytes8 = Crc32_Bytes(check_vector, 8U);
    CountCase(crc_words8 == crc_bytes8);

    crc_settings = Crc32_Bytes(settings_bytes, sizeof settings_bytes);

    // The programmed image ends with the initial values of the initialised data.
    ChecksumImage(reinterpret_cast<uintptr_t>(_sidata) +
                  (reinterpret_cast<uintptr_t>(_edata) - reinterpret_cast<uintptr_t>(_sdata)));

    while (true) {
        const auto single = static_cast<unsigned long>(crc_single);
        const auto raw = static_cast<unsigned long>(crc_raw);
        const auto failures = static_cast<unsigned long>(crc_failures);
        const auto cases = static_cast<unsigned long>(crc_cases);
        const auto length = static_cast<unsigned long>(image_bytes);
        const auto image = static_cast<unsigned long>(image_crc);
        char line[128];
        const int n = std::snprintf(
            line, sizeof line,
            "CRC=%08lX raw=%08lX fail=%lu cases=%lu image_len=%lu image_crc=%08lX\r\n", single, raw,
            failures, cases, length, image);
        // A negative result is a formatting error; 128 or more would have been cut short.
        if (n > 0 && n < static_cast<int>(sizeof line)) {
            uart_status = HAL_UART_Transmit(&huart1, reinterpret_cast<const uint8_t*>(line),
                                            static_cast<uint16_t>(n), UART_LINE_TIMEOUT_MS);
        }
        HAL_GPIO_TogglePin(USER_LED_GPIO_Port, USER_LED_Pin);
        HAL_Delay(REPORT_PERIOD_MS);
    }
}

// The 8 MHz HSE input: a crystal on OSC_IN and OSC_OUT, or, built with HSE_BYPASS, an external
// clock fed into OSC_IN (boards without a crystal take their debugger's 8 MHz output), which
// needs the oscillator bypassed. The choice is also an absolute symbol, hse_bypass, for tools
// that read the ELF file; it takes no byte of flash.
#if defined(HSE_BYPASS)
#define HSE_INPUT_STATE RCC_HSE_BYPASS
#define HSE_BYPASS_FLAG "1"
#else
#define HSE_INPUT_STATE RCC_HSE_ON
#define HSE_BYPASS_FLAG "0"
#endif
asm(".global hse_bypass\n.set hse_bypass, " HSE_BYPASS_FLAG);

extern "C" void SystemClock_Config() {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};
    RCC_PeriphCLKInitTypeDef PeriphClkInit = {};

    // 8 MHz HSE, PLL x9: 72 MHz.
    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    RCC_OscInitStruct.HSEState = HSE_INPUT_STATE;
    RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    RCC_OscInitStruct.HSIState = RCC_HSI_ON;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL9;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
        Error_Handler();
    }

    // HCLK 72 MHz, PCLK1 36 MHz (its limit), PCLK2 72 MHz; 72 MHz needs two flash wait states.
    RCC_ClkInitStruct.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK) {
        Error_Handler();
    }

    PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_USART1;
    PeriphClkInit.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK2;
    if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK) {
        Error_Handler();
    }
}

// Kept out of line so that a debugger can stop at it and a halted board shows its name.
extern "C" [[gnu::noinline]] void Error_Handler() {
    __disable_irq();
    SPIN_FOREVER();
}
