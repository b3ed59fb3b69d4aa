/*
 * Checks that asprintf returns the text length and puts the text in a heap block that the caller
 * frees with board_free, and that an empty result gives -1.
 */
#include <gtest/gtest.h>

#include "board/common/memory.h"
#include "board/hal/asprintf.h"
#include "platform/kernel/host/simulation.h"

namespace {

TEST(Asprintf, FormatsIntoAHeapBlock)
{
    kernel::host::Simulation sim;
    malloc_init();
    char *text = nullptr;
    EXPECT_EQ(NV_HAL::asprintf(&text, "%s-%03d", "motor", 7), 9);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "motor-007");
    // Nine characters and the terminator take 10 bytes.
    EXPECT_TRUE(kernel::main_ram().contains(text, 10));
    board_free(text);

    // A marker address, never dereferenced, shows that the pointer is left as it was.
    char *untouched = reinterpret_cast<char *>(uintptr_t(0x1));
    EXPECT_EQ(NV_HAL::asprintf(&untouched, "%s", ""), -1);
    EXPECT_EQ(untouched, reinterpret_cast<char *>(uintptr_t(0x1)));
}

}  // namespace
