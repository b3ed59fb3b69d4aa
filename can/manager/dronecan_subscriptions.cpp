/*
 * Keeps a singly linked list of drivers under one semaphore; adding and looking up share the same
 * unlocked search.
 */
#include "can/manager/dronecan_subscriptions.h"

#include <new>

bool NV_DroneCAN_Subscriptions::add(NV_DroneCAN *driver)
{
    if (driver == nullptr) {
        return true;
    }
    // Search and insertion happen under one lock, so two threads adding the same driver cannot
    // both record it.
    WITH_SEMAPHORE(_sem);
    if (recorded(driver)) {
        return true;
    }
    Record *record = new (std::nothrow) Record{driver, _records};
    if (record == nullptr) {
        return false;
    }
    _records = record;
    return true;
}

bool NV_DroneCAN_Subscriptions::contains(const NV_DroneCAN *driver)
{
    WITH_SEMAPHORE(_sem);
    return recorded(driver);
}

bool NV_DroneCAN_Subscriptions::recorded(const NV_DroneCAN *driver) const
{
    for (const Record *r = _records; r != nullptr; r = r->next) {
        if (r->driver == driver) {
            return true;
        }
    }
    return false;
}
