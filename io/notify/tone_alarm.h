#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "io/notify/mml_player.h"
#include "io/notify/notify_device.h"

// The board's tone alarm: stock tunes for changes of the notification flags and for
// events, and tunes from the ground station, played by the tune player from the 1 kHz
// timer thread. A continuous tune (a failsafe alarm, say) comes back 2 s after another
// tune interrupted it. With NTF_BUZZ_TYPES bit 2 the notes also go out as DroneCAN
// beeps.
class NV_ToneAlarm : public NotifyDevice, private MMLPlayer::Output {
public:
    static constexpr uint8_t NO_TUNE = 255;
    static constexpr uint32_t CONTINUOUS_RESTART_MS = 2000;
    static constexpr uint8_t TUNE_BUFFER_SIZE = 100;
    // NTF_BUZZ_TYPES bit of DroneCAN beeps.
    static constexpr int8_t TYPE_DRONECAN = 1 << 2;
    // The board's storage directory: the card is in when it exists.
    static constexpr const char *STORAGE_DIRECTORY = "/NVX";

    // The stock tunes, by their use.
    enum Tune : uint8_t {
        NEGATIVE_QUIET = 0,
        NEGATIVE_LOUD = 1,
        NEUTRAL_QUIET = 2,
        NEUTRAL_LOUD = 3,
        POSITIVE_QUIET = 4,
        POSITIVE_LOUD = 5,
        READY_LOUD = 6,
        READY_QUIET = 7,
        ATTENTION_LOUD = 8,
        ARMING_WARNING = 9,
        WAYPOINT_COMPLETE = 10,
        LAND_WARNING = 11,
        VEHICLE_LOST = 12,
        BATTERY_ALERT = 13,
        COMPASS_CALIBRATING = 14,
        WAITING_FOR_THROW = 15,
        COUNT_1 = 16,  // to 22: one to seven beeps
        TUNING_START = 23,
        TUNING_SAVE = 24,
        TUNING_ERROR = 25,
        LEAK_DETECTED = 26,
        SHUTDOWN = 27,
        NOT_READY = 28,
        STARTUP = 29,
        NO_CARD = 30,
        EKF_ALERT = 31,
        TUNE_COUNT = 32,
    };
    struct StockTune {
        const char *text;
        bool continuous;
    };
    static const StockTune tunes[TUNE_COUNT];

    NV_ToneAlarm();

    // False without buzzer types or when the board's alarm does not start.
    bool init() override;
    // 50 Hz: the tunes of the flags and events.
    void update() override;
    // At most TUNE_BUFFER_SIZE - 1 characters of `text`.
    void play_tune(const char *text) override;

    uint8_t playing_tune() const { return playing; }
    uint8_t continuous_tune() const { return continuous; }

private:
    void play_tone(uint8_t index);
    void stop_cont_tone();
    void check_cont_tone();
    void tunes_of_flags_and_events();
    // From the 1 kHz timer.
    void timer();

    void tone(float frequency_hz, float volume, uint32_t duration_ms) override;
    void beep(float frequency_hz, float duration_s) override;

    // The flags as last seen.
    struct Seen {
        bool armed;
        bool radio_failsafe;
        bool gcs_failsafe;
        bool battery_failsafe;
        bool prearm_passed;
        bool parachute_released;
        bool ekf_failsafe;
        bool compass_cal_active;
        bool lost_vehicle_alarm;
        bool power_off_pending;
        bool throw_pending;
    };
    Seen seen{};
    bool prearm_good_played = false;

    uint8_t continuous = NO_TUNE;
    uint8_t playing = NO_TUNE;
    uint32_t tune_start_ms = 0;

    HAL_Semaphore sem;
    char tune_buffer[TUNE_BUFFER_SIZE] = {};
    MMLPlayer player;
};
