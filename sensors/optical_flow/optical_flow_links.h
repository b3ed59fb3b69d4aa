#pragma once

// What the optical-flow library reads from and hands to the state estimator: its gyro
// and yaw rate, the flow measurements it fuses and the last sample it fused with its
// line-of-sight prediction (for the scale calibration). The estimator installs an
// implementation; until then there is no gyro, no fused sample, and measurements go
// nowhere.

#include <stdint.h>

#include "core/math/vector2.h"
#include "core/math/vector3.h"

class NV_OpticalFlowLinks {
public:
    // The estimator's latest body rates, rad/s.
    virtual Vector3f gyro() { return Vector3f(); }
    // The vehicle's yaw rate about the earth's vertical, rad/s.
    virtual float yaw_rate() { return 0.0f; }
    // One flow measurement: quality 0..255, flow and body rates in rad/s, its time stamp,
    // the sensor's place in the body frame (m) and a height override (m).
    virtual void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate,
                                  uint32_t time_ms, const Vector3f &pos_offset, float height_override)
    {
        (void)quality;
        (void)flow_rate;
        (void)body_rate;
        (void)time_ms;
        (void)pos_offset;
        (void)height_override;
    }
    // The last flow sample the estimator fused and its predicted line-of-sight rates;
    // false when there is none.
    virtual bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred)
    {
        (void)time_ms;
        (void)flow_rate;
        (void)body_rate;
        (void)los_pred;
        return false;
    }

protected:
    ~NV_OpticalFlowLinks() = default;
};
