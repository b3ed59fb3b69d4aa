/*
 * Creates a backend for each configured camera and routes picture, video, zoom, focus and tracking
 * requests to them, whether they come from direct calls or from MAVLink commands. init() must run
 * first: it carries old settings over, then builds the backends and picks the first one as
 * primary. Requests without an instance go to every camera for pictures, and to the primary alone
 * for video and the other controls. Methods hold _rsem while they touch the backends, and since
 * the command handlers call other locking methods under it, the semaphore must let its own thread
 * take it again.
 */
#include "io/camera/camera.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <new>

#include "board/hal/semaphores.h"
#include "core/math/math_util.h"
#include "io/camera/camera_relay.h"
#include "io/camera/camera_servo.h"
#include "io/srv_channel/srv_channels.h"

NV_Camera *NV_Camera::_singleton;

namespace {

// The attitude reference's and the GPS front end's answers.
struct DefaultLinks : NV_CameraLinks {
} default_links;
// One for the whole program, not per camera object, and not owned: an installed object has to
// outlive its use here. It starts at the defaults, so links() can be called before set_links().
NV_CameraLinks *installed_links = &default_links;

// The camera commands, by MAVLink number.
enum CameraCommand : uint16_t {
    MAV_CMD_DO_DIGICAM_CONFIGURE = 202,
    MAV_CMD_DO_DIGICAM_CONTROL = 203,
    MAV_CMD_DO_SET_CAM_TRIGG_DIST = 206,
    MAV_CMD_SET_CAMERA_ZOOM = 531,
    MAV_CMD_SET_CAMERA_FOCUS = 532,
    MAV_CMD_IMAGE_START_CAPTURE = 2000,
    MAV_CMD_IMAGE_STOP_CAPTURE = 2001,
    MAV_CMD_CAMERA_TRACK_POINT = 2004,
    MAV_CMD_CAMERA_TRACK_RECTANGLE = 2005,
    MAV_CMD_CAMERA_STOP_TRACKING = 2010,
    MAV_CMD_VIDEO_START_CAPTURE = 2500,
    MAV_CMD_VIDEO_STOP_CAPTURE = 2501,
};

// SET_CAMERA_ZOOM and SET_CAMERA_FOCUS param1 values.
constexpr float ZOOM_TYPE_CONTINUOUS = 1.0f;
constexpr float ZOOM_TYPE_RANGE = 2.0f;
constexpr float FOCUS_TYPE_CONTINUOUS = 1.0f;
constexpr float FOCUS_TYPE_RANGE = 2.0f;

// The old single-camera group: element indexes and their types.
constexpr uint8_t OLD_TRIGGER_TYPE_INDEX = 0;
constexpr uint8_t OLD_DURATION_INDEX = 1;  // tenths of a second
constexpr uint8_t OLD_MIN_INTERVAL_INDEX = 6;  // ms
struct OldRow {
    uint8_t index;
    nv_var_type type;
    const char *new_name;
};
// These values are copied as they are. Trigger type, duration and interval are missing here
// because convert_params() has to change their values.
constexpr OldRow OLD_ROWS[] = {
    {2, nv_var_type::INT16, "CAM1_SERVO_ON"},    {3, nv_var_type::INT16, "CAM1_SERVO_OFF"},
    {4, nv_var_type::FLOAT, "CAM1_TRIGG_DIST"},  {5, nv_var_type::INT8, "CAM1_RELAY_ON"},
    {8, nv_var_type::INT8, "CAM1_FEEDBAK_PIN"}, {9, nv_var_type::INT8, "CAM1_FEEDBAK_POL"},
};

// IMAGE_START_CAPTURE takes one picture for a count of 1, or for no count and no interval.
bool is_single_picture(float interval_s, float count)
{
    // A count of 0 with an interval of 2 s is not a single picture: it asks for a series without
    // end.
    return is_equal(count, 1.0f) || (is_zero(interval_s) && is_zero(count));
}

MAV_RESULT accepted_or(bool ok, MAV_RESULT otherwise)
{
    return ok ? MAV_RESULT_ACCEPTED : otherwise;
}

}  // namespace

