/*
 * Turns a release command into a delayed, timed output pulse on a servo channel or a relay.
 * `release` only records the time and raises flags; `update` switches the output, so it must keep
 * running for the pulse to start and to end. `set_is_flying` and `set_sink_rate` feed a timer that
 * `check_sink_rate` compares with its limit before it calls `release` itself. The released flag
 * stays set once raised, while the command time goes back to 0 when a pulse ends.
 */
#include "control/parachute/parachute.h"

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "io/notify/notify.h"
#include "io/relay/relay.h"
#include "io/srv_channel/srv_channels.h"

NV_Parachute *NV_Parachute::_singleton;

namespace {

constexpr uint8_t EVENT_PARACHUTE_DISABLED = 49;
constexpr uint8_t EVENT_PARACHUTE_ENABLED = 50;
constexpr uint8_t EVENT_PARACHUTE_RELEASED = 51;
// How long the release output lasts, ms.
constexpr uint32_t RELEASE_DURATION_MS = 2000;
// How long the sink rate must stay critical, ms.
constexpr uint32_t CRITICAL_SINK_MS = 1000;
// CHUTE_OPTIONS bit 0: the release output stays on.
constexpr int32_t OPTION_HOLD_OPEN = 1;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Parachute::var_info[] = {
    // 1 enables the parachute.
    PARAM_ROW_FLAGS("ENABLED", 0, NV_Parachute, _enabled, 0, NV_Param::FLAG_ENABLE),
    // 0-3 the relay with the parachute function; 10 the servo output with function 27.
    PARAM_ROW("TYPE", 1, NV_Parachute, _release_type, 0),
    // Pulse widths when released and otherwise, us.
    PARAM_ROW("SERVO_ON", 2, NV_Parachute, _servo_on_pwm, 1300),
    PARAM_ROW("SERVO_OFF", 3, NV_Parachute, _servo_off_pwm, 1100),
    // Lowest height for a release, m.
    PARAM_ROW("ALT_MIN", 4, NV_Parachute, _alt_min, 10),
    // Delay between the release command and the output, ms.
    PARAM_ROW("DELAY_MS", 5, NV_Parachute, _delay_ms, 500),
    // Critical sink rate, m/s; 0 disables the automatic release.
    PARAM_ROW("CRT_SINK", 6, NV_Parachute, _critical_sink, 0),
    // Bit 0: hold the release output on.
    PARAM_ROW("OPTIONS", 7, NV_Parachute, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Parachute::NV_Parachute()
{
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

void NV_Parachute::enabled(bool on)
{
    _enabled.set(on ? 1 : 0);
    // Zero means that no command is pending, so a delay still running is dropped. The released
    // flag keeps its value.
    _release_time = 0;
    NV::log_event(on ? EVENT_PARACHUTE_ENABLED : EVENT_PARACHUTE_DISABLED);
}

void NV_Parachute::release()
{
    if (!enabled()) {
        return;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Parachute: Released");
    NV::log_event(EVENT_PARACHUTE_RELEASED);
    // A repeated command during the delay or the pulse keeps the first time, so it neither
    // postpones the output nor lengthens it.
    if (_release_time == 0) {
        _release_time = NV_HAL::millis();
    }
    _flags |= FLAG_RELEASED;
    NV_Notify::flags.parachute_released = true;
}

void NV_Parachute::set_output(bool on)
{
    if (_release_type.get() == TYPE_SERVO) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_parachute_release,
                                     uint16_t(on ? _servo_on_pwm.get() : _servo_off_pwm.get()));
    } else if (relay_type()) {
        if (NV_Relay *relay = NV::relay()) {
            relay->set(NV_Relay_Params::FUNCTION::PARACHUTE, on);
        }
    }
}

void NV_Parachute::update()
{
    if (!enabled()) {
        return;
    }
    if (_release_time != 0) {
        // The unsigned difference stays right when the millisecond counter wraps.
        const uint32_t elapsed = NV_HAL::millis() - _release_time;
        // A negative delay counts as 0; cast straight to unsigned, -1 would be a wait of about 49
        // days.
        const uint32_t delay = _delay_ms.get() > 0 ? uint32_t(_delay_ms.get()) : 0;
        if (!release_in_progress()) {
            if (elapsed >= delay) {
                set_output(true);
                _flags |= FLAG_RELEASE_IN_PROGRESS | FLAG_RELEASE_INITIATED;
            }
            return;
        }
        // The end is counted from the command, not from the switching on. With a delay of 500, a
        // command at 10000 ms turns the output on at the first update from 10500 and off at the
        // first from 12500.
        if ((_options.get() & OPTION_HOLD_OPEN) != 0 || elapsed < delay + RELEASE_DURATION_MS) {
            return;
        }
    }
    // Also reached with nothing pending, so the off state is sent again on each such pass.
    set_output(false);
    _flags &= uint8_t(~FLAG_RELEASE_IN_PROGRESS);
    _release_time = 0;
    NV_Notify::flags.parachute_released = false;
}

void NV_Parachute::set_is_flying(bool is_flying)
{
    if (is_flying) {
        _flags |= FLAG_IS_FLYING;
    } else {
        _flags &= uint8_t(~FLAG_IS_FLYING);
    }
}

void NV_Parachute::set_sink_rate(float sink_rate)
{
    // One reading at or below the limit, or the end of flight, clears the start time, so the
    // critical time has to be unbroken.
    if (_critical_sink.get() <= 0.0f || (_flags & FLAG_IS_FLYING) == 0 || sink_rate <= _critical_sink.get()) {
        _sink_time_ms = 0;
        return;
    }
    if (_sink_time_ms == 0) {
        _sink_time_ms = NV_HAL::millis();
    }
}

void NV_Parachute::check_sink_rate()
{
    // The released flag stays set, so the automatic release fires once at most.
    if (released() || (_flags & FLAG_IS_FLYING) == 0 || _sink_time_ms == 0) {
        return;
    }
    if (NV_HAL::millis() - _sink_time_ms > CRITICAL_SINK_MS) {
        release();
    }
}

bool NV_Parachute::arming_checks(size_t buflen, char *buffer) const
{
    if (!enabled()) {
        return true;
    }
    if (_release_type.get() == TYPE_SERVO) {
        if (!SRV_Channels::function_assigned(SRV_Channel::k_parachute_release)) {
            hal.util->snprintf(buffer, buflen, "Chute has no channel");
            return false;
        }
    } else {
        const NV_Relay *relay = NV::relay();
        if (relay == nullptr || !relay->enabled(NV_Relay_Params::FUNCTION::PARACHUTE)) {
            hal.util->snprintf(buffer, buflen, "Chute has no relay");
            return false;
        }
    }
    // Nothing in the class clears this flag, so an enabled parachute refuses arming after its
    // first release.
    if (released()) {
        hal.util->snprintf(buffer, buflen, "Chute is released");
        return false;
    }
    return true;
}

bool NV_Parachute::get_legacy_relay_index(int8_t &index) const
{
    // A value of 0 is turned down only if `configured` is false too, so a parachute that is
    // disabled but configured still hands over its index.
    if (_release_type.get() > TYPE_RELAY_LAST || (_enabled.get() == 0 && !_enabled.configured())) {
        return false;
    }
    index = _release_type.get();
    return true;
}

namespace NV {

NV_Parachute *parachute()
{
    return NV_Parachute::get_singleton();
}

}  // namespace NV
