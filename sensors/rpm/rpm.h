#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/param.h"
#include "sensors/rpm/rpm_links.h"
#include "sensors/rpm/rpm_params.h"

class NV_RPM_Backend;

// Up to two rotation speeds: from pulses on a GPIO pin, from the tracked frequency of the
// inertial sensors' harmonic notch, or from the mean motor speed of the ESC telemetry.
// Each is published with a signal quality, logged, optionally handed to the ESC telemetry
// store, and its pin checked before arming. The vehicle calls init at start-up and
// update at 40 Hz.
class NV_RPM {
    friend class NV_RPM_Backend;

public:
    static constexpr uint8_t RPM_MAX_INSTANCES = 2;

    // RPMn_TYPE values.
    enum RPM_Type : int8_t {
        RPM_TYPE_NONE = 0,
        RPM_TYPE_PWM = 1,
        RPM_TYPE_PIN = 2,
        RPM_TYPE_HNTCH = 4,
        RPM_TYPE_ESC_TELEM = 5,
    };

    struct RPM_State {
        uint8_t instance;
        float rate_rpm;
        float signal_quality;  // 0 to 1
        uint32_t last_reading_ms;
    };

    NV_RPM();
    NV_RPM(const NV_RPM &) = delete;
    NV_RPM &operator=(const NV_RPM &) = delete;

    static NV_RPM *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Installs the ESC telemetry store's side; null for none.
    static void set_links(NV_RPMLinks *links);
    static NV_RPMLinks &links() { return *_links; }

    void init();
    void update();

    uint8_t num_sensors() const { return num_instances; }
    bool enabled(uint8_t instance) const;
    bool healthy(uint8_t instance) const;
    // False, `rpm_value` untouched, when the instance is not healthy.
    bool get_rpm(uint8_t instance, float &rpm_value) const;
    float get_signal_quality(uint8_t instance) const;

    // Pre-arm: false with the failure in `buf`.
    bool arming_checks(size_t buflen, char *buf) const;

private:
    void convert_params();
    void Log_RPM();

    static NV_RPM *_singleton;
    static NV_RPMLinks *_links;

    NV_RPM_Params _params[RPM_MAX_INSTANCES];
    RPM_State state[RPM_MAX_INSTANCES] = {};
    NV_RPM_Backend *drivers[RPM_MAX_INSTANCES] = {};
    uint8_t num_instances = 0;
};

namespace NV {
NV_RPM *rpm();
}
