// The standard library's allocation entry points (the link wraps them) and the object
// allocation operators, mapped onto the board's heaps: all heap memory is zero-filled,
// and exhaustion gives null, never an exception.
#include <cstddef>
#include <new>

#include "board/common/memory.h"

struct _reent;

extern "C" {

void *__wrap__malloc_r(_reent *, size_t size)
{
    return board_malloc(size);
}

void *__wrap__calloc_r(_reent *, size_t count, size_t size)
{
    return board_calloc(count, size);
}

void __wrap__free_r(_reent *, void *block)
{
    board_free(block);
}

}  // extern "C"

void *operator new(size_t size)
{
    return board_malloc(size);
}

void *operator new[](size_t size)
{
    return board_malloc(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return board_malloc(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return board_malloc(size);
}

void operator delete(void *block) noexcept
{
    board_free(block);
}

void operator delete[](void *block) noexcept
{
    board_free(block);
}

void operator delete(void *block, size_t) noexcept
{
    board_free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    board_free(block);
}
