#pragma once

#include <stdint.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "board/chibios/semaphores.h"
#include "core/param/param.h"

// The number of records of a list kept in a storage area, held in a parameter and saved
// so that, whenever power is cut, the count on flash never covers a record that is not
// on flash yet nor a record of an earlier list.
//
// The board sends changed storage lines to flash in an order of its own, not in the
// order they were written, and a queued parameter save reaches storage only later. So
// the count is not saved through the queue but here, on the io thread:
// - a lowered count at once, and until it is on flash `before_write` holds back the
//   writes of new records that the old count would cover;
// - a raised count only once storage has nothing left to write, that is once the
//   records it covers are on flash.
class NV_StoredCount {
public:
    static constexpr uint8_t MAX_COUNTS = 4;
    // How long a writer waits for a lowered count to reach flash.
    static constexpr uint32_t LOWERED_WAIT_MS = 1000;

    NV_StoredCount(const NV_StoredCount &) = delete;
    NV_StoredCount &operator=(const NV_StoredCount &) = delete;

    int32_t get() const { return value(); }
    // The list now holds `n` records. When `n` is larger, the new records are written.
    void set(int32_t n);
    // The stored value means `n` at every start (it is out of range): set in memory
    // only, and taken as covering `n` records.
    void set_unsaved(int32_t n);
    // Called before writing anything the count covers: waits, at most LOWERED_WAIT_MS,
    // until a lowered count is on flash. The main thread does not wait while armed.
    void before_write();
    // Whether every stored count in memory is the one on flash (what a shutdown waits
    // for, with the other pending writes).
    static bool all_on_flash();

protected:
    NV_StoredCount() = default;
    ~NV_StoredCount() = default;

    virtual int32_t value() const = 0;
    virtual void set_value(int32_t n) = 0;
    virtual NV_Param &param() = 0;

private:
    void start();
    void update();
    bool on_flash();
    static void update_all();

    HAL_Semaphore _sem;
    bool _started = false;
    // The count a start would read from flash once pending writes are done.
    int32_t _stored = 0;
    // A lowered count is not on flash yet.
    std::atomic<bool> _lowering{false};

    static NV_StoredCount *_counts[MAX_COUNTS];
    static uint8_t _num_counts;
};

// A stored count over one integer parameter.
template <typename P>
class NV_StoredCountOf final : public NV_StoredCount {
public:
    explicit NV_StoredCountOf(P &param) : _param(param) {}

private:
    using T = std::decay_t<decltype(std::declval<const P &>().get())>;

    int32_t value() const override { return _param.get(); }
    void set_value(int32_t n) override { _param.set(T(n)); }
    NV_Param &param() override { return _param; }

    P &_param;
};
