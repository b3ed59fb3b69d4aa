#pragma once

// The link side of the codec for tests: channel statuses, the bytes each channel sent
// and a check that every frame is written whole inside one lock of its announced size.

#include <cstdint>
#include <vector>

#include "platform/mavlink/mavlink_types.h"

struct FakeChannel {
    bool exists = true;
    mavlink_status_t status{};
    std::vector<uint8_t> sent;
    unsigned frames_locked = 0;
    bool locked = false;
    uint16_t announced = 0;  // size given to the open lock
    uint16_t written = 0;    // bytes written under the open lock
};

// Resets every channel (all exist, zero status, nothing sent) and mavlink_system.
void fake_link_reset();
FakeChannel& fake_channel(uint8_t chan);
