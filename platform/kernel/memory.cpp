/*
 * Carves main RAM into blocks that can be freed and reused. A request first searches the heap's
 * address-ordered free list; only when nothing fits does a heap with a core allocator draw fresh
 * memory from it. Freed blocks join their heap's free list and merge with touching neighbours,
 * never going back to the core allocator. The system lock guards the free lists and the core
 * allocator's position.
 */
#include "platform/kernel/memory.h"

#include "platform/kernel/kernel.h"

namespace kernel {

namespace {
// `align` must be a power of two. A sum past the top of size_t wraps to a small result, which
// Heap::alloc detects as `need < size`.
size_t round_up(size_t n, size_t align) { return (n + align - 1) & ~(align - 1); }

MemoryRegion g_main;
MemoryRegion g_ccm;
CoreAllocator g_core;
Heap g_main_heap;
uint32_t g_scale = 1;
}  // namespace

// In front of every block: its owner while in use, the next free block while free.
struct Heap::Header {
  // Both members share storage, so linking a block into the free list destroys its owner pointer.
  union {
    Heap* heap;
    Header* next;
  };
  size_t size;  // usable bytes after the header, a multiple of 8
};

void CoreAllocator::init(void* base, size_t size) {
  next_ = static_cast<uint8_t*>(base);
  end_ = next_ + size;
}

void* CoreAllocator::alloc(size_t size, size_t align) {
  SysLock lock;
  const uintptr_t start = round_up(reinterpret_cast<uintptr_t>(next_), align);
  const uintptr_t end = reinterpret_cast<uintptr_t>(end_);
  // Rounding up can carry `start` past `end`; testing that first keeps `end - start` from
  // wrapping.
  if (start > end || size > end - start) return nullptr;
  next_ = reinterpret_cast<uint8_t*>(start + size);
  return reinterpret_cast<void*>(start);
}

size_t CoreAllocator::unassigned() const { return static_cast<size_t>(end_ - next_); }

size_t Heap::overhead() {
  static_assert(sizeof(Header) % kHeapAlignment == 0, "block header breaks alignment");
  return sizeof(Header);
}

void Heap::init(void* block, size_t size) {
  core_ = nullptr;
  free_list_ = nullptr;
  const uintptr_t start = round_up(reinterpret_cast<uintptr_t>(block), kHeapAlignment);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHeapAlignment - 1);
  // Too small for a header and 8 usable bytes: the heap stays empty and its allocations return
  // null.
  if (end < start + sizeof(Header) + kHeapAlignment) return;
  Header* h = reinterpret_cast<Header*>(start);
  h->next = nullptr;
  h->size = end - start - sizeof(Header);
  free_list_ = h;
}

void Heap::init(CoreAllocator* core) {
  free_list_ = nullptr;
  core_ = core;
}

Heap::Header* Heap::take_fit(size_t size) {
  Header** link = &free_list_;
  for (Header* h = free_list_; h != nullptr; link = &h->next, h = h->next) {
    if (h->size < size) continue;
    // Splits only if the rest can hold a header and 8 bytes. With an 8-byte header, a 64-byte
    // block asked for 40 leaves 16 free; a 48-byte block is handed out whole, so block_size() can
    // exceed the rounded request.
    if (h->size >= size + sizeof(Header) + kHeapAlignment) {
      // Split: the front serves the request, the rest stays free in its place.
      Header* rest = reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(h + 1) + size);
      rest->next = h->next;
      rest->size = h->size - size - sizeof(Header);
      h->size = size;
      *link = rest;
    } else {
      *link = h->next;
    }
    return h;
  }
  return nullptr;
}

void* Heap::alloc(size_t size) {
  if (size == 0) return nullptr;
  const size_t need = round_up(size, kHeapAlignment);
  if (need < size) return nullptr;
  Header* h;
  {
    SysLock lock;
    h = take_fit(need);
  }
  if (h == nullptr && core_ != nullptr) {
    h = static_cast<Header*>(core_->alloc(sizeof(Header) + need));
    if (h != nullptr) h->size = need;
  }
  if (h == nullptr) return nullptr;
  h->heap = this;
  return h + 1;
}

void Heap::insert_free(Header* block) {
  Header* prev = nullptr;
  Header* next = free_list_;
  while (next != nullptr && next < block) {
    prev = next;
    next = next->next;
  }
  block->next = next;
  // Merging with the next block comes first, so a merge into `prev` below takes over the combined
  // size and link, joining all three.
  if (next != nullptr && reinterpret_cast<uint8_t*>(block + 1) + block->size ==
                             reinterpret_cast<uint8_t*>(next)) {
    block->size += sizeof(Header) + next->size;
    block->next = next->next;
  }
  if (prev == nullptr) {
    free_list_ = block;
  } else if (reinterpret_cast<uint8_t*>(prev + 1) + prev->size == reinterpret_cast<uint8_t*>(block)) {
    prev->size += sizeof(Header) + block->size;
    prev->next = block->next;
  } else {
    prev->next = block;
  }
}

void Heap::free(void* block) {
  if (block == nullptr) return;
  Header* h = static_cast<Header*>(block) - 1;
  SysLock lock;
  // The owner is read from the header before insert_free overwrites it with the link.
  h->heap->insert_free(h);
}

size_t Heap::block_size(const void* block) { return (static_cast<const Header*>(block) - 1)->size; }

HeapStats Heap::stats() const {
  SysLock lock;
  HeapStats s;
  for (const Header* h = free_list_; h != nullptr; h = h->next) {
    s.free_bytes += h->size;
    if (h->size > s.largest_free) s.largest_free = h->size;
    s.free_blocks++;
  }
  return s;
}

MemoryRegion main_ram() { return g_main; }
MemoryRegion ccm_ram() { return g_ccm; }
CoreAllocator& core_allocator() { return g_core; }
Heap& main_heap() { return g_main_heap; }
uint32_t memory_scale() { return g_scale; }

void memory_init(MemoryRegion main, MemoryRegion ccm, uint8_t* core_base, size_t core_size,
                 uint32_t scale) {
  g_main = main;
  g_ccm = ccm;
  g_scale = scale;
  g_core.init(core_base, core_size);
  g_main_heap.init(&g_core);
}

}  // namespace kernel
