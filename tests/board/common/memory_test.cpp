/*
 * Checks the board allocator and the bounce buffers built on it against the simulated main RAM and
 * CCM. The fixture starts a simulation and calls malloc_init before each test, so a test may leave
 * blocks allocated. Several tests fill a heap and then look at which region the next block comes
 * from, which reveals the fallback order and the separate DMA reserve in main RAM. The bounce
 * buffer tests use a CCM block as the caller's buffer, because it is not DMA-safe and the data has
 * to go through a copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/common/bounce_buffer.h"
#include "board/common/memory.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace {

bool all_zero(const void *block, size_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool in_main(const void *p, size_t n = 1)
{
    return kernel::main_ram().contains(p, n);
}

bool in_ccm(const void *p, size_t n = 1)
{
    return kernel::ccm_ram().contains(p, n);
}

class Memory : public ::testing::Test {
protected:
    kernel::host::Simulation sim;

    void SetUp() override { malloc_init(); }

    // Takes every block the allocator gives until it gives none.
    template <typename Allocate>
    static void exhaust(Allocate allocate)
    {
        // Sizes halve from 65536 down to 8, so large blocks use up most of the space quickly and
        // small ones fill the remaining gaps. The addresses are not kept, so these blocks cannot
        // be freed later in the test.
        for (size_t size = 64 * 1024; size >= 8; size /= 2) {
            while (allocate(size) != nullptr) {
            }
        }
    }

    static void fill_main_heap()
    {
        // This allocates from the heap itself, because board_malloc would move on to CCM once the
        // main heap is full.
        exhaust([](size_t n) { return kernel::main_heap().alloc(n); });
    }

    static void fill_ccm_heap()
    {
        kernel::Heap *const *heaps;
        const MemoryRegionInfo *regions;
        malloc_get_heaps(&heaps, &regions);
        // heaps[1] is the CCM heap. malloc_fastmem would continue into main RAM when it is full
        // and so use up the reserve.
        exhaust([&](size_t n) { return heaps[1]->alloc(n); });
    }
};

TEST_F(Memory, DmaSafeBlocksAreRoundedZeroFilledAndInMainRam)
{
    void *block = malloc_flags(13, MALLOC_DMA_SAFE);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kernel::Heap::block_size(block), 16u);
    EXPECT_EQ(uintptr_t(block) % 8, 0u);
    EXPECT_TRUE(in_main(block, 16));
    EXPECT_TRUE(all_zero(block, 16));
    EXPECT_EQ(malloc_flags(0, MALLOC_DMA_SAFE), nullptr);
}

// The second round fails if the allocator hands the same block back without clearing it, since it
// still holds 0xA5 from the first.
TEST_F(Memory, FreedMemoryComesBackZeroFilled)
{
    for (int round = 0; round < 2; round++) {
        void *block = board_malloc(200);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(all_zero(block, 200));
        memset(block, 0xA5, 200);
        board_free(block);
    }
    board_free(nullptr);
}

TEST_F(Memory, EachKindTriesItsHeapsInOrder)
{
    EXPECT_TRUE(in_main(board_malloc(100)));
    EXPECT_TRUE(in_ccm(malloc_fastmem(100)));
    EXPECT_TRUE(in_main(malloc_dma(100)));

    fill_main_heap();
    EXPECT_TRUE(in_ccm(board_malloc(100)));
    EXPECT_TRUE(in_main(malloc_dma(100))) << "DMA reserve";

    // With the reserve gone too, DMA-safe memory is refused although CCM has room.
    exhaust([](size_t n) { return malloc_dma(n); });
    EXPECT_EQ(malloc_dma(8), nullptr);
    EXPECT_TRUE(in_ccm(malloc_fastmem(100)));
    EXPECT_TRUE(in_ccm(board_malloc(100)));

    exhaust([](size_t n) { return board_malloc(n); });
    EXPECT_EQ(board_malloc(8), nullptr);
    EXPECT_EQ(malloc_fastmem(8), nullptr);
}

TEST_F(Memory, OrdinaryMemoryReachesTheDmaReserveLast)
{
    fill_main_heap();
    fill_ccm_heap();
    // Main heap and CCM are full: what is left is the reserve, in main RAM.
    EXPECT_TRUE(in_main(board_malloc(64)));
    EXPECT_TRUE(in_main(malloc_fastmem(64)));
}

TEST_F(Memory, AvailableCountsEveryHeapAndTheUnassignedCore)
{
    const size_t before = mem_available();
    EXPECT_GT(before, kernel::main_ram().size / 2);
    ASSERT_NE(malloc_fastmem(4096), nullptr);
    // The drop may exceed 4096 bytes, because the heap's own bookkeeping for a block also takes
    // space.
    EXPECT_LE(mem_available(), before - 4096);
    fill_main_heap();
    exhaust([](size_t n) { return board_malloc(n); });
    EXPECT_LT(mem_available(), 64u);
}

TEST_F(Memory, DmaSafeClassification)
{
    const kernel::MemoryRegion main = kernel::main_ram();
    const kernel::MemoryRegion ccm = kernel::ccm_ram();
    const uint8_t *main_end = main.base + main.size;
    struct Case {
        const void *addr;
        uint32_t size;
        bool safe;
    };
    const Case cases[] = {
        {main.base, 64, true},
        {main.base + 1, 64, false},        // odd address
        {main_end - 64, 64, true},         // ends exactly at the end of main RAM
        {main_end - 64, 65, false},        // passes the end
        {ccm.base, 64, false},
        {ccm.base + ccm.size - 8, 8, false},
        {main.base - 8, 8, false},         // below main RAM
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mem_is_dma_safe(c.addr, c.size, false), c.safe) << static_cast<const uint8_t *>(c.addr) - main.base;
    }
}

TEST_F(Memory, HeapsAndRegionsForTheMemoryPage)
{
    kernel::Heap *const *heaps;
    const MemoryRegionInfo *regions;
    ASSERT_EQ(malloc_get_heaps(&heaps, &regions), 2);
    EXPECT_EQ(heaps[0], &kernel::main_heap());
    EXPECT_EQ(regions[0].address, uintptr_t(kernel::main_ram().base));
    EXPECT_EQ(regions[0].flags, uint32_t(MALLOC_DMA_SAFE));
    EXPECT_EQ(regions[1].address, uintptr_t(kernel::ccm_ram().base));
    EXPECT_EQ(regions[1].length, kernel::ccm_ram().size);
    EXPECT_EQ(regions[1].flags, uint32_t(MALLOC_FAST));
    void *fast = malloc_fastmem(64);
    // The free space must be strictly below the size less 64, since the heap needs some bytes
    // beyond those of the block.
    EXPECT_LT(heaps[1]->stats().free_bytes, kernel::ccm_ram().size - 64);
    board_free(fast);
}

TEST_F(Memory, CallocStrdupAndFileSystemBuffers)
{
    // 2^20 times 2^13 is 2^33, whose low 32 bits are 0, so a product cut to 32 bits would look
    // like a request for nothing.
    EXPECT_EQ(board_calloc(size_t(1) << 20, size_t(1) << 13), nullptr) << "product beyond 32 bits";
    void *block = board_calloc(3, 5);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, 15));

    char *copy = board_strdup("rotor");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "rotor");

    EXPECT_EQ(ff_memalloc(4097), nullptr);
    void *work = ff_memalloc(4096);
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(mem_is_dma_safe(work, 4096, false));
    ff_memfree(work);
}

TEST_F(Memory, MemoryByType)
{
    EXPECT_TRUE(in_main(malloc_type(32, 0)));
    EXPECT_TRUE(in_ccm(malloc_type(32, 1)));
    EXPECT_TRUE(in_main(malloc_type(32, 2)));
    void *other = malloc_type(32, 7);
    EXPECT_TRUE(in_main(other));
    free_type(other, 32, 7);
    free_type(nullptr, 0, 0);
}

TEST_F(Memory, PrivateHeapsAndReallocation)
{
    kernel::Heap *heap = allocate_heap_memory(256);
    ASSERT_NE(heap, nullptr);
    // The free bytes of the untouched heap are the reference. They must be back at this value
    // after the last reallocation, or a block has leaked.
    const size_t empty = heap->stats().free_bytes;
    EXPECT_EQ(heap_realloc(nullptr, nullptr, 0, 16), nullptr);

    char *text = static_cast<char *>(heap_realloc(heap, nullptr, 0, 16));
    ASSERT_NE(text, nullptr);
    strcpy(text, "fifteen chars!!");
    // The caller passes the old size, 16, which is the 15 characters and the terminator. Growing
    // to 64 must keep those bytes and clear the 48 after them.
    text = static_cast<char *>(heap_realloc(heap, text, 16, 64));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "fifteen chars!!");
    EXPECT_TRUE(all_zero(text + 16, 48));
    // The heap has 256 bytes: a larger block fails and leaves the old one intact.
    EXPECT_EQ(heap_realloc(heap, text, 64, 512), nullptr);
    EXPECT_STREQ(text, "fifteen chars!!");
    // A new size of zero frees the block and returns null. After the failed growth above, null
    // meant that text was still valid; here it no longer is.
    EXPECT_EQ(heap_realloc(heap, text, 64, 0), nullptr);
    EXPECT_EQ(heap->stats().free_bytes, empty);

    char *grown = static_cast<char *>(std_realloc(board_strdup("abc"), 100));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "abc");
    EXPECT_EQ(std_realloc(grown, 0), nullptr);
}

TEST_F(Memory, ThreadWorkingAreaFallsBackToCcm)
{
    fill_main_heap();
    // The thread function is passed without captures, so the flag it sets has to be static. It is
    // reset on the next line because a static keeps its value when the test is repeated in one
    // process.
    static bool ran;
    ran = false;
    kernel::Thread *thread = thread_create_alloc(
        2048, "worker", 100, [](void *) { ran = true; }, nullptr);
    ASSERT_NE(thread, nullptr);
    sim.run_for(10);
    EXPECT_TRUE(ran);
}

class BounceBuffer : public Memory {
protected:
    bouncebuffer_t *bb = nullptr;
    uint8_t *fast = nullptr;

    // Memory::SetUp has to come first, as it prepares the heaps that the calls below allocate
    // from. The bounce buffer starts at 16 bytes, so a larger request has to make it grow.
    void SetUp() override
    {
        Memory::SetUp();
        bouncebuffer_init(&bb, 16, false);
        ASSERT_NE(bb, nullptr);
        fast = static_cast<uint8_t *>(malloc_fastmem(64));
        ASSERT_TRUE(in_ccm(fast));
    }
};

TEST_F(BounceBuffer, DmaSafeCallerBufferIsUsedAsItIs)
{
    uint8_t *dma = static_cast<uint8_t *>(malloc_dma(32));
    uint8_t *buf = dma;
    EXPECT_TRUE(bouncebuffer_setup_read(bb, &buf, 32));
    EXPECT_EQ(buf, dma);
    EXPECT_FALSE(bb->busy);
    const uint8_t *out = dma;
    EXPECT_TRUE(bouncebuffer_setup_write(bb, &out, 32));
    EXPECT_EQ(out, dma);
    EXPECT_FALSE(bb->busy);
    // Without a record nothing changes either.
    buf = fast;
    EXPECT_TRUE(bouncebuffer_setup_read(nullptr, &buf, 32));
    EXPECT_EQ(buf, fast);
}

TEST_F(BounceBuffer, ReadGoesThroughTheBounceBufferAndBack)
{
    uint8_t *buf = fast;
    // Setup replaces buf with the bounce address and the record remembers the original. That is
    // how finish_read can copy the 40 bytes back to fast although it is handed only buf.
    ASSERT_TRUE(bouncebuffer_setup_read(bb, &buf, 40));  // grows from 16
    EXPECT_NE(buf, fast);
    EXPECT_TRUE(mem_is_dma_safe(buf, 40, false));
    EXPECT_EQ(bb->size, 40u);
    EXPECT_TRUE(bb->busy);
    for (int i = 0; i < 40; i++) {
        buf[i] = uint8_t(i + 1);  // what the DMA received
    }
    bouncebuffer_finish_read(bb, buf, 40);
    EXPECT_FALSE(bb->busy);
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(fast[i], i + 1);
    }
}

TEST_F(BounceBuffer, WriteCopiesTheCallerBytesIn)
{
    for (int i = 0; i < 16; i++) {
        fast[i] = uint8_t(0xC0 + i);
    }
    const uint8_t *out = fast;
    ASSERT_TRUE(bouncebuffer_setup_write(bb, &out, 16));
    EXPECT_EQ(out, bb->dma_buf);
    EXPECT_EQ(memcmp(out, fast, 16), 0);
    EXPECT_TRUE(bb->busy);
    bouncebuffer_finish_write(bb, fast);  // not the bounce buffer: still busy
    EXPECT_TRUE(bb->busy);
    bouncebuffer_finish_write(bb, out);
    EXPECT_FALSE(bb->busy);

    // In C++ an assignment yields the variable itself, so this resets out to the CCM buffer and
    // passes its address in one step. The abort then releases the bounce buffer without a finish
    // call.
    ASSERT_TRUE(bouncebuffer_setup_write(bb, &(out = fast), 8));
    bouncebuffer_abort(bb);
    EXPECT_FALSE(bb->busy);
}

TEST_F(BounceBuffer, FailedGrowthLeavesNoBuffer)
{
    // With the main heap and the reserve both used up, no DMA-safe block of 4096 bytes can be
    // found. The failed growth leaves the record without even its old 16 bytes, while the caller's
    // pointer stays as it was.
    fill_main_heap();
    exhaust([](size_t n) { return malloc_dma(n); });
    uint8_t *buf = fast;
    EXPECT_FALSE(bouncebuffer_setup_read(bb, &buf, 4096));
    EXPECT_EQ(buf, fast);
    EXPECT_EQ(bb->size, 0u);
    EXPECT_FALSE(bb->busy);
}

}  // namespace
