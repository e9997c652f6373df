// How the firmware's stops park the processor: the fault handlers, the unhandled interrupts, the
// error stop after a failed bring-up step, and the test images when they are done.
#pragma once

// Parks the processor for good in a branch to itself. C++ lets a compiler assume that a loop
// without side effects ends, and drop it; the empty volatile assembly statement is a side effect
// it must keep. A macro, not a function, so that a debugger and the simulator name the function
// that stopped, not a helper inlined into it.
#define SPIN_FOREVER()      \
    while (true) {          \
        __asm volatile(""); \
    }
