#pragma once

class Compass;

// In-flight calibration (COMPASS_LEARN 3): once the vehicle has flown for a while and the
// estimator's yaw estimator is confident of the yaw, the fixed-yaw calibration sets every
// compass's offsets from the earth's field expected at that yaw, and learning ends.
class CompassLearn {
public:
    explicit CompassLearn(Compass &compass);
    CompassLearn(const CompassLearn &) = delete;
    CompassLearn &operator=(const CompassLearn &) = delete;

    // On every compass read while COMPASS_LEARN is 3.
    void update();

private:
    Compass &_compass;
};
