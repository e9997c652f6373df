// Heap growth for the C library's allocator, kept out of the stack reserved below _estack.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "memory_layout.h"

namespace {
// First byte not yet handed out; null until the first call.
uint8_t* __sbrk_heap_end = nullptr;
}  // namespace

// Called only from the C library, whose objects are linked after link-time optimisation has
// run: `used` keeps it.
extern "C" [[gnu::used]] void* _sbrk(ptrdiff_t incr) {
    const uintptr_t stack_limit =
        reinterpret_cast<uintptr_t>(_estack) - reinterpret_cast<uintptr_t>(_Min_Stack_Size);
    const uintptr_t max_heap = stack_limit;

    if (__sbrk_heap_end == nullptr) {
        __sbrk_heap_end = _end;
    }
    const uintptr_t new_end =
        reinterpret_cast<uintptr_t>(__sbrk_heap_end) + static_cast<uintptr_t>(incr);
    // Refused as well: a shrink below the heap's start, which would hand out static data.
    if (new_end > max_heap || new_end < reinterpret_cast<uintptr_t>(_end)) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    return std::exchange(__sbrk_heap_end, __sbrk_heap_end + incr);
}
