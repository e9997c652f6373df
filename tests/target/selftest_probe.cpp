// Test image: the firmware's own sources with an entry point that drives the edge cases its
// normal run never reaches. Every result lands in a named global that the host test reads from
// the simulated RAM after the run; the image then takes a stray interrupt on purpose, which must
// end in Default_Handler.
#include <cerrno>
#include <iterator>

// The CRC front end and the image check have internal linkage in the firmware's main source, so
// the probe is compiled into the same translation unit; the firmware's main is renamed away.
#define main selftest_main
#include "../../firmware/Core/Src/main.cpp"
#undef main

extern "C" void* _sbrk(ptrdiff_t incr);

// Results, one named global per observation.
volatile uint32_t probe_calculate_empty;     // calculate of no input
volatile uint32_t probe_accumulate_held;     // the unit's value before an empty accumulate
volatile uint32_t probe_accumulate_empty;    // the empty accumulate's result
volatile uint32_t probe_input_errors[2];     // crc_input_error after null/5 and after null/0
volatile uint32_t probe_null_stream_crc;     // stream around a refused null buffer
volatile uint32_t probe_null_bytes_crc;      // Crc32_Bytes(nullptr, 5)
volatile uint32_t probe_unit_calls[3][2];    // {calculates, accumulates} for 64, 65, 131 bytes
volatile uint32_t probe_chunk_lengths[3];    // lengths fed to the unit for 131 bytes
volatile uint32_t probe_end_twice[2];        // two Crc32_End in a row
volatile uint32_t probe_end_extended;        // Crc32_End after one more update
volatile uint32_t probe_uart_status[3];      // null buffer, zero count, handle not ready
volatile uint32_t probe_uart_long_status;    // a 127-character line
volatile uint32_t probe_uart_long_cycles;    // its duration in core clocks
volatile uint32_t probe_setup_status[20];    // set-up calls, in the order of the host's table
volatile uint32_t probe_setup_rows;          //   and how many were made
volatile uint32_t probe_bench_requests;      // calls to the bench_ functions
volatile uint32_t probe_delay_cycles[3];     // HAL_Delay(0), (1), (10) in core clocks
volatile uint32_t probe_sbrk_first;          // _sbrk(0) on a fresh heap
volatile uint32_t probe_sbrk_past_limit;     // one byte past the limit
volatile uint32_t probe_sbrk_errno;          // errno after it
volatile uint32_t probe_sbrk_to_limit;       // exactly up to the limit
volatile uint32_t probe_sbrk_end;            // _sbrk(0) afterwards
volatile uint32_t probe_bounds_failures[3];  // crc_failures added for ends at
volatile uint32_t probe_bounds_bytes[3];     //   FLASH_BASE, 0x08020000 and 0x08020001
volatile uint32_t probe_bounds_crc[3];
volatile uint32_t probe_foreign_msp_ahbenr[2];  // AHBENR before and after a foreign CRC handle
volatile uint32_t probe_done;

// Requests to the host test, which on entering each makes the simulated hardware refuse: the
// flash interface to take a new latency, or the clock switch to take; or lets both take again.
// Out of line and with a side effect, so that each call is made and entered.
extern "C" [[gnu::noinline]] void bench_hold_flash_latency() {
    probe_bench_requests = probe_bench_requests + 1U;
}

extern "C" [[gnu::noinline]] void bench_hold_clock_switch() {
    probe_bench_requests = probe_bench_requests + 1U;
}

extern "C" [[gnu::noinline]] void bench_release_hardware() {
    probe_bench_requests = probe_bench_requests + 1U;
}

