// The vehicle's arming: its own pre-arm, arm-time and mandatory checks on top of the
// library's, and its side of arming and disarming (home, simple-mode bearing, motors,
// lock-up watchdog, logging).
#pragma once

#include <stdint.h>

#include "vehicle/arming.h"

class NV_Arming_Raviri : public NV_Arming {
public:
    NV_Arming_Raviri();

    using NV_Arming::arm;
    using NV_Arming::disarm;

    bool arm(Method method, bool with_checks = true) override;
    bool disarm(Method method, bool with_checks = true) override;
    bool pre_arm_checks(bool report) override;
    bool arm_checks(Method method) override;
    bool barometer_checks(bool report) override;
    bool ins_checks(bool report) override;
    bool gps_checks(bool report) override;
    bool board_voltage_checks(bool report) override;
    bool rc_calibration_checks(bool report) override;
    bool terrain_database_required() const override;
    bool mandatory_checks(bool report) override;

protected:
    bool parameter_checks(bool report);
    bool gcs_failsafe_check(bool report);
    bool rc_throttle_failsafe_checks(bool report);
    bool alt_checks(bool report);
    bool mandatory_gps_checks(bool report);

private:
    bool motor_checks(bool report);
    bool interlock_checks(bool report);
    bool rtl_terrain_checks(bool report);
    bool controller_parameter_checks(bool report);
    bool ekf_variance_checks(bool report);
    bool gps_required() const;
    bool fence_requires_gps() const;
    void learn_compass_offsets();
    void set_home_at_arming();

    // Set while an arm runs: a call from inside it is refused.
    bool in_arm_motors = false;
};
