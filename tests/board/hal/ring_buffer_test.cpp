/*
 * Tests the byte ring and the record containers of the same family: ObjectBuffer, its thread-safe
 * variant and ObjectArray. The first tests use a 16-byte ring over local storage, placed at chosen
 * positions so that the wrap can be checked to the byte. The HeapRing tests need a running
 * Simulation and malloc_init() first, because their storage comes from the simulated heap. Two
 * tests run the thread-safe buffer inside simulated threads, one with forced pushes and one with
 * three producers sharing a consumer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/common/memory.h"
#include "board/hal/object_buffer.h"
#include "board/hal/ring_buffer.h"
#include "platform/kernel/host/simulation.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using kernel::host::Simulation;
using kernel::testing::Threads;

const uint8_t *bytes(const char *text)
{
    return reinterpret_cast<const uint8_t *>(text);
}

// A 16-byte ring over local storage with the read position at `head` and the write
// position at `tail`, so that region offsets can be checked.
struct Ring {
    // Must stay before ring, whose initializer uses its address and size.
    uint8_t storage[16] = {};
    ByteBuffer ring{storage, sizeof(storage)};

    Ring(uint32_t head, uint32_t tail)
    {
        // The positions are moved by real writes: head bytes go in and are dropped, then enough
        // follow to reach tail. Ring(10, 3) writes (3 + 16 - 10) % 16 = 9 bytes, which end at 19 -
        // 16 = 3. Both arguments must be below 16, and equal ones give an empty ring.
        uint8_t scratch[16] = {};
        ring.write(scratch, head);
        ring.advance(head);
        ring.write(scratch, (tail + 16 - head) % 16);
    }

    uint32_t offset(const ByteBuffer::IoVec &v) const { return uint32_t(v.data - storage); }
};

TEST(ByteBuffer, OneByteAlwaysStaysFree)
{
    Ring r(0, 0);
    // Equal positions mean empty, so a full ring of 16 holds 15 bytes. The write stores what fits
    // and returns that count.
    EXPECT_EQ(r.ring.write(bytes("abcdefghijklmnopqrst"), 20), 15u);
    EXPECT_EQ(r.ring.available(), 15u);
    EXPECT_EQ(r.ring.space(), 0u);
    EXPECT_FALSE(r.ring.commit(1));
    uint8_t out[20];
    EXPECT_EQ(r.ring.read(out, sizeof(out)), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 15), "abcdefghijklmno");
    EXPECT_TRUE(r.ring.is_empty());
}

TEST(ByteBuffer, RegionsFollowTheWrap)
{
    ByteBuffer::IoVec vec[2];

    // Data lies at 10 to 15 and 0 to 2, nine bytes. Offsets 3 to 9 are free, and one of these
    // seven must stay unused, which leaves 6.
    Ring a(10, 3);
    EXPECT_EQ(a.ring.available(), 9u);
    EXPECT_EQ(a.ring.space(), 6u);
    ASSERT_EQ(a.ring.reserve(vec, 6), 1);
    EXPECT_EQ(a.offset(vec[0]), 3u);
    EXPECT_EQ(vec[0].len, 6u);
    // The request for 100 is limited to the 9 bytes present and split at the end of the storage;
    // readptr reports just the first part.
    ASSERT_EQ(a.ring.peekiovec(vec, 100), 2);
    EXPECT_EQ(a.offset(vec[0]), 10u);
    EXPECT_EQ(vec[0].len, 6u);
    EXPECT_EQ(a.offset(vec[1]), 0u);
    EXPECT_EQ(vec[1].len, 3u);
    uint32_t contiguous;
    EXPECT_EQ(a.ring.readptr(contiguous) - a.storage, 10);
    EXPECT_EQ(contiguous, 6u);

    Ring b(12, 14);
    EXPECT_EQ(b.ring.space(), 13u);
    // Ten bytes from offset 14 need two regions: 2 up to the end and 8 from the start.
    ASSERT_EQ(b.ring.reserve(vec, 10), 2);
    EXPECT_EQ(b.offset(vec[0]), 14u);
    EXPECT_EQ(vec[0].len, 2u);
    EXPECT_EQ(b.offset(vec[1]), 0u);
    EXPECT_EQ(vec[1].len, 8u);

    // (4 + 16 - 5) % 16 = 15 bytes, so the ring is full.
    Ring full(5, 4);
    EXPECT_EQ(full.ring.reserve(vec, 1), 0);
}

TEST(ByteBuffer, DataSurvivesTheWrap)
{
    // Starting at offset 12, the eight letters are split four and four around the end.
    Ring r(12, 12);
    EXPECT_EQ(r.ring.write(bytes("ABCDEFGH"), 8), 8u);
    uint8_t out[8];
    EXPECT_EQ(r.ring.peekbytes(out, 3), 3u);
    EXPECT_EQ(memcmp(out, "ABC", 3), 0);
    EXPECT_EQ(r.ring.available(), 8u) << "peeking consumes nothing";
    // Asking to skip more than is stored is refused and moves nothing, as the read of "CDEFGH"
    // then shows.
    EXPECT_FALSE(r.ring.advance(9));
    EXPECT_TRUE(r.ring.advance(2));
    EXPECT_EQ(r.ring.read(out, 8), 6u);
    EXPECT_EQ(memcmp(out, "CDEFGH", 6), 0);
    r.ring.write(bytes("xy"), 2);
    r.ring.clear();
    EXPECT_TRUE(r.ring.is_empty());
    EXPECT_FALSE(r.ring.set_size(32)) << "caller storage is never resized";
}

class HeapRing : public ::testing::Test {
protected:
    Simulation sim;
    void SetUp() override { malloc_init(); }
};

TEST_F(HeapRing, StorageComesZeroedFromTheHeap)
{
    ByteBuffer ring(64);
    EXPECT_EQ(ring.get_size(), 64u);
    uint32_t length;
    const uint8_t *storage = ring.readptr(length);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(storage[i], 0);
    }
    ring.write(bytes("abc"), 3);
    // Even an unchanged size empties the ring.
    EXPECT_TRUE(ring.set_size(64));
    EXPECT_TRUE(ring.is_empty()) << "a resize drops the contents";
    EXPECT_TRUE(ring.set_size(128));
    EXPECT_EQ(ring.space(), 127u);
}

TEST_F(HeapRing, BestSizeShrinksByQuartersUntilItFits)
{
    ByteBuffer ring(16);
    void *hole = board_malloc(600);
    // Takes every block the heap will give, from 64 KiB down to 8 bytes, so that freeing the hole
    // leaves it as the one large free block.
    for (size_t size = 64 * 1024; size >= 8; size /= 2) {
        while (board_malloc(size) != nullptr) {
        }
    }
    board_free(hole);
    EXPECT_TRUE(ring.set_size_best(1000));
    // 1000 and 750 do not fit into the 600-byte hole; the next quarter less, 562.5 cut to 562,
    // does.
    EXPECT_EQ(ring.get_size(), 562u);
    EXPECT_FALSE(ring.set_size(100000));
    // A failed resize gives up the old storage too: the ring has size 0 and accepts nothing until
    // it is resized successfully.
    EXPECT_EQ(ring.get_size(), 0u);
    EXPECT_EQ(ring.space(), 0u);
    EXPECT_EQ(ring.write(bytes("a"), 1), 0u);
}

struct Sample {
    uint32_t id;
    float value;
    uint8_t flags;
};

TEST_F(HeapRing, ObjectBufferHoldsExactlyItsRecords)
{
    // The byte that the ring keeps free costs no record: three are asked for and three fit.
    ObjectBuffer<Sample> samples(3);
    EXPECT_EQ(samples.get_size(), 3u);
    for (uint32_t round = 0; round < 4; round++) {  // the records move round the ring
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_TRUE(samples.push(Sample{round * 10 + i, 0.5f, uint8_t(i)}));
        }
        EXPECT_FALSE(samples.push(Sample{99, 0, 0}));
        EXPECT_EQ(samples.available(), 3u);
        Sample s;
        EXPECT_TRUE(samples.peek(s));
        EXPECT_EQ(s.id, round * 10);
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_TRUE(samples.pop(s));
            EXPECT_EQ(s.id, round * 10 + i);
            EXPECT_EQ(s.flags, i);
        }
        EXPECT_FALSE(samples.pop(s));
    }
}

TEST_F(HeapRing, ThreadSafeBufferForcedPushKeepsTheNewest)
{
    Threads threads;
    std::vector<uint32_t> kept;
    threads.spawn("producer", 50, [&] {
        ObjectBuffer_TS<uint32_t> buffer(4);
        for (uint32_t i = 1; i <= 6; i++) {
            // Six values go into four places, so the oldest two, 1 and 2, are dropped. The plain
            // push below refuses instead.
            EXPECT_TRUE(buffer.push_force(i));
        }
        EXPECT_FALSE(buffer.push(7));
        uint32_t v;
        while (buffer.pop(v)) {
            kept.push_back(v);
        }
        EXPECT_TRUE(buffer.is_empty());
    });
    sim.run_for(10);
    EXPECT_EQ(kept, (std::vector<uint32_t>{3, 4, 5, 6}));
}

TEST_F(HeapRing, ThreadSafeBufferServesSeveralProducers)
{
    Threads threads;
    ObjectBuffer_TS<uint32_t> shared(8);
    uint32_t received = 0;
    uint64_t sum = 0;
    threads.spawn("consumer", 40, [&] {
        while (received < 300) {
            uint32_t v;
            while (shared.pop(v)) {
                received++;
                sum += v;
            }
            kernel::sleep(50);
        }
    });
    for (uint32_t p = 0; p < 3; p++) {
        // p is captured by value because the loop variable changes and is gone before the threads
        // run; the buffer is shared by reference.
        threads.spawn("producer", 50, [&, p] {
            for (uint32_t i = 0; i < 100;) {
                // i advances only after a successful push, so a value refused by a full buffer is
                // offered again and none is skipped.
                if (shared.push(p * 1000 + i)) {
                    i++;
                } else {
                    kernel::sleep(30 + p);
                }
            }
        });
    }
    sim.run_for(1'000'000);
    EXPECT_EQ(received, 300u);
    // Each producer sends 0 to 99, which add up to 4950, plus 100 times its own base. A lost or
    // doubled value would change the total of 314850.
    EXPECT_EQ(sum, 3u * 4950 + 100u * (0 + 1000 + 2000));
}

TEST_F(HeapRing, ObjectArrayIsAQueueWithIndexedAccess)
{
    ObjectArray<uint16_t> queue(3);
    EXPECT_EQ(queue[0], nullptr);
    EXPECT_FALSE(queue.pop());
    for (uint16_t v : {10, 20, 30}) {
        EXPECT_TRUE(queue.push(v));
    }
    EXPECT_FALSE(queue.push(40));
    EXPECT_TRUE(queue.pop());
    EXPECT_TRUE(queue.push(40));  // wraps into the freed slot
    // Indexes count from the oldest element, whatever its slot: after 10 is removed the queue
    // reads 20, 30, 40. An index at or beyond the number of elements gives null.
    ASSERT_NE(queue[2], nullptr);
    EXPECT_EQ(*queue[0], 20);
    EXPECT_EQ(*queue[2], 40);
    EXPECT_EQ(queue[3], nullptr);
    EXPECT_EQ(queue.available(), 3);
}

}  // namespace