// Old and new settings share this group's indexes. 0 to 6, 8 and 9 belong to the old single camera
// and are still read by convert_params(), so a new row must not take one of them. The two nested
// rows map to consecutive elements of _params, the second one element's size further on.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Camera::var_info[] = {
    // Distance pictures only while the roll stays within this many degrees; 0 no limit.
    PARAM_ROW("_MAX_ROLL", 7, NV_Camera, _max_roll, 0),
    // Distance pictures only in Auto.
    PARAM_ROW("_AUTO_ONLY", 10, NV_Camera, _auto_mode_only, 0),
    {"1_", int32_t(offsetof(NV_Camera, _params)), NV_Param::group(NV_Camera_Params::var_info),
     NV_Param::FLAG_NESTED_OFFSET, 12, nv_var_type::GROUP},
    {"2_", int32_t(offsetof(NV_Camera, _params) + sizeof(NV_Camera_Params)), NV_Param::group(NV_Camera_Params::var_info),
     NV_Param::FLAG_NESTED_OFFSET, 13, nv_var_type::GROUP},
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Camera::NV_Camera(uint32_t log_camera_bit) : _log_camera_bit(log_camera_bit)
{
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

NV_Camera *NV::camera()
{
    return NV_Camera::get_singleton();
}

void NV_Camera::set_links(NV_CameraLinks *links)
{
    // Null puts the defaults back, so links() has an object to return in either case.
    installed_links = links != nullptr ? links : &default_links;
}

NV_CameraLinks &NV_Camera::links()
{
    return *installed_links;
}

// --- Start-up ----------------------------------------------------------------------------

void NV_Camera::init()
{
    WITH_SEMAPHORE(_rsem);
    // Has to come before the loop, which reads the type that the conversion may have just stored.
    convert_params();
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // A type without a case here, or a failed allocation, yields no backend, which is why the
        // loops over _backends test for null.
        switch (CameraType(_params[i].type.get())) {
        case CameraType::SERVO:
            _backends[i] = new (std::nothrow) NV_Camera_Servo(*this, _params[i], i);
            break;
        case CameraType::RELAY:
            _backends[i] = new (std::nothrow) NV_Camera_Relay(*this, _params[i], i);
            break;
        default:
            break;
        }
        // Holds the first camera that exists: with CAM1 off and CAM2 a servo camera, the primary
        // is instance 1.
        if (_primary == nullptr) {
            _primary = _backends[i];
        }
    }
    // A separate loop, so that the whole array and the primary are settled before the first
    // backend starts.
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->init();
        }
    }
}

// Older firmware kept one camera in this group's first elements. Once CAM1_TYPE is
// stored, this does nothing.
void NV_Camera::convert_params()
{
    NV_Camera_Params &cam1 = _params[0];
    if (cam1.type.configured()) {
        return;
    }
    NV_Int8 old_type;
    const bool had_type = NV_Param::get_param_by_index(this, OLD_TRIGGER_TYPE_INDEX, nv_var_type::INT8, &old_type);
    // A missing old value counts as 0, the same as a stored 0.
    const int8_t trigger_type = had_type ? old_type.get() : 0;
    int8_t type = int8_t(CameraType::NONE);
    // Old type 0 becomes a servo camera if an output is assigned to the trigger; types 1 to 3 move
    // up by one, so 1 becomes 2. Anything else ends as NONE.
    if (trigger_type == 0 && SRV_Channels::function_assigned(SRV_Channel::k_cam_trigger)) {
        type = int8_t(CameraType::SERVO);
    } else if (trigger_type >= 1 && trigger_type <= 3) {
        type = int8_t(trigger_type + 1);
    }
    // Saved even when it is NONE, because a stored type is what stops the conversion from running
    // again and overwriting later settings.
    cam1.type.set_and_save(type);

    NV_Int8 old_duration;
    if (NV_Param::get_param_by_index(this, OLD_DURATION_INDEX, nv_var_type::INT8, &old_duration) &&
        old_duration.get() > 0) {
        // Tenths of a second to seconds: 15 becomes 1.5. A missing, zero or negative old value
        // leaves the new setting alone.
        cam1.trigger_duration.set_and_save(float(old_duration.get()) * 0.1f);
    }
    NV_Int16 old_interval;
    if (NV_Param::get_param_by_index(this, OLD_MIN_INTERVAL_INDEX, nv_var_type::INT16, &old_interval) &&
        old_interval.get() > 0) {
        // Milliseconds to seconds: 2500 becomes 2.5.
        cam1.interval_min.set_and_save(float(old_interval.get()) * 0.001f);
    }
    // The remaining old elements are found by this group's key and their index in it; without the
    // key they can't be moved.
    uint16_t key;
    if (!NV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    for (const OldRow &row : OLD_ROWS) {
        const NV_Param::ConversionInfo info{key, row.index, row.type, row.new_name};
        NV_Param::convert_old_parameter(&info, 1.0f);
    }
}

// The index is 0 whichever camera is the relay one, and is left untouched when the answer is
// false.
bool NV_Camera::get_legacy_relay_index(int8_t &index) const
{
    for (const NV_Camera_Params &p : _params) {
        if (CameraType(p.type.get()) == CameraType::RELAY) {
            index = 0;
            return true;
        }
    }
    return false;
}

void NV_Camera::update()
{
    WITH_SEMAPHORE(_rsem);
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->update();
        }
    }
}

