#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/rtc/jitter_correction.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/gps/gps.h"

namespace NV_HAL {
class UARTDriver;
}

// The base of the receiver drivers: the instance's record and port, default answers for
// the optional operations, the receiver's time of week turned into a jitter-corrected
// system time, and the vehicle's yaw from a moving-baseline pair.
class NV_GPS_Backend {
public:
    // The longest detection text.
    static constexpr size_t DETECTION_TEXT_LEN = 50;

    NV_GPS_Backend(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port);
    virtual ~NV_GPS_Backend() = default;
    NV_GPS_Backend(const NV_GPS_Backend &) = delete;
    NV_GPS_Backend &operator=(const NV_GPS_Backend &) = delete;

    // Polls the receiver: true when a complete new fix was stored.
    virtual bool read() = 0;
    virtual NV_GPS::GPS_Status highest_supported_status() { return NV_GPS::FIX_3D; }
    virtual bool is_configured() { return true; }
    // Writes correction data to the receiver's port when it has room for all of it.
    virtual void inject_data(const uint8_t *data, uint16_t len);
    virtual bool supports_mavlink_gps_rtk_message() const { return false; }
    virtual void send_mavlink_gps_rtk(mavlink_channel_t chan);
    virtual void handle_msg(const mavlink_message_t &) {}
    virtual void broadcast_configuration_failure_reason() const {}
    virtual bool get_lag(float &lag_sec) const;
    virtual bool is_healthy() const { return true; }
    virtual bool logging_healthy() const { return true; }
    virtual const char *name() const = 0;
    virtual void Write_NV_Logger_Log_Startup_messages() const;
    virtual bool prepare_for_arming() { return true; }
    // A moving-baseline base's RTCM3 frame for the rover, when it has one.
    virtual bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
    {
        (void)bytes, (void)len;
        return false;
    }
    virtual void clear_RTCMV3() {}
    virtual bool get_error_codes(uint32_t &codes) const
    {
        (void)codes;
        return false;
    }
    virtual void set_pps_desired_freq(uint8_t freq_hz) { (void)freq_hz; }

    // Tells the ground station how the receiver was found.
    void broadcast_gps_type() const;
    // The receiver's time of week of the last fix, in ms.
    uint32_t get_last_itow_ms() const;

protected:
    // For every message carrying the receiver's time of week (ms) of `msg_length` bytes.
    void check_new_itow(uint32_t itow, uint32_t msg_length);
    static void velocity_to_speed_course(NV_GPS::GPS_State &st);
    void set_alt_amsl_cm(NV_GPS::GPS_State &st, int32_t alt_amsl_cm) const;
    // True when the reported relative position of the base agrees with the antennas'
    // offset and the attitude; then the yaw is stored.
    bool calculate_moving_base_yaw(float reported_heading_deg, float reported_distance_m, float reported_down_m);
    bool calculate_moving_base_yaw(NV_GPS::GPS_State &st, float reported_heading_deg, float reported_distance_m,
                                   float reported_down_m);
    bool should_log() const { return gps.should_log(); }
    // For a receiver that reports its time of week with every fix rather than in
    // messages of their own.
    void set_last_itow_ms(uint32_t itow_ms)
    {
        _last_itow.last_itow_ms = itow_ms;
        _last_itow.have_itow = true;
    }
    JitterCorrection &jitter() { return jitter_correction; }

    NV_HAL::UARTDriver *port;
    NV_GPS &gps;
    NV_GPS::GPS_State &state;

private:
    void detection_text(char *text, size_t size) const;
    bool moving_base_offset(const NV_GPS::GPS_State &st, Vector3f &offset) const;
    void log_moving_base_yaw(const NV_GPS::GPS_State &st, float heading_deg, float distance_m, float down_m,
                             float min_down, float max_down, bool ok) const;

    JitterCorrection jitter_correction{500, 100};
    struct {
        bool have_itow;
        uint32_t last_itow_ms;
        uint64_t pseudo_itow;  // us
        uint32_t pseudo_itow_delta_ms;
        uint32_t last_ms;
        uint32_t rate_ms;
        uint32_t last_rate_ms;
        uint16_t rate_counter;
    } _last_itow = {};
};
