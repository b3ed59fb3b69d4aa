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

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap must keep the same promise: null on exhaustion, which
// it otherwise reports as an error.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
