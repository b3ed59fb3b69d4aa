/*
 * Passes the board's formatting and memory calls on to the formatter in NV_HAL and the global
 * allocator functions, and holds the one writer through which log blocks leave. A block written
 * before a writer is installed is dropped, with no sign to the caller.
 */
#include "board/hal/util.h"

#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"

namespace NV_HAL {

int Util::snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The unqualified name is the virtual member, so a board that overrides vsnprintf changes this
    // method too.
    const int length = vsnprintf(str, size, format, ap);
    va_end(ap);
    return length;
}

int Util::vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    return NV_HAL::vsnprintf(str, size, format, ap);
}

void *Util::malloc_type(size_t size, Memory_Type mem_type)
{
    // The leading :: reaches the global function; without it the name would find this method,
    // which would call itself forever.
    return ::malloc_type(size, mem_type);
}

void Util::free_type(void *ptr, size_t size, Memory_Type mem_type)
{
    ::free_type(ptr, size, mem_type);
}

void *Util::allocate_heap_memory(size_t size)
{
    return ::allocate_heap_memory(size);
}

void *Util::heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size)
{
    return ::heap_realloc(static_cast<kernel::Heap *>(heap), ptr, old_size, new_size);
}

void *Util::std_realloc(void *ptr, size_t new_size)
{
    return ::std_realloc(ptr, new_size);
}

uint32_t Util::available_memory()
{
    return uint32_t(mem_available());
}

namespace {
LogBlockWriter log_block_writer = nullptr;
}

void set_log_block_writer(LogBlockWriter writer)
{
    log_block_writer = writer;
}

void write_log_block(const void *data, uint16_t size)
{
    if (log_block_writer != nullptr) {
        log_block_writer(data, size);
    }
}

}  // namespace NV_HAL
