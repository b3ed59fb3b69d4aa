// Kernel memory: the core allocator, heaps over blocks of memory, and the board's RAM
// regions.
//
// The core allocator hands out never-returned memory from the main RAM left after the
// program's data and stacks. The main heap draws from it when its own free blocks do
// not fit. Further heaps are built over a block the caller supplies (a RAM region or a
// block from another heap). Every heap block is 8-byte aligned and remembers its heap,
// so a block is freed without naming the heap. Allocation and free take the system
// lock briefly; they are thread calls (never from interrupt context).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kernel {

constexpr size_t kHeapAlignment = 8;

struct MemoryRegion {
  uint8_t* base = nullptr;
  size_t size = 0;
  bool contains(const void* p, size_t n) const {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b >= base && n <= size && b - base <= static_cast<ptrdiff_t>(size - n);
  }
};

class CoreAllocator {
 public:
  // Serves allocations from [base, base + size).
  void init(void* base, size_t size);
  // `size` bytes aligned to `align` (a power of two); null when not enough is left.
  void* alloc(size_t size, size_t align = kHeapAlignment);
  // Bytes not yet handed out.
  size_t unassigned() const;

 private:
  uint8_t* next_ = nullptr;
  uint8_t* end_ = nullptr;
};

struct HeapStats {
  size_t free_bytes = 0;     // total of the free blocks
  size_t largest_free = 0;   // largest single free block
  size_t free_blocks = 0;    // number of free blocks (fragments)
};

class Heap {
 public:
  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // A heap over the caller's block (trimmed to 8-byte alignment).
  void init(void* block, size_t size);
  // A heap that takes memory from `core` whenever no free block fits.
  void init(CoreAllocator* core);

  // A block of at least `size` bytes (rounded up to 8), 8-byte aligned, not cleared;
  // null for size 0 or when nothing fits.
  void* alloc(size_t size);
  // Returns a block to the heap it came from; null is ignored.
  static void free(void* block);
  // The usable size of a block (its request rounded up to 8).
  static size_t block_size(const void* block);

  HeapStats stats() const;

  // Bytes of bookkeeping in front of every block.
  static size_t overhead();

 private:
  struct Header;
  Header* take_fit(size_t units);
  void insert_free(Header* block);

  Header* free_list_ = nullptr;  // free blocks in address order
  CoreAllocator* core_ = nullptr;
};

// The board's memory, laid out by the kernel before any thread runs.

// The main RAM (DMA-capable) and the core-coupled RAM (fast, not DMA-capable).
MemoryRegion main_ram();
MemoryRegion ccm_ram();
// The core allocator over the free part of main RAM, and the main heap over it.
CoreAllocator& core_allocator();
Heap& main_heap();

// How many times larger the memory regions are than on the board (1 on the board).
// Fixed reservations sized for the board scale by it.
uint32_t memory_scale();

// Sets up the regions, the core allocator and the main heap. Called once by the
// platform at start-up; `core_base` and `core_size` are the free part of main RAM.
void memory_init(MemoryRegion main, MemoryRegion ccm, uint8_t* core_base, size_t core_size,
                 uint32_t scale);

}  // namespace kernel
