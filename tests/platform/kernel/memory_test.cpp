/*
 * Checks the heap's accounting byte by byte. Expected figures are built from the rounded request
 * sizes and Heap::overhead(), so they do not depend on one header size. The first test follows a
 * small heap through splitting and merging, the next covers the main heap and its supply of core
 * memory in a simulation, and the last hands a working area to a thread and looks for its return.
 */
#include <gtest/gtest.h>

#include "tests/platform/kernel/kernel_test_support.h"

namespace kernel {
namespace {

TEST(Heap, StatisticsFollowAllocationsFreesAndMerging) {
  alignas(8) static uint8_t block[1024 + 4];
  Heap heap;
  heap.init(block + 4, 1024);  // trimmed to 8-byte alignment at both ends
  const size_t h = Heap::overhead();
  // block + 4 loses 4 bytes at the start and 4 at the end, so 1016 remain, less the header of the
  // single free block.
  const size_t total = 1024 - 8 - h;
  EXPECT_EQ(heap.stats().free_bytes, total);

  void* a = heap.alloc(100);
  void* b = heap.alloc(200);
  void* c = heap.alloc(50);
  ASSERT_TRUE(a && b && c);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_EQ(Heap::block_size(a), 104u);
  EXPECT_EQ(Heap::block_size(c), 56u);
  const size_t rest = total - (104 + h) - (200 + h) - (56 + h);
  EXPECT_EQ(heap.stats().free_bytes, rest);
  EXPECT_EQ(heap.stats().free_blocks, 1u);

  Heap::free(b);  // a hole between a and c
  HeapStats s = heap.stats();
  EXPECT_EQ(s.free_blocks, 2u);
  // Only the 200 bytes count as free: the hole keeps its header until it merges with a neighbour.
  EXPECT_EQ(s.free_bytes, rest + 200);
  EXPECT_EQ(s.largest_free, rest);

  void* d = heap.alloc(150);  // first fit: goes into the hole
  EXPECT_EQ(d, b);
  Heap::free(d);
  Heap::free(a);  // merges with the hole
  s = heap.stats();
  EXPECT_EQ(s.free_blocks, 2u);
  EXPECT_EQ(s.largest_free, rest);
  // The hole's header becomes free space in the merge: 104 from a, h, and 200.
  EXPECT_EQ(s.free_bytes, rest + 104 + h + 200);

  Heap::free(c);  // everything merges back into one block
  s = heap.stats();
  EXPECT_EQ(s.free_blocks, 1u);
  EXPECT_EQ(s.free_bytes, total);

  EXPECT_EQ(heap.alloc(0), nullptr);
  EXPECT_EQ(heap.alloc(total + 1), nullptr);
  EXPECT_NE(heap.alloc(total), nullptr);
  EXPECT_EQ(heap.alloc(8), nullptr);
  Heap::free(nullptr);
}

TEST(Heap, MainHeapDrawsFromTheCoreAllocatorAndRegionsScaleWithTheHostFactor) {
  host::Config config;
  config.memory_factor = 2;
  host::Simulation sim(config);
  EXPECT_EQ(main_ram().size, 2 * host::kBoardMainRam);
  EXPECT_EQ(ccm_ram().size, 2 * host::kBoardCcmRam);
  EXPECT_EQ(memory_scale(), 2u);
  const size_t core_before = core_allocator().unassigned();
  void* p = main_heap().alloc(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(main_ram().contains(p, 1000));
  EXPECT_EQ(core_allocator().unassigned(), core_before - 1000 - Heap::overhead());
  Heap::free(p);
  // The freed block stays with the main heap; nothing goes back to the core allocator.
  EXPECT_EQ(main_heap().stats().free_bytes, 1000u);
  EXPECT_EQ(main_heap().alloc(1000), p);  // reused, core untouched
  EXPECT_EQ(core_allocator().unassigned(), core_before - 1000 - Heap::overhead());

  // A heap over a region; a block freed without naming its heap goes back to it.
  Heap ccm;
  ccm.init(ccm_ram().base, ccm_ram().size);
  void* q = ccm.alloc(64);
  EXPECT_TRUE(ccm_ram().contains(q, 64));
  const size_t free_with_q = ccm.stats().free_bytes;
  Heap::free(q);
  EXPECT_EQ(ccm.stats().free_bytes, free_with_q + 64 + Heap::overhead());
}

TEST(Heap, HeapThreadGivesItsWorkingAreaBackWhenItEnds) {
  host::Simulation sim;
  alignas(8) static uint8_t block[4096];
  Heap heap;
  heap.init(block, sizeof(block));
  const size_t free_before = heap.stats().free_bytes;
  bool ran = false;
  // Twice the size of the heap, so creation fails, and must leave nothing allocated for the last
  // check to hold.
  EXPECT_EQ(create_thread_from_heap(&heap, 8192, "too-big", 10, [](void*) {}, nullptr), nullptr);
  Thread* t = create_thread_from_heap(&heap, 2000, "worker", 10, [](void* p) { *static_cast<bool*>(p) = true; }, &ran);
  ASSERT_NE(t, nullptr);
  EXPECT_LT(heap.stats().free_bytes, free_before - 2000);
  sim.run_for(10);
  EXPECT_TRUE(ran);
  EXPECT_EQ(heap.stats().free_bytes, free_before);
}

}  // namespace
}  // namespace kernel
