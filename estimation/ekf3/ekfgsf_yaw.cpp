/*
 * Estimates yaw from IMU deltas and horizontal velocity alone, by running a bank of models that
 * start at evenly spread yaws and weighting each by how well it predicts the velocity. update()
 * takes each IMU sample: it aligns tilt once, then advances each model's attitude and, while
 * fusion runs, its three-state filter of north velocity, east velocity and yaw. fuseVelData()
 * seeds the bank on its first accepted velocity and afterwards corrects the filters and reweights
 * them. _vel_fuse_running gates the filters, the getters and the log, while _run_ekf_gsf,
 * refreshed by update(), decides whether velocities are accepted.
 */
#include "estimation/ekf3/ekfgsf_yaw.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"

namespace {

constexpr float ACCEL_NORM_MIN_SQ = 77.89801f;   // (0.9 g)^2
constexpr float ACCEL_NORM_MAX_SQ = 116.3662f;   // (1.1 g)^2
constexpr float GYRO_BIAS_LIMIT = 0.08726646f;   // rad/s, 5 deg/s
constexpr float BIAS_LEARN_RATE_SQ = 0.030625f;  // (rad/s)^2, below 0.175 rad/s
constexpr float VARIANCE_FLOOR = 1e-6f;
// Weights are updated by multiplication, so one that reached zero could never recover; the floor
// keeps each hypothesis alive.
constexpr float WEIGHT_FLOOR = 1e-5f;
// One sigma is 36 deg, half the spacing between models, so neighbouring hypotheses meet at one
// sigma.
constexpr float INITIAL_YAW_VARIANCE = 0.3947842f;  // (pi/5)^2
constexpr float FIRST_MODEL_YAW = -2.5132742f;      // -144 deg
constexpr float MODEL_YAW_SPACING = 1.2566371f;     // 72 deg

float sq(float x) { return x * x; }

// nu' S^-1 nu of a 2x2 inverse.
float normalised_innovation_squared(const float (&S_inv)[2][2], const float (&innov)[2])
{
    return innov[0] * (S_inv[0][0] * innov[0] + S_inv[0][1] * innov[1]) +
           innov[1] * (S_inv[1][0] * innov[0] + S_inv[1][1] * innov[1]);
}

}  // namespace

EKFGSF_yaw::EKFGSF_yaw()
    : _yaw_rate_noise(0.1f),
      _accel_noise(2.0f),
      _tilt_gain(0.2f),
      _gyro_bias_gain(0.04f),
      _accel_filter_ratio(10.0f)
{
}

// The gain peaks at 0.2 when the measured acceleration is 1 g and fades as r departs from it.
// Without airspeed, r = 0.75 and r = 1.25 both give 0.05, and it is zero up to 0.5 and from 1.5.
// With airspeed, r = 1.5 still gives 0.05, which leaves room for the extra load of a turn.
float EKFGSF_yaw::tilt_gain_for(float r, float tas)
{
    constexpr float k = 0.2f;
    if (r > 1.0f) {
        if (tas >= FLT_EPSILON) {
            return k * sq(2.0f - r);
        }
        return r > 1.5f ? 0.0f : k * sq(3.0f - 2.0f * r);
    }
    return r > 0.5f ? k * sq(2.0f * r - 1.0f) : 0.0f;
}

