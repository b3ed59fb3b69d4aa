/*
 * Checks two properties of the program's operator new that standard C++ does not promise: memory
 * comes back zeroed, and a request that cannot be met gives null even without std::nothrow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

struct Plain {
    uint32_t words[64];
};

TEST(Allocation, NewGivesZeroedMemory)
{
    // dirty the heap first so that zeroing is not an accident of fresh pages
    for (int round = 0; round < 4; round++) {
        auto *dirty = new (std::nothrow) Plain;
        ASSERT_NE(dirty, nullptr);
        for (uint32_t &w : dirty->words) {
            // A block reused by the next allocation would still show this pattern if it were not
            // zeroed.
            w = 0xDEADBEEF;
        }
        delete dirty;
        auto *fresh = new (std::nothrow) Plain;
        ASSERT_NE(fresh, nullptr);
        for (uint32_t w : fresh->words) {
            ASSERT_EQ(w, 0u);
        }
        delete fresh;
    }
    auto *array = new uint8_t[1000];
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(array[i], 0);
    }
    delete[] array;
    delete static_cast<Plain *>(nullptr);
}

TEST(Allocation, ExhaustionGivesNullInsteadOfThrowing)
{
    // volatile hides the value from the compiler, so the oversized request is really made at run
    // time.
    volatile size_t huge = SIZE_MAX / 4;
    void *p = ::operator new(huge);
    EXPECT_EQ(p, nullptr);
    void *q = ::operator new[](huge, std::nothrow);
    EXPECT_EQ(q, nullptr);
}

}  // namespace
