#pragma once

#include <stdint.h>

class NV_ESC_Telem;

// A source of ESC telemetry (serial telemetry, CAN ESCs, RPM sensors): it hands each
// ESC's values to the store, which keeps the latest of every kind.
class NV_ESC_Telem_Backend {
public:
    // The latest telemetry of one ESC.
    struct TelemetryData {
        int16_t temperature_cdeg;  // centi-degrees Celsius
        float voltage;             // V
        float current;             // A
        float consumption_mah;
        float usage_s;
        int16_t motor_temp_cdeg;
        uint32_t last_update_ms;  // 0: never updated
        uint16_t types;           // every flag received so far
        uint16_t count;           // updates received (wraps)

        // Never updated, or not for more than 5000 ms; `now_ms` 0 means the current time.
        bool stale(uint32_t now_ms = 0) const;
    };

    // The latest RPM of one ESC.
    struct RpmData {
        float rpm;
        float prev_rpm;
        float error_rate;  // percent, as the source gives it
        uint32_t last_update_us;  // 0: never updated
        float update_rate_hz;
        bool data_valid;
    };

    // The kinds of value an update carries.
    enum TelemetryType : uint16_t {
        TEMPERATURE = 0x01,
        MOTOR_TEMPERATURE = 0x02,
        VOLTAGE = 0x04,
        CURRENT = 0x08,
        CONSUMPTION = 0x10,
        USAGE = 0x20,
        // A temperature from an external sensor: it makes the temperature readable,
        // no value is stored for it.
        TEMPERATURE_EXTERNAL = 0x40,
    };

    NV_ESC_Telem_Backend();
    NV_ESC_Telem_Backend(const NV_ESC_Telem_Backend &) = delete;
    NV_ESC_Telem_Backend &operator=(const NV_ESC_Telem_Backend &) = delete;

    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate = 0.0f);
    void update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t data_present_mask);

protected:
    ~NV_ESC_Telem_Backend() = default;

private:
    NV_ESC_Telem *_frontend;
};
