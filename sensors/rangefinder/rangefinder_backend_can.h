#pragma once

#include <stdint.h>

#include "board/hal/can_iface.h"
#include "sensors/rangefinder/rangefinder_backend.h"

class MultiCAN;

// The base of the sensors that send raw CAN frames: the driver's frames arrive on the CAN
// thread and add to a distance sum; each update takes the mean and applies the status
// rules and the timeout.
class NV_RangeFinder_Backend_CAN : public NV_RangeFinder_Backend {
public:
    // Registers with the CAN sensor drivers of `can_protocol` under `driver_name`.
    NV_RangeFinder_Backend_CAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                               uint8_t can_protocol, const char *driver_name);
    ~NV_RangeFinder_Backend_CAN() override;

    void update() override;

    // CAN thread, under the backend's semaphore: true when the frame was this sensor's
    // and used, so that no later driver sees it.
    virtual bool handle_frame(NV_HAL::CANFrame &frame) = 0;

    static const NV_Param::GroupInfo var_info[];

    NV_Int32 receive_id;  // the sensor's frame id; 0 takes any
    NV_Int32 snr_min;     // frames with a weaker signal are dropped; 0: none

protected:
    virtual uint32_t read_timeout_ms() const { return 200; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_RADAR; }

    // The mean of the distances since the last reading; false when none came.
    bool get_reading(float &reading_m);
    bool is_correct_id(uint32_t id) const;
    // Adds one frame's distance; the caller holds the semaphore.
    void accumulate_distance_m(float distance_m);

private:
    bool receive(NV_HAL::CANFrame &frame);

    MultiCAN *multican = nullptr;
    ReadingSum _readings;
};
