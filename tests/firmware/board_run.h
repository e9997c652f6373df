// One simulated board running one firmware image: what it sent, when, and what its memory and
// registers hold. The firmware tests drive the real image through this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf_image.h"
#include "firmware_setup.h"
#include "record_verdict.h"
#include "simulation.h"

// Time the firmware's loop spends outside the transmit and the wait (formatting, toggling): a few
// thousand core clocks at 72 MHz.
inline constexpr f303sim::Picoseconds LOOP_CODE_TIME = f303sim::microseconds(100);

// The RCC's clock control register: the oscillators' enables and ready flags.
inline constexpr uint32_t RCC_CR = 0x40021000;

struct UartByte {
    uint8_t value;
    f303sim::Picoseconds start;  // when its start bit began
};

class BoardRun : private f303sim::SimulationObserver {
  public:
    // When the environment variable F303SIM_COVERAGE_DIR names a directory, the board records
    // which code runs and, when it goes, leaves there an LCOV tracefile named after the test
    // and a file with its stack depth: what `make coverage` gathers.
    explicit BoardRun(const std::string& elf_path, const std::vector<std::string>& faults = {});
    ~BoardRun() override;
    BoardRun(const BoardRun&) = delete;
    BoardRun& operator=(const BoardRun&) = delete;

    // Runs on from where the board stands for `duration` of virtual time.
    f303sim::RunSummary run_for(f303sim::Picoseconds duration);
    // Calls `action` each time the named function is entered.
    void when_entering(std::string_view function, std::function<void()> action);

    // Word `index` of a global in RAM, by symbol name.
    uint32_t word(std::string_view symbol, uint32_t index = 0) const;
    // A memory-mapped register as the firmware would read it now.
    uint32_t device(uint32_t address);
    // The results record as the board holds it now, judged as the run `summary` left it.
    selftest::RecordVerdict verdict(const f303sim::RunSummary& summary) const;
    f303sim::Picoseconds now() const { return simulation_.cpu().now(); }

    const std::vector<UartByte>& bytes() const { return bytes_; }
    std::string text() const;
    const f303sim::ElfImage& image() const { return image_; }
    f303sim::Simulation& simulation() { return simulation_; }

  private:
    void uart_byte(uint8_t byte, f303sim::Picoseconds frame_start) override;
    void led_changed(f303sim::Picoseconds, f303sim::PinLevel) override {}
    void notice(f303sim::Picoseconds, const std::string&) override {}

    f303sim::ElfImage image_;
    selftest::Faults faults_;
    f303sim::Simulation simulation_;
    std::vector<UartByte> bytes_;
    const f303sim::CoverageRecorder* coverage_ = nullptr;
};

// The status line, with its ending, of a board with a working CRC unit running `image`, built
// from values computed here.
std::string expected_line(const f303sim::ElfImage& image);

// The built images under test.
const std::string& firmware_elf();
const std::string& probe_elf();
const std::string& platform_probe_elf();

// Virtual time of one 8N1 character at 115200 baud: start bit, 8 data bits, stop bit.
constexpr f303sim::Picoseconds CHARACTER_TIME = 10 * f303sim::PICOSECONDS_PER_SECOND / 115200;
