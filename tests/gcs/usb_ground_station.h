// A ground station on the booted board's USB port (serial 0, also the console): it takes
// what the board sent after each step of a run and sends frames at the present time.
// Header-only, for tests that boot a vehicle and link the codec.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/mcu/host/usb_model.h"
#include "sim/board/host_board.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/gcs/mavlink_peer.h"

namespace gcs_test {

struct UsbGroundStation {
    static constexpr uint64_t STEP_US = 10000;

    UsbGroundStation() { mcu::host::usb_attach(&usb); }

    // Runs `boot` for `us` in 10 ms steps, `each_step` before each, parsing what arrived.
    void run(sim::board::Boot &boot, uint64_t us, const std::function<void()> &each_step = {})
    {
        const uint64_t end = boot.simulation().now() + us;
        while (boot.simulation().now() < end) {
            if (each_step) {
                each_step();
            }
            ASSERT_TRUE(boot.run_for(STEP_US));
            const std::vector<uint8_t> &sent = usb.sent();
            gcs.parse(sent.data() + parsed, sent.size() - parsed, boot.simulation().now());
            parsed = sent.size();
        }
    }
    template <typename T>
    void send(uint64_t now_us, uint32_t msgid, const T &fields)
    {
        const std::vector<uint8_t> bytes = gcs.frame(msgid, &fields);
        usb.feed_at(now_us, bytes.data(), bytes.size());
    }

    sim::ScriptedStream usb;
    MavlinkPeer gcs{255, 190};
    size_t parsed = 0;
};

}  // namespace gcs_test
