/*
 * Turns the shared notification flags into the colour an RGB LED shows at this moment. update()
 * moves a ten-step counter along with the 100 ms clock and, by the override setting, either takes
 * the three bits of that step from a pattern word or blinks the colour a ground station sent.
 * Pattern colours pass through set_rgb(), the ground station's go straight to _set_rgb(), and
 * there both meet the check against the last colour the hardware took. Calls must come more often
 * than every 100 ms, because one call moves the pattern by one step at most.
 */
#include "io/notify/rgb_led.h"

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "io/notify/notify.h"

namespace {

// NTF_LED_OVERRIDE.
enum Override : uint8_t {
    STANDARD = 0,
    GROUND_STATION = 1,
    ARMING = 2,
    TRAFFIC_LIGHT = 3,
};

// NTF_LED_BRIGHT.
enum Brightness : int8_t {
    BRIGHT_OFF = 0,
    BRIGHT_LOW = 1,
    BRIGHT_MEDIUM = 2,
};

// The standard patterns.
constexpr uint32_t INITIALISING = 0xC30C30C;          // red, blue alternating
constexpr uint32_t CALIBRATING = 0x231188C;           // red, blue, green three times, off
constexpr uint32_t FAILSAFE_EKF_UNHEALTHY = 0x24926DB6;  // 5 yellow, 5 red
constexpr uint32_t FAILSAFE_NAV_STATUS_14 = 0x924EDB6;   // 5 yellow, 5 blue
constexpr uint32_t FAILSAFE = 0x6DB6;                 // 5 yellow, 5 off
constexpr uint32_t ARMED_GPS = 0x12492492;            // green
constexpr uint32_t ARMED_NO_GPS = 0x9249249;          // blue
// Read three bits at a time from the bottom, 0x36036 gives 6, 6, 0, 0, 6, 6, 0, 0, 0, 0. As 6 is
// red with green, steps 0, 1, 4 and 5 are yellow and the others dark.
constexpr uint32_t PREARM_FAILING = 0x36036;          // yellow pairs
constexpr uint32_t DISARMED_GOOD_GPS = 0x2082082;     // green, off alternating
constexpr uint32_t DISARMED_3D_GPS = 0x2492;          // 5 green, 5 off
constexpr uint32_t DISARMED_NO_GPS = 0x1249;          // 5 blue, 5 off

// Traffic light.
constexpr uint32_t TRAFFIC_INITIALISING = 0x150A854;  // red, green, blue three times, off
constexpr uint32_t TRAFFIC_ARMED = 0x4924;            // 5 red, 5 off
// The same word as DISARMED_3D_GPS; the next two equal DISARMED_GOOD_GPS and FAILSAFE, so a
// pattern has a meaning only together with the override mode.
constexpr uint32_t TRAFFIC_SAFE_READY = 0x2492;
constexpr uint32_t TRAFFIC_SAFE_NOT_READY = 0x2082082;
constexpr uint32_t TRAFFIC_LIVE_READY = 0x6DB6;
constexpr uint32_t TRAFFIC_LIVE_NOT_READY = 0x6186186;  // yellow, off alternating

// By arming.
constexpr uint32_t ALL_RED = 0x24924924;
constexpr uint32_t ALL_GREEN = 0x12492492;

// GPS fix statuses (the GPS front end's numbers).
constexpr uint8_t GPS_FIX_2D = 2;
constexpr uint8_t GPS_FIX_3D = 3;

}  // namespace

// The first condition that holds wins, so the order of the checks is their priority: an armed
// vehicle in failsafe shows the failsafe, and the pre-arm results count only while disarmed.
uint32_t RGBLed::standard_sequence()
{
    const NV_Notify::notify_flags_and_values_type &f = NV_Notify::flags;
    if (f.sensors_initialising) {
        return INITIALISING;
    }
    if (f.trim_in_progress || f.esc_cal_or_motor_test || f.compass_cal_active) {
        return CALIBRATING;
    }
    // A failsafe shows the navigation filter's trouble when it has any.
    if (f.ekf_unhealthy) {
        return FAILSAFE_EKF_UNHEALTHY;
    }
    if (f.nav_status_14) {
        return FAILSAFE_NAV_STATUS_14;
    }
    if (f.radio_failsafe || f.gcs_failsafe || f.battery_failsafe) {
        return FAILSAFE;
    }
    if (f.armed) {
        return f.gps_fix_type > GPS_FIX_2D ? ARMED_GPS : ARMED_NO_GPS;
    }
    if (!f.prearm_passed) {
        return PREARM_FAILING;
    }
    if (f.prearm_gps_passed && f.gps_fix_type > GPS_FIX_3D) {
        return DISARMED_GOOD_GPS;
    }
    if (f.prearm_gps_passed && f.gps_fix_type == GPS_FIX_3D) {
        return DISARMED_3D_GPS;
    }
    // Also reached with a 3D fix or better when the GPS pre-arm checks have not passed.
    return DISARMED_NO_GPS;
}

