/*
 * Keeps one process-wide list of frame callbacks that the instances share. Constructing an
 * instance creates the list if needed, registers the driver and then prepends the callback; the
 * destructor unlinks it again.
 */
#include "can/multican/multican.h"

#include <new>

#include "board/chibios/semaphores.h"
#include "board/hal/system.h"
#include "core/board_config/board_config.h"

// The list shared by every MultiCAN: its semaphore guards it between the registering
// thread and the sensor's receive thread.
struct MultiCAN::MultiCANLinkedList {
    HAL_Semaphore sem;
    Client *head = nullptr;
};

MultiCAN::MultiCANLinkedList *MultiCAN::callbacks;

MultiCAN::MultiCAN(ForwardCallback callback, NV_CAN::Protocol can_protocol, const char *driver_name)
    : CANSensor(driver_name, 2048)
{
    if (callbacks == nullptr) {
        callbacks = new (std::nothrow) MultiCANLinkedList();
        if (callbacks == nullptr) {
            NV_BoardConfig::allocation_error("Failed to create multican callback");
        }
    }
    register_driver(can_protocol);
    Client *client = new (std::nothrow) Client{callback, this, nullptr};
    if (client == nullptr) {
        NV_BoardConfig::allocation_error("Failed to create multican node");
    }
    WITH_SEMAPHORE(callbacks->sem);
    client->next = callbacks->head;
    callbacks->head = client;
}

MultiCAN::~MultiCAN()
{
    WITH_SEMAPHORE(callbacks->sem);
    // Walking the address of each link lets the head be unlinked like any other entry; after a
    // removal the pointer stays put, since it already leads to the next node.
    Client **c = &callbacks->head;
    while (*c != nullptr) {
        if ((*c)->owner == this) {
            Client *gone = *c;
            *c = gone->next;
            delete gone;
        } else {
            c = &(*c)->next;
        }
    }
}

void MultiCAN::handle_frame(NV_HAL::CANFrame &frame)
{
    deliver(frame);
}

bool MultiCAN::deliver(NV_HAL::CANFrame &frame)
{
    if (callbacks == nullptr) {
        return false;
    }
    // Held while the callbacks run, so a destructor waits until a frame in progress is done with
    // its callback.
    WITH_SEMAPHORE(callbacks->sem);
    for (const Client *c = callbacks->head; c != nullptr; c = c->next) {
        if (c->callback(frame)) {
            return true;
        }
    }
    return false;
}
