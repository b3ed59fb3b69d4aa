#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/compass/compass.h"

class GCS_MAVLINK_Raviri;

// The compass-motor interference calibration. The ground station starts it; the pilot
// then raises the throttle, passed straight to the ESCs, while the change of each compass's
// field is measured against the motor current (or, without a current sensor, against the
// throttle). It ends when the ground station acknowledges, the primary compass fails or
// the motors are disarmed, and stores the compensation vector of every compass.
//
// It runs from the main loop, one step every pass, rather than looping inside the command
// handler: the link keeps its ordinary receive path, so nothing is received from inside
// another receive. The end is any COMMAND_ACK the link receives after the start.
class CompassMot {
public:
    // COMPASS_MOTCT.
    enum class Type : uint8_t { DISABLED = 0, THROTTLE = 1, CURRENT = 2 };

    // The checks and the start; accepted, or temporarily rejected with the reason on the
    // channel.
    MAV_RESULT start(GCS_MAVLINK_Raviri &gcs_chan);
    // Every pass while running, in place of the flight mode's output.
    void update();

    // The compensation (mG per A, or per unit throttle) of a compass, as measured so far.
    const Vector3f &compensation(uint8_t i) const { return _compensation[i]; }

private:
    bool keep_running() const;
    void measure();
    void send_status();
    void finish();

    GCS_MAVLINK_Raviri *_chan = nullptr;
    uint32_t _acks_at_start = 0;
    Type _type = Type::THROTTLE;
    Vector3f _base_field[Compass::MAX_INSTANCES];
    Vector3f _motor_impact[Compass::MAX_INSTANCES];
    Vector3f _compensation[Compass::MAX_INSTANCES];
    float _interference_pct[Compass::MAX_INSTANCES] = {};
    float _throttle_max = 0.0f;
    float _current_max = 0.0f;
    float _throttle = 0.0f;
    float _current = 0.0f;
    bool _updated = false;
    uint32_t _last_run_ms = 0;
    uint32_t _last_send_ms = 0;
};
