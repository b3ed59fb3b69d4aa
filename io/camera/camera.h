#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/param/param.h"
#include "gcs/gcs_camera.h"
#include "io/camera/camera_backend.h"
#include "io/camera/camera_links.h"
#include "io/camera/camera_params.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "platform/mavlink/mavlink.h"

// Up to two still cameras (CAM1_ and CAM2_), each triggered by a servo output or by the
// camera relay: pictures on request from a switch, the ground station or a mission, at
// an interval, or every time the vehicle has moved a set distance. Requests without an
// instance go to every camera ("all") or to the first one created ("primary"). Every
// public operation holds the front end's semaphore.
class NV_Camera : public RC_Aux::Camera, public GCS_Camera {
public:
    static constexpr uint8_t MAX_INSTANCES = 2;

    enum class CameraType : int8_t { NONE = 0, SERVO = 1, RELAY = 2 };

    // Pictures are logged while the logger logs `log_camera_bit`.
    explicit NV_Camera(uint32_t log_camera_bit);
    NV_Camera(const NV_Camera &) = delete;
    NV_Camera &operator=(const NV_Camera &) = delete;

    static NV_Camera *get_singleton() { return _singleton; }
    // What the camera reads of the estimator and the GPS; null restores the default.
    static void set_links(NV_CameraLinks *links);
    static NV_CameraLinks &links();

    // Carries over the old single-camera settings once, then creates the cameras.
    void init();
    // 50 Hz.
    void update();

    bool take_picture() override;
    bool take_picture(uint8_t instance);
    bool take_multiple_pictures(uint32_t interval_ms, int16_t total_num);
    bool take_multiple_pictures(uint8_t instance, uint32_t interval_ms, int16_t total_num);
    void stop_capture();
    bool stop_capture(uint8_t instance);
    // The primary's distance between pictures, in memory only.
    void set_trigger_distance(float distance_m);
    void cam_mode_toggle() override;
    bool record_video(bool start_recording) override;
    bool record_video(uint8_t instance, bool start_recording);
    bool set_zoom(ZoomType zoom_type, float zoom_value) override;
    SetFocusResult set_focus(FocusType focus_type, float focus_value) override;
    bool set_tracking(TrackingType tracking_type, const Vector2f &p1, const Vector2f &p2) override;
    void configure(float shooting_mode, float shutter_speed, float aperture, float ISO, int32_t exposure_type,
                   int32_t cmd_id, float engine_cutoff_time);
    void control(float session, float zoom_pos, float zoom_step, float focus_lock, int32_t shooting_cmd,
                 int32_t cmd_id);

    // Whether the vehicle flies in Auto, for CAM_AUTO_ONLY; the vehicle's mode change sets it.
    void set_is_auto_mode(bool enable) { _is_in_auto_mode = enable; }
    bool is_in_auto_mode() const { return _is_in_auto_mode; }
    bool auto_only() const { return _auto_mode_only.get() != 0; }
    int16_t max_roll_deg() const { return _max_roll.get(); }
    uint32_t log_camera_bit() const { return _log_camera_bit; }

    // The link's side (GCS_Camera): its camera commands and messages.
    MAV_RESULT handle_command(const mavlink_command_int_t &packet) override;
    void handle_message(mavlink_channel_t chan, const mavlink_message_t &msg) override;
    void send_feedback(mavlink_channel_t chan) override;
    void send_camera_information(mavlink_channel_t chan) override;
    void send_camera_settings(mavlink_channel_t chan) override;
    void send_camera_capture_status(mavlink_channel_t chan) override;

    // The relay index older firmware kept for the camera: 0 when a camera is a relay camera.
    bool get_legacy_relay_index(int8_t &index) const;

    static const NV_Param::GroupInfo var_info[];

private:
    void convert_params();
    NV_Camera_Backend *backend(uint8_t instance) const
    {
        return instance < MAX_INSTANCES ? _backends[instance] : nullptr;
    }
    MAV_RESULT handle_image_start_capture(const mavlink_command_int_t &packet);
    MAV_RESULT handle_image_stop_capture(const mavlink_command_int_t &packet);
    MAV_RESULT handle_video_capture(const mavlink_command_int_t &packet, bool start);

    NV_Camera_Params _params[MAX_INSTANCES];
    NV_Int8 _auto_mode_only;
    NV_Int16 _max_roll;
    HAL_Semaphore _rsem;
    NV_Camera_Backend *_primary = nullptr;
    bool _is_in_auto_mode = false;
    uint32_t _log_camera_bit;
    NV_Camera_Backend *_backends[MAX_INSTANCES] = {};

    static NV_Camera *_singleton;
};

namespace NV {
NV_Camera *camera();
}
