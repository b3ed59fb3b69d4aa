// Correction data from the ground station: whole GPS_INJECT_DATA messages, and
// GPS_RTCM_DATA messages that may carry one correction message in up to four fragments.
#include <string.h>

#include <new>

#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"

namespace {

// GPS_RTCM_DATA flags: bit 0 fragmented, bits 1-2 the fragment, bits 3-7 the sequence.
constexpr uint8_t RTCM_FLAG_FRAGMENTED = 1U << 0;
constexpr uint8_t RTCM_FRAGMENT_SHIFT = 1;
constexpr uint8_t RTCM_FRAGMENT_MASK = 0x03;
constexpr uint8_t RTCM_SEQUENCE_SHIFT = 3;
constexpr uint8_t RTCM_SEQUENCE_MASK = 0x1F;
constexpr uint8_t RTCM_MAX_FRAGMENTS = 4;

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0b1011 becomes 0b1010,
// then 0b1000, then 0, and the result is 3.
uint8_t count_bits(uint8_t mask)
{
    uint8_t n = 0;
    for (; mask != 0; mask &= uint8_t(mask - 1)) {
        n++;
    }
    return n;
}

}  // namespace

void NV_GPS::handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    // Held for the whole dispatch, so the reassembly buffer and its counters change under this
    // lock on this path.
    WITH_SEMAPHORE(rsem);
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
        handle_gps_inject(msg);
        break;
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        handle_gps_rtcm_data(chan, msg);
        break;
    default:
        for (uint8_t i = 0; i < num_instances && i < GPS_MAX_RECEIVERS; i++) {
            if (drivers[i] != nullptr && _type[i].get() != GPS_TYPE_NONE) {
                drivers[i]->handle_msg(msg);
            }
        }
        break;
    }
}

void NV_GPS::handle_gps_inject(const mavlink_message_t &msg)
{
    mavlink_gps_inject_data_t packet;
    mavlink_msg_gps_inject_data_decode(&msg, &packet);
    // The length comes from the message itself, so one larger than the data array drops the
    // message whole rather than reading past it.
    if (packet.len <= sizeof(packet.data)) {
        inject_data(packet.data, packet.len);
    }
}

void NV_GPS::handle_gps_rtcm_data(mavlink_channel_t, const mavlink_message_t &msg)
{
    mavlink_gps_rtcm_data_t packet;
    mavlink_msg_gps_rtcm_data_decode(&msg, &packet);
    if (packet.len <= sizeof(packet.data)) {
        handle_gps_rtcm_fragment(packet.flags, packet.data, packet.len);
    }
}

// Dereferences `rtcm_buffer`, so it must already be allocated. The stale sequence and bytes may
// stay, since a zero mask marks the buffer empty.
void NV_GPS::discard_pending_fragments()
{
    rtcm_stats.fragments_discarded =
        uint16_t(rtcm_stats.fragments_discarded + count_bits(rtcm_buffer->fragments_received));
    rtcm_buffer->fragments_received = 0;
    rtcm_buffer->fragment_count = 0;
}

// Fragments may arrive in any order: each is copied to the place its index gives, and a bit mask
// records which are present. One message is assembled at a time, and nothing is injected until it
// is complete.
void NV_GPS::handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len)
{
    if ((flags & RTCM_FLAG_FRAGMENTED) == 0) {
        inject_data(data, len);
        return;
    }
    // Allocated on the first fragmented message; if that fails the fragment is dropped and the
    // next one tries again.
    if (rtcm_buffer == nullptr) {
        rtcm_buffer = new (std::nothrow) RTCM_Buffer();
        if (rtcm_buffer == nullptr) {
            return;
        }
    }
    RTCM_Buffer &buf = *rtcm_buffer;
    // Flags 0x2D (0b00101101) give fragmented, fragment 2, sequence 5.
    const uint8_t fragment = (flags >> RTCM_FRAGMENT_SHIFT) & RTCM_FRAGMENT_MASK;
    const uint8_t sequence = (flags >> RTCM_SEQUENCE_SHIFT) & RTCM_SEQUENCE_MASK;
    uint8_t *slot = &buf.buffer[fragment * RTCM_FRAGMENT_LEN];

    if (buf.fragments_received != 0) {
        if (sequence != buf.sequence) {
            discard_pending_fragments();
        } else if ((buf.fragments_received & (1U << fragment)) != 0) {
            if (memcmp(slot, data, len) == 0) {
                return;  // the same fragment again
            }
            // Same sequence and index but other bytes means a different message, so this fragment
            // starts a new set.
            discard_pending_fragments();
        }
    }

    buf.sequence = sequence;
    buf.fragments_received |= uint8_t(1U << fragment);
    memcpy(slot, data, len);
    if (len < RTCM_FRAGMENT_LEN) {
        // A short fragment is the last one.
        buf.fragment_count = uint8_t(fragment + 1);
        buf.total_length = uint16_t(fragment * RTCM_FRAGMENT_LEN + len);
    } else if (buf.fragments_received == (1U << RTCM_MAX_FRAGMENTS) - 1) {
        buf.fragment_count = RTCM_MAX_FRAGMENTS;
        buf.total_length = RTCM_MAX_LEN;
    }

    // With a short fragment 2 the count is 3, and the mask must equal 0b111.
    if (buf.fragment_count != 0 && buf.fragments_received == (1U << buf.fragment_count) - 1) {
        rtcm_stats.fragments_used = uint16_t(rtcm_stats.fragments_used + buf.fragment_count);
        inject_data(buf.buffer, buf.total_length);
        buf.fragments_received = 0;
        buf.fragment_count = 0;
    }
}

void NV_GPS::inject_data(const uint8_t *data, uint16_t len)
{
    const int8_t target = _inject_to.get();
    // A single configured target is used even if it is a rover; only the broadcast below skips
    // rovers.
    if (target != INJECT_TO_ALL) {
        inject_data(uint8_t(target), data, len);
        return;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (!is_rover_type(_type[i].get())) {
            inject_data(i, data, len);
        }
    }
}

void NV_GPS::inject_data(uint8_t instance, const uint8_t *data, uint16_t len)
{
    // An out-of-range instance or one without a driver is silently ignored.
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr) {
        drivers[instance]->inject_data(data, len);
    }
}
