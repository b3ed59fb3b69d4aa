/*
 * Answers the questions that lower layers, such as the board code, the logger, the barometer, the
 * motors and the estimator's users, ask of the vehicle. The methods are thin: they forward to the
 * global vehicle object, the board interface, the servo channels or the file system, and hand the
 * result back. That keeps those layers free of any dependence on the vehicle class. Apart from one
 * constant table of GPIO callbacks the code holds no state of its own, so a reading is as fresh as
 * the library behind it. Order matters only in board_setup.
 */
#include "vehicle/vehicle_links.h"

#include "board/chibios/gpio.h"
#include "board/chibios/rc_output_board_links.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "io/srv_channel/srv_channels.h"
#include "vehicle/raviri.h"

// The links go in before the two init calls, so that GPIO and output start-up can already ask
// which channels are GPIOs.
void VehicleBoardLinks::board_setup()
{
    // Which outputs are GPIOs is the servo functions'; the pin configuration is the
    // board configuration's.
    static const ChibiOS::GPIO::Links gpio_links{
        SRV_Channels::is_GPIO,
        [] { return NV::boardConfig()->get_alt_config(); },
    };
    // The cast is unchecked: hal.gpio has to be the ChibiOS driver.
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(gpio_links);
    ChibiOS::BoardRCOutputLinks::set_servo_links({SRV_Channels::is_GPIO, SRV_Channels::channel_function});
    hal.gpio->init();
    hal.rcout->init();
}

void VehicleBoardLinks::force_safety_off()
{
    hal.rcout->force_safety_off();
}

uint8_t VehicleBoardLinks::safety_switch_state()
{
    return uint8_t(hal.util->safety_switch_state());
}

bool VehicleBoardLinks::retry_mount()
{
    return NV::FS().retry_mount();
}

void VehicleBoardLinks::update_receive()
{
    raviri._gcs.update_receive();
}

void VehicleBoardLinks::update_send()
{
    raviri._gcs.update_send();
}

void VehicleBoardLinks::send_critical_text(const char *text)
{
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it is.
    raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "%s", text);
}

// Tests the channel's bit in the mask of outputs with the GPIO function: channel 3 is tested with
// 8. Channels count from 0 and must stay below 32 for the shift to be defined.
bool VehicleLoggerLinks::output_is_gpio(uint8_t chan)
{
    return (SRV_Channels::get_output_channel_mask(SRV_Channel::k_GPIO) & (1U << chan)) != 0;
}

uint8_t VehicleLoggerLinks::compass_count()
{
    return raviri.compass.get_count();
}

bool VehicleLoggerLinks::compass_sample(uint8_t instance, CompassSample &sample)
{
    return raviri.compass.log_sample(instance, sample);
}

void VehicleLoggerLinks::ahrs_update()
{
    raviri.ahrs.update(false);
}

// Gives an altitude only with a 3D fix or better and the GPS not disabled by force. Otherwise it
// returns false and leaves the caller's value untouched.
bool VehicleBaroLinks::gps_altitude_m(float &altitude_m)
{
    const NV_GPS &gps = raviri.gps;
    if (gps.is_force_disabled() || gps.status() < NV_GPS::FIX_3D) {
        return false;
    }
    // The location holds centimetres: 12345 becomes 123.45 m.
    altitude_m = float(gps.location().alt) * 0.01f;
    return true;
}

uint8_t VehicleDalLinks::baro_count()
{
    return raviri.barometer.num_instances();
}

uint8_t VehicleDalLinks::baro_primary()
{
    return raviri.barometer.get_primary();
}

bool VehicleDalLinks::baro_healthy(uint8_t instance)
{
    return raviri.barometer.healthy(instance);
}

float VehicleDalLinks::baro_altitude(uint8_t instance)
{
    return raviri.barometer.get_altitude(instance);
}

uint32_t VehicleDalLinks::baro_last_update_ms(uint8_t instance)
{
    return raviri.barometer.get_last_update(instance);
}