uint32_t RGBLed::arming_sequence()
{
    return NV_Notify::flags.armed ? ALL_RED : ALL_GREEN;
}

uint32_t RGBLed::traffic_light_sequence()
{
    const NV_Notify::notify_flags_and_values_type &f = NV_Notify::flags;
    if (f.sensors_initialising) {
        return TRAFFIC_INITIALISING;
    }
    if (f.armed) {
        return TRAFFIC_ARMED;
    }
    if (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        return f.prearm_passed ? TRAFFIC_SAFE_READY : TRAFFIC_SAFE_NOT_READY;
    }
    return f.prearm_passed ? TRAFFIC_LIVE_READY : TRAFFIC_LIVE_NOT_READY;
}

uint8_t RGBLed::override_mode() const
{
    return uint8_t(pNotify->get_rgb_led_override());
}

uint8_t RGBLed::brightness() const
{
    int8_t setting = pNotify->get_led_brightness();
    // USB lowers any lit setting, but a setting of off stays off rather than being raised to low.
    if (setting != BRIGHT_OFF && hal.gpio->usb_connected()) {
        setting = BRIGHT_LOW;
    }
    switch (setting) {
    case BRIGHT_OFF:
        return levels.off;
    case BRIGHT_LOW:
        return levels.low;
    case BRIGHT_MEDIUM:
        return levels.medium;
    // Every value outside 0 to 2 lands here, negative ones included.
    default:
        return levels.high;
    }
}

void RGBLed::update()
{
    // One step forward whenever the 100 ms slot of the clock moved on.
    if (step != (NV_HAL::millis() / STEP_MS) % STEPS) {
        step = uint8_t((step + 1) % STEPS);
    }
    switch (override_mode()) {
    case STANDARD:
        show_step(standard_sequence());
        break;
    case GROUND_STATION:
        update_override();
        break;
    case ARMING:
        show_step(arming_sequence());
        break;
    case TRAFFIC_LIGHT:
        show_step(traffic_light_sequence());
        break;
    default:
        set_rgb(levels.off, levels.off, levels.off);
        break;
    }
}

void RGBLed::show_step(uint32_t sequence)
{
    // Step 4 of 0x36036 shifts by 12 and leaves 0x36, whose low three bits are 6: red and green
    // on, blue off.
    const uint8_t colours = uint8_t((sequence >> (3 * step)) & 7);
    const uint8_t on = brightness();
    set_rgb((colours & RED) ? on : levels.off, (colours & GREEN) ? on : levels.off,
            (colours & BLUE) ? on : levels.off);
}

void RGBLed::set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    // Keeps pattern colours from overwriting the ground station's, which update_override() sends
    // through _set_rgb() directly.
    if (override_mode() == GROUND_STATION) {
        return;
    }
    _set_rgb(red, green, blue);
}

void RGBLed::_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    // The last colour starts as 0, 0, 0, so without shown_any a first colour of 0, 0, 0 would
    // count as already sent and never reach the hardware.
    if (shown_any && red == last_red && green == last_green && blue == last_blue) {
        return;
    }
    // The colour is remembered only once the hardware took it, so a failed write is tried again at
    // the next update that asks for it.
    if (hw_set_rgb(red, green, blue)) {
        last_red = red;
        last_green = green;
        last_blue = blue;
        shown_any = true;
    }
}

// The ground station's colour: steady, or off for the first half of each blink period
// counted from its message and lit for the second.
void RGBLed::update_override()
{
    if (override_rate_hz == 0) {
        _set_rgb(override_red, override_green, override_blue);
        return;
    }
    // The rate is at most 255, so the period is at least 3 ms and the modulo below never divides
    // by zero. At 4 Hz it is 250 ms: dark from 0 to 124 ms, lit from 125 to 249. The unsigned
    // subtraction stays right when the millisecond clock wraps.
    const uint32_t period_ms = 1000U / override_rate_hz;
    const uint32_t into_period = (NV_HAL::millis() - override_time_ms) % period_ms;
    if (into_period < period_ms / 2) {
        _set_rgb(levels.off, levels.off, levels.off);
    } else {
        _set_rgb(override_red, override_green, override_blue);
    }
}

void RGBLed::handle_led_control(const mavlink_message_t &msg)
{
    if (override_mode() != GROUND_STATION) {
        return;
    }
    mavlink_led_control_t packet;
    mavlink_msg_led_control_decode(&msg, &packet);
    override_time_ms = NV_HAL::millis();
    const uint8_t *b = packet.custom_bytes;
    // Three bytes are a steady colour; a fourth is the blink rate in Hz. Other lengths leave the
    // colour and rate as they were.
    switch (packet.custom_len) {
    case 3:
        rgb_control(b[0], b[1], b[2], 0);
        break;
    case 4:
        rgb_control(b[0], b[1], b[2], b[3]);
        break;
    default:
        break;
    }
}

void RGBLed::rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz)
{
    override_red = r;
    override_green = g;
    override_blue = b;
    override_rate_hz = rate_hz;
}
