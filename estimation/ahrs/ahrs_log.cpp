// The estimate's log records.
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_log_structure.h"

// Writes up to two records after the filter's own: AHR2 for the estimator not in use and POS for
// the active one. Each is skipped when its source has no valid answer, so a gap in the log means
// no estimate rather than a zero position.
void NV_AHRS::Log_Write()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    EKF3.Log_Write();

    Vector3f euler;
    Location loc;
    Quaternion quat;
    // All three answers must hold, since the record has no field to mark a single one as invalid.
    if (get_secondary_attitude(euler) && get_secondary_position(loc) && get_secondary_quaternion(quat)) {
        // Fields follow the packed struct's order. Yaw needs the unsigned type because 35999
        // overflows int16_t, whose limit is 32767, while a roll of 180 degrees is 18000 and fits.
        // Altitude goes from cm to m: 12345 becomes 123.45.
        const log_AHRS pkt{LOG_PACKET_HEADER_INIT(LOG_AHR2_MSG),
                           NV_HAL::micros64(),
                           int16_t(to_centidegrees(euler.x)),
                           int16_t(to_centidegrees(euler.y)),
                           uint16_t(to_yaw_centidegrees(euler.z)),
                           float(loc.alt) * 0.01f,
                           loc.lat,
                           loc.lng,
                           quat.q1,
                           quat.q2,
                           quat.q3,
                           quat.q4};
        logger->WriteBlock(&pkt, sizeof(pkt));
    }

    if (get_location(loc)) {
        float home_d;
        get_relative_position_D_home(home_d);
        float origin_d;
        // Negation turns down into up, so -15 m down is logged as 15 m up; without an origin the
        // marker keeps the field from reading as height 0.
        const float rel_origin_alt = get_relative_position_D_origin(origin_d) ? -origin_d : log_no_value();
        const log_POS pkt{LOG_PACKET_HEADER_INIT(LOG_POS_MSG),
                          NV_HAL::micros64(),
                          loc.lat,
                          loc.lng,
                          float(loc.alt) * 0.01f,
                          -home_d,
                          rel_origin_alt};
        logger->WriteBlock(&pkt, sizeof(pkt));
    }
}

void NV_AHRS::Write_Attitude(const Vector3f &targets)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The target yaw is wrapped before the unsigned cast, so -9000 is logged as 27000. The errors
    // are scaled by 100 to keep two decimals in an integer: 0.25 becomes 25.
    const log_Attitude pkt{LOG_PACKET_HEADER_INIT(LOG_ATTITUDE_MSG),
                           NV_HAL::micros64(),
                           int16_t(targets.x),
                           int16_t(roll_sensor()),
                           int16_t(targets.y),
                           int16_t(pitch_sensor()),
                           uint16_t(wrap_360_cd(targets.z)),
                           uint16_t(yaw_sensor()),
                           uint16_t(get_error_rp() * 100.0f),
                           uint16_t(get_error_yaw() * 100.0f),
                           _active_EKF_type};
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_AHRS::Write_Origin(LogOriginType origin_type, const Location &loc)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const log_ORGN pkt{LOG_PACKET_HEADER_INIT(LOG_ORGN_MSG),
                       NV_HAL::micros64(),
                       uint8_t(origin_type),
                       loc.lat,
                       loc.lng,
                       loc.alt};
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_AHRS::Log_Write_Home_And_Origin()
{
    if (NV::logger() == nullptr) {
        return;
    }
    Location origin;
    // Asks the estimator and not the cached copy, so an origin set since the last update is logged
    // at once. Origin and home are independent: the call may write neither, one or both.
    if (_get_origin(origin)) {
        Write_Origin(LogOriginType::ekf_origin, origin);
    }
    if (_home_is_set) {
        Write_Origin(LogOriginType::ahrs_home, _home);
    }
}

void NV_AHRS::write_video_stabilisation()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    Quaternion quat;
    // The quaternion is built from the body-to-NED matrix as it stands; no trim rotation is
    // applied here, unlike in _get_quaternion.
    quat.from_rotation_matrix(_body_to_ned);
    // The accelerometer of the lane in use, as its bias is that lane's.
    const Vector3f accel = sensors().ins_accel(get_primary_accel_index()) - _accel_bias;
    const log_Video_Stabilisation pkt{LOG_PACKET_HEADER_INIT(LOG_VIDEO_STABILISATION_MSG),
                                      NV_HAL::micros64(),
                                      _gyro_estimate.x,
                                      _gyro_estimate.y,
                                      _gyro_estimate.z,
                                      accel.x,
                                      accel.y,
                                      accel.z,
                                      quat.q1,
                                      quat.q2,
                                      quat.q3,
                                      quat.q4};
    logger->WriteBlock(&pkt, sizeof(pkt));
}
