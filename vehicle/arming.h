// The armed state of the vehicle and the checks that decide whether it may arm: the
// pre-arm checks run once a second while disarmed and tell the operator what stands in
// the way at a limited rate; arming runs them again with the arm-time checks, or only the
// mandatory checks when the checks are skipped. Every arm and disarm is logged, and the
// fence and the output safety follow the armed state. The vehicle derives its own class
// and replaces most of the checks.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "board/hal/printf_format.h"
#include "core/param/param.h"
#include "io/rc_channel/rc_aux_targets.h"

class NV_Arming : public RC_Aux::Arming {
public:
    // ARMING_CHECK bits; a check runs when its bit or CHECK_ALL is set.
    enum ArmingChecks : uint32_t {
        CHECK_ALL = 1U << 0,
        CHECK_BAROMETER = 1U << 1,
        CHECK_COMPASS = 1U << 2,
        CHECK_GPS = 1U << 3,
        CHECK_INS = 1U << 4,
        CHECK_PARAMETERS = 1U << 5,
        CHECK_RC = 1U << 6,
        CHECK_BOARD_VOLTAGE = 1U << 7,
        CHECK_BATTERY = 1U << 8,
        CHECK_AIRSPEED = 1U << 9,
        CHECK_LOGGING = 1U << 10,
        CHECK_HARDWARE_SAFETY = 1U << 11,
        CHECK_GPS_CONFIG = 1U << 12,
        CHECK_SYSTEM = 1U << 13,
        CHECK_MISSION = 1U << 14,
        CHECK_RANGEFINDER = 1U << 15,
        CHECK_VISODOM = 1U << 18,
    };

    // How arming or disarming was asked for (logged).
    enum class Method : uint8_t {
        RUDDER = 0,
        MAVLINK = 1,
        AUXSWITCH = 2,
        MOTORTEST = 3,
        SCRIPTING = 4,
        FLIGHT_TERMINATION = 5,
        BATTERY_FAILSAFE = 7,
        PAUSE_BUTTON = 8,
        PARACHUTE = 11,
        CRASH = 12,
        LANDED = 13,
        MISSION_END = 14,
        FENCE_DISARM = 15,
        RADIO_FAILSAFE = 16,
        DISARM_DELAY = 17,
        GCS_FAILSAFE = 18,
        FAILSAFE_DISARM = 20,
        TERRAIN_FAILSAFE = 21,
        LANDING = 32,
        DEADRECKON_FAILSAFE = 33,
        DDS = 35,
        UNKNOWN = 100,
    };

    // ARMING_MIS_ITEMS bits: the mission must hold these commands (or a rally point).
    enum class MisItemRequired : uint32_t {
        LAND = 1U << 0,
        VTOL_LAND = 1U << 1,
        DO_LAND_START = 1U << 2,
        TAKEOFF = 1U << 3,
        VTOL_TAKEOFF = 1U << 4,
        RALLY = 1U << 5,
        RETURN_TO_LAUNCH = 1U << 6,
    };

    // ARMING_OPTIONS bit: no periodic pre-arm reports.
    static constexpr uint32_t OPTION_DISABLE_PREARM_DISPLAY = 1U << 0;
    // Longest operator text of a check, characters.
    static constexpr uint8_t TEXT_LEN = 50;

    NV_Arming();
    NV_Arming(const NV_Arming &) = delete;
    NV_Arming &operator=(const NV_Arming &) = delete;

    static NV_Arming *get_singleton() { return _singleton; }

    // Once a second while the vehicle runs: the pre-arm checks, reported when due.
    void update();

    bool is_armed() const;
    uint32_t get_enabled_checks() const { return uint32_t(checks_to_perform.get()); }
    bool check_enabled(ArmingChecks check) const;
    Method last_arm_method() const { return _last_arm_method; }
    Method last_disarm_method() const { return _last_disarm_method; }
    int8_t rudder_arming() const { return _rudder_arming.get(); }

    virtual bool arm(Method method, bool with_checks = true);
    virtual bool disarm(Method method, bool with_checks = true);
    virtual bool pre_arm_checks(bool report);
    virtual bool arm_checks(Method method);
    virtual bool barometer_checks(bool report);
    virtual bool ins_checks(bool report);
    virtual bool gps_checks(bool report);
    virtual bool board_voltage_checks(bool report);
    virtual bool rc_calibration_checks(bool report);
    virtual bool mission_checks(bool report);
    virtual bool terrain_database_required() const;
    virtual bool system_checks(bool report);
    virtual bool mandatory_checks(bool report);

    // The auxiliary switch's arming, by method number.
    bool arm(uint8_t method, bool do_arming_checks) override { return arm(Method(method), do_arming_checks); }
    bool disarm(uint8_t method, bool do_disarm_checks) override { return disarm(Method(method), do_disarm_checks); }

    // Sends "PreArm: <text>" ("Arm: <text>" while arming), cut to TEXT_LEN characters, at
    // critical when `check` is enabled and at debug otherwise; nothing unless `report`.
    void check_failed(ArmingChecks check, bool report, const char *fmt, ...) const NV_PRINTF_FORMAT(4, 5);
    // The same for a check without a bit: always critical.
    void check_failed(bool report, const char *fmt, ...) const NV_PRINTF_FORMAT(3, 4);

    bool airspeed_checks(bool report);
    bool disarm_switch_checks(bool report) const;
    static float compass_magfield_expected() { return 530.0f; }

    static const NV_Param::GroupInfo var_info[];

protected:
    bool hardware_safety_check(bool report);
    bool compass_checks(bool report);
    bool battery_checks(bool report);
    bool logging_checks(bool report);
    bool manual_transmitter_checks(bool report);
    bool rangefinder_checks(bool report);
    bool servo_checks(bool report) const;
    bool terrain_checks(bool report) const;
    bool can_checks(bool report);
    bool visodom_checks(bool report) const;
    bool fence_checks(bool report);
    bool serial_protocol_checks(bool report);
    bool estop_checks(bool report);
    bool rc_in_calibration_check(bool report);
    bool rc_arm_checks(Method method);

    bool ins_accels_consistent();
    bool ins_gyros_consistent();

    // Between the two: whether the arm-time texts take the "Arm: " prefix.
    bool checks_running = false;

    NV_Int8 require;
    NV_Float accel_error_threshold;
    NV_Int8 _rudder_arming;
    NV_Int32 _required_mission_items;
    NV_Int32 checks_to_perform;
    NV_Int32 _arming_options;
    NV_Int16 magfield_error_threshold;

private:
    static NV_Arming *_singleton;

    void send_check_failure(bool enabled, const char *fmt, va_list args) const;
    void Log_Write_Arm(bool forced, Method method);
    void Log_Write_Disarm(bool forced, Method method);
    void check_forced_logging(Method method);
    bool mission_items_present(bool report);
    bool rally_point_reachable(bool report);
    bool compass_field_checks(bool report);
    bool compass_earth_field_check(bool report);

    bool armed = false;
    Method _last_arm_method = Method::UNKNOWN;
    Method _last_disarm_method = Method::UNKNOWN;
    uint32_t last_prearm_display_ms = 0;
    bool last_prearm_checks_result = false;
    bool report_immediately = false;
    uint32_t last_accel_pass_ms = 0;
    uint32_t last_gyro_pass_ms = 0;
};

namespace NV {
NV_Arming &arming();
}
