// The board the monitor's tests feed by hand: the status line it prints when all is well, the
// period of its lines, and the monitor's settings that expect it.
#pragma once

#include <string>

#include "line_monitor.h"

inline const std::string GOOD =
    "CRC=CBF43926 raw=340BC6D9 fail=0 cases=146 image_len=8380 image_crc=637E75D6\r\n";
// 500 to 501 ms of waiting plus 78 characters of 10 bits at 115200 baud.
inline constexpr double SENDING_MS = 78 * 10 * 1000.0 / 115200;
inline constexpr double PERIOD_S = (500.5 + SENDING_MS) / 1000;

inline crc_monitor::MonitorSettings settings(bool live_source = true) {
    crc_monitor::MonitorSettings result;
    result.expected = {0xCBF43926, 0x340BC6D9, 0,        146,
                       8380,       0x637E75D6, "fw.elf", selftest::HseInput::Crystal};
    result.live_source = live_source;
    return result;
}
