#pragma once

#include <stdint.h>

#include "io/notify/notify_device.h"

// A plain buzzer on a GPIO pin, sounding 32-step on/off patterns: the top bit first,
// 100 ms a bit. A new pattern waits until 3.3 s after the last one began, but for a
// failed arming, which sounds at once.
class Buzzer : public NotifyDevice {
public:
    static constexpr uint32_t BIT_MS = 100;
    static constexpr uint32_t PATTERN_MS = 32 * BIT_MS;
    static constexpr uint32_t SPACING_MS = 3300;

    // The patterns.
    static constexpr uint32_t SINGLE_BUZZ = 0x80000000;
    static constexpr uint32_t DOUBLE_BUZZ = 0xA0000000;
    static constexpr uint32_t ARMING_BUZZ = 0xFFFFFFFC;  // 3 s
    static constexpr uint32_t EKF_BAD = 0xED400000;
    static constexpr uint32_t INIT_GYRO = 0x92492000;
    static constexpr uint32_t PRE_ARM_GOOD = 0xABFF0000;

    // False without buzzer types or a pin.
    bool init() override;
    void update() override;

private:
    void choose_pattern();
    void play_pattern(uint32_t pattern);
    void play_current_bit();
    void on(bool state);

    uint8_t pin = 0;
    bool sounding = false;
    uint32_t pattern = 0;
    uint32_t pattern_start_ms = 0;
    bool started_any = false;
    // The flags as last seen.
    bool armed = false;
    bool ekf_bad = false;
    bool gyro_init_done = false;
    bool prearm_beeped = false;
};
