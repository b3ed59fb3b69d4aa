/*
 * Corrects raw flow and averages what arrives between two states. A driver without rates of its
 * own feeds a FlowGyroSum, then calls publish_with_gyro, which scales, rotates, hands the state
 * over and empties the sum for the next interval. FlowCountSum does the same averaging for motion
 * counts, but its user clears it.
 */
#include "sensors/optical_flow/optical_flow_backend.h"

#include <float.h>
#include <math.h>

#include "core/math/math_util.h"

void OpticalFlow_backend::_applyYaw(Vector2f &v) const
{
    // The parameter is in hundredths of a degree: 9000 becomes 90 degrees. The smallest step, 0.01
    // degree, is about 0.00017 rad, so the test below skips just a yaw of 0.
    const float yaw = radians(frontend.yaw_cd() * 0.01f);
    if (fabsf(yaw) < FLT_EPSILON) {
        return;
    }
    v.rotate(yaw);
}

Vector2f OpticalFlow_backend::_flowScaler() const
{
    return Vector2f(1.0f + 0.001f * frontend.fx_scaler(), 1.0f + 0.001f * frontend.fy_scaler());
}

Vector2f OpticalFlow_backend::scaled_flow(float x, float y, float factor) const
{
    const Vector2f scaler = _flowScaler();
    return Vector2f(x * scaler.x * factor, y * scaler.y * factor);
}

void OpticalFlow_backend::publish_with_gyro(uint8_t quality, bool in_window, const Vector2f &raw, float factor,
                                            FlowGyroSum &gyro)
{
    NV_OpticalFlow::OpticalFlow_state state = {};
    state.surface_quality = quality;
    // Outside the window both rates stay zero, but the quality is still published and the gyro sum
    // still emptied, so old samples cannot leak into the next state.
    if (in_window) {
        state.flowRate = scaled_flow(raw.x, raw.y, factor);
        _applyYaw(state.flowRate);
        state.bodyRate = gyro.average();
    }
    _update_frontend(state);
    gyro.clear();
}

void FlowGyroSum::add()
{
    if (_count >= MAX_SAMPLES) {
        if (_at_limit == AtLimit::hold) {
            return;
        }
        // In restart mode the old samples are dropped and the present one becomes the first of a
        // new sum.
        clear();
    }
    const Vector3f gyro = NV_OpticalFlow::links().gyro();
    _sum += Vector2f(gyro.x, gyro.y);
    _count++;
}

Vector2f FlowGyroSum::average() const
{
    return _count == 0 ? Vector2f() : _sum / float(_count);
}

void FlowGyroSum::clear()
{
    _sum = Vector2f();
    _count = 0;
}

void FlowCountSum::add(int16_t x, int16_t y, uint8_t quality)
{
    // The cap also bounds the sums: 65535 readings of -32768 come to -2147450880, which still fits
    // in 32 bits.
    if (_count == UINT16_MAX) {
        return;
    }
    _x += x;
    _y += y;
    _quality += quality;
    _count++;
}

Vector2f FlowCountSum::mean() const
{
    return _count == 0 ? Vector2f() : Vector2f(float(_x), float(_y)) / float(_count);
}

float FlowCountSum::mean_quality() const
{
    return _count == 0 ? 0.0f : float(_quality) / float(_count);
}
