// Edge cases the firmware's normal run never reaches, driven on the real compiled code by the
// probe image (the firmware's sources with a test entry point) and read back from its RAM.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "board_run.h"
#include "firmware_layout.h"
#include "programmed_flash.h"

namespace {

using f303sim::milliseconds;

constexpr uint32_t CORE_HZ = 72'000'000;
// 72,000 core cycles, the unit in which the timing tests state their limits.
constexpr uint32_t CYCLES_PER_MS = CORE_HZ / 1000;
// The probe's clock readings around a call cost a few dozen cycles themselves.
constexpr uint32_t MEASUREMENT_CYCLES = 200;

// The platform's statuses.
constexpr uint32_t HAL_OK = 0;
constexpr uint32_t HAL_ERROR = 1;
constexpr uint32_t HAL_BUSY = 2;
constexpr uint32_t HAL_TIMEOUT = 3;

// Rows are matched with the probe's results by position alone, and `call` serves only as the
// failure message. A row added, removed or moved here needs the same change in the probe.
struct SetupCall {
    const char* call;
    uint32_t status;  // what the operation's contract gives
};

// The probe's set-up calls, in its order.
const SetupCall SETUP_CALLS[] = {
    {"HAL_UART_Init at 4.8 Mbaud: divisor 15, below BRR's 16", HAL_ERROR},
    {"HAL_UART_Init at 4.5 Mbaud: divisor 16", HAL_OK},
    {"HAL_UART_Init at 1099 baud: divisor 65514", HAL_OK},
    {"HAL_UART_Init at 1098 baud: divisor 65574, above BRR's 0xFFFF", HAL_ERROR},
    {"HAL_RCCEx_PeriphCLKConfig: USART1 clocked by the LSE", HAL_OK},
    {"HAL_UART_Init with the LSE stopped: TEACK never comes", HAL_TIMEOUT},
    {"HAL_UART_Init, receiver only, with the LSE stopped: REACK never comes", HAL_TIMEOUT},
    {"HAL_RCCEx_PeriphCLKConfig: USART1 clocked by PCLK2", HAL_OK},
    {"HAL_UART_Init of huart1, clocked again", HAL_OK},
    {"HAL_CRC_Init with an even polynomial", HAL_ERROR},
    {"HAL_CRC_Init with an 8-bit polynomial for a 7-bit CRC", HAL_ERROR},
    {"HAL_CRC_Init with a 17-bit polynomial for a 16-bit CRC", HAL_ERROR},
    {"HAL_CRC_Init with CRC-16's polynomial 0x8005", HAL_OK},
    {"HAL_CRC_Init of hcrc again", HAL_OK},
    {"HAL_RCC_ClockConfig with latency 3", HAL_ERROR},
    {"HAL_RCC_ClockConfig down to the HSI, fewer wait states not taken", HAL_ERROR},
    {"HAL_RCC_ClockConfig down to the HSI", HAL_OK},
    {"HAL_RCC_ClockConfig up to the PLL, more wait states not taken", HAL_ERROR},
    {"HAL_RCC_ClockConfig up to the PLL, the switch not taken", HAL_TIMEOUT},
    {"HAL_RCC_ClockConfig up to the PLL", HAL_OK},
};

// The probe image runs once in suite set-up and leaves its results in global variables, which the
// tests then read by symbol name. While it runs, it steers the simulated hardware by entering
// bench functions whose hooks act on the board model. The tests only inspect that finished run, so
// their order does not matter.
class EdgeCases : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = std::make_unique<BoardRun>(probe_elf());
        // The probe asks for the hardware to refuse by calling these.
        f303sim::Board& board = board_->simulation().board();
        // The hook acts on entry, so the hold is in force before the probe's next HAL call. The
        // captured Board belongs to board_, which outlives the hook.
        board_->when_entering("bench_hold_flash_latency", [&board] {
            board.flash_interface().hold_latency(true);
            ++bench_requests_;
        });
        board_->when_entering("bench_hold_clock_switch", [&board] {
            board.rcc().hold_clock_switch(true);
            ++bench_requests_;
        });
        // Lifts both holds whichever was active, so one release call serves after either request.
        board_->when_entering("bench_release_hardware", [&board] {
            board.flash_interface().hold_latency(false);
            board.rcc().hold_clock_switch(false);
            ++bench_requests_;
        });
        // The refused clock switch waits 5000 ticks.
        summary_ = board_->run_for(milliseconds(10000));
    }
    static void TearDownTestSuite() { board_.reset(); }

    // Results are read as 32-bit words, so a probe variable must be a uint32_t or an array of
    // them; `index` selects the element.
    static uint32_t probe(const char* name, uint32_t index = 0) {
        return board_->word(name, index);
    }
    static std::vector<uint32_t> probe_words(const char* name, uint32_t count) {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < count; ++i) {
            words.push_back(probe(name, i));
        }
        return words;
    }

    static inline std::unique_ptr<BoardRun> board_;
    static inline f303sim::RunSummary summary_;
    static inline uint32_t bench_requests_ = 0;
};

