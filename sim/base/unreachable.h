// The end of a switch that names every enumerator of its enum, each returning. Without a
// `default:`, -Wswitch reports an enumerator left out; GCC, which lets an enum hold any value of
// its underlying type, is told here that no other value arrives.
#pragma once

namespace f303sim {

[[noreturn]] inline void unreachable() {
    __builtin_unreachable();
}

}  // namespace f303sim
