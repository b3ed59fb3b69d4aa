// Global allocation: zeroed memory from the system heap, null on exhaustion
// instead of an exception. Every allocating caller tests for null.

#include <stdlib.h>

#include <new>

namespace {
void *zeroed(size_t size)
{
    return calloc(size == 0 ? 1 : size, 1);
}
}  // namespace

void *operator new(size_t size) { return zeroed(size); }
void *operator new[](size_t size) { return zeroed(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return zeroed(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return zeroed(size); }

void operator delete(void *ptr) noexcept { free(ptr); }
void operator delete[](void *ptr) noexcept { free(ptr); }
void operator delete(void *ptr, size_t) noexcept { free(ptr); }
void operator delete[](void *ptr, size_t) noexcept { free(ptr); }
