#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

// The board's heap memory. Main RAM is reachable by DMA; core-coupled RAM (CCM) is faster
// but invisible to DMA. Every block is 8-byte aligned and zero-filled; every allocator
// returns null when memory runs out, never anything else.

// Kinds of memory asked for by `malloc_flags`.
enum MallocFlags : uint32_t {
    MALLOC_DMA_SAFE = 1U << 0,
    MALLOC_FAST = 1U << 1,
    // Region kinds of larger chips; this board has none, they are rounded like DMA-safe.
    MALLOC_REGION_KIND_2 = 1U << 2,
    MALLOC_REGION_KIND_3 = 1U << 3,
};

// A RAM region as the memory page reports it.
struct MemoryRegionInfo {
    uintptr_t address;
    uint32_t length;
    uint32_t flags;  // MALLOC_DMA_SAFE or MALLOC_FAST
};

// Creates the CCM heap and the DMA reserve, once at start-up before any static constructor.
void malloc_init();

// Zero-filled memory of a kind: no flags tries the main heap, the CCM heap and the DMA
// reserve; DMA-safe the main heap and the DMA reserve (never CCM); fast the CCM heap, the main
// heap and the DMA reserve. Null for size 0.
void *malloc_flags(size_t size, uint32_t flags);
void *malloc_dma(size_t size);
void *malloc_fastmem(size_t size);
void *malloc_axi_sram(size_t size);

// The general allocator of the firmware (the standard library's allocation and the object
// allocation operator map onto these on the board).
void *board_malloc(size_t size);
// Null when count * size needs more than 32 bits.
void *board_calloc(size_t count, size_t size);
// Returns a block to the heap it came from; null is ignored.
void board_free(void *block);
char *board_strdup(const char *text);

// Free bytes in every heap, plus the main RAM not yet handed to any heap.
size_t mem_available();

// The main and CCM heaps with the RAM regions they serve; returns their number (2).
uint8_t malloc_get_heaps(kernel::Heap *const **heaps, const MemoryRegionInfo **regions);

// Whether DMA can reach [addr, addr + size): even addresses inside main RAM only.
bool mem_is_dma_safe(const void *addr, uint32_t size, bool alternative);

// This processor has no data cache: these do nothing.
void memory_flush_all();
void stm32_cacheBufferFlush(const void *p, size_t size);
void stm32_cacheBufferInvalidate(const void *p, size_t size);

// A thread whose working area comes from the main heap, else from the CCM heap; null when
// neither has room.
kernel::Thread *thread_create_alloc(size_t size, const char *name, kernel::Priority priority,
                                    kernel::ThreadFunction function, void *argument);

// Work buffers of the FAT file system: at most 4,096 bytes, DMA-safe when possible.
void *ff_memalloc(size_t size);
void ff_memfree(void *block);

// Memory by type for the utility object: 0 DMA-safe, 1 fast, 2 file system.
void *malloc_type(size_t size, uint8_t type);
void free_type(void *block, size_t size, uint8_t type);

// A private heap of `size` bytes, its descriptor in front of it; null on failure.
kernel::Heap *allocate_heap_memory(size_t size);
// Resizes a block of `heap`: null heap gives null, a new size of 0 frees the block, a null
// block allocates; otherwise moves the contents to a new block.
void *heap_realloc(kernel::Heap *heap, void *block, size_t old_size, size_t new_size);
// The same on the general allocator.
void *std_realloc(void *block, size_t new_size);