namespace {

uint32_t calculates;
uint32_t accumulates;
uint32_t lengths_seen[3];
uint32_t setup_rows;

void count_unit_call(uint32_t& counter, uint32_t length) {
    const uint32_t call = calculates + accumulates;
    if (call < 3U) {
        lengths_seen[call] = length;
    }
    ++counter;
}

void reset_unit_calls() {
    calculates = 0U;
    accumulates = 0U;
}

// Core clocks since the tick started: whole ticks plus the SysTick counter's progress. Read
// again when a tick slipped in between.
uint64_t now_cycles() {
    uint32_t ticks = 0U;
    uint32_t count = 0U;
    do {
        ticks = uwTick;
        count = SysTick->VAL;
    } while (ticks != uwTick);
    const uint32_t period = SysTick->LOAD + 1U;
    return uint64_t{ticks} * period + (period - 1U - count);
}

uint32_t cycles_since(uint64_t start) {
    return static_cast<uint32_t>(now_cycles() - start);
}

void probe_crc_unit() {
    alignas(4) static uint8_t scratch[4] = {'1', '2', '3', '4'};
    auto* words = reinterpret_cast<uint32_t*>(scratch);
    probe_calculate_empty = HAL_CRC_Calculate(&hcrc, words, 0U);
    probe_accumulate_held = HAL_CRC_Calculate(&hcrc, words, 4U);
    probe_accumulate_empty = HAL_CRC_Accumulate(&hcrc, words, 0U);
}

void probe_front_end() {
    crc_input_error = 0U;
    Crc32_Begin();
    Crc32_Update(check_vector, 4U);
    Crc32_Update(nullptr, 5U);
    probe_input_errors[0] = crc_input_error;
    Crc32_Update(nullptr, 0U);
    probe_input_errors[1] = crc_input_error;
    Crc32_Update(check_vector + 4, 5U);
    probe_null_stream_crc = Crc32_End();
    probe_null_bytes_crc = Crc32_Bytes(nullptr, 5U);
    crc_input_error = 0U;

    static uint8_t bytes[131];
    const uint32_t lengths[3] = {64U, 65U, 131U};
    for (uint32_t i = 0U; i < 3U; ++i) {
        reset_unit_calls();
        Crc32_Bytes(bytes, lengths[i]);
        probe_unit_calls[i][0] = calculates;
        probe_unit_calls[i][1] = accumulates;
    }
    for (uint32_t i = 0U; i < 3U; ++i) {
        probe_chunk_lengths[i] = lengths_seen[i];
    }

    Crc32_Begin();
    Crc32_Update(check_vector, 4U);
    probe_end_twice[0] = Crc32_End();
    probe_end_twice[1] = Crc32_End();
    Crc32_Update(check_vector + 4, 5U);
    probe_end_extended = Crc32_End();
}

void probe_uart() {
    static uint8_t line[127];
    probe_uart_status[0] = HAL_UART_Transmit(&huart1, nullptr, 5U, 20U);
    probe_uart_status[1] = HAL_UART_Transmit(&huart1, line, 0U, 20U);
    huart1.gState = HAL_UART_STATE_BUSY_TX;
    probe_uart_status[2] = HAL_UART_Transmit(&huart1, line, 5U, 20U);
    huart1.gState = HAL_UART_STATE_READY;

    for (uint32_t i = 0U; i < sizeof line - 2U; ++i) {
        line[i] = static_cast<uint8_t>('A' + i % 26U);
    }
    line[sizeof line - 2U] = '\r';
    line[sizeof line - 1U] = '\n';
    const uint64_t start = now_cycles();
    probe_uart_long_status = HAL_UART_Transmit(&huart1, line, sizeof line, 20U);
    probe_uart_long_cycles = cycles_since(start);
}

void probe_delay() {
    const uint32_t delays[3] = {0U, 1U, 10U};
    for (uint32_t i = 0U; i < 3U; ++i) {
        const uint64_t start = now_cycles();
        HAL_Delay(delays[i]);
        probe_delay_cycles[i] = cycles_since(start);
    }
}

void probe_sbrk() {
    constexpr uintptr_t heap_limit = 0x20007C00U;
    probe_sbrk_first = reinterpret_cast<uintptr_t>(_sbrk(0));
    const auto room = static_cast<ptrdiff_t>(heap_limit - probe_sbrk_first);
    errno = 0;
    probe_sbrk_past_limit = reinterpret_cast<uintptr_t>(_sbrk(room + 1));
    probe_sbrk_errno = static_cast<uint32_t>(errno);
    probe_sbrk_to_limit = reinterpret_cast<uintptr_t>(_sbrk(room));
    probe_sbrk_end = reinterpret_cast<uintptr_t>(_sbrk(0));
}

void probe_image_bounds() {
    const uintptr_t ends[3] = {FLASH_BASE, FLASH_BASE + 0x20000U, FLASH_BASE + 0x20001U};
    for (uint32_t i = 0U; i < 3U; ++i) {
        image_bytes = 0U;
        image_crc = 0U;
        const uint32_t failures = crc_failures;
        ChecksumImage(ends[i]);
        probe_bounds_failures[i] = crc_failures - failures;
        probe_bounds_bytes[i] = image_bytes;
        probe_bounds_crc[i] = image_crc;
    }
}

void probe_foreign_crc_msp() {
    CRC_HandleTypeDef foreign = {};
    foreign.Instance = reinterpret_cast<CRC_TypeDef*>(CRC_BASE + 0x400U);
    RCC->AHBENR = RCC->AHBENR & ~RCC_AHBENR_CRCEN;
    probe_foreign_msp_ahbenr[0] = RCC->AHBENR;
    HAL_CRC_MspInit(&foreign);
    probe_foreign_msp_ahbenr[1] = RCC->AHBENR;
    __HAL_RCC_CRC_CLK_ENABLE();
}

void record_setup(HAL_StatusTypeDef status) {
    if (setup_rows < std::size(probe_setup_status)) {
        probe_setup_status[setup_rows] = status;
    }
    ++setup_rows;
    probe_setup_rows = setup_rows;
}

void select_usart1_clock(uint32_t source) {
    RCC_PeriphCLKInitTypeDef selection = {};
    selection.PeriphClockSelection = RCC_PERIPHCLK_USART1;
    selection.Usart1ClockSelection = source;
    record_setup(HAL_RCCEx_PeriphCLKConfig(&selection));
}

void probe_uart_setup() {
    // From the 72 MHz kernel clock the divisors round to 15, 16, 65514 and 65574; BRR takes 16
    // to 0xFFFF with 16-fold oversampling.
    UART_HandleTypeDef port = huart1;
    for (const uint32_t baud_rate : {4'800'000U, 4'500'000U, 1'099U, 1'098U}) {
        port.Init.BaudRate = baud_rate;
        record_setup(HAL_UART_Init(&port));
    }
    // The LSE is never started: the divisor for 1200 baud fits, but the port, without a
    // kernel clock, never acknowledges its enables.
    select_usart1_clock(RCC_USART1CLKSOURCE_LSE);
    port.Init.BaudRate = 1200U;
    record_setup(HAL_UART_Init(&port));
    port.Init.Mode = UART_MODE_RX;
    record_setup(HAL_UART_Init(&port));
    select_usart1_clock(RCC_USART1CLKSOURCE_PCLK2);
    record_setup(HAL_UART_Init(&huart1));
}

void probe_crc_setup() {
    struct CustomPolynomial {
        uint32_t polynomial;
        uint32_t length;
    };
    const CustomPolynomial polynomials[] = {
        {0x04C11DB6U, CRC_POLYLENGTH_32B},  // even
        {0x89U, CRC_POLYLENGTH_7B},         // eight bits wide
        {0x18005U, CRC_POLYLENGTH_16B},     // seventeen bits wide
        {0x8005U, CRC_POLYLENGTH_16B},      // CRC-16's, which fits
    };
    CRC_HandleTypeDef custom = hcrc;
    custom.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_DISABLE;
    for (const CustomPolynomial& polynomial : polynomials) {
        custom.Init.GeneratingPolynomial = polynomial.polynomial;
        custom.Init.CRCLength = polynomial.length;
        record_setup(HAL_CRC_Init(&custom));
    }
    // The unit as the firmware set it up.
    record_setup(HAL_CRC_Init(&hcrc));
}

void probe_clock_setup() {
    RCC_ClkInitTypeDef pll_72mhz = {};
    pll_72mhz.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    pll_72mhz.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    pll_72mhz.AHBCLKDivider = RCC_SYSCLK_DIV1;
    pll_72mhz.APB1CLKDivider = RCC_HCLK_DIV2;
    pll_72mhz.APB2CLKDivider = RCC_HCLK_DIV1;
    RCC_ClkInitTypeDef hsi_8mhz = pll_72mhz;
    hsi_8mhz.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
    hsi_8mhz.APB1CLKDivider = RCC_HCLK_DIV1;

    record_setup(HAL_RCC_ClockConfig(&pll_72mhz, FLASH_LATENCY_2 + 1U));
    // Down to the HSI: the switch, then fewer wait states, which do not take.
    bench_hold_flash_latency();
    record_setup(HAL_RCC_ClockConfig(&hsi_8mhz, FLASH_LATENCY_0));
    bench_release_hardware();
    record_setup(HAL_RCC_ClockConfig(&hsi_8mhz, FLASH_LATENCY_0));
    // Up to the PLL: more wait states first; when they do not take, no switch.
    bench_hold_flash_latency();
    record_setup(HAL_RCC_ClockConfig(&pll_72mhz, FLASH_LATENCY_2));
    bench_release_hardware();
    // The wait states take, the switch does not: the system clock stays on the HSI.
    bench_hold_clock_switch();
    record_setup(HAL_RCC_ClockConfig(&pll_72mhz, FLASH_LATENCY_2));
    bench_release_hardware();
    record_setup(HAL_RCC_ClockConfig(&pll_72mhz, FLASH_LATENCY_2));
}

}  // namespace

