#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/vector2.h"
#include "io/camera/camera_params.h"
#include "io/rc_channel/rc_aux_targets.h"
#include "platform/mavlink/mavlink.h"

class NV_Camera;

// One camera: when to take pictures (on request, at an interval, by distance), the
// shutter feedback pin, the pictures' records and the camera messages. The kinds of
// camera say how a picture is triggered.
class NV_Camera_Backend {
public:
    using ZoomType = RC_Aux::Camera::ZoomType;
    using FocusType = RC_Aux::Camera::FocusType;
    using SetFocusResult = RC_Aux::Camera::SetFocusResult;
    using TrackingType = RC_Aux::Camera::TrackingType;

    NV_Camera_Backend(NV_Camera &frontend, NV_Camera_Params &params, uint8_t instance);
    virtual ~NV_Camera_Backend() = default;
    NV_Camera_Backend(const NV_Camera_Backend &) = delete;
    NV_Camera_Backend &operator=(const NV_Camera_Backend &) = delete;

    virtual void init() {}
    // 50 Hz.
    virtual void update();
    virtual bool healthy() const { return true; }
    virtual void cam_mode_toggle() {}
    // Starts the trigger; false while the last one still runs.
    virtual bool trigger_pic() = 0;
    virtual bool record_video(bool start_recording)
    {
        (void)start_recording;
        return false;
    }
    virtual bool set_zoom(ZoomType type, float value)
    {
        (void)type, (void)value;
        return false;
    }
    virtual SetFocusResult set_focus(FocusType type, float value)
    {
        (void)type, (void)value;
        return SetFocusResult::UNSUPPORTED;
    }
    virtual bool set_tracking(TrackingType type, const Vector2f &p1, const Vector2f &p2)
    {
        (void)type, (void)p1, (void)p2;
        return false;
    }
    virtual void handle_message(mavlink_channel_t chan, const mavlink_message_t &msg)
    {
        (void)chan, (void)msg;
    }
    virtual void configure(float shooting_mode, float shutter_speed, float aperture, float ISO,
                           int32_t exposure_type, int32_t cmd_id, float engine_cutoff_time)
    {
        (void)shooting_mode, (void)shutter_speed, (void)aperture, (void)ISO, (void)exposure_type, (void)cmd_id,
            (void)engine_cutoff_time;
    }
    // A shoot of 1 takes a picture; the rest is for cameras that zoom and focus.
    virtual void control(float session, float zoom_pos, float zoom_step, float focus_lock, int32_t shooting_cmd,
                         int32_t cmd_id);
    virtual void send_camera_information(mavlink_channel_t chan) const;
    virtual void send_camera_settings(mavlink_channel_t chan) const;
    virtual void send_camera_capture_status(mavlink_channel_t chan) const;

    // A picture now, or at the next update once the shortest interval has passed.
    bool take_picture();
    // `total_num` pictures (-1 without end) every `interval_ms`.
    void take_multiple_pictures(uint32_t interval_ms, int16_t total_num);
    void stop_capture();
    void set_trigger_distance(float distance_m) { _params.trigg_dist.set(distance_m); }
    void send_camera_feedback(mavlink_channel_t chan) const;

protected:
    // Trigger hold times count 50 Hz updates.
    static constexpr float UPDATES_PER_SECOND = 50.0f;
    uint16_t duration_in_updates() const;

    NV_Camera &_frontend;
    NV_Camera_Params &_params;

private:
    struct Feedback {
        uint64_t timestamp_us;
        Location location;
        int32_t roll_cd;
        int32_t pitch_cd;
        int32_t yaw_cd;
        uint16_t feedback_trigger_logged_count;
    };

    bool has_feedback_pin() const { return _params.feedback_pin.get() > 0; }
    void record_video_on_arming();
    void take_picture_by_distance();
    // The feedback pin's interrupt, or its 1 kHz polling when no interrupt can be had.
    void setup_feedback_callback();
    void feedback_pin_isr(uint8_t pin, bool high, uint32_t timestamp_us);
    void feedback_pin_timer();
    // A shutter moment seen by the feedback pin: its feedback and CAM record.
    void check_feedback();
    void prepare_feedback(uint64_t timestamp_us);
    void log_picture();
    void write_camera_record(uint8_t msg_type, uint64_t timestamp_us = 0) const;

    Feedback _feedback{};
    uint8_t _instance;
    bool _timer_installed = false;
    bool _isr_installed = false;
    uint8_t _last_pin_state = 0;
    // Written by the pin's interrupt or the timer thread.
    volatile uint32_t _feedback_trigger_count = 0;
    volatile uint32_t _feedback_timestamp_us = 0;
    uint32_t _feedback_trigger_logged_count = 0;
    bool _trigger_pending = false;
    uint32_t _last_picture_time_ms = 0;
    Location _last_location;
    struct {
        uint32_t interval_ms;
        int16_t num_remaining;  // -1 without end, 0 off
    } _interval{};
    uint16_t _image_index = 0;
    bool _last_is_armed = false;
};
