// The telemetry of a MAVLink channel: one sender per message kind of the scheduler, each
// filling its message from the state of the libraries, and the field providers that the
// vehicle may change. The scheduler has already checked the room for a kind's message,
// except for the kinds that send several messages, which check each one. A sender whose
// data does not exist sends nothing and still counts as sent, so that the scheduler does
// not retry it.
#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "gcs/gcs_mavlink.h"

class GCS_MAVLINK_Telemetry : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

    // MAV_PROTOCOL_CAPABILITY bits.
    static constexpr uint64_t CAPABILITY_PARAM_FLOAT = 2;
    static constexpr uint64_t CAPABILITY_FTP = 32;
    static constexpr uint64_t CAPABILITY_FLIGHT_TERMINATION = 2048;
    static constexpr uint64_t CAPABILITY_COMPASS_CALIBRATION = 4096;
    static constexpr uint64_t CAPABILITY_MAVLINK2 = 8192;
    static constexpr uint64_t CAPABILITY_MISSION_FENCE = 16384;
    static constexpr uint64_t CAPABILITY_MISSION_RALLY = 32768;
    // BATTERY_STATUS: an entry of `voltages` without a value, and the highest value.
    static constexpr uint16_t CELL_NOT_PRESENT = 65535;
    static constexpr uint16_t CELL_MAX_MV = 65534;

    // --- Field providers (the vehicle overrides several) ---------------------------------
    // GLOBAL_POSITION_INT: the altitude of the last location sent (mm) and the height above
    // home (mm).
    virtual int32_t global_position_int_alt() const;
    virtual int32_t global_position_int_relative_alt() const;
    // VFR_HUD: altitude (m) of the last location sent, climb rate (m/s, up), airspeed (m/s)
    // and throttle (%).
    virtual float vfr_hud_alt() const;
    virtual float vfr_hud_climbrate() const;
    virtual float vfr_hud_airspeed() const;
    virtual int16_t vfr_hud_throttle() const { return 0; }
    // The MAV_PROTOCOL_CAPABILITY bits of AUTOPILOT_VERSION on this port.
    virtual uint64_t capabilities() const;
    // EXTENDED_SYS_STATE: MAV_VTOL_STATE and MAV_LANDED_STATE, undefined here.
    virtual uint8_t vtol_state() const { return 0; }
    virtual uint8_t landed_state() const { return 0; }
    // The receiver's signal strength 0..254, 255 without an RSSI source.
    static uint8_t receiver_rssi();
    // Remaining capacity in %, at most 127; -1 when the monitor does not know it.
    static int8_t battery_remaining_pct(uint8_t instance);

    // The BATTERY_STATUS cell entries of a pack: `cells` (mV, MAX_CELLS of them) or, when
    // the monitor has none, the pack voltage spread over the ten entries.
    struct BatteryCells {
        uint16_t voltages[10];
        uint16_t voltages_ext[4];
    };
    static BatteryCells battery_cells(float pack_voltage, const uint16_t *cells);

protected:
    bool try_send_message(nv_message id) override;

    // Senders the vehicle may replace.
    virtual void send_attitude() const;
    virtual void send_attitude_quaternion() const;
    virtual void send_global_position_int();
    virtual void send_scaled_pressure3();
    virtual void send_rangefinder() const;
    // The vehicle's own messages: its navigation output, controller tuning and targets.
    // Here they have nothing to send.
    virtual void send_nav_controller_output() const {}
    virtual void send_pid_tuning() {}
    virtual void send_attitude_target() {}
    virtual void send_position_target_global_int() {}
    virtual void send_position_target_local_ned() {}

    void send_sys_status();
    void send_power_status();
    void send_meminfo();
    void send_hwstatus();
    void send_system_time() const;
    void send_local_position() const;
    void send_vfr_hud();
    void send_ahrs() const;
    void send_ahrs2() const;
    void send_raw_imu() const;
    void send_scaled_imu(uint8_t instance) const;
    void send_scaled_pressure();
    void send_scaled_pressure2();
    void send_servo_output_raw();
    void send_rc_channels() const;
    void send_rc_channels_raw();
    void send_distance_sensor();
    void send_battery_status();
    void send_battery2() const;
    void send_opticalflow() const;
    void send_vibration() const;
    void send_rpm() const;
    void send_extended_sys_state() const;
    void send_autopilot_version() const;

private:
    // The kinds this layer answers; false for a kind it leaves to the link's base.
    bool try_send_telemetry(nv_message id, bool &sent);
    // The kinds whose messages the libraries send.
    bool try_send_library_message(nv_message id, bool &sent);
    void send_scaled_pressure_instance(uint8_t instance);
    bool send_battery_status(uint8_t instance);

    // The reference's location when GLOBAL_POSITION_INT or VFR_HUD last went out.
    Location global_position_current_loc;
    // The instance of the last BATTERY_STATUS sent.
    uint8_t last_battery_status_idx = 0;
};
