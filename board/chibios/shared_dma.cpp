/*
 * Lets several drivers share DMA streams, with one mutex per stream and a record of the user whose
 * allocation is in force. lock() takes the user's streams, has any other holder deallocate, and
 * allocates only when needed. unlock() frees the mutexes but leaves the allocation, so a user that
 * returns before anyone else skips the setup.
 */
#include "board/chibios/shared_dma.h"

#include <initializer_list>
#include <new>

#include "board/chibios/serial_dma_table.h"
#include "board/common/memory.h"
#include "core/common/expanding_string.h"

namespace ChibiOS {

Shared_DMA::StreamLock Shared_DMA::locks[SHARED_DMA_MAX_STREAM_ID + 1];
Shared_DMA::Stats *Shared_DMA::contention_stats;

void Shared_DMA::init()
{
    for (StreamLock &l : locks) {
        // Rebuilding a mutex in place forgets its owner and waiters, so this must run before any
        // stream is locked.
        l.mutex.~Mutex();
        new (&l.mutex) kernel::Mutex();
        l.deallocate = DmaFunctor();
        l.obj = nullptr;
    }
}

// The ids are stored in ascending order, so 5 and 2 become 2 and 5. All users then lock the lower
// stream first, and two that share both cannot each hold one and wait for the other.
Shared_DMA::Shared_DMA(uint8_t id1, uint8_t id2, DmaFunctor alloc, DmaFunctor dealloc)
    : allocate(alloc), deallocate(dealloc), stream_id1(id1 < id2 ? id1 : id2), stream_id2(id1 < id2 ? id2 : id1)
{
}

Shared_DMA::~Shared_DMA()
{
    // A holder that goes away must not be called back later.
    for (uint8_t id : {stream_id1, stream_id2}) {
        if (valid(id) && locks[id].obj == this) {
            locks[id].obj = nullptr;
            locks[id].deallocate = DmaFunctor();
        }
    }
}

bool Shared_DMA::is_shared(uint8_t stream_id)
{
    for (uint8_t id : SHARED_DMA_STREAMS) {
        if (id == stream_id) {
            return true;
        }
    }
    return false;
}

// Locks one stream; true when another thread held it.
bool Shared_DMA::lock_stream(uint8_t id)
{
    if (!valid(id)) {
        return false;
    }
    // Tried first only to learn whether the stream was busy; the blocking lock follows if it was.
    if (locks[id].mutex.try_lock()) {
        return false;
    }
    locks[id].mutex.lock();
    return true;
}

void Shared_DMA::unlock_stream(uint8_t id, bool success)
{
    if (!valid(id)) {
        return;
    }
    if (success && contention_stats != nullptr) {
        contention_stats[id].transactions++;
    }
    locks[id].mutex.unlock();
}

void Shared_DMA::lock()
{
    const bool waited1 = lock_stream(stream_id1);
    const bool waited2 = lock_stream(stream_id2);
    contention = waited1 || waited2;
    lock_core();
}

// A stream held by another user is taken from it first.
void Shared_DMA::take_over(uint8_t id)
{
    StreamLock &l = locks[id];
    if (l.obj != nullptr && l.obj != this) {
        Shared_DMA *previous = l.obj;
        // Runs in the new user's thread while it holds the stream's mutex, so the previous user is
        // not in a transfer of its own.
        l.deallocate(previous);
        l.obj = nullptr;
    }
}

void Shared_DMA::lock_core()
{
    bool need_allocation = false;
    for (uint8_t id : {stream_id1, stream_id2}) {
        if (valid(id)) {
            take_over(id);
            // One stream without a holder is enough to allocate again, for both.
            need_allocation = need_allocation || locks[id].obj == nullptr;
        }
    }
    if (need_allocation) {
        allocate(this);
        for (uint8_t id : {stream_id1, stream_id2}) {
            if (valid(id)) {
                locks[id].obj = this;
                locks[id].deallocate = deallocate;
            }
        }
    }
    if (contention_stats != nullptr) {
        for (uint8_t id : {stream_id1, stream_id2}) {
            if (!valid(id)) {
                continue;
            }
            // The flag covers the pair: a wait for either stream counts as contended on both.
            if (contention) {
                contention_stats[id].contended_locks++;
            } else {
                contention_stats[id].uncontended_locks++;
            }
        }
    }
    locked = true;
}

void Shared_DMA::unlock(bool success)
{
    // Cleared while the mutexes are still held, so it cannot overwrite the mark of a later lock().
    locked = false;
    unlock_stream(stream_id2, success);
    unlock_stream(stream_id1, success);
}

// Counting starts with the first call, which allocates the counters; without memory nothing is
// printed.
void Shared_DMA::dma_info(ExpandingString &str)
{
    if (contention_stats == nullptr) {
        contention_stats =
            static_cast<Stats *>(board_calloc(SHARED_DMA_MAX_STREAM_ID + 1, sizeof(Stats)));
        if (contention_stats == nullptr) {
            return;
        }
    }
    str.printf("DMAV1\n");
    for (uint8_t id = 0; id <= SHARED_DMA_MAX_STREAM_ID; id++) {
        Stats &s = contention_stats[id];
        if (s.contended_locks == 0 && s.uncontended_locks == 0 && s.transactions == 0) {
            continue;
        }
        // The added 1 avoids a division by zero: 30 contended and 69 uncontended locks give 3000 /
        // 100, or 30 %.
        const float share = s.contended_locks * 100.0f / (s.contended_locks + s.uncontended_locks + 1);
        // Stream 13 prints as 2:5, since 13 / 8 + 1 is 2 and 13 % 8 is 5.
        str.printf("DMA=%1u:%1u TX=%8u ULCK=%8u CLCK=%8u CONT=%4.1f%%\n", unsigned(id / 8 + 1), unsigned(id % 8),
                   unsigned(s.transactions), unsigned(s.uncontended_locks), unsigned(s.contended_locks),
                   static_cast<double>(share));
        // Lock counts start over with each report, while transactions keep adding up.
        s.contended_locks = 0;
        s.uncontended_locks = 0;
    }
}

}  // namespace ChibiOS
