/*
 * Tracks one axis as position and velocity with a symmetric 2x2 covariance: init() seeds it,
 * predict() carries it through time, and fusePos() corrects both states through their correlation.
 */
#include "control/precland/posvel_ekf.h"

void PosVelEKF::init(float pos, float pos_var, float vel, float vel_var)
{
    _pos = pos;
    _vel = vel;
    _p00 = pos_var;
    _p01 = 0.0f;
    _p11 = vel_var;
}

void PosVelEKF::predict(float dt, float dvel, float dvel_noise)
{
    _pos += _vel * dt;
    _vel += dvel;
    // The order matters: each line needs the covariances from before the step.
    _p00 += 2.0f * _p01 * dt + _p11 * dt * dt;
    _p01 += _p11 * dt;
    _p11 += dvel_noise * dvel_noise;
}

void PosVelEKF::fusePos(float z, float r)
{
    const float s = _p00 + r;
    const float y = z - _pos;
    const float p01 = _p01;
    _pos += (_p00 / s) * y;
    _vel += (p01 / s) * y;
    _p00 = _p00 * r / s;
    _p01 = p01 * r / s;
    _p11 -= p01 * p01 / s;
}

float PosVelEKF::getPosNIS(float z, float r) const
{
    const float y = z - _pos;
    return y * y / (_p00 + r);
}