TEST_F(EdgeCases, ProbeRanToTheEndAndTheStrayInterruptEndsInDefaultHandler) {
    // The flag tells a planned end from an early crash: a halt in the default handler alone would
    // look the same if the probe had faulted halfway.
    EXPECT_EQ(probe("probe_done"), 1U);
    // Asserted first, because the place of the halt means something only if the run ended in one
    // rather than by running out of time.
    ASSERT_EQ(summary_.end, f303sim::RunSummary::End::Halted);
    EXPECT_EQ(summary_.halted_in, "Default_Handler");
    // Exception number 16 + 6: device interrupt EXTI0.
    EXPECT_EQ(board_->simulation().cpu().read_register(f303sim::CoreRegister::XPSR) & 0x1FFU, 22U);
}

TEST_F(EdgeCases, UnitOperationsOnEmptyBuffers) {
    // The unit starts from all ones and complements nothing at the end, so feeding no bytes leaves
    // 0xFFFFFFFF. For the same reason the next line expects the complement of the finished CRC.
    EXPECT_EQ(probe("probe_calculate_empty"), 0xFFFFFFFFU) << "raw CRC-32 of no input";
    EXPECT_EQ(probe("probe_accumulate_held"), ~selftest::crc32_of("1234"));
    EXPECT_EQ(probe("probe_accumulate_empty"), probe("probe_accumulate_held")) << "unchanged";
}

TEST_F(EdgeCases, FrontEndRefusesNullBuffersOnlyWithALength) {
    EXPECT_EQ(probe_words("probe_input_errors", 2), (std::vector<uint32_t>{1, 1}));
    // The refused call must not disturb a stream in progress: the result equals that of the nine
    // digits fed without interruption.
    EXPECT_EQ(probe("probe_null_stream_crc"), selftest::crc32_of("123456789"))
        << "the stream went on";
    // A stream that has had no bytes gives 0, so a refused first call must leave that value in
    // place.
    EXPECT_EQ(probe("probe_null_bytes_crc"), 0U) << "stream left unstarted";
}

TEST_F(EdgeCases, FrontEndFeedsChunksOf64WithOneRestart) {
    // {calculates, accumulates} for 64, 65 and 131 bytes.
    EXPECT_EQ(probe_words("probe_unit_calls", 6), (std::vector<uint32_t>{1, 0, 1, 1, 1, 2}));
    // 131 bytes split into 64 + 64 + 3. The first chunk goes through calculate, which restarts the
    // unit, and the other two through accumulate, which continues; that is the pair {1, 2} above.
    // A restart on a later chunk would lose the bytes before it.
    EXPECT_EQ(probe_words("probe_chunk_lengths", 3), (std::vector<uint32_t>{64, 64, 3}));
}

TEST_F(EdgeCases, EndOnlyReadsAndAStreamGoesOnAfterIt) {
    // Reading the result twice must give the same value, so taking it may not complement or
    // otherwise change the running state. The check on all nine digits shows that more bytes can
    // still follow.
    EXPECT_EQ(probe_words("probe_end_twice", 2),
              (std::vector<uint32_t>(2, selftest::crc32_of("1234"))));
    EXPECT_EQ(probe("probe_end_extended"), selftest::crc32_of("123456789"));
}

TEST_F(EdgeCases, TransmitRefusesBadArgumentsAndABusyPort) {
    EXPECT_EQ(probe_words("probe_uart_status", 3),
              (std::vector<uint32_t>{HAL_ERROR, HAL_ERROR, HAL_BUSY}));
    std::string long_line;
    // 125 letters cycling through A to Z, ending in 'U' at i = 124, plus the line ending make 127
    // characters. The changing letters let a lost or repeated character show up.
    for (int i = 0; i < 125; ++i) {
        long_line.push_back(static_cast<char>('A' + i % 26));
    }
    long_line += "\r\n";
    // text() holds everything the board sent during the run, so even one byte sent by a refused
    // call would break the equality.
    EXPECT_EQ(board_->text(), long_line) << "only the 127-character line went out";
}

