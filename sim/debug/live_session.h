// A run with people attached: a debugger on the GDB port, a terminal on USART1, and virtual
// time paced to the wall clock so that the board behaves at the speed of a real one. Pacing
// only decides when the simulation runs, never what it computes: the same image sends the same
// bytes at the same virtual times, paced or not, stopped in a debugger or not.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serial_bridge.h"
#include "simulation.h"

namespace f303sim {

struct LiveOptions {
    std::optional<uint16_t> gdb_port;  // 0: any free port
    bool gdb_wait = false;             // start stopped at the reset vector until a debugger
    std::string uart;                  // "pty", "tcp:PORT" or empty for the observer
    bool paced = true;
};

class LiveSession : public SimulationObserver {
  public:
    // Opens the terminal's side of USART1 at once. Throws SerialBridgeError. `output` hears
    // about the LED, notices, and the line's bytes when no terminal takes them.
    LiveSession(const LiveOptions& options, SimulationObserver& output);

    // Where a terminal connects to USART1, when it is brought out.
    std::optional<std::string> uart_where() const;
    // Runs until a limit, a request to stop, the debugger ending the run, or a halt with no
    // debugger port: the simulation's run, with the session taking part between its slices.
    // Announces the GDB port on the output before running. Throws std::runtime_error when the
    // port cannot be opened.
    RunSummary run(Simulation& simulation, const ElfImage& image, const RunLimits& limits,
                   const StopRequests* requests);

    void uart_byte(uint8_t byte, Picoseconds frame_start) override;
    void led_changed(Picoseconds time, PinLevel level) override;
    void notice(Picoseconds time, const std::string& text) override;

  private:
    class LiveRun;

    void pass_typed_characters(Usart& usart, Picoseconds now);

    LiveOptions options_;
    SimulationObserver& output_;
    std::unique_ptr<SerialBridge> uart_;
    uint64_t unreceived_ = 0;  // bytes the terminal's side did not take
    // Typed characters the line has not begun to carry, and when it is free for the next.
    std::string typed_;
    Picoseconds line_free_at_ = 0;
};

}  // namespace f303sim