void VehicleDalLinks::baro_update_calibration()
{
    raviri.barometer.update_calibration();
}

float VehicleMotorsLinks::air_density_ratio()
{
    return raviri.barometer.get_air_density_ratio();
}

// The motors object is created at run time and may not exist yet. The mask is then written as 0
// and the result is false, which lets the caller tell "no motors yet" from a real mask.
bool VehicleInsLinks::motor_mask(uint32_t &mask) const
{
    mask = raviri.motors != nullptr ? raviri.motors->get_motor_mask() : 0;
    return raviri.motors != nullptr;
}

Vector3f VehicleEstimatorLinks::gyro()
{
    return raviri.ahrs.get_gyro();
}

// The gyro's component about the earth's vertical.
float VehicleEstimatorLinks::yaw_rate()
{
    // The third row of the body-to-NED matrix is the down axis seen from the body, so its dot
    // product with the gyro is the turn rate about the vertical. Level, the row is (0, 0, 1) and
    // the result is the gyro's z; rolled 90 degrees to the right it is (0, 1, 0) and the result is
    // the gyro's y. Using z alone would be wrong whenever the vehicle leans.
    const Matrix3f &dcm = raviri.ahrs.get_rotation_body_to_ned();
    return dcm.c * raviri.ahrs.get_gyro();
}

void VehicleEstimatorLinks::writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate,
                                             uint32_t time_ms, const Vector3f &pos_offset, float height_override)
{
    raviri.ahrs.writeOptFlowMeas(quality, flow_rate, body_rate, time_ms, pos_offset, height_override);
}

// The outputs are filled by the estimator through the references, and its return value is passed
// on unchanged; the caller has to check it before using them.
bool VehicleEstimatorLinks::getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate,
                                             Vector2f &los_pred)
{
    return raviri.ahrs.getOptFlowSample(time_ms, flow_rate, body_rate, los_pred);
}

bool VehicleEstimatorLinks::initialised()
{
    return raviri.ahrs.initialised();
}

bool VehicleEstimatorLinks::have_initial_yaw()
{
    return raviri.ahrs.have_initial_yaw();
}

bool VehicleEstimatorLinks::using_extnav_for_yaw()
{
    return raviri.ahrs.using_extnav_for_yaw();
}

float VehicleEstimatorLinks::yaw()
{
    return raviri.ahrs.get_yaw();
}

bool VehicleEstimatorLinks::get_quaternion(Quaternion &quat)
{
    return raviri.ahrs.get_quaternion(quat);
}

// As with the other getters that return bool, the estimator's verdict is handed on with no
// fallback value here.
bool VehicleEstimatorLinks::get_relative_position_NED_origin(Vector3f &pos)
{
    return raviri.ahrs.get_relative_position_NED_origin(pos);
}

void VehicleEstimatorLinks::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err,
                                            float ang_err, uint32_t time_ms, uint16_t delay_ms,
                                            uint32_t reset_time_ms)
{
    raviri.ahrs.writeExtNavData(pos, quat, pos_err, ang_err, time_ms, delay_ms, reset_time_ms);
}

void VehicleEstimatorLinks::writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms)
{
    raviri.ahrs.writeExtNavVelData(vel, err, time_ms, delay_ms);
}

void VehicleEstimatorLinks::writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles,
                                               float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                               const Vector3f &pos_offset)
{
    raviri.ahrs.writeBodyFrameOdom(quality, delta_pos, delta_angles, delta_time_s, time_ms, delay_ms, pos_offset);
}

bool VehicleFilesystemLinks::format()
{
    return NV::FS().format();
}

// Reports on the same file system object that format() acts on, so the two can be used together to
// start a format and follow it.
NV_Filesystem_Backend::FormatStatus VehicleFilesystemLinks::get_format_status() const
{
    return NV::FS().get_format_status();
}
