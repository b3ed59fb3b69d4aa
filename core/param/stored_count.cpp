/*
 * Setters change the parameter in memory only and, through start(), enter the object in a shared
 * table on first use; a callback on the io thread walks that table and does the saving. Both sides
 * compare against _stored under _sem, and update() moves it after each save. _lowering carries the
 * wait from set() to before_write(), and update() ends it.
 */
#include "core/param/stored_count.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/storage.h"
#include "board/hal/system.h"
#include "board/hal/util.h"

NV_StoredCount *NV_StoredCount::_counts[MAX_COUNTS];
uint8_t NV_StoredCount::_num_counts;

// On first use: the parameter holds the value loaded from storage.
void NV_StoredCount::start()
{
    if (_started) {
        return;
    }
    _stored = value();
    _started = true;
    for (uint8_t i = 0; i < _num_counts; i++) {
        if (_counts[i] == this) {
            return;  // the same object started again
        }
    }
    if (_num_counts >= MAX_COUNTS) {
        NV_HAL::panic("Too many stored counts");
    }
    _counts[_num_counts++] = this;
    // One callback serves the whole table, so only the first entry registers it.
    if (_num_counts == 1) {
        hal.scheduler->register_io_process(Functor(nullptr, [](void *) { update_all(); }));
    }
}

void NV_StoredCount::set(int32_t n)
{
    WITH_SEMAPHORE(_sem);
    start();
    if (n < _stored) {
        _lowering = true;
    }
    set_value(n);
}

void NV_StoredCount::set_unsaved(int32_t n)
{
    WITH_SEMAPHORE(_sem);
    start();
    set_value(n);
    _stored = n;
}

void NV_StoredCount::before_write()
{
    if (!_lowering || (hal.util->get_soft_armed() && hal.scheduler->in_main_thread())) {
        return;
    }
    ExpectDelay long_wait(LOWERED_WAIT_MS);
    const uint32_t start_ms = NV_HAL::millis();
    while (_lowering && NV_HAL::millis() - start_ms < LOWERED_WAIT_MS) {
        hal.scheduler->delay(1);
    }
}

bool NV_StoredCount::on_flash()
{
    WITH_SEMAPHORE(_sem);
    return value() == _stored && !_lowering && !hal.storage->has_pending_writes();
}

bool NV_StoredCount::all_on_flash()
{
    for (uint8_t i = 0; i < _num_counts; i++) {
        if (!_counts[i]->on_flash()) {
            return false;
        }
    }
    return true;
}

// Io thread. Saved synchronously, so that the value written is the one just checked.
void NV_StoredCount::update()
{
    // A count in use is left for the next io pass, so the io thread does not block behind a
    // setter.
    if (!_sem.take_nonblocking()) {
        return;
    }
    const int32_t n = value();
    // With 10 stored and 3 in memory, this pass saves 3 and leaves _lowering set; a later pass
    // without pending writes clears it and may then save a rise to 5.
    if (n < _stored) {
        param().save_sync(false, true);
        _stored = n;
    } else if (!hal.storage->has_pending_writes()) {
        _lowering = false;
        if (n > _stored) {
            param().save_sync(false, true);
            _stored = n;
        }
    }
    _sem.give();
}

void NV_StoredCount::update_all()
{
    for (uint8_t i = 0; i < _num_counts; i++) {
        _counts[i]->update();
    }
}