void EKFGSF_yaw::update(const Vector3f &del_ang, const Vector3f &del_vel, float del_ang_dt, float del_vel_dt,
                        bool run, float tas)
{
    _del_ang = del_ang;
    _del_vel = del_vel;
    _del_ang_dt = del_ang_dt;
    _del_vel_dt = del_vel_dt;
    _run_ekf_gsf = run;
    _true_airspeed = tas;

    // With the default gains this is 2 x dt, a time constant of 0.5 s: a 0.01 s sample gets weight
    // 0.02. The cap stops a long step from overshooting the new sample.
    const float alpha = fminf(del_vel_dt * _tilt_gain * _accel_filter_ratio, 1.0f);
    const Vector3f accel = del_vel / fmaxf(del_vel_dt, 0.001f);
    _ahrs_accel = _ahrs_accel * (1.0f - alpha) + accel * alpha;

    // Nothing is predicted until one sample lies between 0.9 and 1.1 g, when the specific force is
    // close to gravity's reaction and can stand for the vertical. The filter is then restarted
    // from that sample.
    if (!_tilt_aligned) {
        const float accel_norm_sq = accel.length_squared();
        if (accel_norm_sq > ACCEL_NORM_MIN_SQ && accel_norm_sq < ACCEL_NORM_MAX_SQ) {
            alignTilt();
            _tilt_aligned = true;
            _ahrs_accel = accel;
        }
        return;
    }

    // Both values are shared by all models in predictAHRS(), so they must be set before the loop.
    _ahrs_accel_norm = _ahrs_accel.length();
    _ahrs_accel_gain = tilt_gain_for(_ahrs_accel_norm / GRAVITY_MSS, _true_airspeed);

    for (uint8_t i = 0; i < N_MODELS; i++) {
        // The attitude goes first because predict() takes its yaw and its velocity rotation from
        // the updated matrix.
        predictAHRS(i);
        if (_vel_fuse_running) {
            predict(i);
        }
    }
    // Once run is withdrawn the bank counts as stopped, and the next accepted velocity seeds it
    // again instead of correcting stale states.
    if (_vel_fuse_running && !_run_ekf_gsf) {
        _vel_fuse_running = false;
    }
    update_composite();
}

// Yaws are averaged as unit vectors, so equal weights at 179 and -179 deg give 180 and not 0. The
// variance adds each model's squared distance from the composite to its own variance: two equal
// models at ±10 deg add 0.0305 rad².
void EKFGSF_yaw::update_composite()
{
    float sin_sum = 0.0f;
    float cos_sum = 0.0f;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        sin_sum += _weights[i] * sinf(_ekf[i].X[2]);
        cos_sum += _weights[i] * cosf(_ekf[i].X[2]);
    }
    _gsf_yaw = atan2f(sin_sum, cos_sum);
    _gsf_yaw_variance = 0.0f;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        _gsf_yaw_variance += _weights[i] * (_ekf[i].P[2][2] + sq(wrap_PI(_ekf[i].X[2] - _gsf_yaw)));
    }
}

void EKFGSF_yaw::fuseVelData(const Vector2f &vel, float vel_acc)
{
    if (!_run_ekf_gsf) {
        return;
    }
    // The reported accuracy is held to at least 0.5 m/s, so the variance never drops below 0.25.
    const float obs_variance = sq(fmaxf(vel_acc, 0.5f));
    if (!_vel_fuse_running) {
        // The reset must come first, as it wipes the states and clears both flags. Since
        // _run_ekf_gsf is now false, further velocities are ignored until update() sets it again.
        resetEKFGSF();
        for (EkfModel &m : _ekf) {
            m.X[0] = vel.x;
            m.X[1] = vel.y;
            m.P[0][0] = obs_variance;
            m.P[1][1] = obs_variance;
        }
        alignYaw();
        _vel_fuse_running = true;
        return;
    }
    bool all_corrected = true;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        // The &= does not short-circuit, so each model is corrected even after one fails. Weights
        // change only when all succeeded.
        all_corrected &= correct(i, vel, obs_variance);
    }
    if (all_corrected) {
        update_weights();
    }
}

// Bayes' rule: the old weight times the likelihood of the latest innovation, then normalised to a
// sum of 1. The clip count records how many models hit the floor.
void EKFGSF_yaw::update_weights()
{
    _n_clips = 0;
    float new_weights[N_MODELS];
    float total = 0.0f;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        new_weights[i] = gaussianDensity(i) * _weights[i];
        if (new_weights[i] < WEIGHT_FLOOR) {
            new_weights[i] = WEIGHT_FLOOR;
            _n_clips++;
        }
        total += new_weights[i];
    }
    if (_n_clips < N_MODELS) {
        for (uint8_t i = 0; i < N_MODELS; i++) {
            _weights[i] = new_weights[i] / total;
        }
    } else {
        // Every hypothesis is implausible: start the bank afresh at the next velocity.
        resetEKFGSF();
    }
}

// The outputs are left untouched on false. The composite is refreshed by update(), so a velocity
// fused since then does not show in it yet.
bool EKFGSF_yaw::getYawData(float &yaw, float &yaw_variance, uint8_t *clip_count) const
{
    if (!_vel_fuse_running) {
        return false;
    }
    yaw = _gsf_yaw;
    yaw_variance = _gsf_yaw_variance;
    if (clip_count != nullptr) {
        *clip_count = _n_clips;
    }
    return true;
}

