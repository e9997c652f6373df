// A model's interrupt request output, which the board wires to an exception. An event source
// pulses it: SysTick reaching zero pends its exception once. A level source holds it high: a
// USART requests while an enabled flag is set, and its interrupt is pending whenever the board
// samples the line high and the exception is not already being served. Until wired, requests
// go nowhere, as for a model tested alone.
#pragma once

#include "exceptions.h"

namespace f303sim {

class InterruptLine {
  public:
    void connect(ExceptionState& exceptions, unsigned exception) {
        exceptions_ = &exceptions;
        exception_ = exception;
    }
    void pulse() {
        if (exceptions_ != nullptr) {
            exceptions_->set_pending(exception_);
        }
    }
    // Whether the source may pulse later without the CPU's doing, which a waiting core may
    // rely on to wake it.
    void set_armed(bool armed) {
        if (exceptions_ != nullptr) {
            exceptions_->set_source_running(exception_, armed);
        }
    }
    void set_level(bool high) { high_ = high; }
    // Pends the exception while a level source requests and it is not being served.
    void sample() {
        if (exceptions_ != nullptr && high_ && !exceptions_->active(exception_)) {
            exceptions_->set_pending(exception_);
        }
    }

  private:
    bool high_ = false;
    ExceptionState* exceptions_ = nullptr;
    unsigned exception_ = 0;
};

}  // namespace f303sim
