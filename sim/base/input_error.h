// What the user gave cannot be used: a bad option value, a bad or foreign firmware file, a port
// that cannot be had. The command line refuses it in one line.
#pragma once

#include <stdexcept>

namespace f303sim {

class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace f303sim
