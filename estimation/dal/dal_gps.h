/*
 * Keeps one frame of GPS data in the form of the log records themselves, so that live flight and
 * replay serve the filter through the same getters. start_frame fills the records from the
 * receivers, while in replay the handle_message overloads store them. Getters called without a
 * receiver number use the primary one.
 */
#pragma once

// The GPS receivers as the filter sees them in one frame: the count, the primary and per
// receiver its fix, location, velocity, accuracies, satellites, HDOP, lag, antenna
// offset and GPS yaw.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/vector3.h"
#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_GPS {
public:
    static constexpr uint8_t GPS_MAX_INSTANCES = 3;
    // GPS fix status (as the GPS front end counts them).
    static constexpr uint8_t NO_GPS = 0;
    static constexpr uint8_t NO_FIX = 1;
    static constexpr uint8_t GPS_OK_FIX_2D = 2;
    static constexpr uint8_t GPS_OK_FIX_3D = 3;
    // RGPI flag bits.
    static constexpr uint8_t HAVE_VERTICAL_VELOCITY = 1U << 0;
    static constexpr uint8_t HORIZONTAL_ACCURACY_VALID = 1U << 1;
    static constexpr uint8_t VERTICAL_ACCURACY_VALID = 1U << 2;
    static constexpr uint8_t LAG_VALID = 1U << 3;
    static constexpr uint8_t SPEED_ACCURACY_VALID = 1U << 4;
    static constexpr uint8_t GPS_YAW_VALID = 1U << 5;

    // Overwrites all receivers' records, so the filter's reads for a frame belong after it.
    void start_frame(NV_DAL &dal);

    uint8_t num_sensors() const { return _RGPH.num_sensors; }
    uint8_t primary_sensor() const { return _RGPH.primary_sensor; }
    uint8_t status(uint8_t i) const { return _RGPI[index(i)].status; }
    uint8_t status() const { return status(primary_sensor()); }
    // The reference points into _location, whose content changes with the next snapshot or RGPJ
    // message; copy it to keep a position across frames.
    const Location &location(uint8_t i) const { return _location[index(i)]; }
    const Location &location() const { return location(primary_sensor()); }
    Vector3f velocity(uint8_t i) const;
    bool have_vertical_velocity(uint8_t i) const { return flag(i, HAVE_VERTICAL_VELOCITY); }
    bool speed_accuracy(uint8_t i, float &sacc) const;
    bool horizontal_accuracy(uint8_t i, float &hacc) const;
    bool vertical_accuracy(uint8_t i, float &vacc) const;
    uint8_t num_sats(uint8_t i) const { return _RGPI[index(i)].num_sats; }
    uint16_t get_hdop(uint8_t i) const { return _RGPJ[index(i)].hdop; }
    bool get_lag(uint8_t i, float &lag_sec) const;
    Vector3f get_antenna_offset(uint8_t i) const;
    bool gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const;
    uint32_t last_message_time_ms(uint8_t i) const { return _RGPJ[index(i)].last_message_time_ms; }

    void handle_message(const log_RGPH &msg) { _RGPH = msg; }
    void handle_message(const log_RGPI &msg)
    {
        if (msg.instance < GPS_MAX_INSTANCES) {
            _RGPI[msg.instance] = msg;
        }
    }
    // Not a plain store like the other two: it also rebuilds the receiver's Location.
    void handle_message(const log_RGPJ &msg);

    const log_RGPH &RGPH() const { return _RGPH; }
    const log_RGPI &RGPI(uint8_t i) const { return _RGPI[index(i)]; }
    const log_RGPJ &RGPJ(uint8_t i) const { return _RGPJ[index(i)]; }

private:
    // Keeps reads inside the arrays for whatever number comes in, the recorded primary included: 2
    // stays 2, while 3 becomes 0.
    static uint8_t index(uint8_t i) { return i < GPS_MAX_INSTANCES ? i : 0; }
    bool flag(uint8_t i, uint8_t bit) const { return (_RGPI[index(i)].flags & bit) != 0; }
    void set_location(uint8_t i);

    log_RGPH _RGPH{};
    // One such flag goes with each record to WriteLogMessage, so the records do not share their
    // state.
    bool _RGPH_failed = false;
    log_RGPI _RGPI[GPS_MAX_INSTANCES]{};
    bool _RGPI_failed[GPS_MAX_INSTANCES]{};
    log_RGPJ _RGPJ[GPS_MAX_INSTANCES]{};
    bool _RGPJ_failed[GPS_MAX_INSTANCES]{};
    // Derived from lat, lng and alt in _RGPJ and not logged itself. Code that changes _RGPJ must
    // call set_location for that receiver, or location() keeps the old position.
    Location _location[GPS_MAX_INSTANCES];
};
