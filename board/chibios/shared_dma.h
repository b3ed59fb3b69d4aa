// Locks on DMA streams that several peripherals share. A user locks the stream (or two)
// it needs for one transaction; when the stream's previous holder was another user,
// that user's deallocation runs first (it frees the stream and parks its peripheral)
// and then the new user's allocation claims it. A holder keeps its streams between its
// own transactions, so only a change of user costs anything.
#pragma once

#include <stdint.h>

#include "platform/kernel/kernel.h"

class ExpandingString;

namespace ChibiOS {

class Shared_DMA;

// A call bound to an object that receives the lock it is called for.
class DmaFunctor {
public:
    constexpr DmaFunctor() = default;

    template <class T, void (T::*Method)(Shared_DMA *)>
    static DmaFunctor bind(T *object)
    {
        return DmaFunctor(object, [](void *o, Shared_DMA *ctx) { (static_cast<T *>(o)->*Method)(ctx); });
    }

    void operator()(Shared_DMA *ctx) const
    {
        if (wrapper != nullptr) {
            wrapper(object, ctx);
        }
    }

private:
    constexpr DmaFunctor(void *o, void (*w)(void *, Shared_DMA *)) : object(o), wrapper(w) {}
    void *object = nullptr;
    void (*wrapper)(void *, Shared_DMA *) = nullptr;
};

class Shared_DMA {
public:
    static constexpr uint8_t SHARED_DMA_MAX_STREAM_ID = 15;
    // No stream: ignored everywhere.
    static constexpr uint8_t SHARED_DMA_NONE = 255;

    // Initialises the stream locks, before any driver starts.
    static void init();

    Shared_DMA(uint8_t stream_id1, uint8_t stream_id2, DmaFunctor allocate, DmaFunctor deallocate);
    ~Shared_DMA();
    Shared_DMA(const Shared_DMA &) = delete;
    Shared_DMA &operator=(const Shared_DMA &) = delete;

    // Locks the lower stream, then the higher, waiting as needed; then makes this the
    // holder of both.
    void lock();
    // Makes this the holder of its streams, their locks being held.
    void lock_core();
    // Releases the higher stream, then the lower; `success` counts a transaction.
    void unlock(bool success = true);

    bool is_locked() const { return locked; }
    // Whether the last lock had to wait for another thread.
    bool has_contention() const { return contention; }

    static bool is_shared(uint8_t stream_id);

    // Appends the DMA information page and restarts the lock counters.
    static void dma_info(ExpandingString &str);

private:
    struct StreamLock {
        kernel::Mutex mutex;
        DmaFunctor deallocate;
        Shared_DMA *obj;
    };
    struct Stats {
        uint32_t contended_locks;
        uint32_t uncontended_locks;
        uint32_t transactions;
    };

    static bool valid(uint8_t id) { return id <= SHARED_DMA_MAX_STREAM_ID; }
    static bool lock_stream(uint8_t id);
    static void unlock_stream(uint8_t id, bool success);
    void take_over(uint8_t id);

    DmaFunctor allocate;
    DmaFunctor deallocate;
    uint8_t stream_id1;  // the lower
    uint8_t stream_id2;
    bool locked = false;
    bool contention = false;

    static StreamLock locks[SHARED_DMA_MAX_STREAM_ID + 1];
    static Stats *contention_stats;
};

}  // namespace ChibiOS
