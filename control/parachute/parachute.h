#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/param.h"

// A parachute released through a servo output (function 27) or the relay with the
// parachute function: the output comes a delay after the release command and, unless
// held, lasts 2 s. A sink rate beyond the critical one for more than a second releases it
// too. The vehicle decides when to release and calls `update` regularly.
class NV_Parachute {
public:
    // CHUTE_TYPE: 0-3 the relay with the parachute function; 10 the servo output.
    static constexpr int8_t TYPE_RELAY_LAST = 3;
    static constexpr int8_t TYPE_SERVO = 10;

    NV_Parachute();
    NV_Parachute(const NV_Parachute &) = delete;
    NV_Parachute &operator=(const NV_Parachute &) = delete;

    static NV_Parachute *get_singleton() { return _singleton; }

    // Enables or disables the parachute (in memory) and forgets a pending release.
    void enabled(bool on);
    bool enabled() const { return _enabled.get() > 0; }
    // Commands a release: the output follows after CHUTE_DELAY_MS.
    void release();
    bool released() const { return (_flags & FLAG_RELEASED) != 0; }
    // The release output is on.
    bool release_in_progress() const { return (_flags & FLAG_RELEASE_IN_PROGRESS) != 0; }
    void update();

    // Told by the vehicle.
    void set_is_flying(bool is_flying);
    // The vehicle's sink rate, m/s (positive down).
    void set_sink_rate(float sink_rate);
    // Releases after more than a second of critical sink.
    void check_sink_rate();

    int16_t alt_min() const { return _alt_min.get(); }
    bool arming_checks(size_t buflen, char *buffer) const;
    // The relay index of older settings (CHUTE_TYPE 0-3), for the relays' conversion.
    bool get_legacy_relay_index(int8_t &index) const;

    static const NV_Param::GroupInfo var_info[];

private:
    static constexpr uint8_t FLAG_RELEASED = 1U << 0;
    static constexpr uint8_t FLAG_RELEASE_IN_PROGRESS = 1U << 1;
    static constexpr uint8_t FLAG_RELEASE_INITIATED = 1U << 2;
    static constexpr uint8_t FLAG_IS_FLYING = 1U << 3;

    bool relay_type() const { return _release_type.get() >= 0 && _release_type.get() <= TYPE_RELAY_LAST; }
    // The release output on or off.
    void set_output(bool on);

    NV_Int8 _enabled;
    NV_Int8 _release_type;
    NV_Int16 _servo_on_pwm;
    NV_Int16 _servo_off_pwm;
    NV_Int16 _alt_min;
    NV_Int16 _delay_ms;
    NV_Float _critical_sink;
    NV_Int32 _options;

    uint32_t _release_time = 0;  // ms of the release command, 0 when none is pending
    uint8_t _flags = 0;
    uint32_t _sink_time_ms = 0;  // ms since the sink rate became critical, 0 when it is not

    static NV_Parachute *_singleton;
};

namespace NV {
NV_Parachute *parachute();
}
