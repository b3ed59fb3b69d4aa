#pragma once

#include <stdint.h>

#include "io/notify/notify_device.h"

// An RGB LED that shows the notification flags as ten-step colour patterns, one step per
// 100 ms. Each kind of hardware gives its four brightness levels and sends a colour in
// `hw_set_rgb`; a colour equal to the last one sent is not sent again.
class RGBLed : public NotifyDevice {
public:
    // The levels of off and of the three brightness settings, in the hardware's units.
    struct Levels {
        uint8_t off;
        uint8_t high;
        uint8_t medium;
        uint8_t low;
    };

    explicit RGBLed(const Levels &levels) : levels(levels) {}

    // 50 Hz: the pattern's step for now, by NTF_LED_OVERRIDE.
    void update() override;
    // A ground station's colour, with NTF_LED_OVERRIDE 1.
    void handle_led_control(const mavlink_message_t &msg) override;
    void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz) override;

    // A pattern word: step i (0-9) in bits 3i..3i+2, red, green, blue from the top.
    static constexpr uint8_t STEPS = 10;
    static constexpr uint32_t STEP_MS = 100;
    static constexpr uint8_t RED = 4, GREEN = 2, BLUE = 1;
    static constexpr uint8_t STEP_OFF = 0, STEP_YELLOW = RED | GREEN;

    // The pattern of the flags by the standard rules, by arming (red or green) and as a
    // traffic light.
    static uint32_t standard_sequence();
    static uint32_t arming_sequence();
    static uint32_t traffic_light_sequence();

protected:
    // Sends a colour to the hardware; whether it took it.
    virtual bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) = 0;
    // Sends the colour unless it is the last one the hardware took.
    virtual void _set_rgb(uint8_t red, uint8_t green, uint8_t blue);

    const Levels levels;

private:
    // Every source but the ground station's override goes through here.
    void set_rgb(uint8_t red, uint8_t green, uint8_t blue);
    // The level of NTF_LED_BRIGHT, held low while USB is connected.
    uint8_t brightness() const;
    uint8_t override_mode() const;
    void update_override();
    void show_step(uint32_t sequence);

    // The last colour the hardware took.
    uint8_t last_red = 0, last_green = 0, last_blue = 0;
    bool shown_any = false;
    uint8_t step = 0;
    // The ground station's colour and blink rate, and when it was sent.
    uint8_t override_red = 0, override_green = 0, override_blue = 0;
    uint8_t override_rate_hz = 0;
    uint32_t override_time_ms = 0;
};
