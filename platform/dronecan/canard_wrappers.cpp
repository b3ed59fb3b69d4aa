/*
 * Keeps the handlers of received transfers in linked lists, one per driver index and transfer
 * type. Handlers link themselves in when built and unlink when destroyed. accept_transfer()
 * answers whether a type is wanted and with which signature, and deliver() runs the matching
 * handlers on the completed transfer.
 */
#include "platform/dronecan/canard_wrappers.h"

namespace Canard {

namespace {

constexpr uint8_t TRANSFER_TYPES = 3;
HandlerList *handler_heads[MAX_DRIVERS][TRANSFER_TYPES];

}  // namespace

HandlerList *&HandlerList::head(uint8_t driver_index, CanardTransferType transfer_type)
{
    // The modulo only keeps the access in bounds: index 2 would land on driver 0's lists, so
    // callers check the range first.
    return handler_heads[driver_index % MAX_DRIVERS][transfer_type % TRANSFER_TYPES];
}

HandlerList::HandlerList(CanardTransferType transfer_type, uint16_t data_type_id, uint64_t signature,
                         uint8_t driver_index)
    : type(transfer_type), id(data_type_id), sig(signature), index(driver_index)
{
    if (driver_index < MAX_DRIVERS) {
        HandlerList *&first = head(index, type);
        next = first;
        first = this;
    }
}

HandlerList::~HandlerList()
{
    if (index >= MAX_DRIVERS) {
        return;
    }
    for (HandlerList **link = &head(index, type); *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            return;
        }
    }
}

bool HandlerList::accept_transfer(uint8_t driver_index, uint16_t data_type_id, CanardTransferType transfer_type,
                                  uint64_t &signature)
{
    if (driver_index >= MAX_DRIVERS) {
        return false;
    }
    for (const HandlerList *h = head(driver_index, transfer_type); h != nullptr; h = h->next) {
        if (h->id == data_type_id) {
            signature = h->sig;
            return true;
        }
    }
    return false;
}

void HandlerList::deliver(uint8_t driver_index, const CanardRxTransfer &transfer)
{
    if (driver_index >= MAX_DRIVERS) {
        return;
    }
    // next is read after handle() returns, so a callback must not destroy the handler it runs on.
    for (HandlerList *h = head(driver_index, transfer.transfer_type); h != nullptr; h = h->next) {
        if (h->id == transfer.data_type_id) {
            h->handle(transfer);
        }
    }
}

}  // namespace Canard
