#pragma once

// A one-axis Kalman filter of a position and its velocity, driven by velocity changes:
// precision landing runs one per horizontal axis on the target's position relative to
// the vehicle.
class PosVelEKF {
public:
    void init(float pos, float pos_var, float vel, float vel_var);
    // Moves the state on by dt with the velocity change dvel, whose noise (a standard
    // deviation) grows the velocity's variance.
    void predict(float dt, float dvel, float dvel_noise);
    // Fuses a measured position z of variance r.
    void fusePos(float z, float r);
    // The squared innovation of z over its variance.
    float getPosNIS(float z, float r) const;

    float getPos() const { return _pos; }
    float getVel() const { return _vel; }

private:
    float _pos = 0.0f;
    float _vel = 0.0f;
    // Covariance: position, position-velocity, velocity.
    float _p00 = 0.0f;
    float _p01 = 0.0f;
    float _p11 = 0.0f;
};
