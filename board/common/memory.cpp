/*
 * Serves the board's memory requests from three heaps: main RAM, the fast CCM RAM and a small DMA
 * reserve carved out of the main heap. malloc_init sets up the last two; until then allocation
 * passes over them. The allocation wrappers meet in malloc_flags, whose flags choose the order in
 * which the heaps are tried, and blocks from there arrive zeroed. The reallocation functions
 * resize by moving the contents to a new block. Blocks are released without naming the heap they
 * came from.
 */
#include "board/common/memory.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Size of the DMA reserve on the board, and how far start-up goes down to get one.
constexpr size_t DMA_RESERVE_SIZE = 6144;
constexpr int DMA_RESERVE_ATTEMPTS = 55;

// Largest work buffer the file system may ask for.
constexpr size_t FF_MAX_BLOCK = 4096;

// Room for the descriptor in front of a private heap.
constexpr size_t HEAP_DESCRIPTOR_SIZE = 32;
// A larger descriptor would overlap the memory that allocate_heap_memory hands to the heap behind
// it.
static_assert(sizeof(kernel::Heap) <= HEAP_DESCRIPTOR_SIZE, "heap descriptor too large");

kernel::Heap ccm_heap;
kernel::Heap dma_reserve_heap;
bool have_ccm_heap;
bool have_dma_reserve;

kernel::Heap *ccm()
{
    return have_ccm_heap ? &ccm_heap : nullptr;
}

kernel::Heap *dma_reserve()
{
    return have_dma_reserve ? &dma_reserve_heap : nullptr;
}

void *from_heaps(size_t size, std::initializer_list<kernel::Heap *> heaps)
{
    for (kernel::Heap *heap : heaps) {
        if (heap == nullptr) {
            continue;
        }
        if (void *block = heap->alloc(size)) {
            // Clears the full block_size, not just the requested bytes.
            return memset(block, 0, kernel::Heap::block_size(block));
        }
    }
    return nullptr;
}

size_t free_bytes(const kernel::Heap *heap)
{
    return heap != nullptr ? heap->stats().free_bytes : 0;
}

}  // namespace

void malloc_init()
{
    // Cleared first so that malloc_dma below draws on the main heap alone while the reserve is
    // being made.
    have_dma_reserve = false;
    const kernel::MemoryRegion ccm_region = kernel::ccm_ram();
    ccm_heap.init(ccm_region.base, ccm_region.size);
    have_ccm_heap = true;

    size_t size = DMA_RESERVE_SIZE * kernel::memory_scale();
    for (int attempt = 0; attempt < DMA_RESERVE_ATTEMPTS && size > 0; attempt++) {
        if (void *block = malloc_dma(size)) {
            dma_reserve_heap.init(block, size);
            have_dma_reserve = true;
            return;
        }
        // Each failure asks for an eighth less: with a scale of 1 the requests run 6144, 5376,
        // 4704 and so on. If none succeeds, the board runs without a reserve.
        size = size * 7 / 8;
    }
}

void *malloc_flags(size_t size, uint32_t flags)
{
    if (size == 0) {
        return nullptr;
    }
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    if (flags & (MALLOC_DMA_SAFE | MALLOC_REGION_KIND_2 | MALLOC_REGION_KIND_3)) {
        size = (size + 7) & ~size_t(7);
    }
    kernel::Heap *main = &kernel::main_heap();
    // Tested before MALLOC_FAST, so a request with both flags gets DMA memory. CCM is left out
    // here, as DMA cannot reach it.
    if (flags & MALLOC_DMA_SAFE) {
        return from_heaps(size, {main, dma_reserve()});
    }
    if (flags & MALLOC_FAST) {
        return from_heaps(size, {ccm(), main, dma_reserve()});
    }
    // The reserve comes last in each order, to keep it for when the other heaps are exhausted.
    return from_heaps(size, {main, ccm(), dma_reserve()});
}

void *malloc_dma(size_t size)
{
    return malloc_flags(size, MALLOC_DMA_SAFE);
}

void *malloc_fastmem(size_t size)
{
    return malloc_flags(size, MALLOC_FAST);
}

void *malloc_axi_sram(size_t size)
{
    return malloc_dma(size);
}

void *board_malloc(size_t size)
{
    return malloc_flags(size, 0);
}

void *board_calloc(size_t count, size_t size)
{
    const uint64_t total = uint64_t(count) * size;
    // Refuses products beyond 32 bits: 65536 items of 65536 bytes give null. A zero count or size
    // also gives null, through malloc_flags.
    if ((count != 0 && total / count != size) || total > UINT32_MAX) {
        return nullptr;
    }
    return board_malloc(size_t(total));
}

void board_free(void *block)
{
    kernel::Heap::free(block);
}

char *board_strdup(const char *text)
{
    const size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(board_malloc(length));
    if (copy != nullptr) {
        memcpy(copy, text, length);
    }
    return copy;
}

size_t mem_available()
{
    // This is a sum over separate heaps, so a single request of this size can still fail.
    return free_bytes(&kernel::main_heap()) + kernel::core_allocator().unassigned() + free_bytes(ccm()) +
           free_bytes(dma_reserve());
}

