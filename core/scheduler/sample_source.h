#pragma once

// What paces the main loop: the inertial sensor front end returns from wait_for_sample
// when the next sample is ready.
class NV_SampleSource {
public:
    virtual void wait_for_sample() = 0;

protected:
    ~NV_SampleSource() = default;
};
