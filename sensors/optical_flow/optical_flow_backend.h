#pragma once

// The base of the flow sensors' drivers: the front end they report to, the mutex that
// guards what a bus or CAN thread gathers for the main thread, and the corrections every
// driver applies (the scale factors of FLOW_FXSCALER and FLOW_FYSCALER and the sensor's
// yaw on the vehicle, FLOW_ORIENT_YAW).

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/math/vector2.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/optical_flow/optical_flow.h"

class FlowGyroSum;

class OpticalFlow_backend {
public:
    explicit OpticalFlow_backend(NV_OpticalFlow &frontend) : frontend(frontend) {}
    virtual ~OpticalFlow_backend() = default;
    OpticalFlow_backend(const OpticalFlow_backend &) = delete;
    OpticalFlow_backend &operator=(const OpticalFlow_backend &) = delete;

    virtual void init() {}
    // Main thread, at every front-end update.
    virtual void update() = 0;
    virtual void handle_msg(const mavlink_message_t &msg) { (void)msg; }

protected:
    // Hands a state to the front end; main thread only.
    void _update_frontend(const NV_OpticalFlow::OpticalFlow_state &state) { frontend.update_state(state); }
    // Rotates `v` by the sensor's yaw on the vehicle.
    void _applyYaw(Vector2f &v) const;
    // The x and y scale factors, 1 + scaler / 1000.
    Vector2f _flowScaler() const;
    // A raw flow (x, y) scaled per axis by `_flowScaler` and `factor`.
    Vector2f scaled_flow(float x, float y, float factor) const;
    // For the sensors without rates of their own: hands on a state of `quality` whose
    // flow is `raw` x `factor` (scaled and turned) and whose body rate is the gyro's
    // mean, or without rates when `in_window` is false; the gyro sum starts again.
    void publish_with_gyro(uint8_t quality, bool in_window, const Vector2f &raw, float factor, FlowGyroSum &gyro);

    NV_OpticalFlow &frontend;
    HAL_Semaphore _sem;
};

// The estimator's gyro summed over the front-end updates between two states, for the
// sensors that give no rates of their own.
class FlowGyroSum {
public:
    static constexpr uint16_t MAX_SAMPLES = 1000;
    // At the limit the sum either stops growing or starts again.
    enum class AtLimit : uint8_t { hold, restart };

    explicit FlowGyroSum(AtLimit at_limit) : _at_limit(at_limit) {}
    // Adds the estimator's gyro x and y.
    void add();
    // The mean of the samples, zero without any.
    Vector2f average() const;
    void clear();

private:
    const AtLimit _at_limit;
    Vector2f _sum;
    uint16_t _count = 0;
};

// Motion counts and qualities summed over the readings between two states.
class FlowCountSum {
public:
    void add(int16_t x, int16_t y, uint8_t quality);
    uint16_t count() const { return _count; }
    // Means of the readings; zero without any.
    Vector2f mean() const;
    float mean_quality() const;
    void clear() { *this = FlowCountSum(); }

private:
    int32_t _x = 0;
    int32_t _y = 0;
    uint32_t _quality = 0;
    uint16_t _count = 0;
};