// --- Pictures ----------------------------------------------------------------------------

bool NV_Camera::take_picture()
{
    WITH_SEMAPHORE(_rsem);
    bool success = false;
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            // The |= has no short circuit, so each camera is triggered even after one has
            // succeeded; the result is true if at least one did.
            success |= b->take_picture();
        }
    }
    return success;
}

bool NV_Camera::take_picture(uint8_t instance)
{
    WITH_SEMAPHORE(_rsem);
    NV_Camera_Backend *b = backend(instance);
    // A null backend means there is no such camera, and && then skips the call.
    return b != nullptr && b->take_picture();
}

bool NV_Camera::take_multiple_pictures(uint32_t interval_ms, int16_t total_num)
{
    WITH_SEMAPHORE(_rsem);
    // A zero interval is refused before a camera is started. Otherwise true tells that a camera
    // was there, not that pictures were taken.
    if (interval_ms == 0) {
        return false;
    }
    bool success = false;
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->take_multiple_pictures(interval_ms, total_num);
            success = true;
        }
    }
    return success;
}

bool NV_Camera::take_multiple_pictures(uint8_t instance, uint32_t interval_ms, int16_t total_num)
{
    WITH_SEMAPHORE(_rsem);
    NV_Camera_Backend *b = backend(instance);
    if (b == nullptr || interval_ms == 0) {
        return false;
    }
    b->take_multiple_pictures(interval_ms, total_num);
    return true;
}

void NV_Camera::stop_capture()
{
    WITH_SEMAPHORE(_rsem);
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->stop_capture();
        }
    }
}

bool NV_Camera::stop_capture(uint8_t instance)
{
    WITH_SEMAPHORE(_rsem);
    NV_Camera_Backend *b = backend(instance);
    if (b == nullptr) {
        return false;
    }
    b->stop_capture();
    return true;
}

void NV_Camera::set_trigger_distance(float distance_m)
{
    WITH_SEMAPHORE(_rsem);
    if (_primary != nullptr) {
        _primary->set_trigger_distance(distance_m);
    }
}

// --- Forwarded to the primary ------------------------------------------------------------

void NV_Camera::cam_mode_toggle()
{
    WITH_SEMAPHORE(_rsem);
    if (_primary != nullptr) {
        _primary->cam_mode_toggle();
    }
}

bool NV_Camera::record_video(bool start_recording)
{
    WITH_SEMAPHORE(_rsem);
    return _primary != nullptr && _primary->record_video(start_recording);
}

bool NV_Camera::record_video(uint8_t instance, bool start_recording)
{
    WITH_SEMAPHORE(_rsem);
    NV_Camera_Backend *b = backend(instance);
    return b != nullptr && b->record_video(start_recording);
}

bool NV_Camera::set_zoom(ZoomType zoom_type, float zoom_value)
{
    WITH_SEMAPHORE(_rsem);
    return _primary != nullptr && _primary->set_zoom(zoom_type, zoom_value);
}

// handle_command() casts this result straight to MAV_RESULT, so the values of SetFocusResult must
// keep matching those numbers.
NV_Camera::SetFocusResult NV_Camera::set_focus(FocusType focus_type, float focus_value)
{
    WITH_SEMAPHORE(_rsem);
    if (_primary == nullptr) {
        return SetFocusResult::FAILED;
    }
    return _primary->set_focus(focus_type, focus_value);
}

