// The STM32F303xC's memories as its reference manual maps them (RM0316 memory map): where the
// board puts its flash and RAMs, and where every host tool finds the image a programmer writes.
// The peripherals' blocks are mapped with the board's bus, which owns their models.
#pragma once

#include <cstdint>

namespace f303sim {

inline constexpr uint32_t FLASH_BASE = 0x08000000;
inline constexpr uint32_t FLASH_SIZE = 256 * 1024;
inline constexpr uint32_t SRAM_BASE = 0x20000000;
inline constexpr uint32_t SRAM_SIZE = 40 * 1024;
// Core-coupled memory: RAM on the core's own bus, for data and code alike.
inline constexpr uint32_t CCM_BASE = 0x10000000;
inline constexpr uint32_t CCM_SIZE = 8 * 1024;

}  // namespace f303sim
