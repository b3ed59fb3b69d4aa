#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The Benewake serial lidars: the mean of the frames since the last update; a frame at
// the model's maximum, with bit 15 set or (TF02) with a weak signal is out of range.
class NV_RangeFinder_Benewake : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    // The distance the model reports when it sees nothing, cm.
    virtual uint16_t model_dist_max_cm() const = 0;
    // Whether frame byte 6 is a signal strength that can mark a reading out of range.
    virtual bool has_signal_byte() const { return false; }

    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    bool out_of_range(uint16_t distance_cm, uint8_t signal) const;

    BenewakeParser parser;
};

class NV_RangeFinder_Benewake_TF02 : public NV_RangeFinder_Benewake {
public:
    using NV_RangeFinder_Benewake::NV_RangeFinder_Benewake;

protected:
    uint16_t model_dist_max_cm() const override { return 2200; }
    bool has_signal_byte() const override { return true; }
};

class NV_RangeFinder_Benewake_TFMini : public NV_RangeFinder_Benewake {
public:
    using NV_RangeFinder_Benewake::NV_RangeFinder_Benewake;

protected:
    uint16_t model_dist_max_cm() const override { return 1200; }
};

class NV_RangeFinder_Benewake_TF03 : public NV_RangeFinder_Benewake {
public:
    using NV_RangeFinder_Benewake::NV_RangeFinder_Benewake;

protected:
    uint16_t model_dist_max_cm() const override { return 18000; }
};
