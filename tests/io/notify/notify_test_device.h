// A notification device that records what the front end gives it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "io/notify/notify.h"

namespace notify_test {

// A test passes an int as `deleted` to see that the owner destroyed the device. The destructor
// writes through that pointer, so the int must outlive the device, and null turns the counting
// off.
struct RecordingDevice : NotifyDevice {
    explicit RecordingDevice(bool works = true, int *deleted = nullptr) : works(works), deleted(deleted) {}
    ~RecordingDevice() override
    {
        if (deleted != nullptr) {
            (*deleted)++;
        }
    }

    bool init() override { return works; }
    void update() override
    {
        const NV_Notify::notify_events_type e = NV_Notify::events;
        // Recorded before `during_update` runs, so a change which that hook makes to the events
        // doesn't show in this update's entry. An empty hook is skipped, as calling an empty
        // std::function throws.
        mode_changed_seen.push_back(e.mode_changed);
        if (during_update) {
            during_update();
        }
    }
    void handle_led_control(const mavlink_message_t &msg) override
    {
        mavlink_led_control_t packet;
        mavlink_msg_led_control_decode(&msg, &packet);
        led_patterns.push_back(packet.pattern);
    }
    void play_tune(const char *tune) override { tunes.push_back(tune); }

    bool works;
    int *deleted;
    std::function<void()> during_update;
    std::vector<bool> mode_changed_seen;  // per update
    std::vector<uint8_t> led_patterns;
    std::vector<std::string> tunes;
};

}  // namespace notify_test