// Takes the weighted mean of the models' innovation lengths, so opposite innovations do not cancel
// out.
bool EKFGSF_yaw::getVelInnovLength(float &vel_innov_len) const
{
    if (!_vel_fuse_running) {
        return false;
    }
    vel_innov_len = 0.0f;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        vel_innov_len += _weights[i] * sqrtf(sq(_ekf[i].innov[0]) + sq(_ekf[i].innov[1]));
    }
    return true;
}

void EKFGSF_yaw::setGyroBias(const Vector3f &gyro_bias)
{
    for (AhrsModel &m : _ahrs) {
        m.gyro_bias = gyro_bias;
    }
}

// The rows of R are north, east and down in body axes, so R takes body vectors to NED. All models
// get the same attitude here; alignYaw() later separates them.
void EKFGSF_yaw::alignTilt()
{
    // The delta velocity reversed is the down axis seen in body axes; the body x axis
    // made horizontal is taken as north.
    const Vector3f down = -_del_vel.normalized();
    Vector3f north = Vector3f(1, 0, 0) - down * down.x;
    north.normalize();
    const Vector3f east = down % north;
    for (AhrsModel &m : _ahrs) {
        m.R = Matrix3f(north, east, down);
    }
}

// R.c.x nears ±1 when the nose is vertical and R.c.y when a wing is, the singular attitudes of
// 3-2-1 and 3-1-2. The smaller one picks the order; nose up gives 1 < 0, hence 3-1-2.
bool EKFGSF_yaw::use_321(const Matrix3f &R) { return fabsf(R.c.x) < fabsf(R.c.y); }

float EKFGSF_yaw::model_yaw(const Matrix3f &R)
{
    return use_321(R) ? atan2f(R.b.x, R.a.x) : atan2f(-R.a.y, R.b.y);
}

// Keeps each model's roll and pitch and replaces only its yaw. Without this step predict() would
// read one common yaw back from the matrices and the hypotheses would collapse. The order must
// match model_yaw() so that the same angle is read back.
void EKFGSF_yaw::alignYaw()
{
    for (uint8_t i = 0; i < N_MODELS; i++) {
        Matrix3f &R = _ahrs[i].R;
        const float yaw = wrap_PI(_ekf[i].X[2]);
        if (use_321(R)) {
            float roll, pitch, old_yaw;
            R.to_euler(&roll, &pitch, &old_yaw);
            R.from_euler(roll, pitch, yaw);
        } else {
            const Vector3f euler312 = R.to_euler312();
            R.from_euler312(euler312.x, euler312.y, yaw);
        }
    }
}

// Attitudes and gyro biases are kept, so the tilt survives a restart of the bank. With five models
// the yaws become -144, -72, 0, 72 and 144 deg at equal weights.
void EKFGSF_yaw::resetEKFGSF()
{
    _vel_fuse_running = false;
    _run_ekf_gsf = false;
    _gsf_yaw = 0.0f;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        _ekf[i] = EkfModel{};
        _ekf[i].X[2] = FIRST_MODEL_YAW + float(i) * MODEL_YAW_SPACING;
        _ekf[i].P[2][2] = INITIAL_YAW_VARIANCE;
        _weights[i] = 1.0f / float(N_MODELS);
    }
    _gsf_yaw_variance = INITIAL_YAW_VARIANCE;
}

void EKFGSF_yaw::predictAHRS(uint8_t i)
{
    AhrsModel &m = _ahrs[i];
    const Vector3f rate = _del_ang / _del_ang_dt;

    Vector3f correction;
    // A positive gain implies a norm above 0.5 g, so the division by it below cannot be by zero.
    if (_ahrs_accel_gain > 0.0f) {
        Vector3f accel = _ahrs_accel;
        // The removed term is the cross product of the body rate with a forward velocity
        // (airspeed, 0, 0).
        if (_true_airspeed >= FLT_EPSILON) {
            // Remove the centripetal acceleration of a coordinated turn.
            accel -= Vector3f(0.0f, _true_airspeed * rate.z, -_true_airspeed * rate.y);
        }
        // The cross product vanishes when the specific force points straight up in the model's
        // frame. At full gain a tilt error of 0.1 rad yields a rate of about 0.02 rad/s.
        correction = (m.R.c % accel) * (_ahrs_accel_gain / _ahrs_accel_norm);
    }

    // A correction that persists at low rotation rates is taken as gyro bias, so the bias
    // integrates its negative. A NaN would otherwise stay for good, each step building on the
    // last.
    if (rate.length_squared() < BIAS_LEARN_RATE_SQ) {
        m.gyro_bias -= correction * (_gyro_bias_gain * _del_ang_dt);
        if (m.gyro_bias.is_nan()) {
            m.gyro_bias.zero();
        }
        m.gyro_bias.x = constrain_float(m.gyro_bias.x, -GYRO_BIAS_LIMIT, GYRO_BIAS_LIMIT);
        m.gyro_bias.y = constrain_float(m.gyro_bias.y, -GYRO_BIAS_LIMIT, GYRO_BIAS_LIMIT);
        m.gyro_bias.z = constrain_float(m.gyro_bias.z, -GYRO_BIAS_LIMIT, GYRO_BIAS_LIMIT);
    }

    m.R = updateRotMat(m.R, _del_ang + (correction - m.gyro_bias) * _del_ang_dt);
}

