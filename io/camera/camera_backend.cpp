/*
 * Decides when one camera takes a picture, logs pictures and sends their feedback to the ground
 * station. Each update() handles video on arming, then a postponed request, then the feedback pin,
 * and last either the running interval series or the distance trigger. Picture requests meet in
 * take_picture(), which keeps the shortest interval, calls the camera kind's trigger_pic() and
 * renews the time and place that the next decisions start from. The pin's interrupt or timer only
 * stores a time and a count; update() turns them into a record and a message.
 */
#include "io/camera/camera_backend.h"

#include <stdlib.h>

#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "gcs/gcs.h"
#include "io/camera/camera.h"
#include "io/camera/camera_log_structure.h"

namespace {

// CAMERA_INFORMATION flags: the camera captures images.
constexpr uint32_t CAMERA_CAP_FLAGS_CAPTURE_IMAGE = 2;
// CAMERA_CAPTURE_STATUS image status.
constexpr uint8_t IMAGE_STATUS_IDLE = 0;
constexpr uint8_t IMAGE_STATUS_INTERVAL = 2;

float degrees_of(int32_t centidegrees)
{
    return float(centidegrees) * 0.01f;
}

// Altitudes of a location above sea level and above home, cm; without home, home is
// taken at sea level.
void altitudes_cm(const Location &loc, int32_t &amsl, int32_t &above_home)
{
    // Both outputs start as the location's own altitude because the results of the conversions are
    // not checked: a conversion that fails without writing leaves this value standing.
    amsl = loc.alt;
    above_home = loc.alt;
    loc.get_alt_cm(Location::AltFrame::ABSOLUTE, amsl);
    loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_home);
}

}  // namespace

NV_Camera_Backend::NV_Camera_Backend(NV_Camera &frontend, NV_Camera_Params &params, uint8_t instance)
    : _frontend(frontend), _params(params), _instance(instance)
{
}

uint16_t NV_Camera_Backend::duration_in_updates() const
{
    // Fractions of an update are dropped: 0.1 s gives 5 updates, 0.05 s gives 2. The limits matter
    // because converting a negative or too large float to uint16_t is undefined.
    return uint16_t(constrain_float(_params.trigger_duration.get() * UPDATES_PER_SECOND, 0.0f, 65535.0f));
}

// --- 50 Hz -------------------------------------------------------------------------------

void NV_Camera_Backend::update()
{
    record_video_on_arming();
    if (_trigger_pending) {
        take_picture();
    }
    check_feedback();
    // Any non-zero count means a running series, so -1 passes here and is never counted down. The
    // unsigned difference stays right when the millisecond clock wraps. The count is tested after
    // take_picture(), so a refused picture does not use one up.
    if (_interval.num_remaining != 0) {
        if (NV_HAL::millis() - _last_picture_time_ms > _interval.interval_ms && take_picture() &&
            _interval.num_remaining > 0) {
            _interval.num_remaining--;
        }
        // While a series runs, the distance trigger is not looked at.
        return;
    }
    take_picture_by_distance();
}

void NV_Camera_Backend::record_video_on_arming()
{
    if ((_params.options.get() & NV_Camera_Params::OPTION_RECORD_WHILE_ARMED) == 0) {
        return;
    }
    const bool armed = hal.util->get_soft_armed();
    if (armed == _last_is_armed) {
        return;
    }
    // Stored before the attempt, so a failure is reported once per arming change and not at 50 Hz.
    // It starts as false, so a vehicle that boots disarmed sends no stop.
    _last_is_armed = armed;
    if (!record_video(armed)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Camera: failed to %s recording", armed ? "start" : "stop");
    }
}

