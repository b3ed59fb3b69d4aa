#pragma once

// The rangefinders as the filter sees them in one frame (only when the vehicle has any):
// the downward sensor's ground clearance and maximum distance, and per sensor its
// position offset, distance, orientation and status.

#include <stdint.h>

#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_RangeFinder_Backend {
public:
    // As the rangefinder library counts them.
    enum class Status : uint8_t {
        NotConnected = 0,
        NoData = 1,
        OutOfRangeLow = 2,
        OutOfRangeHigh = 3,
        Good = 4,
    };

    Rotation orientation() const { return Rotation(_RRNI.orientation); }
    Status status() const { return Status(_RRNI.status); }
    uint16_t distance_cm() const { return _RRNI.distance_cm; }
    Vector3f get_pos_offset() const { return Vector3f(_RRNI.pos_offset_x, _RRNI.pos_offset_y, _RRNI.pos_offset_z); }

    void handle_message(const log_RRNI &msg) { _RRNI = msg; }
    const log_RRNI &RRNI() const { return _RRNI; }

private:
    friend class NV_DAL_RangeFinder;
    log_RRNI _RRNI{};
    bool _RRNI_failed = false;
};

class NV_DAL_RangeFinder {
public:
    static constexpr uint8_t RANGEFINDER_MAX_INSTANCES = 10;
    static constexpr Rotation DOWNWARD = ROTATION_PITCH_270;

    void start_frame(NV_DAL &dal);

    // Answered from the snapshot for the downward orientation only; any other is a fault
    // of the caller and is answered from the rangefinder library as it is now.
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;
    bool has_orientation(Rotation orientation) const;
    // The snapshot of sensor `i`; null when it has no backend.
    NV_DAL_RangeFinder_Backend *get_backend(uint8_t i);
    uint8_t num_sensors() const { return _RRNH.num_sensors; }

    void handle_message(const log_RRNH &msg) { _RRNH = msg; }
    void handle_message(const log_RRNI &msg);

    const log_RRNH &RRNH() const { return _RRNH; }

private:
    log_RRNH _RRNH{};
    bool _RRNH_failed = false;
    NV_DAL_RangeFinder_Backend _backend[RANGEFINDER_MAX_INSTANCES];
    bool _have_backend[RANGEFINDER_MAX_INSTANCES]{};
};
