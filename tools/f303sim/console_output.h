// What a run shows as it goes: the serial line's bytes on standard output as they are sent, the
// LED's changes and the simulator's notices on standard error.
#pragma once

#include <cstdint>
#include <string>

#include "simulation.h"

namespace f303sim {

class ConsoleOutput : public SimulationObserver {
  public:
    // `requests` hears that standard output was closed by its reader.
    ConsoleOutput(bool timestamps, StopRequests& requests);

    // Standard output closed by its reader (`| head -1`) ends the run, as it ends any filter;
    // SIGPIPE is to be ignored, so that the run can still write its files and give its verdict.
    void uart_byte(uint8_t byte, Picoseconds frame_start) override;
    void led_changed(Picoseconds time, PinLevel level) override;
    void notice(Picoseconds time, const std::string& text) override;
    // Ends a status line the board left unfinished where it is seen together with the messages,
    // so that the summary starts on a line of its own; standard output keeps only what was sent.
    void finish() const;

  private:
    bool timestamps_;
    StopRequests& requests_;
    bool at_line_start_ = true;
};

}  // namespace f303sim
