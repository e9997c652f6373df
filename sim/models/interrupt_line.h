// A model's interrupt request output, which the board wires to an exception once. An event
// source pulses it: SysTick reaching zero pends its exception once. A level source holds it
// high: a USART requests while an enabled flag is set, and each change of level reaches the
// exception state as the model makes it. Until wired, requests go nowhere, as for a model
// tested alone.
#pragma once

#include "exceptions.h"

namespace f303sim {

class InterruptLine {
  public:
    void connect(ExceptionState& exceptions, unsigned exception) {
        exceptions_ = &exceptions;
        exception_ = exception;
        exceptions_->set_line(exception_, high_);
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
    void set_level(bool high) {
        if (high == high_) {
            return;
        }
        high_ = high;
        if (exceptions_ != nullptr) {
            exceptions_->set_line(exception_, high);
        }
    }

  private:
    bool high_ = false;
    ExceptionState* exceptions_ = nullptr;
    unsigned exception_ = 0;
};

}  // namespace f303sim
