#pragma once

// The GPS front end: up to two receivers found on the serial ports assigned to GPS (or on
// DroneCAN), their timing and health, the choice of the primary receiver or a blend of
// both, the published fix records, logging, the ground station's GPS messages and the
// correction data forwarded to the receivers.

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/gps/gps_moving_base.h"
#include "sensors/gps/ublox_detect_state.h"

class NV_GPS_Backend;
class NV_GPS_Recogniser;
class NV_SerialManager;
class GPS_AttitudeView;

namespace NV_HAL {
class UARTDriver;
}

class NV_GPS {
public:
    static constexpr uint8_t GPS_MAX_RECEIVERS = 2;
    // Records: the two receivers and the blend.
    static constexpr uint8_t GPS_MAX_INSTANCES = 3;
    static constexpr uint8_t GPS_BLENDED_INSTANCE = 2;
    static constexpr uint8_t GPS_BAUD_TABLE_SIZE = 8;
    static constexpr uint32_t GPS_BAUD_TIME_MS = 1200;
    static constexpr uint32_t GPS_TIMEOUT_MS = 4000;
    static constexpr uint16_t GPS_UNKNOWN_DOP = 0xFFFF;
    static constexpr uint8_t BLEND_HEALTH_LIMIT = 50;
    static constexpr uint8_t LOG_EVENT_PRIMARY_CHANGED = 67;
    // Bytes of one GPS_RTCM_DATA fragment, and of the largest reassembled message.
    static constexpr uint16_t RTCM_FRAGMENT_LEN = 180;
    static constexpr uint16_t RTCM_MAX_LEN = 4 * RTCM_FRAGMENT_LEN;

    // Same numbers as the MAVLink fix types.
    enum GPS_Status : uint8_t {
        NO_GPS = 0,
        NO_FIX = 1,
        FIX_2D = 2,
        FIX_3D = 3,
        FIX_3D_DGPS = 4,
        FIX_3D_RTK_FLOAT = 5,
        FIX_3D_RTK_FIXED = 6,
    };

    // GPS_TYPE and GPS_TYPE2 values this front end knows.
    enum GPS_Type : int8_t {
        GPS_TYPE_NONE = 0,
        GPS_TYPE_AUTO = 1,
        GPS_TYPE_UBLOX = 2,
        // Left alone by the update: nothing reads or detects it.
        GPS_TYPE_UNTOUCHED = 7,
        GPS_TYPE_DRONECAN = 9,
        // Handed to the DroneCAN probe, which binds nothing to it.
        GPS_TYPE_CAN_UNBOUND = 14,
        GPS_TYPE_UBLOX_MB_BASE = 17,
        GPS_TYPE_UBLOX_MB_ROVER = 18,
        GPS_TYPE_NO_PORT_19 = 19,
        GPS_TYPE_NO_PORT_21 = 21,
        GPS_TYPE_DRONECAN_MB_BASE = 22,
        GPS_TYPE_DRONECAN_MB_ROVER = 23,
    };

    enum GPS_Role : uint8_t {
        GPS_ROLE_NORMAL = 0,
        GPS_ROLE_MB_BASE = 1,
        GPS_ROLE_MB_ROVER = 2,
    };

    // GPS_AUTO_SWITCH values.
    enum GPS_AutoSwitch : int8_t {
        AUTO_SWITCH_NONE = 0,
        AUTO_SWITCH_BEST = 1,
        AUTO_SWITCH_BLEND = 2,
        AUTO_SWITCH_LEGACY = 3,
        AUTO_SWITCH_USE_PRIMARY_IF_3D = 4,
    };

    // GPS_DRV_OPTIONS bits.
    static constexpr int16_t DRV_OPTION_MB_UART2 = 1 << 0;
    static constexpr int16_t DRV_OPTION_UBLOX_115200 = 1 << 2;
    static constexpr int16_t DRV_OPTION_CAN_MB_PORT = 1 << 3;
    static constexpr int16_t DRV_OPTION_ELLIPSOID_HEIGHT = 1 << 4;
    static constexpr int16_t DRV_OPTION_L5_OVERRIDE = 1 << 5;

    // GPS_BLEND_MASK bits.
    static constexpr int8_t BLEND_MASK_USE_HPOS_ACC = 1 << 0;
    static constexpr int8_t BLEND_MASK_USE_VPOS_ACC = 1 << 1;
    static constexpr int8_t BLEND_MASK_USE_SPD_ACC = 1 << 2;

    // GPS_INJECT_TO: every receiver that is not a moving-baseline rover.
    static constexpr int8_t INJECT_TO_ALL = 127;

