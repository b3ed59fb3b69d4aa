#pragma once

#include <stdint.h>

#include "mavlink/messages.h"

class NV_Notify;

// One way of showing the vehicle's state to the pilot (an LED driver, a buzzer, the tone
// alarm). The notification front end owns its devices and runs each of them at 50 Hz;
// a device reads the front end's flags and events in its update.
class NotifyDevice {
public:
    virtual ~NotifyDevice() = default;
    // Whether the device works; a device that does not is dropped.
    virtual bool init() = 0;
    virtual void update() = 0;
    // A ground station's LED_CONTROL message.
    virtual void handle_led_control(const mavlink_message_t &msg) { (void)msg; }
    // A tune in the tune player's text form.
    virtual void play_tune(const char *tune) { (void)tune; }
    // Shows a colour, flashing at `rate_hz` (0: steady).
    virtual void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz) { (void)r, (void)g, (void)b, (void)rate_hz; }
    // Shows a colour on the light with the given id.
    virtual void rgb_set_id(uint8_t r, uint8_t g, uint8_t b, uint8_t id) { (void)r, (void)g, (void)b, (void)id; }

    // The front end, set when the device is added.
    const NV_Notify *pNotify = nullptr;
};
