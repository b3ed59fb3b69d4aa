/*
 * Brings the vehicle up, runs its main loop and reboots it, with the upkeep that does not depend
 * on the vehicle type. The constructor publishes the single object and registers the callbacks
 * through which the scheduler and telemetry reach it. setup() then loads the parameters, starts
 * the scheduler, the ground-station links and the sensors in a fixed order, and loop() runs one
 * scheduler pass at a time, followed by the internal-error check. Long waits on the main thread go
 * through scheduler_delay_callback, which keeps the links served while no tasks run. The notch
 * code turns throttle, RPM or ESC readings into filter frequencies.
 */
#include "vehicle/vehicle.h"

#include <math.h>

#include "board/chibios/raw_console.h"
#include "board/common/sdcard.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_telemetry.h"
#include "gcs/rc_link_telemetry.h"
#include "gcs/rc_telemetry.h"
#include "io/rc_protocol/rc_protocol.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/rpm/rpm.h"
#include "vehicle/arming.h"

// Null until the constructor runs. The task source and the delay callback use it unchecked, so
// neither may run before then.
NV_Vehicle *NV_Vehicle::_singleton;

namespace {

// Error subsystem and code of a change of the internal-error mask.
constexpr uint8_t ERROR_SUBSYSTEM_INTERNAL_ERROR = 30;
constexpr uint8_t ERROR_CODE_INTERNAL_ERROR_CHANGED = 1;
// Error subsystem of a mode request for a mode that does not exist.
constexpr uint8_t ERROR_SUBSYSTEM_FLIGHT_MODE = 10;
// The shortest main-thread wait that runs the delay callback.
constexpr uint16_t DELAY_CALLBACK_MIN_MS = 5;
// The output driver's banner is at most this long.
constexpr uint8_t BANNER_LENGTH = 50;
// Disarm method "crash".
constexpr uint8_t DISARM_METHOD_CRASH = 12;

// Dynamic notch tracking modes and options.
enum NotchMode : uint8_t {
    // Values without a case in update_dynamic_notch, the fixed mode among them, end in its default
    // branch and hold the centre frequency.
    NOTCH_FIXED = 0,
    NOTCH_THROTTLE = 1,
    NOTCH_RPM = 2,
    NOTCH_ESC_TELEMETRY = 3,
    NOTCH_RPM2 = 5,
};
// The options are bits of one mask, so a value of 6 turns on both.
constexpr uint16_t NOTCH_OPTION_DYNAMIC_PER_MOTOR = 2;
constexpr uint16_t NOTCH_OPTION_LOOP_RATE_UPDATE = 4;
// The comparison is strictly greater on a millisecond clock, so updates held to this interval are
// at least 6 ms apart.
constexpr uint32_t NOTCH_UPDATE_INTERVAL_MS = 5;
// Motor frequencies one notch follows at most.
constexpr uint8_t NOTCH_MAX_MOTOR_FREQUENCIES = 12;

// What the vehicle tells the RC-link telemetry.
bool wp_distance_bearing(float &distance_m, float &bearing_deg)
{
    // The bearing is asked for only once the distance is known. On false the distance may already
    // have been written, so the caller must use neither.
    const NV_Vehicle *vehicle = NV::vehicle();
    return vehicle != nullptr && vehicle->get_wp_distance_m(distance_m) && vehicle->get_wp_bearing_deg(bearing_deg);
}

bool osd_roll_pitch(float &roll, float &pitch)
{
    const NV_Vehicle *vehicle = NV::vehicle();
    return vehicle != nullptr && vehicle->get_osd_roll_pitch_rad(roll, pitch);
}

// The throttle the ground station's display shows: the first channel's VFR_HUD throttle.
int16_t throttle_pct()
{
    const GCS *front = GCS::get_singleton();
    // Without a ground-station object or a first channel the throttle reads as 0.
    const GCS_MAVLINK *link = front != nullptr ? front->chan(0) : nullptr;
    // The vehicle's channels are telemetry channels.
    return link != nullptr ? static_cast<const GCS_MAVLINK_Telemetry *>(link)->vfr_hud_throttle() : 0;
}

bool sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &health)
{
    GCS *front = GCS::get_singleton();
    // On false the three masks are left as the caller had them.
    if (front == nullptr) {
        return false;
    }
    front->get_sensor_status_flags(present, enabled, health);
    return true;
}

}  // namespace