bool NV_Camera::set_tracking(TrackingType tracking_type, const Vector2f &p1, const Vector2f &p2)
{
    WITH_SEMAPHORE(_rsem);
    return _primary != nullptr && _primary->set_tracking(tracking_type, p1, p2);
}

void NV_Camera::configure(float shooting_mode, float shutter_speed, float aperture, float ISO, int32_t exposure_type,
                          int32_t cmd_id, float engine_cutoff_time)
{
    WITH_SEMAPHORE(_rsem);
    if (_primary != nullptr) {
        _primary->configure(shooting_mode, shutter_speed, aperture, ISO, exposure_type, cmd_id, engine_cutoff_time);
    }
}

void NV_Camera::control(float session, float zoom_pos, float zoom_step, float focus_lock, int32_t shooting_cmd,
                        int32_t cmd_id)
{
    WITH_SEMAPHORE(_rsem);
    if (_primary != nullptr) {
        _primary->control(session, zoom_pos, zoom_step, focus_lock, shooting_cmd, cmd_id);
    }
}

// --- Ground station ----------------------------------------------------------------------

void NV_Camera::handle_message(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(_rsem);
    // DIGICAM_CONTROL is handled here and goes to the primary; other messages are offered to every
    // backend.
    if (msg.msgid == MAVLINK_MSG_ID_DIGICAM_CONTROL) {
        mavlink_digicam_control_t packet;
        mavlink_msg_digicam_control_decode(&msg, &packet);
        control(packet.session, packet.zoom_pos, packet.zoom_step, packet.focus_lock, packet.shot, packet.command_id);
        return;
    }
    for (NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->handle_message(chan, msg);
        }
    }
}

