// The hooks through which the MAVLink codec writes to the channels' ports, finds their
// parser state and serialises the writers of a channel.
#include "board/chibios/semaphores.h"
#include "gcs/gcs.h"

// Starting values; GCS::init replaces the system id with the vehicle's.
mavlink_system_t mavlink_system = {1, 1};

namespace {

// Everything is indexed by channel number and read by the codec on any thread.
NV_HAL::UARTDriver *mavlink_comm_port[MAVLINK_NUM_CHANNELS];
HAL_Semaphore chan_locks[MAVLINK_NUM_CHANNELS];
// Set when a message begins without enough room and cleared when it ends, so all its pieces are
// dropped together.
bool chan_discard[MAVLINK_NUM_CHANNELS];
bool gcs_alternative_active[MAVLINK_NUM_CHANNELS];

// Keeps the figure within 16 bits: uncapped, 65536 free bytes would be reported as 0.
constexpr uint32_t MAX_REPORTED_TXSPACE = 8192;

// Gives null before the front exists or for a number out of range, so callers have to test the
// result.
GCS_MAVLINK *channel(uint8_t chan)
{
    GCS *front = GCS::get_singleton();
    return front == nullptr || chan >= MAVLINK_NUM_CHANNELS ? nullptr : front->chan(chan);
}

}  // namespace

void gcs_register_comm_port(mavlink_channel_t chan, NV_HAL::UARTDriver *port)
{
    if (chan < MAVLINK_NUM_CHANNELS) {
        mavlink_comm_port[chan] = port;
    }
}

void gcs_set_alternative_active(mavlink_channel_t chan, bool active)
{
    if (chan < MAVLINK_NUM_CHANNELS) {
        gcs_alternative_active[chan] = active;
    }
}

NV_HAL::Semaphore &comm_chan_lock(mavlink_channel_t chan)
{
    // A reference must be returned, so a number out of range shares the lock of channel 0.
    return chan_locks[chan < MAVLINK_NUM_CHANNELS ? chan : 0];
}

void gcs_out_of_space_to_send(mavlink_channel_t chan)
{
    GCS_MAVLINK *link = channel(chan);
    if (link != nullptr) {
        link->out_of_space_to_send();
    }
}

mavlink_status_t *mavlink_get_channel_status(uint8_t chan)
{
    GCS_MAVLINK *link = channel(chan);
    return link == nullptr ? nullptr : &link->get_status();
}

uint16_t comm_get_txspace(mavlink_channel_t chan)
{
    GCS_MAVLINK *link = channel(chan);
    return link == nullptr ? 0 : link->txspace();
}

void comm_send_lock(mavlink_channel_t chan, uint16_t size)
{
    if (chan >= MAVLINK_NUM_CHANNELS) {
        return;
    }
    // The lock stays held until comm_send_unlock, so each call needs its matching unlock. Room is
    // judged once for the whole message, because a packet cut short would garble the stream.
    chan_locks[chan].take_blocking();
    NV_HAL::UARTDriver *port = mavlink_comm_port[chan];
    if (port == nullptr || port->txspace() < size) {
        chan_discard[chan] = true;
        gcs_out_of_space_to_send(chan);
    }
}

void comm_send_unlock(mavlink_channel_t chan)
{
    if (chan >= MAVLINK_NUM_CHANNELS) {
        return;
    }
    // Cleared while the lock is still held, or the next writer could lose its message.
    chan_discard[chan] = false;
    chan_locks[chan].give();
}

void comm_send_buffer(mavlink_channel_t chan, const uint8_t *buf, uint16_t len)
{
    // While an alternative protocol is active on the channel, MAVLink bytes are dropped here.
    if (chan >= MAVLINK_NUM_CHANNELS || mavlink_comm_port[chan] == nullptr || chan_discard[chan] ||
        gcs_alternative_active[chan]) {
        return;
    }
    mavlink_comm_port[chan]->write(buf, len);
}

uint16_t GCS_MAVLINK::txspace() const
{
    // A locked channel reports no room, which holds back senders that check first.
    if (_locked) {
        return 0;
    }
    const uint32_t space = _port->txspace();
    return uint16_t(space > MAX_REPORTED_TXSPACE ? MAX_REPORTED_TXSPACE : space);
}