// A task row with its own name (the method that runs it may be named otherwise).
#define NAMED_TASK(classname, object, func, name, rate_hz, max_us, priority)                                       \
    NV_Scheduler::Task{Functor::bind<classname, &classname::func>(object), name, rate_hz, max_us, priority}

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Vehicle::var_info[] = {
    PARAM_NESTED_GROUP("VISO", 3, NV_Vehicle, visual_odom, NV_VisualOdom),
    PARAM_NESTED_GROUP("VTX_", 4, NV_Vehicle, vtx, NV_VideoTX),
    PARAM_NESTED_GROUP("FRSKY_", 6, NV_Vehicle, frsky_parameters, NV_Frsky_Parameters),
    PARAM_NESTED_GROUP("ARSPD", 10, NV_Vehicle, airspeed, NV_Airspeed),
    PARAM_NESTED_GROUP("CUST_ROT", 11, NV_Vehicle, custom_rotations, NV_CustomRotations),
    PARAM_NESTED_GROUP("ESC_TLM", 12, NV_Vehicle, esc_telem, NV_ESC_Telem),
    PARAM_NESTED_GROUP("FENCE_", 14, NV_Vehicle, fence, SK_Fence),
    PARAM_ROW("FLTMODE_GCSBLOCK", 20, NV_Vehicle, flight_mode_GCS_block, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Vehicle::NV_Vehicle()
    : common_tasks{
          NAMED_TASK(NV_Airspeed, &airspeed, update, "update", 10, 100, 41),
          NAMED_TASK(Compass, &compass, cal_update, "cal_update", 100, 200, 75),
          NAMED_TASK(NV_Notify, &notify, update, "update", 50, 300, 78),
          SCHED_TASK_CLASS(NV_Vehicle, this, update_dynamic_notch_at_specified_rate, 0, 200, 215),
          NAMED_TASK(NV_Vehicle, this, vtx_update, "update", 2, 100, 220),
          SCHED_TASK_CLASS(NV_Vehicle, this, send_watchdog_reset_statustext, 0.1f, 20, 225),
          NAMED_TASK(NV_ESC_Telem, &esc_telem, update, "update", 100, 50, 230),
          SCHED_TASK_CLASS(NV_Vehicle, this, accel_cal_update, 10, 100, 245),
          NAMED_TASK(SK_Fence, &fence, update, "update", 10, 100, 248),
          SCHED_TASK_CLASS(NV_Vehicle, this, one_Hz_update, 1, 100, 252),
          SCHED_TASK_CLASS(NV_Vehicle, this, update_arming, 1, 50, 253),
      }
{
    // The static callbacks reach the vehicle through one pointer, so a second object would
    // silently take over from the first; start-up stops here instead.
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many Vehicles");
    }
    // Set before the registrations below, because the functions they hand out look the vehicle up
    // through this pointer.
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
    scheduler.set_common_task_source(get_common_scheduler_tasks);
    NV::install_rc_link_telemetry({wp_distance_bearing, osd_roll_pitch, throttle_pct});
    NV_RCTelemetry::set_sensor_flags_source(sensor_status_flags);
}

NV_Vehicle *NV::vehicle()
{
    return NV_Vehicle::get_singleton();
}

// Static because the scheduler is given a plain function. The table is a member, so the pointer
// handed out is good for as long as the vehicle object exists.
void NV_Vehicle::get_common_scheduler_tasks(const NV_Scheduler::Task *&tasks, uint8_t &num_tasks)
{
    tasks = _singleton->common_tasks;
    num_tasks = NUM_COMMON_TASKS;
}

// The order matters: parameters are loaded before the steps that depend on them, such as the card
// slowdown check, and the ground-station object is started before the delay callback that uses it
// is registered.
void NV_Vehicle::setup()
{
    NV_Param::setup_sketch_defaults();
    serial_manager.init_console();
    console_printf("\n\nInit %s\n\nFree RAM: %u\n", NV::fwversion().fw_string,
                   unsigned(hal.util->available_memory()));
    NV_Param::check_var_info();
    load_parameters();
    if (BoardConfig.get_sdcard_slowdown() != 0) {
        // A slower card clock takes effect with the card started again.
        sdcard_stop();
        sdcard_retry();
    }
    const NV_Scheduler::Task *tasks;
    uint8_t task_count;
    uint32_t log_bit;
    get_scheduler_tasks(tasks, task_count, log_bit);
    scheduler.init(tasks, task_count, int32_t(log_bit));
    // Replaces the built-in 0.0025 s with the period of the scheduler just configured, before the
    // vehicle's own start-up in init_norvane can read it.
    G_Dt = scheduler.get_loop_period_s();
    set_control_channels();
    gcs().init();
    NV::RC();  // the RC receiver decoders, which the serial manager hands an RC input port
    serial_manager.init();
    gcs().setup_console();
    // From here on a long wait, such as those during the sensor start-up below, still sends
    // heartbeats and serves the links.
    hal.scheduler->register_delay_callback(scheduler_delay_callback, DELAY_CALLBACK_MIN_MS);
    init_norvane();
    airspeed.init();
    if (airspeed.enabled()) {
        airspeed.calibrate(true);
    }
    SRV_Channels::get_singleton()->init();
    visual_odom.init();
    vtx.init();
    // The same text is also a common task at 0.1 Hz, so a ground station that connects later still
    // gets it within about ten seconds.
    send_watchdog_reset_statustext();
    fence.polyfence().init();
    custom_rotations.init();
    NV_Param::invalidate_count();
    gcs().send_text(MAV_SEVERITY_INFO, "Norvane Ready");
}

// One scheduler pass, then the loop period is read again so that loop_dt() follows the scheduler.
// The safety set-up runs once, after the first pass.
void NV_Vehicle::loop()
{
    scheduler.loop();
    G_Dt = scheduler.get_loop_period_s();
    if (!done_safety_init) {
        done_safety_init = true;
        BoardConfig.init_safety();
        char banner[BANNER_LENGTH];
        if (hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
            // The banner goes through "%s" so that a percent sign in it is not taken for a format.
            gcs().send_text(MAV_SEVERITY_INFO, "%s", banner);
        }
    }
    const uint32_t errors = NV::internalerror().internal_errors;
    // Any change of the mask is reported once: going from 0x1 to 0x5 sends 0x5, and then nothing
    // until the mask changes again. Bits that clear count as a change too.
    if (errors != _last_internal_errors) {
        if (NV_Logger *logger = NV_Logger::get_singleton()) {
            logger->Write_Error(ERROR_SUBSYSTEM_INTERNAL_ERROR, ERROR_CODE_INTERNAL_ERROR_CHANGED);
        }
        gcs().send_text(MAV_SEVERITY_CRITICAL, "Internal Errors 0x%x", unsigned(errors));
        _last_internal_errors = errors;
    }
}

// Stands in for the tasks that can't run while the main thread waits. It may be called far more
// often than the work is due, so three static timers space out the heartbeat and status, the link
// service and the progress text.
void NV_Vehicle::scheduler_delay_callback()
{
    static uint32_t last_1hz_ms;
    static uint32_t last_50hz_ms;
    static uint32_t last_5s_ms;
    NV_Logger *logger = NV_Logger::get_singleton();
    if (logger != nullptr) {
        // No log records from inside a wait: the wait may be in the middle of writing one.
        logger->set_writes_enabled(false);
    }
    const uint32_t now_ms = NV_HAL::millis();
    // The unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFF00 to
    // 0x00000300 it gives 1024, which is over the limit.
    if (now_ms - last_1hz_ms > 1000) {
        last_1hz_ms = now_ms;
        gcs().send_message(MSG_HEARTBEAT);
        gcs().send_message(MSG_SYS_STATUS);
    }
    if (now_ms - last_50hz_ms > 20) {
        last_50hz_ms = now_ms;
        gcs().update_receive();
        gcs().update_send();
        _singleton->notify.update();
    }
    if (now_ms - last_5s_ms > 5000) {
        last_5s_ms = now_ms;
        if (NV_BoardConfig::in_error_loop()) {
            gcs().send_text(MAV_SEVERITY_CRITICAL, "Config Error: fix problem then reboot");
        } else {
            gcs().send_text(MAV_SEVERITY_INFO, "Initialising Norvane");
        }
    }
    if (logger != nullptr) {
        logger->set_writes_enabled(true);
    }
}

// Outputs are dealt with first, so that the motors are already held by the safety while the
// parameter saves are written out. The saves must be flushed before the restart or they would be
// lost.
void NV_Vehicle::reboot(bool hold_in_bootloader)
{
    if (should_zero_rc_outputs_on_reboot()) {
        SRV_Channels::zero_rc_outputs();
    }
    NV_Notify::flags.reboot_pending = true;
    // Called directly because no scheduler pass will come to show the pending reboot.
    notify.update();
    hal.rcout->force_safety_on();
    NV_Param::flush();
    // Takes the callback away so that the wait below no longer serves the links or handles new
    // messages.
    hal.scheduler->register_delay_callback(nullptr, 0);
    hal.scheduler->delay(200);
    hal.scheduler->reboot(hold_in_bootloader);
}

void NV_Vehicle::send_watchdog_reset_statustext()
{
    if (!hal.util->was_watchdog_reset()) {
        return;
    }
    const PersistentData &pd = hal.util->last_persistent_data;
    // The thread name is printed with a limit of four characters, so it needs no terminating zero.
    gcs().send_text(MAV_SEVERITY_CRITICAL,
                    "WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s",
                    int(pd.task_index), unsigned(pd.waiting_sem_line), unsigned(pd.fault_line),
                    unsigned(pd.fault_kind), unsigned(pd.fault_address), unsigned(pd.fault_prio),
                    unsigned(pd.fault_lr), unsigned(pd.fault_icsr), unsigned(pd.last_msg_id),
                    unsigned(pd.last_cmd_id), unsigned(pd.ierr_mask), unsigned(pd.ierr_count), pd.fault_thread);
}

// Only the change from false to true stamps the time; repeating true keeps the first stamp.
// Landing leaves the old stamp in place, so it has meaning only together with get_likely_flying().
void NV_Vehicle::set_likely_flying(bool b)
{
    if (b && !_likely_flying) {
        _time_flying_start_ms = NV_HAL::millis();
    }
    _likely_flying = b;
}

void NV_Vehicle::notify_no_such_mode(uint8_t mode_number)
{
    gcs().send_text(MAV_SEVERITY_WARNING, "No such mode %u", unsigned(mode_number));
    if (NV_Logger *logger = NV_Logger::get_singleton()) {
        // The requested mode number takes the place of the error code, so the log shows which mode
        // was asked for.
        logger->Write_Error(ERROR_SUBSYSTEM_FLIGHT_MODE, mode_number);
    }
}

// The bit is chosen by the mode's position in the list, not by its number. With the list {5, 0, 2}
// and a mask of 4, mode 2 is blocked because it stands at index 2. Reordering a list therefore
// changes what a saved mask blocks. A mode that is not listed, or a null list, is never blocked.
bool NV_Vehicle::block_GCS_mode_change(uint8_t mode_num, const uint8_t *mode_list,
                                       uint8_t mode_list_length) const
{
    if (mode_list == nullptr) {
        return false;
    }
    // The mask has 32 bits, so later list entries can't be blocked, and the limit keeps the shift
    // in range.
    for (uint8_t i = 0; i < mode_list_length && i < 32; i++) {
        if (mode_list[i] == mode_num) {
            return (uint32_t(flight_mode_GCS_block.get()) & (1UL << i)) != 0;
        }
    }
    return false;
}

// Calibration does not advance while armed, so the attitude trim can't change from here in flight.
void NV_Vehicle::accel_cal_update()
{
    if (hal.util->get_soft_armed()) {
        return;
    }
    ins.acal_update();
    Vector3f trim;
    if (ins.get_new_trim(trim)) {
        ahrs.set_trim(trim);
    }
}

// True only while disarmed after a crash disarm; arming again makes it false. Without an arming
// object it is false.
bool NV_Vehicle::is_crashed() const
{
    const NV_Arming *arming = NV_Arming::get_singleton();
    return arming != nullptr && !arming->is_armed() && arming->last_disarm_method() == NV_Arming::Method::CRASH;
}

void NV_Vehicle::update_arming()
{
    if (NV_Arming *arming = NV_Arming::get_singleton()) {
        arming->update();
    }
}

bool NV_Vehicle::get_osd_roll_pitch_rad(float &roll, float &pitch) const
{
    roll = ahrs.get_roll();
    pitch = ahrs.get_pitch();
    return true;
}

// Each notch has its own time stamp, so one can follow every call by its option while the other
// keeps to the interval.
void NV_Vehicle::update_dynamic_notch_at_specified_rate()
{
    const uint32_t now_ms = NV_HAL::millis();
    for (uint8_t n = 0; n < 2; n++) {
        const NV_InertialSensor::HarmonicNotch &notch = ins.harmonic_notch(n);
        if ((notch.params.options() & NOTCH_OPTION_LOOP_RATE_UPDATE) != 0 ||
            now_ms - _last_notch_update_ms[n] > NOTCH_UPDATE_INTERVAL_MS) {
            update_dynamic_notch(n);
            _last_notch_update_ms[n] = now_ms;
        }
    }
}

// Picks the frequency from the source the tracking mode names, falling back on the throttle or the
// centre frequency when a sensor gives nothing.
void NV_Vehicle::update_dynamic_notch(uint8_t n)
{
    NV_InertialSensor::HarmonicNotch &notch = ins.harmonic_notch(n);
    if (!notch.enabled()) {
        return;
    }
    const HarmonicNotchFilterParams &params = notch.params;
    const float ref = params.reference();
    const float base_freq = params.center_freq_hz();
    // A zero reference means a fixed notch; returning here also keeps it out of the division
    // below.
    if (is_zero(ref)) {
        notch.update_freq_hz(base_freq);
        return;
    }
    // Motors at rest make no vibration to track.
    notch.set_inactive(motors_shut_down());
    // Thrust grows with the square of rotor speed, hence the root. With a centre of 80 Hz and a
    // reference of 0.25, throttle 0.36 gives a factor of 1.2 and 96 Hz. At throttle 0.04 the
    // factor would be 0.4, but a frequency ratio of 0.5 holds it at 40 Hz. Negative throttle
    // counts as 0 to keep the root defined.
    const float throttle_freq = base_freq * fmaxf(params.freq_ratio(), sqrtf(fmaxf(notch_throttle(), 0.0f) / ref));
    switch (params.tracking_mode()) {
    case NOTCH_THROTTLE:
        notch.update_freq_hz(throttle_freq);
        break;
    case NOTCH_RPM:
    case NOTCH_RPM2: {
        const NV_RPM *rpm = NV_RPM::get_singleton();
        float rpm_value;
        const uint8_t sensor = params.tracking_mode() == NOTCH_RPM ? 0 : 1;
        if (rpm != nullptr && rpm->get_rpm(sensor, rpm_value)) {
            // The reference scales the reading and 60 turns revolutions per minute into Hz: a
            // reference of 1 at 6000 RPM gives 100 Hz. The floor is the centre frequency times the
            // ratio.
            notch.update_freq_hz(fmaxf(base_freq * params.freq_ratio(), ref * rpm_value / 60.0f));
        } else {
            notch.update_freq_hz(base_freq);
        }
        break;
    }
    case NOTCH_ESC_TELEMETRY:
        if ((params.options() & NOTCH_OPTION_DYNAMIC_PER_MOTOR) != 0) {
            float freqs[NOTCH_MAX_MOTOR_FREQUENCIES];
            const uint8_t count = esc_telem.get_motor_frequencies_hz(NOTCH_MAX_MOTOR_FREQUENCIES, freqs);
            // No ESC has reported, so the throttle estimate stands in and the unfilled array is
            // not read.
            if (count == 0) {
                notch.update_freq_hz(throttle_freq);
                break;
            }
            for (uint8_t i = 0; i < count; i++) {
                // Zero entries pass through unchanged, while others are raised to the centre
                // frequency: with a centre of 80, {0, 60, 120} becomes {0, 80, 120}.
                if (!is_zero(freqs[i])) {
                    freqs[i] = fmaxf(freqs[i], base_freq);
                }
            }
            notch.update_frequencies_hz(count, freqs);
        } else {
            // The mask selects all motors for the average. Here the floor is the centre frequency
            // itself, without the ratio: 3000 RPM at a reference of 1 is 50 Hz, which a centre of
            // 80 raises to 80.
            notch.update_freq_hz(fmaxf(base_freq, ref * esc_telem.get_average_motor_rpm(0xFFFFFFFFU) / 60.0f));
        }
        break;
    default:
        notch.update_freq_hz(base_freq);
        break;
    }
}