void NV_Camera_Backend::take_picture_by_distance()
{
    // Zero or a negative distance turns this trigger off and forgets the last location, so
    // switching it on later measures from where the vehicle is then.
    if (_params.trigg_dist.get() < FLT_EPSILON) {
        _last_location.zero();
        return;
    }
    NV_CameraLinks &links = NV_Camera::links();
    const NV_CameraLinks::GpsState gps = links.get_gps();
    // This return and the two after it keep _last_location. Movement meanwhile still counts, and a
    // picture can be due as soon as the fix, the mode or the roll allows it.
    if (gps.forced_off || gps.status < NV_CameraLinks::GPS_FIX_3D) {
        return;
    }
    if (_frontend.auto_only() && !_frontend.is_in_auto_mode()) {
        return;
    }
    const int16_t max_roll = _frontend.max_roll_deg();
    // A limit of 0 or below means no roll limit. With a limit of 30, a roll of -3100 centidegrees
    // is 31 degrees either way and blocks the picture.
    if (max_roll > 0 && fabsf(degrees_of(links.get_attitude().roll_cd)) > float(max_roll)) {
        return;
    }
    Location current;
    links.get_location(current);
    // Latitude and longitude both zero mean that there is no reference yet, so the first position
    // only becomes the starting point.
    if (_last_location.lat == 0 && _last_location.lng == 0) {
        _last_location = current;
        return;
    }
    if (_last_location.lat == current.lat && _last_location.lng == current.lng) {
        return;
    }
    // take_picture() moves the reference only on success, so a refused picture is tried again at
    // the next update. With 25 m set, a picture taken at 25.3 m makes the next one due 25 m from
    // there.
    if (current.get_distance(_last_location) >= _params.trigg_dist.get()) {
        take_picture();
    }
}

// --- Pictures ----------------------------------------------------------------------------

bool NV_Camera_Backend::take_picture()
{
    // Done before the trigger so that the pin is already watched when the shutter moves. Later
    // calls return at once.
    setup_feedback_callback();
    const uint32_t now = NV_HAL::millis();
    // Seconds become milliseconds, so 0.5 gives 500. The upper limit keeps the value within
    // uint32_t, and 0 never postpones a picture. A request that comes too early returns false but
    // stays pending for update().
    if (now - _last_picture_time_ms < uint32_t(constrain_float(_params.interval_min.get() * 1000.0f, 0.0f, 1e9f))) {
        _trigger_pending = true;
        return false;
    }
    _trigger_pending = false;
    if (!trigger_pic()) {
        return false;
    }
    // Counted before log_picture() so that the record carries the new number; the first picture is
    // 1, and the 16-bit number wraps to 0 after 65535.
    _image_index++;
    _last_picture_time_ms = now;
    // Stored for every picture, whatever asked for it, so the distance trigger measures from the
    // latest one.
    NV_Camera::links().get_location(_last_location);
    log_picture();
    return true;
}

void NV_Camera_Backend::take_multiple_pictures(uint32_t interval_ms, int16_t total_num)
{
    // Replaces a series that is still running. Nothing is taken here: update() takes the first
    // picture once the last one is older than the interval.
    _interval.interval_ms = interval_ms;
    _interval.num_remaining = total_num;
}

void NV_Camera_Backend::stop_capture()
{
    _interval.interval_ms = 0;
    _interval.num_remaining = 0;
}

void NV_Camera_Backend::control(float session, float zoom_pos, float zoom_step, float focus_lock,
                                int32_t shooting_cmd, int32_t cmd_id)
{
    (void)session, (void)zoom_pos, (void)zoom_step, (void)focus_lock, (void)cmd_id;
    if (shooting_cmd == 1) {
        take_picture();
    }
}

// With a feedback pin the real moment comes later, from the pin.
void NV_Camera_Backend::log_picture()
{
    // No time is passed with either record below, so write_camera_record() stamps them with the
    // present time.
    if (has_feedback_pin()) {
        write_camera_record(LOG_TRIGGER_MSG);
        return;
    }
    prepare_feedback(NV_Camera::links().get_gps().epoch_usec);
    write_camera_record(LOG_CAMERA_MSG);
}

