#include "can/multican/multican.h"

#include "board/chibios/semaphores.h"
#include "board/hal/system.h"

MultiCAN::Client *MultiCAN::clients;

namespace {

// Guards the list between the thread that registers and the CAN thread.
HAL_Semaphore list_sem;

}  // namespace

MultiCAN::MultiCAN(ForwardCallback callback, uint8_t protocol, const char *name)
    : can_protocol(protocol), driver_name(name)
{
    Client *client = new Client{callback, this, nullptr};
    if (client == nullptr) {
        NV_HAL::panic("Failed to create multican callback");
    }
    WITH_SEMAPHORE(list_sem);
    Client **end = &clients;
    while (*end != nullptr) {
        end = &(*end)->next;
    }
    *end = client;
}

MultiCAN::~MultiCAN()
{
    WITH_SEMAPHORE(list_sem);
    for (Client **c = &clients; *c != nullptr;) {
        if ((*c)->owner == this) {
            Client *gone = *c;
            *c = gone->next;
            delete gone;
        } else {
            c = &(*c)->next;
        }
    }
}

bool MultiCAN::receive_frame(uint8_t protocol, NV_HAL::CANFrame &frame)
{
    WITH_SEMAPHORE(list_sem);
    bool driver_present = false;
    for (const Client *c = clients; c != nullptr; c = c->next) {
        driver_present = driver_present || c->owner->can_protocol == protocol;
    }
    if (!driver_present) {
        return false;
    }
    for (const Client *c = clients; c != nullptr; c = c->next) {
        if (c->callback(frame)) {
            return true;
        }
    }
    return false;
}
