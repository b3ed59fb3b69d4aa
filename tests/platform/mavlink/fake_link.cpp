/*
 * Replaces the serial link under the MAVLink senders with in-memory channels that record the bytes
 * written. A frame must go through lock, buffer writes and unlock in that order; the expectations
 * in these functions fail the running test if frames nest, bytes arrive outside the lock or the
 * total differs from the announced size.
 */
#include "tests/platform/mavlink/fake_link.h"

#include <gtest/gtest.h>

#include "platform/mavlink/mavlink_channel.h"

mavlink_system_t mavlink_system{1, 1};

namespace {
FakeChannel channels[MAVLINK_NUM_CHANNELS];
}

void fake_link_reset() {
    for (FakeChannel& c : channels) {
        c = FakeChannel{};
    }
    mavlink_system = {1, 1};
}

FakeChannel& fake_channel(uint8_t chan) { return channels[chan]; }

mavlink_status_t* mavlink_get_channel_status(uint8_t chan) {
    // The range check comes first so that a bad number never indexes the array.
    if (chan >= MAVLINK_NUM_CHANNELS || !channels[chan].exists) {
        return nullptr;
    }
    return &channels[chan].status;
}

void comm_send_lock(mavlink_channel_t chan, uint16_t size) {
    FakeChannel& c = channels[chan];
    EXPECT_FALSE(c.locked) << "frames must not nest";
    c.locked = true;
    c.announced = size;
    c.written = 0;
}

void comm_send_unlock(mavlink_channel_t chan) {
    FakeChannel& c = channels[chan];
    EXPECT_TRUE(c.locked);
    EXPECT_EQ(c.written, c.announced) << "frame size announced to the lock";
    c.locked = false;
    c.frames_locked++;
}

void comm_send_buffer(mavlink_channel_t chan, const uint8_t* buf, uint16_t len) {
    FakeChannel& c = channels[chan];
    EXPECT_TRUE(c.locked) << "bytes written outside the channel lock";
    c.sent.insert(c.sent.end(), buf, buf + len);
    // Adds up, since one frame may arrive in several writes.
    c.written = static_cast<uint16_t>(c.written + len);
}