TEST_F(EdgeCases, SetUpOperationsGiveTheStatusOfTheirContract) {
    // The probe's own count of requests must equal the number of hooks that fired. A request that
    // missed its hook would leave the hardware cooperative and make the statuses below misleading.
    EXPECT_EQ(probe("probe_bench_requests"), bench_requests_) << "every request reached the bench";
    // Equal row counts are required before comparing, since the loop would otherwise read past the
    // probe's rows or leave some unchecked.
    ASSERT_EQ(probe("probe_setup_rows"), std::size(SETUP_CALLS));
    for (uint32_t i = 0; i < std::size(SETUP_CALLS); ++i) {
        EXPECT_EQ(probe("probe_setup_status", i), SETUP_CALLS[i].status) << SETUP_CALLS[i].call;
    }
}

TEST_F(EdgeCases, LongestLineIsSentWholeInAbout11Milliseconds) {
    EXPECT_EQ(probe("probe_uart_long_status"), HAL_OK);
    // 127 characters of 10 bits at 115200 baud: 625 core clocks a bit at 72 MHz.
    const uint32_t on_the_wire = 127 * 10 * (CORE_HZ / 115200);
    EXPECT_GE(probe("probe_uart_long_cycles"), on_the_wire);
    EXPECT_LE(probe("probe_uart_long_cycles"), on_the_wire + CYCLES_PER_MS / 10);
}

TEST_F(EdgeCases, DelayLastsMoreThanItsTicksAndAtMostOneMore) {
    const uint32_t delays[] = {0, 1, 10};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(delays[i]);
        const uint32_t cycles = probe("probe_delay_cycles", i);
        EXPECT_GT(cycles, delays[i] * CYCLES_PER_MS);
        // A delay begins somewhere inside a tick, so it may last up to one tick beyond the
        // request. For a delay of 1 the cycles must lie above 72,000 and at or below 144,200.
        EXPECT_LE(cycles, (delays[i] + 1) * CYCLES_PER_MS + MEASUREMENT_CYCLES);
    }
}

TEST_F(EdgeCases, HeapStopsExactlyAtTheReservedStack) {
    // The end of RAM less the 1 KiB reserved for the stack: 0x20007C00.
    constexpr uint32_t HEAP_LIMIT = 0x20008000 - 0x400;
    constexpr uint32_t NEWLIB_ENOMEM = 12;
    const uint32_t end = board_->image().require_symbol("_end").value;
    EXPECT_EQ(probe("probe_sbrk_first"), end);
    EXPECT_EQ(probe("probe_sbrk_past_limit"), 0xFFFFFFFFU);
    EXPECT_EQ(probe("probe_sbrk_errno"), NEWLIB_ENOMEM);
    // sbrk returns the old break, so getting `_end` again proves that neither the first call nor
    // the refused one moved it. The break then lands exactly on the limit, showing that the last
    // byte below the stack can be used.
    EXPECT_EQ(probe("probe_sbrk_to_limit"), end) << "the refused request moved nothing";
    EXPECT_EQ(probe("probe_sbrk_end"), HEAP_LIMIT);
}

TEST_F(EdgeCases, ImageBoundsAcceptOneTo128KiB) {
    // Ends at FLASH_BASE, at 128 KiB exactly, and one byte more.
    EXPECT_EQ(probe_words("probe_bounds_failures", 3), (std::vector<uint32_t>{1, 0, 1}));
    // Both refused sizes report zero bytes, and a zero CRC below; only the image of exactly
    // 0x20000 bytes is measured.
    EXPECT_EQ(probe_words("probe_bounds_bytes", 3), (std::vector<uint32_t>{0, 0x20000, 0}));
    // 128 KiB of flash as programmed: the image, then erased bytes, which read as ones.
    std::vector<uint8_t> flash = programmed_flash(board_->image());
    // Padding must be 0xFF, the value of erased flash. Zeros would give a different CRC from the
    // one the probe computes over the whole range.
    flash.resize(0x20000, 0xFF);
    EXPECT_EQ(probe_words("probe_bounds_crc", 3),
              (std::vector<uint32_t>{0, selftest::crc32_of(flash), 0}));
}

TEST_F(EdgeCases, CrcClockHookIgnoresAForeignInstance) {
    const uint32_t before = probe("probe_foreign_msp_ahbenr", 0);
    // This has to hold first: had the CRC clock already been on, an unchanged register would not
    // show that the hook left it alone.
    EXPECT_EQ(before & (1U << 6), 0U) << "CRC clock off before the call";
    EXPECT_EQ(probe("probe_foreign_msp_ahbenr", 1), before);
}

}  // namespace