    // One receiver's fix and quality, filled by its backend (index 2: the blend).
    struct GPS_State {
        uint8_t instance;
        GPS_Status status;
        uint32_t week_ms;
        uint16_t week;
        Location location;
        float ground_speed;  // m/s
        float ground_course;  // degrees, 0..360
        float yaw_deg;
        uint32_t yaw_time_ms;
        bool yaw_configured;
        uint16_t hdop;  // x100
        uint16_t vdop;  // x100
        uint8_t num_sats;
        Vector3f velocity;  // NED, m/s
        float speed_accuracy;  // m/s
        float horizontal_accuracy;  // m
        float vertical_accuracy;  // m
        float yaw_accuracy;  // degrees
        bool have_vertical_velocity;
        bool have_speed_accuracy;
        bool have_horizontal_accuracy;
        bool have_vertical_accuracy;
        bool have_yaw;
        bool have_yaw_accuracy;
        float undulation;  // AMSL height minus ellipsoid height, m
        bool have_undulation;
        uint32_t last_update_ms;
        uint64_t last_corrected_time_us;
        bool corrected_time_updated;
        uint32_t lagged_sample_count;
        uint32_t rtk_week_ms;
        uint16_t rtk_week;
        uint32_t rtk_age_ms;
        uint8_t rtk_num_sats;
        uint8_t rtk_baseline_coords_type;
        int32_t rtk_baseline_x_mm;
        int32_t rtk_baseline_y_mm;
        int32_t rtk_baseline_z_mm;
        uint32_t rtk_accuracy;
        int32_t rtk_iar_num_hypotheses;
        float relpos_heading_deg;
        float relpos_length_m;
        float relpos_down_m;
        float relpos_heading_accuracy_deg;
        uint32_t relpos_time_ms;
    };

    // The u-blox recogniser's place in the detection state of one receiver.
    using UBLOX_detect_state = ::UBLOX_detect_state;

    NV_GPS();
    ~NV_GPS();
    NV_GPS(const NV_GPS &) = delete;
    NV_GPS &operator=(const NV_GPS &) = delete;

    static NV_GPS *get_singleton() { return _singleton; }

    void init(const NV_SerialManager &serial_manager);
    // The 50 Hz task.
    void update();

    // Set-up by the vehicle.
    void set_log_gps_bit(uint32_t bit) { _log_gps_bit = bit; }
    // The protocol recognised on the serial ports: the u-blox driver's unless a test
    // installs its own.
    void set_recogniser(const NV_GPS_Recogniser *recogniser) { _recogniser = recogniser; }
    // The attitude that the moving-baseline yaw check compares against.
    void set_attitude_view(const GPS_AttitudeView *view) { _attitude = view; }
    const GPS_AttitudeView *attitude_view() const { return _attitude; }

    // The pilot's switches.
    void force_disable(bool disable) { _force_disable_gps = disable; }
    bool is_force_disabled() const { return _force_disable_gps; }
    void set_force_disable_yaw(bool disable) { _force_disable_gps_yaw = disable; }

    // --- Fix data ----------------------------------------------------------------------