void NV_Camera_Backend::write_camera_record(uint8_t msg_type, uint64_t timestamp_us) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !logger->should_log(_frontend.log_camera_bit())) {
        return;
    }
    NV_CameraLinks &links = NV_Camera::links();
    Location current;
    links.get_location(current);
    const NV_CameraLinks::Attitude attitude = links.get_attitude();
    const NV_CameraLinks::GpsState gps = links.get_gps();
    int32_t altitude, altitude_rel;
    altitudes_cm(current, altitude, altitude_rel);
    const bool gps_3d = !gps.forced_off && gps.status >= NV_CameraLinks::GPS_FIX_3D;
    // The values are matched to the fields of log_Camera by position, so both orders must change
    // together. Yaw is unsigned because 36000 centidegrees would not fit int16_t, while 18000 of
    // roll does.
    const log_Camera pkt{
        LOG_PACKET_HEADER_INIT(msg_type),
        timestamp_us != 0 ? timestamp_us : NV_HAL::micros64(),
        _instance,
        _image_index,
        gps.week_ms,
        gps.week,
        current.lat,
        current.lng,
        altitude,
        altitude_rel,
        gps_3d ? gps.alt_cm : 0,
        int16_t(attitude.roll_cd),
        int16_t(attitude.pitch_cd),
        uint16_t(attitude.yaw_cd),
    };
    logger->WriteCriticalBlock(&pkt, sizeof(pkt));
}

// --- Feedback ----------------------------------------------------------------------------

void NV_Camera_Backend::setup_feedback_callback()
{
    // One of the two flags is set on the first successful pass, so there is a single source of
    // shutter moments.
    if (!has_feedback_pin() || _isr_installed || _timer_installed) {
        return;
    }
    const uint8_t pin = uint8_t(_params.feedback_pin.get());
    const bool active_high = _params.feedback_polarity.get() == 1;
    // Pulled away from the shutter level while idle.
    hal.gpio->pinMode(pin, 0);
    hal.gpio->write(pin, active_high ? 0 : 1);
    const auto handler =
        NV_HAL::GPIO::irq_handler_fn_t::bind<NV_Camera_Backend, &NV_Camera_Backend::feedback_pin_isr>(this);
    if (hal.gpio->attach_interrupt(pin, handler,
                                   active_high ? NV_HAL::GPIO::INTERRUPT_RISING : NV_HAL::GPIO::INTERRUPT_FALLING)) {
        _isr_installed = true;
        return;
    }
    // Read before the timer starts, so that the level already on the pin is not taken for a
    // change.
    _last_pin_state = hal.gpio->read(pin);
    hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&NV_Camera_Backend::feedback_pin_timer, NV_Camera_Backend));
    _timer_installed = true;
}

void NV_Camera_Backend::feedback_pin_isr(uint8_t, bool, uint32_t timestamp_us)
{
    // The time is written before the count, and check_feedback() reads them the other way round,
    // so a new count never comes with the time of an older moment.
    _feedback_timestamp_us = timestamp_us;
    _feedback_trigger_count = _feedback_trigger_count + 1;
}

void NV_Camera_Backend::feedback_pin_timer()
{
    const uint8_t level = hal.gpio->read(uint8_t(_params.feedback_pin.get()));
    if (level == _last_pin_state) {
        return;
    }
    _last_pin_state = level;
    // Both edges update the stored level, but only the one that arrives at the shutter level
    // counts, giving one moment per pulse.
    if (level == uint8_t(_params.feedback_polarity.get())) {
        _feedback_timestamp_us = NV_HAL::micros();
        _feedback_trigger_count = _feedback_trigger_count + 1;
    }
}

void NV_Camera_Backend::check_feedback()
{
    const uint32_t count = _feedback_trigger_count;
    if (count == _feedback_trigger_logged_count) {
        return;
    }
    // The age below is a 32-bit difference, which survives a wrap: a stamp of 4294967000 seen when
    // the clock reads 704 is 1000 us old.
    const uint32_t timestamp32 = _feedback_timestamp_us;
    // Must be set before prepare_feedback(), which copies it into the message. Several moments
    // between two updates give one record with the latest time, while the count covers them all.
    _feedback_trigger_logged_count = count;
    // The moment on the 64-bit clock, for the message as for the record: the 32-bit
    // microseconds wrap after 71 minutes.
    const uint64_t timestamp_us = NV_HAL::micros64() - (NV_HAL::micros() - timestamp32);
    prepare_feedback(timestamp_us);
    write_camera_record(LOG_CAMERA_MSG, timestamp_us);
}

