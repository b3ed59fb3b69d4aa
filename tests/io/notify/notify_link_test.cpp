// LED_CONTROL and PLAY_TUNE from a ground station reach every notification device
// through the link.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "io/notify/notify.h"
#include "tests/gcs/gcs_test_support.h"
#include "tests/io/notify/notify_test_device.h"

namespace {

using namespace gcs_test;
using notify_test::RecordingDevice;

// Copies only the characters, without a terminator. The zeroed struct ends a shorter string, while
// one that fills its field (30 bytes for tune, 200 for tune2) has no terminator at all. Longer
// strings must not be passed.
mavlink_play_tune_t tune(const std::string &first, const std::string &second)
{
    mavlink_play_tune_t t{};
    t.target_system = 1;
    t.target_component = 1;
    memcpy(t.tune, first.data(), first.size());
    memcpy(t.tune2, second.data(), second.size());
    return t;
}

TEST(NotifyLink, TunesAndLedControlReachEveryDevice)
{
    in_board([] {
        NV_Notify notify;
        RecordingDevice *a = new RecordingDevice();
        RecordingDevice *b = new RecordingDevice();
        // add_device() takes the device over, so the test keeps plain pointers to read the
        // recordings and deletes nothing.
        ASSERT_TRUE(notify.add_device(a));
        ASSERT_TRUE(notify.add_device(b));
        Vehicle v;
        Peer gcs_peer(v.ports.port[0]);
        v.peers = {&gcs_peer};
        v.start();

        std::string first(30, 'A');
        std::string second;
        for (int i = 0; i < 200; i++) {
            second += char('a' + i % 26);
        }
        // Both fields full (neither terminated), a short first field, an empty second.
        gcs_peer.send(MAVLINK_MSG_ID_PLAY_TUNE, tune(first, second));
        gcs_peer.send(MAVLINK_MSG_ID_PLAY_TUNE, tune("MFT240L8", "O4aO5dc"));
        gcs_peer.send(MAVLINK_MSG_ID_PLAY_TUNE, tune("L16cdefgab", ""));
        mavlink_led_control_t led{};
        led.pattern = 42;
        gcs_peer.send(MAVLINK_MSG_ID_LED_CONTROL, led);
        v.run(100);

        // The two fields are joined without a separator and cut at 99 characters: all 30 of the
        // first, then 69 of the 200 in the second. An empty second field adds nothing. The vectors
        // also pin the order and that each message arrives once.
        const std::vector<std::string> expected{first + second.substr(0, 69), "MFT240L8O4aO5dc", "L16cdefgab"};
        EXPECT_EQ(expected[0].size(), 99u);
        EXPECT_EQ(a->tunes, expected);
        EXPECT_EQ(b->tunes, expected);
        EXPECT_EQ(a->led_patterns, std::vector<uint8_t>{42});
        EXPECT_EQ(b->led_patterns, std::vector<uint8_t>{42});
    });
}

}  // namespace