    uint8_t num_sensors() const;
    uint8_t primary_sensor() const { return primary_instance; }
    GPS_Status status(uint8_t instance) const;
    GPS_Status status() const { return status(primary_instance); }
    const GPS_State &get_state(uint8_t instance) const { return state[instance < GPS_MAX_INSTANCES ? instance : 0]; }
    const Location &location(uint8_t instance) const { return get_state(instance).location; }
    const Location &location() const { return location(primary_instance); }
    float ground_speed(uint8_t instance) const { return get_state(instance).ground_speed; }
    float ground_course(uint8_t instance) const { return get_state(instance).ground_course; }
    const Vector3f &velocity(uint8_t instance) const { return get_state(instance).velocity; }
    uint8_t num_sats(uint8_t instance) const { return get_state(instance).num_sats; }
    uint16_t get_hdop(uint8_t instance) const { return get_state(instance).hdop; }
    uint32_t last_fix_time_ms(uint8_t instance) const { return timing[instance < GPS_MAX_INSTANCES ? instance : 0].last_fix_ms; }
    uint32_t last_message_time_ms(uint8_t instance) const
    {
        return timing[instance < GPS_MAX_INSTANCES ? instance : 0].last_message_ms;
    }
    bool speed_accuracy(uint8_t instance, float &sacc) const;
    bool horizontal_accuracy(uint8_t instance, float &hacc) const;
    bool vertical_accuracy(uint8_t instance, float &vacc) const;
    bool get_undulation(uint8_t instance, float &undulation) const;
    const Vector3f &get_antenna_offset(uint8_t instance) const;
    uint16_t get_rate_ms(uint8_t instance) const;
    int8_t get_type(uint8_t instance) const { return instance < GPS_MAX_RECEIVERS ? _type[instance].get() : 0; }
    // UTC time of the last fix (advanced to now), in microseconds; 0 when unknown.
    uint64_t time_epoch_usec(uint8_t instance) const;
    bool gps_yaw_deg(uint8_t instance, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const;
    uint16_t gps_yaw_cdeg(uint8_t instance) const;
    // The receiver's lag in seconds; true when it can be relied on.
    bool get_lag(uint8_t instance, float &lag_sec) const;

    // --- Health and arming -------------------------------------------------------------

    bool is_healthy(uint8_t instance) const;
    bool is_healthy() const { return is_healthy(primary_instance); }
    bool prepare_for_arming();
    bool backends_healthy(char *failure_msg, uint16_t failure_msg_len);
    bool logging_failed() const;
    bool first_unconfigured_gps(uint8_t &instance) const;
    void broadcast_first_configuration_failure_reason() const;
    bool all_consistent(float &distance) const;
    bool blend_health_check() const { return _blend_health_counter < BLEND_HEALTH_LIMIT; }

    // --- Ground station ----------------------------------------------------------------

    void handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg);
    void send_mavlink_gps_raw(mavlink_channel_t chan);
    void send_mavlink_gps2_raw(mavlink_channel_t chan);
    void send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance);
    // A locked receiver is not updated at all (its port is lent to the ground station).
    void lock_port(uint8_t instance, bool locked);

    // Correction data for the receivers chosen by GPS_INJECT_TO.
    void inject_data(const uint8_t *data, uint16_t len);
    void inject_data(uint8_t instance, const uint8_t *data, uint16_t len);
    uint16_t rtcm_fragments_used() const { return rtcm_stats.fragments_used; }
    uint16_t rtcm_fragments_discarded() const { return rtcm_stats.fragments_discarded; }

    // --- Logging -----------------------------------------------------------------------

    void Write_NV_Logger_Log_Startup_messages() const;
    bool should_log() const;

    // --- For the backends --------------------------------------------------------------

    // A backend that takes over its port stops the detection text being sent.
    void cancel_detection_blob(uint8_t instance);
    // Whether the instance was found by hunting bauds (false when its type named it), and
    // the baud it was found at.
    bool auto_detected(uint8_t instance) const { return detect_state[instance % GPS_MAX_RECEIVERS].auto_detected_baud; }
    uint32_t detected_baud(uint8_t instance) const { return detect_state[instance % GPS_MAX_RECEIVERS].probe_baud; }
    int8_t auto_config() const { return _auto_config.get(); }
    int16_t driver_options() const { return _driver_options.get(); }
    const MovingBase &moving_base(uint8_t instance) const { return mb_params[instance % GPS_MAX_RECEIVERS]; }
    const Vector3f &antenna_offset_param(uint8_t instance) const
    {
        return _antenna_offset[instance % GPS_MAX_RECEIVERS].get();
    }

    static const NV_Param::GroupInfo var_info[];

    // The fixed baud table detection walks.
    static const uint32_t _baudrates[GPS_BAUD_TABLE_SIZE];
    static const uint8_t DETECTION_BLOB_LEN = 46;
    static const uint8_t detection_blob_230400[DETECTION_BLOB_LEN];
    static const uint8_t detection_blob_115200[DETECTION_BLOB_LEN];
    static const uint8_t detection_blob_460800[DETECTION_BLOB_LEN];

    // Parameters.
    NV_Int8 _type[GPS_MAX_RECEIVERS];
    NV_Int8 _navfilter;
    NV_Int8 _auto_switch;
    NV_Int8 _min_dgps;
    NV_Int8 _sbas_mode;
    NV_Int8 _min_elevation;
    NV_Int8 _inject_to;
    NV_Int8 _raw_data;
    NV_Int8 _gnss_mode[GPS_MAX_RECEIVERS];
    NV_Int8 _save_config;
    NV_Int8 _auto_config;
    NV_Int16 _rate_ms[GPS_MAX_RECEIVERS];
    NV_Vector3f _antenna_offset[GPS_MAX_RECEIVERS];
    NV_Int16 _delay_ms[GPS_MAX_RECEIVERS];
    NV_Int8 _blend_mask;
    NV_Int16 _driver_options;
    MovingBase mb_params[GPS_MAX_RECEIVERS];
    NV_Int8 _primary;
    NV_Int32 _node_id[GPS_MAX_RECEIVERS];
    NV_Int32 _override_node_id[GPS_MAX_RECEIVERS];

