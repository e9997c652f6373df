// How the simulator writes a count of things in its messages: "1 byte", "2 bytes".
#pragma once

#include <cstdint>
#include <string>

namespace f303sim {

inline std::string counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace f303sim
