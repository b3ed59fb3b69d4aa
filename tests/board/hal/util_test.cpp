/*
 * Checks the board utility's typed allocation, reallocation and bounded formatting. The memory
 * tests share a fixture that builds a simulated kernel first and then initialises the heap, so
 * each test allocates from a fresh start; the formatting test needs neither.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "board/common/memory.h"
#include "board/hal/util.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace {

class BoardUtil final : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
};

class UtilMemory : public ::testing::Test {
protected:
    kernel::host::Simulation sim;
    BoardUtil util;

    void SetUp() override { malloc_init(); }
};

TEST_F(UtilMemory, EachTypeComesFromItsRam)
{
    struct Case {
        NV_HAL::Util::Memory_Type type;
        bool dma_safe;
    };
    const Case cases[] = {
        {NV_HAL::Util::MEM_DMA_SAFE, true},
        {NV_HAL::Util::MEM_FAST, false},
        {NV_HAL::Util::MEM_FILESYSTEM, true},
    };
    for (const Case &c : cases) {
        void *block = util.malloc_type(40, c.type);
        ASSERT_NE(block, nullptr) << int(c.type);
        EXPECT_EQ(mem_is_dma_safe(block, 40, false), c.dma_safe) << int(c.type);
        // A block must lie in CCM RAM exactly when it is not DMA safe, so the two checks together
        // tie the type to a memory region.
        EXPECT_EQ(kernel::ccm_ram().contains(block, 40), !c.dma_safe) << int(c.type);
        util.free_type(block, 40, c.type);
    }
    util.free_type(nullptr, 0, NV_HAL::Util::MEM_FAST);
    EXPECT_EQ(util.available_memory(), mem_available());
}

TEST_F(UtilMemory, PrivateHeapAndReallocation)
{
    void *heap = util.allocate_heap_memory(128);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(util.heap_realloc(nullptr, nullptr, 0, 8), nullptr);
    char *text = static_cast<char *>(util.heap_realloc(heap, nullptr, 0, 8));
    ASSERT_NE(text, nullptr);
    strcpy(text, "abcdefg");
    // The old size of 8 covers seven letters and the terminator, which must all survive the move
    // to 32 bytes.
    text = static_cast<char *>(util.heap_realloc(heap, text, 8, 32));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abcdefg");
    // the private heap has 128 bytes
    EXPECT_EQ(util.heap_realloc(heap, text, 32, 256), nullptr);
    // The refused growth above left text valid at 32 bytes, so it can still be passed here. A new
    // size of zero also returns null.
    EXPECT_EQ(util.heap_realloc(heap, text, 32, 0), nullptr);

    char *grown = static_cast<char *>(util.std_realloc(board_strdup("xyz"), 64));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "xyz");
    EXPECT_EQ(util.std_realloc(grown, 0), nullptr);
}

TEST(UtilFormat, BoundedSinglePrecisionFormatting)
{
    BoardUtil util;
    char buffer[16];
    // the board's engine: 7 significant digits, then zeros
    EXPECT_EQ(util.snprintf(buffer, sizeof(buffer), "%.10f", 1.0 / 3), 12);
    EXPECT_STREQ(buffer, "0.3333333000");
    // Four bytes hold three digits and the terminator, while the result is the untruncated length,
    // 6.
    EXPECT_EQ(util.snprintf(buffer, 4, "%u", 123456u), 6);
    EXPECT_STREQ(buffer, "123");
}

}  // namespace
