#pragma once

#include "board/chibios/semaphores.h"

class NV_DroneCAN;

// The DroneCAN drivers on which one message handler is subscribed. The DroneCAN node
// subscribes each handler once per driver at its start; a message decoded by a driver
// the handler was never subscribed on does not reach it. A record is allocated per
// driver and never freed.
class NV_DroneCAN_Subscriptions {
public:
    // Records the driver (once; nothing for a null driver); false when its record cannot
    // be allocated.
    bool add(NV_DroneCAN *driver);
    bool contains(const NV_DroneCAN *driver);

private:
    struct Record {
        NV_DroneCAN *driver;
        Record *next;
    };

    // The caller holds the semaphore.
    bool recorded(const NV_DroneCAN *driver) const;

    Record *_records = nullptr;
    HAL_Semaphore _sem;
};
