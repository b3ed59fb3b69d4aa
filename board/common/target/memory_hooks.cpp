// The standard library's allocation entry points, which the link wraps, mapped onto the
// board's heaps: all heap memory (the object allocation operators allocate through calloc)
// is zero-filled, and exhaustion gives null.
#include <cstddef>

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

// Wrapped too, so that no block ever passes between the library's own heap and the board's.
void *__wrap__realloc_r(_reent *, void *block, size_t size)
{
    return std_realloc(block, size);
}

}  // extern "C"