Matrix3f EKFGSF_yaw::updateRotMat(const Matrix3f &R, const Vector3f &g)
{
    // First-order rotation R * (I + [g]x), then each row's length brought back towards 1.
    Matrix3f out = R;
    out.rotate(g);
    Vector3f *rows[] = {&out.a, &out.b, &out.c};
    for (Vector3f *row : rows) {
        // One Newton step towards unit length, without a square root: a row of length 1.01 is
        // scaled by 0.98995 to 0.99985. The rows are not made orthogonal to each other.
        const float length_sq = row->length_squared();
        if (length_sq >= FLT_EPSILON) {
            *row *= 1.5f - 0.5f * length_sq;
        }
    }
    return out;
}

void EKFGSF_yaw::predict(uint8_t i)
{
    EkfModel &m = _ekf[i];
    const Matrix3f &R = _ahrs[i].R;
    // Yaw is not integrated here but read from the attitude, so whatever changes X[2] must also
    // turn R or be lost at the next sample.
    m.X[2] = model_yaw(R);

    const Vector3f del_vel_ned = R * _del_vel;
    m.X[0] += del_vel_ned.x;
    m.X[1] += del_vel_ned.y;

    // P = F P F' + Q with F the identity except F[0][2] = -dVE and F[1][2] = dVN.
    float F[3][3] = {{1, 0, -del_vel_ned.y}, {0, 1, del_vel_ned.x}, {0, 0, 1}};
    float FP[3][3];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 3; c++) {
            FP[r][c] = F[r][0] * m.P[0][c] + F[r][1] * m.P[1][c] + F[r][2] * m.P[2][c];
        }
    }
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 3; c++) {
            m.P[r][c] = FP[r][0] * F[c][0] + FP[r][1] * F[c][1] + FP[r][2] * F[c][2];
        }
    }
    const float vel_noise = sq(_accel_noise * _del_vel_dt);
    m.P[0][0] += vel_noise;
    m.P[1][1] += vel_noise;
    m.P[2][2] += sq(_yaw_rate_noise * _del_ang_dt);
    forceSymmetry(i);
}