extern "C" {
uint32_t __real_HAL_CRC_Calculate(CRC_HandleTypeDef* handle, uint32_t buffer[], uint32_t length);
uint32_t __real_HAL_CRC_Accumulate(CRC_HandleTypeDef* handle, uint32_t buffer[], uint32_t length);

// The link routes the firmware's calls through these, so the probe can count them.
uint32_t __wrap_HAL_CRC_Calculate(CRC_HandleTypeDef* handle, uint32_t buffer[], uint32_t length) {
    count_unit_call(calculates, length);
    return __real_HAL_CRC_Calculate(handle, buffer, length);
}

uint32_t __wrap_HAL_CRC_Accumulate(CRC_HandleTypeDef* handle, uint32_t buffer[], uint32_t length) {
    count_unit_call(accumulates, length);
    return __real_HAL_CRC_Accumulate(handle, buffer, length);
}
}

int main() {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_USART1_UART_Init();
    MX_CRC_Init();

    probe_crc_unit();
    probe_front_end();
    probe_uart();
    probe_delay();
    probe_sbrk();
    probe_image_bounds();
    probe_foreign_crc_msp();
    probe_uart_setup();
    probe_crc_setup();
    probe_clock_setup();
    probe_done = 1U;

    // No handler of its own: the interrupt must land in Default_Handler and stay there.
    HAL_NVIC_EnableIRQ(EXTI0_IRQn);
    HAL_NVIC_SetPendingIRQ(EXTI0_IRQn);
    SPIN_FOREVER();
}
