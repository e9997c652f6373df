// Symbols the linker script defines to describe the memory layout. Only their addresses carry
// meaning. Declared once, as arrays of bytes of no stated length, so that every unit using them
// agrees on their type and no object of one byte is assumed where a region begins.
#pragma once

#include <cstdint>

extern "C" {
extern uint8_t _estack[];          // top of the stack
extern uint8_t _sidata[];          // flash address of the initial values of .data
extern uint8_t _sdata[];           // first byte of .data
extern uint8_t _edata[];           // first byte after .data
extern uint8_t _sbss[];            // first byte of .bss
extern uint8_t _ebss[];            // first byte after .bss
extern uint8_t _end[];             // first byte of the heap
extern uint8_t _Min_Stack_Size[];  // absolute: its address is the size of the reserved stack
}