private:
    struct GpsTiming {
        uint32_t last_fix_ms;  // last data with at least a 2D fix
        uint32_t last_message_ms;  // last new data
        uint16_t delta_time_ms;  // between the last two new data
        uint8_t delayed_count;
        float average_delta_ms;
        // Whether `last_message_ms` is the time of data, not the start of a wait
        // (detection, time-out): only an interval from data is the receiver's rate.
        bool last_message_is_data;
    };

    struct DetectState {
        uint32_t last_baud_change_ms;
        uint8_t current_baud;  // index into the baud table
        uint32_t probe_baud;
        bool auto_detected_baud;
        UBLOX_detect_state ublox_detect_state;
    };

    // Correction messages arriving in fragments.
    struct RTCM_Buffer {
        uint8_t fragments_received;  // bit n: fragment n
        uint8_t sequence;
        uint8_t fragment_count;  // 0: the total is not known yet
        uint16_t total_length;
        uint8_t buffer[RTCM_MAX_LEN];
    };

    // gps.cpp
    void update_instance(uint8_t instance);
    // `measured`: the interval ran from one data to the next.
    void update_timing(uint8_t instance, bool measured);
    void clear_after_timeout(uint8_t instance);
    void hand_over_moving_base_rtcm(uint8_t instance);
    bool needs_uart(int8_t type) const;
    bool is_dronecan_type(int8_t type) const;
    bool is_rover_type(int8_t type) const;
    bool is_base_type(int8_t type) const;

    // gps_detect.cpp
    void detect_instance(uint8_t instance);
    void start_baud_window(uint8_t instance, uint32_t now);
    bool recogniser_may_see(uint8_t instance) const;
    NV_GPS_Backend *read_detection_bytes(uint8_t instance);
    void send_blob_start(uint8_t instance);
    void send_blob_update(uint8_t instance);

    // gps_blend.cpp
    void update_primary();
    bool calc_blend_weights();
    void calc_blended_state();
    void note_primary(uint8_t instance, uint32_t now);

    // gps_inject.cpp
    void handle_gps_inject(const mavlink_message_t &msg);
    void handle_gps_rtcm_data(mavlink_channel_t chan, const mavlink_message_t &msg);
    void handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len);
    void discard_pending_fragments();

    // gps_log.cpp and gps_mavlink.cpp
    void Write_GPS(uint8_t instance);
    void send_gps_raw(mavlink_channel_t chan, uint8_t instance);

    static NV_GPS *_singleton;

    NV_GPS_Backend *drivers[GPS_MAX_RECEIVERS] = {};
    NV_HAL::UARTDriver *_port[GPS_MAX_RECEIVERS] = {};
    GPS_State state[GPS_MAX_INSTANCES];
    GpsTiming timing[GPS_MAX_INSTANCES] = {};
    DetectState detect_state[GPS_MAX_RECEIVERS] = {};
    const uint8_t *blob[GPS_MAX_RECEIVERS] = {};
    uint8_t blob_remaining[GPS_MAX_RECEIVERS] = {};

    uint8_t primary_instance = 0;
    uint8_t num_instances = 0;
    uint8_t locked_ports = 0;

    RTCM_Buffer *rtcm_buffer = nullptr;
    struct {
        uint16_t fragments_used;
        uint16_t fragments_discarded;
    } rtcm_stats = {};

    float _blend_weights[GPS_MAX_RECEIVERS] = {};
    bool _output_is_blended = false;
    uint8_t _blend_health_counter = 0;
    Vector3f _blended_antenna_offset;
    float _blended_lag_sec = 0;
    uint32_t _last_instance_swap_ms = 0;

    uint32_t _log_gps_bit = uint32_t(-1);
    mutable HAL_Semaphore rsem;
    bool _force_disable_gps = false;
    bool _force_disable_gps_yaw = false;

    const NV_GPS_Recogniser *_recogniser = nullptr;
    const GPS_AttitudeView *_attitude = nullptr;
};

// Recognises a receiver protocol in the bytes read during detection and creates the
// backend for a recognised receiver. The u-blox driver supplies the one the vehicle uses.
class NV_GPS_Recogniser {
public:
    // True when `byte` completes a valid frame; `state` is the receiver's own.
    virtual bool detect(NV_GPS::UBLOX_detect_state &state, uint8_t byte) const = 0;
    // The backend for the receiver on `port`; null when it cannot be allocated.
    virtual NV_GPS_Backend *create(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                                   NV_GPS::GPS_Role role) const = 0;

protected:
    ~NV_GPS_Recogniser() = default;
};

// The attitude estimate as the moving-baseline yaw check reads it.
class GPS_AttitudeView {
public:
    virtual const Matrix3f &get_rotation_body_to_ned() const = 0;
    // rad/s, body frame.
    virtual const Vector3f &get_gyro() const = 0;

protected:
    ~GPS_AttitudeView() = default;
};

namespace NV {
NV_GPS *gps();
}