bool EKFGSF_yaw::correct(uint8_t i, const Vector2f &vel, float obs_variance)
{
    EkfModel &m = _ekf[i];
    // Predicted minus measured, which is why the correction below is subtracted. The innovation
    // and S are stored for gaussianDensity(), and the innovation also for the log.
    m.innov[0] = m.X[0] - vel.x;
    m.innov[1] = m.X[1] - vel.y;
    m.S[0][0] = m.P[0][0] + obs_variance;
    m.S[0][1] = m.P[0][1];
    m.S[1][0] = m.P[1][0];
    m.S[1][1] = m.P[1][1] + obs_variance;

    const float det = m.S[0][0] * m.S[1][1] - m.S[0][1] * m.S[1][0];
    // A near-singular S is refused before the states, P or the attitude change.
    if (fabsf(det) <= 1e-6f) {
        return false;
    }
    const float inv_det = 1.0f / det;
    const float S_inv[2][2] = {{m.S[1][1] * inv_det, -m.S[0][1] * inv_det},
                               {-m.S[1][0] * inv_det, m.S[0][0] * inv_det}};

    // Limit the state correction to that of a 5-sigma innovation.
    const float nis = normalised_innovation_squared(S_inv, m.innov);
    // A squared innovation of 100 gives a scale of 0.5. Only the state correction shrinks; P is
    // reduced with the full gain.
    const float scale = nis > 25.0f ? sqrtf(25.0f / nis) : 1.0f;

    // K = P H' S^-1, H picking the two velocity states.
    float K[3][2];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 2; c++) {
            K[r][c] = m.P[r][0] * S_inv[0][c] + m.P[r][1] * S_inv[1][c];
        }
    }
    // Built aside because rows 0 and 1 of P are read for each element.
    float P_new[3][3];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 3; c++) {
            P_new[r][c] = m.P[r][c] - (K[r][0] * m.P[0][c] + K[r][1] * m.P[1][c]);
        }
    }
    memcpy(m.P, P_new, sizeof(m.P));
    forceSymmetry(i);

    const float old_yaw = m.X[2];
    for (uint8_t r = 0; r < 3; r++) {
        m.X[r] -= scale * (K[r][0] * m.innov[0] + K[r][1] * m.innov[1]);
    }

    // Turn the attitude model about the vertical by the yaw correction.
    const float dyaw = m.X[2] - old_yaw;
    const float c = cosf(dyaw);
    const float s = sinf(dyaw);
    Matrix3f &R = _ahrs[i].R;
    // R.a is overwritten first, so its old value is kept for the R.b line. Without this turn the
    // next predict() would discard the yaw correction.
    const Vector3f row0 = R.a;
    R.a = row0 * c - R.b * s;
    R.b = row0 * s + R.b * c;
    return true;
}

// Likelihood of the innovation under a two-dimensional Gaussian with covariance S, both as left by
// the last correct() and without the 5-sigma limit. S = diag(0.5, 0.5) with zero innovation gives
// 2 / 2pi = 0.318.
float EKFGSF_yaw::gaussianDensity(uint8_t i) const
{
    const EkfModel &m = _ekf[i];
    const float det = m.S[0][0] * m.S[1][1] - m.S[0][1] * m.S[1][0];
    const float inv_det = det > 1e-12f ? 1.0f / det : 1e12f;
    const float S_inv[2][2] = {{m.S[1][1] * inv_det, -m.S[0][1] * inv_det},
                               {-m.S[1][0] * inv_det, m.S[0][0] * inv_det}};
    const float nis = normalised_innovation_squared(S_inv, m.innov);
    return sqrtf(inv_det) / NV_2PI * expf(-0.5f * nis);
}

void EKFGSF_yaw::forceSymmetry(uint8_t i)
{
    // Floor the variances, then make each off-diagonal pair its mean.
    float (&P)[3][3] = _ekf[i].P;
    for (uint8_t d = 0; d < 3; d++) {
        // Rounding in the covariance steps can push a variance to zero or below, so it is lifted
        // to 1e-6.
        P[d][d] = fmaxf(P[d][d], VARIANCE_FLOOR);
    }
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = r + 1; c < 3; c++) {
            const float mean = 0.5f * (P[r][c] + P[c][r]);
            P[r][c] = mean;
            P[c][r] = mean;
        }
    }
}

// Writes nothing unless the bank is running and a logger exists. Both records carry the same time
// and core so they can be paired.
void EKFGSF_yaw::Log_Write(uint64_t time_us, uint8_t id0, uint8_t id1, uint8_t core_index) const
{
    if (!_vel_fuse_running) {
        return;
    }
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    log_XKY0 yaw = zeroed_packet<log_XKY0>(id0);
    yaw.time_us = time_us;
    yaw.core = core_index;
    yaw.yaw_composite = wrap_360(degrees(_gsf_yaw));
    yaw.yaw_composite_stddev = _gsf_yaw_variance > 0.0f ? RAD_TO_DEG * sqrtf(_gsf_yaw_variance) : 0.0f;
    log_XKY1 innov = zeroed_packet<log_XKY1>(id1);
    innov.time_us = time_us;
    innov.core = core_index;
    for (uint8_t i = 0; i < N_MODELS; i++) {
        // A yaw of -144 deg is logged as 216.
        yaw.yaw[i] = wrap_360(degrees(_ekf[i].X[2]));
        yaw.weight[i] = _weights[i];
        innov.ivn[i] = _ekf[i].innov[0];
        innov.ive[i] = _ekf[i].innov[1];
    }
    logger->WriteBlock(&yaw, sizeof(yaw));
    logger->WriteBlock(&innov, sizeof(innov));
}