void NV_Camera_Backend::prepare_feedback(uint64_t timestamp_us)
{
    NV_CameraLinks &links = NV_Camera::links();
    links.get_location(_feedback.location);
    const NV_CameraLinks::Attitude attitude = links.get_attitude();
    _feedback.timestamp_us = timestamp_us;
    _feedback.roll_cd = attitude.roll_cd;
    _feedback.pitch_cd = attitude.pitch_cd;
    _feedback.yaw_cd = attitude.yaw_cd;
    _feedback.feedback_trigger_logged_count = uint16_t(_feedback_trigger_logged_count);
    // Only the message's id is handed over; send_camera_feedback() fills the message from the copy
    // in _feedback, so it shows the position and attitude captured here.
    if (GCS *front = GCS::get_singleton()) {
        front->send_message(MSG_CAMERA_FEEDBACK);
    }
}

// --- Messages ----------------------------------------------------------------------------

void NV_Camera_Backend::send_camera_feedback(mavlink_channel_t chan) const
{
    int32_t alt_msl_cm = 0, alt_rel_cm = 0;
    // Until a location has been stored, both altitudes go out as 0.
    if (_feedback.location.initialised()) {
        altitudes_cm(_feedback.location, alt_msl_cm, alt_rel_cm);
    }
    mavlink_camera_feedback_t packet{};
    packet.time_usec = _feedback.timestamp_us;
    packet.lat = _feedback.location.lat;
    packet.lng = _feedback.location.lng;
    packet.alt_msl = float(alt_msl_cm) * 0.01f;
    packet.alt_rel = float(alt_rel_cm) * 0.01f;
    packet.roll = degrees_of(_feedback.roll_cd);
    packet.pitch = degrees_of(_feedback.pitch_cd);
    packet.yaw = degrees_of(_feedback.yaw_cd);
    packet.foc_len = 0.0f;
    packet.img_idx = _image_index;
    packet.target_system = 0;
    packet.cam_idx = _instance;
    packet.flags = 0;  // a photo
    packet.completed_captures = _feedback.feedback_trigger_logged_count;
    mavlink_msg_camera_feedback_send_struct(chan, &packet);
}

void NV_Camera_Backend::send_camera_information(mavlink_channel_t chan) const
{
    mavlink_camera_information_t packet{};
    packet.time_boot_ms = NV_HAL::millis();
    packet.focal_length = log_no_value();
    packet.sensor_size_h = log_no_value();
    packet.sensor_size_v = log_no_value();
    packet.flags = CAMERA_CAP_FLAGS_CAPTURE_IMAGE;
    mavlink_msg_camera_information_send_struct(chan, &packet);
}

void NV_Camera_Backend::send_camera_settings(mavlink_channel_t chan) const
{
    mavlink_camera_settings_t packet{};
    packet.time_boot_ms = NV_HAL::millis();
    packet.mode_id = 0;  // images
    packet.zoomLevel = log_no_value();
    packet.focusLevel = log_no_value();
    mavlink_msg_camera_settings_send_struct(chan, &packet);
}

void NV_Camera_Backend::send_camera_capture_status(mavlink_channel_t chan) const
{
    mavlink_camera_capture_status_t packet{};
    packet.time_boot_ms = NV_HAL::millis();
    packet.image_status = _interval.num_remaining > 0 ? IMAGE_STATUS_INTERVAL : IMAGE_STATUS_IDLE;
    packet.video_status = 0;
    // The message carries seconds, so 1500 ms is sent as 1.5.
    packet.image_interval = float(_interval.interval_ms) * 0.001f;
    packet.recording_time_ms = 0;
    packet.available_capacity = log_no_value();
    packet.image_count = _image_index;
    mavlink_msg_camera_capture_status_send_struct(chan, &packet);
}