uint8_t malloc_get_heaps(kernel::Heap *const **heaps, const MemoryRegionInfo **regions)
{
    // Static, because the caller keeps pointers to them after the return. Entry i of both tables
    // describes the same memory; the reserve is not listed, since its block belongs to the main
    // heap.
    static kernel::Heap *heap_table[2];
    static MemoryRegionInfo region_table[2];
    const kernel::MemoryRegion main = kernel::main_ram();
    const kernel::MemoryRegion fast = kernel::ccm_ram();
    heap_table[0] = &kernel::main_heap();
    heap_table[1] = &ccm_heap;
    region_table[0] = MemoryRegionInfo{uintptr_t(main.base), uint32_t(main.size), MALLOC_DMA_SAFE};
    region_table[1] = MemoryRegionInfo{uintptr_t(fast.base), uint32_t(fast.size), MALLOC_FAST};
    *heaps = heap_table;
    *regions = region_table;
    return 2;
}

bool mem_is_dma_safe(const void *addr, uint32_t size, bool)
{
    if (uintptr_t(addr) & 1) {
        return false;
    }
    // The whole range has to lie in main RAM; the axi_sram choice makes no difference.
    return kernel::main_ram().contains(addr, size);
}

void memory_flush_all() {}
void stm32_cacheBufferFlush(const void *, size_t) {}
void stm32_cacheBufferInvalidate(const void *, size_t) {}

kernel::Thread *thread_create_alloc(size_t size, const char *name, kernel::Priority priority,
                                    kernel::ThreadFunction function, void *argument)
{
    kernel::Thread *thread =
        kernel::create_thread_from_heap(&kernel::main_heap(), size, name, priority, function, argument);
    // A thread placed in CCM has its stack there too, so its local buffers fail mem_is_dma_safe
    // and need bouncing.
    if (thread == nullptr && ccm() != nullptr) {
        thread = kernel::create_thread_from_heap(ccm(), size, name, priority, function, argument);
    }
    return thread;
}

void *ff_memalloc(size_t size)
{
    if (size > FF_MAX_BLOCK) {
        return nullptr;
    }
    void *block = malloc_dma(size);
    // The fallback can return CCM memory, so the file system's buffer is not guaranteed to suit
    // DMA.
    return block != nullptr ? block : board_malloc(size);
}

void ff_memfree(void *block)
{
    board_free(block);
}

void *malloc_type(size_t size, uint8_t type)
{
    switch (type) {
    case 0:
    case 2: return malloc_dma(size);
    case 1: return malloc_fastmem(size);
    default: return board_calloc(1, size);
    }
}

void free_type(void *block, size_t, uint8_t)
{
    board_free(block);
}

kernel::Heap *allocate_heap_memory(size_t size)
{
    uint8_t *block = static_cast<uint8_t *>(board_malloc(size + HEAP_DESCRIPTOR_SIZE));
    if (block == nullptr) {
        return nullptr;
    }
    kernel::Heap *heap = new (block) kernel::Heap();
    // The descriptor sits at the start of the block and the heap's memory follows: a 1000-byte
    // heap requests 1032 bytes.
    heap->init(block + HEAP_DESCRIPTOR_SIZE, size);
    return heap;
}

namespace {

// Moves a block's contents into `fresh`, which is zero-filled beyond them.
void *move_block(void *fresh, void *old, size_t old_size, size_t new_size)
{
    // When the new block could not be had, the old one stays valid and still belongs to the
    // caller.
    if (fresh == nullptr) {
        return nullptr;
    }
    size_t keep = old_size < new_size ? old_size : new_size;
    // Guards against an old_size larger than the block: a claimed 200 bytes of a 104-byte block
    // copies at most 104.
    if (keep > kernel::Heap::block_size(old)) {
        keep = kernel::Heap::block_size(old);
    }
    memset(fresh, 0, kernel::Heap::block_size(fresh));
    memcpy(fresh, old, keep);
    kernel::Heap::free(old);
    return fresh;
}

}  // namespace

void *heap_realloc(kernel::Heap *heap, void *block, size_t old_size, size_t new_size)
{
    if (heap == nullptr) {
        return nullptr;
    }
    if (new_size == 0) {
        kernel::Heap::free(block);
        return nullptr;
    }
    // Old and new block exist side by side until the copy is done, so even shrinking needs free
    // room for the new size.
    void *fresh = heap->alloc(new_size);
    if (block == nullptr) {
        return fresh != nullptr ? memset(fresh, 0, kernel::Heap::block_size(fresh)) : nullptr;
    }
    return move_block(fresh, block, old_size, new_size);
}

void *std_realloc(void *block, size_t new_size)
{
    if (new_size == 0) {
        board_free(block);
        return nullptr;
    }
    if (block == nullptr) {
        return board_malloc(new_size);
    }
    // The new block follows the default heap order, so contents from DMA-capable memory can end up
    // in CCM when the main heap is full.
    return move_block(board_malloc(new_size), block, kernel::Heap::block_size(block), new_size);
}
