#pragma once

// What a DroneCAN node tells the sensor and input backends of each message it decodes:
// where the message came from, and the class-wide registry of senders they keep.

#include <stddef.h>
#include <stdint.h>

// A DroneCAN driver (one per CAN port running DroneCAN); the backends keep its address.
class NV_DroneCAN;

// Where a message came from: the driver it arrived through with its index (the bus
// number of the sender's bus id), the sender's node id and the receive time.
struct NV_DroneCAN_Transfer {
    NV_DroneCAN *driver;
    uint8_t driver_index;
    uint8_t source_node_id;
    uint64_t timestamp_usec;
};

// The entry of a class-wide registry of senders for a transfer's (driver, node); with
// `record`, a sender not yet in it takes the first free entry. Null when it is not there
// (or there is no room). Entries have a `driver` (null while free) and a `node_id`; the
// caller holds the registry's semaphore.
template <typename Entry, size_t N>
Entry *find_sender(Entry (&entries)[N], const NV_DroneCAN_Transfer &transfer, bool record)
{
    Entry *free_entry = nullptr;
    for (Entry &e : entries) {
        if (e.driver != nullptr && e.driver == transfer.driver && e.node_id == transfer.source_node_id) {
            return &e;
        }
        if (e.driver == nullptr && free_entry == nullptr) {
            free_entry = &e;
        }
    }
    if (!record || free_entry == nullptr) {
        return nullptr;
    }
    free_entry->driver = transfer.driver;
    free_entry->node_id = transfer.source_node_id;
    return free_entry;
}

// The senders recorded in a registry.
template <typename Entry, size_t N>
uint8_t count_senders(const Entry (&entries)[N])
{
    uint8_t count = 0;
    for (const Entry &e : entries) {
        count += e.driver != nullptr ? 1 : 0;
    }
    return count;
}