MAV_RESULT NV_Camera::handle_command(const mavlink_command_int_t &packet)
{
    WITH_SEMAPHORE(_rsem);
    switch (packet.command) {
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
        // The integer fields x and y carry the exposure type and the command id, and z, a float,
        // the engine cut-off time.
        configure(packet.param1, packet.param2, packet.param3, packet.param4, packet.x, packet.y, packet.z);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_DO_DIGICAM_CONTROL:
        control(packet.param1, packet.param2, packet.param3, packet.param4, packet.x, packet.y);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
        // The distance goes to the primary, but the immediate picture asked for by a param3 of 1
        // goes to every camera. The reply is ACCEPTED whatever take_picture() returns.
        set_trigger_distance(packet.param1);
        if (is_equal(packet.param3, 1.0f)) {
            take_picture();
        }
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_SET_CAMERA_ZOOM:
        // Continuous zoom becomes a rate and range a percentage, both taken from param2. Having no
        // primary camera is answered with UNSUPPORTED too.
        if (is_equal(packet.param1, ZOOM_TYPE_CONTINUOUS)) {
            return accepted_or(set_zoom(ZoomType::RATE, packet.param2), MAV_RESULT_UNSUPPORTED);
        }
        if (is_equal(packet.param1, ZOOM_TYPE_RANGE)) {
            return accepted_or(set_zoom(ZoomType::PCT, packet.param2), MAV_RESULT_UNSUPPORTED);
        }
        return MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_SET_CAMERA_FOCUS:
        if (is_equal(packet.param1, FOCUS_TYPE_CONTINUOUS)) {
            return MAV_RESULT(set_focus(FocusType::RATE, packet.param2));
        }
        if (is_equal(packet.param1, FOCUS_TYPE_RANGE)) {
            return MAV_RESULT(set_focus(FocusType::PCT, packet.param2));
        }
        // Auto focus, auto single and auto continuous all ask for auto focus.
        if (is_equal(packet.param1, 4.0f) || is_equal(packet.param1, 5.0f) || is_equal(packet.param1, 6.0f)) {
            return MAV_RESULT(set_focus(FocusType::AUTO, 0.0f));
        }
        // An unknown focus type is denied, where an unknown zoom type is unsupported.
        return MAV_RESULT_DENIED;
    case MAV_CMD_IMAGE_START_CAPTURE:
        return handle_image_start_capture(packet);
    case MAV_CMD_IMAGE_STOP_CAPTURE:
        return handle_image_stop_capture(packet);
    case MAV_CMD_CAMERA_TRACK_POINT:
        return accepted_or(set_tracking(TrackingType::POINT, Vector2f(packet.param1, packet.param2), Vector2f()),
                           MAV_RESULT_UNSUPPORTED);
    case MAV_CMD_CAMERA_TRACK_RECTANGLE:
        return accepted_or(set_tracking(TrackingType::RECTANGLE, Vector2f(packet.param1, packet.param2),
                                        Vector2f(packet.param3, packet.param4)),
                           MAV_RESULT_UNSUPPORTED);
    case MAV_CMD_CAMERA_STOP_TRACKING:
        return accepted_or(set_tracking(TrackingType::NONE, Vector2f(), Vector2f()), MAV_RESULT_UNSUPPORTED);
    case MAV_CMD_VIDEO_START_CAPTURE:
        return handle_video_capture(packet, true);
    case MAV_CMD_VIDEO_STOP_CAPTURE:
        return handle_video_capture(packet, false);
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

// param1 the camera (0 all, else instance + 1), param2 the interval (s), param3 the count
// (0 without end).
MAV_RESULT NV_Camera::handle_image_start_capture(const mavlink_command_int_t &packet)
{
    // Written as a negated >= so that NaN is refused along with negatives; a NaN interval or count
    // must not reach the integer casts below.
    if (!(packet.param1 >= 0.0f) || isnan(packet.param2) || isnan(packet.param3)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    const bool all = is_zero(packet.param1);
    // Clamped before the cast, as a float outside the range of uint8_t has no defined conversion.
    // Camera 2 gives instance 1, and 1000 gives 255.
    const uint8_t instance = all ? 0 : uint8_t(constrain_float(packet.param1 - 1.0f, 0.0f, 255.0f));
    if (is_single_picture(packet.param2, packet.param3)) {
        return accepted_or(all ? take_picture() : take_picture(instance), MAV_RESULT_FAILED);
    }
    // 2.5 s gives 2500. Anything below 1 ms, negatives included, comes out as 0, which
    // take_multiple_pictures() refuses. The upper bound rounds to 2^31 as a float, which still
    // fits uint32_t.
    const uint32_t interval_ms = uint32_t(constrain_float(packet.param2 * 1000.0f, 0.0f, float(INT32_MAX)));
    // A negative count, like 0, runs without end.
    const int16_t count = is_zero(packet.param3) ? -1 : int16_t(constrain_float(packet.param3, -1.0f, float(INT16_MAX)));
    // The count is at most 32767 by now: a request for 40000 pictures has been cut to that.
    return accepted_or(all ? take_multiple_pictures(interval_ms, count)
                           : take_multiple_pictures(instance, interval_ms, count),
                       MAV_RESULT_FAILED);
}

MAV_RESULT NV_Camera::handle_image_stop_capture(const mavlink_command_int_t &packet)
{
    if (!(packet.param1 >= 0.0f)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Stopping all cameras is accepted even when there are none, while a single camera that
    // doesn't exist is answered with UNSUPPORTED.
    if (is_zero(packet.param1)) {
        stop_capture();
        return MAV_RESULT_ACCEPTED;
    }
    return accepted_or(stop_capture(uint8_t(constrain_float(packet.param1 - 1.0f, 0.0f, 255.0f))),
                       MAV_RESULT_UNSUPPORTED);
}

MAV_RESULT NV_Camera::handle_video_capture(const mavlink_command_int_t &packet, bool start)
{
    // Clamped to keep the cast defined. Here 0 means the primary alone, not all cameras; 3 is
    // instance 2, 256 and above end as instance 255, and -1 fails at the camera > 0 test.
    const int32_t camera = int32_t(constrain_float(packet.param1, -1.0f, 256.0f));
    if (camera == 0) {
        return accepted_or(record_video(start), MAV_RESULT_FAILED);
    }
    return accepted_or(camera > 0 && record_video(uint8_t(camera - 1), start), MAV_RESULT_FAILED);
}

// The backends send with _rsem held, so a slow send here holds up camera calls from other threads.
void NV_Camera::send_feedback(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_rsem);
    for (const NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_feedback(chan);
        }
    }
}

void NV_Camera::send_camera_information(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_rsem);
    for (const NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_information(chan);
        }
    }
}

void NV_Camera::send_camera_settings(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_rsem);
    for (const NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_settings(chan);
        }
    }
}

void NV_Camera::send_camera_capture_status(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_rsem);
    for (const NV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_capture_status(chan);
        }
    }
}
