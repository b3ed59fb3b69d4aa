// The sensor masks of SYS_STATUS: which subsystems exist, are in use and are healthy, read
// from the libraries each time they are asked for.
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "control/fence/fence.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "io/notify/notify.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/visual_odom/visual_odom.h"

namespace {

// MAV_SYS_STATUS_SENSOR bits.
constexpr uint32_t SENSOR_3D_GYRO = 0x1;
constexpr uint32_t SENSOR_3D_ACCEL = 0x2;
constexpr uint32_t SENSOR_3D_MAG = 0x4;
constexpr uint32_t SENSOR_ABSOLUTE_PRESSURE = 0x8;
constexpr uint32_t SENSOR_DIFFERENTIAL_PRESSURE = 0x10;
constexpr uint32_t SENSOR_GPS = 0x20;
constexpr uint32_t SENSOR_OPTICAL_FLOW = 0x40;
constexpr uint32_t SENSOR_VISION_POSITION = 0x80;
constexpr uint32_t SENSOR_MOTOR_OUTPUTS = 1U << 15;
constexpr uint32_t SENSOR_GEOFENCE = 1U << 20;
constexpr uint32_t SENSOR_AHRS = 1U << 21;
constexpr uint32_t SENSOR_LOGGING = 1U << 24;
constexpr uint32_t SENSOR_BATTERY = 1U << 25;
constexpr uint32_t SENSOR_PREARM_CHECK = 1U << 28;

// Holds references, so every bit set here lands directly in the caller's three mask variables.
struct Masks {
    uint32_t &present;
    uint32_t &enabled;
    uint32_t &health;

    // Each flag only ever adds its bit and a false one clears nothing, so the masks must be zeroed
    // before the first call, and a later false cannot take back an earlier true.
    void set(uint32_t bit, bool is_present, bool is_enabled, bool is_healthy)
    {
        if (is_present) {
            present |= bit;
        }
        if (is_enabled) {
            enabled |= bit;
        }
        if (is_healthy) {
            health |= bit;
        }
    }
};

void inertial_flags(Masks &m)
{
    // Set before the early return: with no inertial sensor library, or during calibration, gyro
    // and accelerometer still show as present but neither enabled nor healthy.
    m.present |= SENSOR_3D_GYRO | SENSOR_3D_ACCEL;
    const NV_InertialSensor *ins = NV::ins();
    if (ins == nullptr || ins->calibrating()) {
        return;
    }
    m.set(SENSOR_3D_ACCEL, true, true, ins->get_accel_health_all());
    // The gyros must also have calibrated successfully; the accelerometer bit above reflects
    // sensor health alone, and its calibration counts towards the AHRS bit instead.
    m.set(SENSOR_3D_GYRO, true, true, ins->get_gyro_health_all() && ins->gyro_calibrated_ok_all());
}

void estimate_flags(Masks &m)
{
    // The AHRS counts as present even before it is initialised; until then it is neither enabled
    // nor healthy.
    m.present |= SENSOR_AHRS;
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr || !ahrs->initialised()) {
        return;
    }
    const NV_InertialSensor *ins = NV::ins();
    // Accelerometer calibration matters only when the AHRS has inertial navigation. In that case a
    // missing inertial sensor library counts as uncalibrated.
    const bool calibrated = !ahrs->have_inertial_nav() || (ins != nullptr && ins->accel_calibrated_ok_all());
    m.set(SENSOR_AHRS, true, true, ahrs->healthy() && calibrated);
}

// A library that does not exist leaves its bit clear in all three masks. For one that exists but
// has no usable sensor, the leading `present &&` keeps the health bit clear too.
void position_sensor_flags(Masks &m, uint8_t min_gps_status)
{
    if (const Compass *compass = NV::compass()) {
        const bool present = compass->available() && compass->get_count() > 0;
        m.set(SENSOR_3D_MAG, present, present, present && compass->healthy());
    }
    if (const NV_Baro *baro = NV::baro()) {
        const bool present = baro->num_instances() > 0;
        m.set(SENSOR_ABSOLUTE_PRESSURE, present, present, present && baro->all_healthy());
    }
    if (const NV_GPS *gps = NV::gps()) {
        const bool present = gps->status() > NV_GPS::NO_GPS;
        // A receiver can be present and enabled yet unhealthy because its fix is below
        // `min_gps_status`, which the caller supplies.
        m.set(SENSOR_GPS, present, present, present && gps->is_healthy() && gps->status() >= min_gps_status);
    }
    if (const NV_Airspeed *airspeed = NV::airspeed()) {
        if (airspeed->enabled()) {
            const bool used = airspeed->use();
            // A sensor that is enabled but not used shows as present and not enabled, and its
            // health rests on all_healthy() alone; once it is used, healthy() must hold as well.
            m.set(SENSOR_DIFFERENTIAL_PRESSURE, true, used, airspeed->all_healthy() && (!used || airspeed->healthy()));
        }
    }
    if (const NV_OpticalFlow *flow = NV::opticalflow()) {
        const bool present = flow->enabled();
        m.set(SENSOR_OPTICAL_FLOW, present, present, present && flow->healthy());
    }
    if (const NV_VisualOdom *visual_odom = NV::visualodom()) {
        const bool present = visual_odom->enabled();
        m.set(SENSOR_VISION_POSITION, present, present, present && visual_odom->healthy());
    }
}

void system_flags(Masks &m)
{
    const NV_BattMonitor *battery = NV::battery();
    const bool batteries = battery != nullptr && battery->num_instances() > 0;
    // With no battery monitor at all the bit reads present, not enabled and healthy, so its
    // absence is not reported as a fault. A failsafe that has triggered makes it unhealthy.
    m.set(SENSOR_BATTERY, true, batteries, battery == nullptr || (battery->healthy() && !battery->has_failsafed()));

    const NV_Logger *logger = NV::logger();
    const NV_GPS *gps = NV::gps();
    // Logging on the GPS counts too: its failure clears the logging health even while the logger
    // itself works.
    const bool gps_logging_failed = gps != nullptr && gps->logging_failed();
    if (logger != nullptr) {
        m.set(SENSOR_LOGGING, logger->logging_present(), logger->logging_enabled(),
              !logger->logging_failed() && !gps_logging_failed);
    }

    const bool safety_on = hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED;
    // The safety switch shows up only in the enabled mask; outputs are reported present and
    // healthy either way.
    m.set(SENSOR_MOTOR_OUTPUTS, true, !safety_on, true);

    if (const SK_Fence *fence = NV::fence()) {
        m.set(SENSOR_GEOFENCE, fence->sys_status_present(), fence->sys_status_enabled(), !fence->sys_status_failed());
    }

    // Whether any arming check is enabled is the vehicle's to add.
    m.set(SENSOR_PREARM_CHECK, true, false, hal.util->get_soft_armed() || NV_Notify::flags.prearm_passed);
}

}  // namespace

void GCS::update_sensor_status_flags()
{
    // Masks::set() only adds bits, so without this reset a sensor that failed would keep its old
    // health bit.
    control_sensors_present = 0;
    control_sensors_enabled = 0;
    control_sensors_health = 0;
    Masks m{control_sensors_present, control_sensors_enabled, control_sensors_health};
    estimate_flags(m);
    position_sensor_flags(m, min_status_for_gps_healthy());
    system_flags(m);
    inertial_flags(m);
    // Runs last, once the common bits are filled in, so the vehicle works on complete masks.
    update_vehicle_sensor_status_flags();
}

void GCS::get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &health)
{
    update_sensor_status_flags();
    present = control_sensors_present;
    enabled = control_sensors_enabled;
    health = control_sensors_health;
}
