/*
 * Runs two GPS receivers and offers their fixes, and a blended one when it is in use, to the rest
 * of the program. init hands out the serial ports; after that update, called repeatedly, detects
 * or reads each receiver, times its messages, passes moving-base corrections to the rover and then
 * lets update_primary choose. Fix data lives in state and message intervals in timing, and the
 * accessors and health checks answer from these two. The blended instance has entries in both but
 * no driver, so code that reaches for a driver must rule it out first.
 */
#include "sensors/gps/gps.h"

#include <stdio.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "core/rtc/rtc.h"
#include "core/serial_manager/serial_manager.h"
#include "io/notify/notify.h"
#include "sensors/gps/gps_backend.h"
#include "sensors/gps/gps_dronecan.h"
#include "sensors/gps/gps_ublox.h"

namespace {

// The GPS epoch in UNIX milliseconds, less the 18 leap seconds since.
constexpr uint64_t UNIX_OFFSET_MSEC = 315964782000ULL;
constexpr uint64_t MSEC_PER_WEEK = 604800000ULL;
// The longest interval between fixes that is accepted, five a second; init and get_rate_ms both
// fall back to it.
constexpr uint16_t MAX_RATE_MS = 200;
// An interval longer than this counts as delayed; one this long or longer stays out of
// the average.
constexpr uint16_t DELAYED_INTERVAL_MS = 245;
constexpr uint16_t AVERAGE_MAX_INTERVAL_MS = 2000;
// Healthy average intervals: a rover's corrections take their time.
constexpr float HEALTHY_AVERAGE_MS = 215;
constexpr float HEALTHY_AVERAGE_ROVER_MS = 333;
// A sample count above this makes is_healthy fail; exactly this many still passes.
constexpr uint32_t MAX_LAGGED_SAMPLES = 4;
constexpr uint32_t ROVER_YAW_MAX_AGE_MS = 15000;
constexpr float CONSISTENT_DISTANCE_M = 50;
constexpr float DEFAULT_LAG_SEC = 0.1f;
constexpr float DEFAULT_YAW_ACCURACY_DEG = 10;

}  // namespace

NV_GPS *NV_GPS::_singleton;

const uint32_t NV_GPS::_baudrates[GPS_BAUD_TABLE_SIZE] = {9600U, 115200U, 4800U, 19200U,
                                                         38400U, 57600U, 230400U, 460800U};

#define GPS_ROW(name, idx, member, def) PARAM_ROW(name, idx, NV_GPS, member, def)
// A row for one element of a per-receiver array.
#define GPS_ARRAY_ROW(name, idx, member, def, type)                                                                \
    {name, int32_t(offsetof(NV_GPS, member)), NV_Param::DefaultOrGroup(float(def)), 0, idx, type}

// Each row's second value is its own index, not its position: 8, 21, 23 and 24 are not used here.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_GPS::var_info[] = {
    GPS_ARRAY_ROW("_TYPE", 0, _type[0], GPS_TYPE_AUTO, nv_var_type::INT8),
    GPS_ARRAY_ROW("_TYPE2", 1, _type[1], GPS_TYPE_NONE, nv_var_type::INT8),
    GPS_ROW("_NAVFILTER", 2, _navfilter, 8),
    GPS_ROW("_AUTO_SWITCH", 3, _auto_switch, AUTO_SWITCH_BEST),
    GPS_ROW("_MIN_DGPS", 4, _min_dgps, 100),
    GPS_ROW("_SBAS_MODE", 5, _sbas_mode, 2),
    GPS_ROW("_MIN_ELEV", 6, _min_elevation, -100),
    GPS_ROW("_INJECT_TO", 7, _inject_to, INJECT_TO_ALL),
    GPS_ROW("_RAW_DATA", 9, _raw_data, 0),
    GPS_ARRAY_ROW("_GNSS_MODE", 10, _gnss_mode[0], 0, nv_var_type::INT8),
    GPS_ROW("_SAVE_CFG", 11, _save_config, 2),
    GPS_ARRAY_ROW("_GNSS_MODE2", 12, _gnss_mode[1], 0, nv_var_type::INT8),
    GPS_ROW("_AUTO_CONFIG", 13, _auto_config, 1),
    GPS_ARRAY_ROW("_RATE_MS", 14, _rate_ms[0], 200, nv_var_type::INT16),
    GPS_ARRAY_ROW("_RATE_MS2", 15, _rate_ms[1], 200, nv_var_type::INT16),
    GPS_ARRAY_ROW("_POS1", 16, _antenna_offset[0], 0, nv_var_type::VECTOR3F),
    GPS_ARRAY_ROW("_POS2", 17, _antenna_offset[1], 0, nv_var_type::VECTOR3F),
    GPS_ARRAY_ROW("_DELAY_MS", 18, _delay_ms[0], 0, nv_var_type::INT16),
    GPS_ARRAY_ROW("_DELAY_MS2", 19, _delay_ms[1], 0, nv_var_type::INT16),
    GPS_ROW("_BLEND_MASK", 20, _blend_mask, BLEND_MASK_USE_HPOS_ACC | BLEND_MASK_USE_SPD_ACC),
    GPS_ROW("_DRV_OPTIONS", 22, _driver_options, 0),
    PARAM_NESTED_GROUP("_MB1_", 25, NV_GPS, mb_params[0], MovingBase),
    PARAM_NESTED_GROUP("_MB2_", 26, NV_GPS, mb_params[1], MovingBase),
    GPS_ROW("_PRIMARY", 27, _primary, 0),
    GPS_ARRAY_ROW("_CAN_NODEID1", 28, _node_id[0], 0, nv_var_type::INT32),
    GPS_ARRAY_ROW("_CAN_NODEID2", 29, _node_id[1], 0, nv_var_type::INT32),
    GPS_ARRAY_ROW("1_CAN_OVRIDE", 30, _override_node_id[0], 0, nv_var_type::INT32),
    GPS_ARRAY_ROW("2_CAN_OVRIDE", 31, _override_node_id[1], 0, nv_var_type::INT32),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_GPS::NV_GPS()
{
    // Everything reaches the receivers through the one static pointer, so a second object would
    // silently take it over.
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_GPS must be singleton");
    }
    _singleton = this;
    _recogniser = &NV_GPS_UBLOX::recogniser();
    NV_Param::setup_object_defaults(this, var_info);
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        state[i] = GPS_State{};
        state[i].instance = i;
    }
}

// The drivers and the correction buffer belong to this object. Clearing the static pointer makes
// later lookups return null instead of a destroyed object.
NV_GPS::~NV_GPS()
{
    for (NV_GPS_Backend *&driver : drivers) {
        delete driver;
        driver = nullptr;
    }
    delete rtcm_buffer;
    _singleton = nullptr;
}

// Null before the object is constructed and after it is destroyed.
NV_GPS *NV::gps()
{
    return NV_GPS::get_singleton();
}

bool NV_GPS::is_dronecan_type(int8_t type) const
{
    return type == GPS_TYPE_DRONECAN || type == GPS_TYPE_CAN_UNBOUND || type == GPS_TYPE_DRONECAN_MB_BASE ||
           type == GPS_TYPE_DRONECAN_MB_ROVER;
}

bool NV_GPS::is_rover_type(int8_t type) const
{
    return type == GPS_TYPE_UBLOX_MB_ROVER || type == GPS_TYPE_DRONECAN_MB_ROVER;
}

bool NV_GPS::is_base_type(int8_t type) const
{
    return type == GPS_TYPE_UBLOX_MB_BASE || type == GPS_TYPE_DRONECAN_MB_BASE;
}

// A type that is not named here and is not a CAN type counts as needing a port, so a new type
// without a serial port must be added to the list.
bool NV_GPS::needs_uart(int8_t type) const
{
    switch (type) {
    case GPS_TYPE_NONE:
    case GPS_TYPE_UNTOUCHED:
    case GPS_TYPE_NO_PORT_19:
    case GPS_TYPE_NO_PORT_21:
        return false;
    default:
        return !is_dronecan_type(type);
    }
}

void NV_GPS::init(const NV_SerialManager &serial_manager)
{
    // The legacy setting is turned into a fixed choice of the second receiver, as _primary counts
    // from 0. This happens once, since the saved _auto_switch no longer matches afterwards, and a
    // _primary the user has configured is left alone.
    if (_auto_switch.get() == AUTO_SWITCH_LEGACY && !_primary.configured()) {
        _primary.set_and_save(1);
        _auto_switch.set_and_save(AUTO_SWITCH_NONE);
    }
    // The receivers take the GPS ports in order.
    uint8_t uart_idx = 0;
    // The port index moves on only for receivers that need one: with a CAN receiver first and a
    // serial one second, the second gets GPS port 0.
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (needs_uart(_type[i].get())) {
            _port[i] = serial_manager.find_serial(NV_SerialManager::PROTOCOL_GPS, uart_idx++);
        }
    }
    _last_instance_swap_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        state[i].instance = i;
    }
    // A rate of 0, a negative one or one above 200 becomes 200 ms.
    for (NV_Int16 &rate : _rate_ms) {
        if (rate.get() <= 0 || rate.get() > MAX_RATE_MS) {
            rate.set(MAX_RATE_MS);
        }
    }
}

// Holds the semaphore for the whole pass, so that another holder never sees one receiver updated
// and the primary not yet chosen. The receivers go first because update_primary chooses from their
// new state.
void NV_GPS::update()
{
    WITH_SEMAPHORE(rsem);
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        update_instance(i);
    }
    // A driver in the second place counts as two instances even when the first place is empty.
    // With neither driver present the last count stays.
    if (drivers[1] != nullptr) {
        num_instances = 2;
    } else if (drivers[0] != nullptr) {
        num_instances = 1;
    }

    const uint8_t old_primary = primary_instance;
    update_primary();
    NV_Logger *logger = NV::logger();
    if (primary_instance != old_primary && logger != nullptr) {
        logger->Write_Event(LOG_EVENT_PRIMARY_CHANGED);
    }
    NV_Notify::flags.gps_fix_type = status();
    NV_Notify::flags.gps_satellites = num_sats(primary_instance);
}

// One pass for one receiver: it either detects a driver or reads the existing one, then records
// the timing and offers the time to the clock. A receiver of type none has its fix status cleared,
// while an untouched one keeps its state exactly as it is.
void NV_GPS::update_instance(uint8_t instance)
{
    const int8_t type = _type[instance].get();
    if (type == GPS_TYPE_UNTOUCHED) {
        return;
    }
    GPS_State &st = state[instance];
    if (type == GPS_TYPE_NONE) {
        st.status = NO_GPS;
        st.hdop = GPS_UNKNOWN_DOP;
        st.vdop = GPS_UNKNOWN_DOP;
        return;
    }
    // While the port is locked the receiver is neither detected nor read, and its time-out is not
    // checked either.
    if ((locked_ports & (1U << instance)) != 0) {
        return;
    }
    // A driver found here is first read on the next update.
    if (drivers[instance] == nullptr) {
        detect_instance(instance);
        return;
    }
    if (_auto_config.get() >= 1) {
        send_blob_update(instance);
    }

    const bool result = drivers[instance]->read();
    uint32_t tnow = NV_HAL::millis();
    GpsTiming &t = timing[instance];
    bool updated = false;
    bool measured = false;
    if (!result) {
        // Moving last_message_ms up to now starts a new time-out, so a silent receiver is cleared
        // once per period and not on every pass.
        if (tnow - t.last_message_ms > GPS_TIMEOUT_MS) {
            clear_after_timeout(instance);
            t.last_message_ms = tnow;
            t.last_message_is_data = false;
            t.delta_time_ms = GPS_TIMEOUT_MS;
            updated = true;
        }
    } else {
        if (st.corrected_time_updated) {
            // The fix happened when the receiver measured it, not when the main loop read it.
            tnow = uint32_t(st.last_corrected_time_us / 1000U);
            st.corrected_time_updated = false;
        }
        t.delta_time_ms = uint16_t(tnow - t.last_message_ms);
        // Must be taken before the flag is set below: it tells whether the interval began with a
        // message, and not with a detection or a time-out.
        measured = t.last_message_is_data;
        t.last_message_ms = tnow;
        t.last_message_is_data = true;
        if (st.status >= FIX_2D && !_force_disable_gps) {
            t.last_fix_ms = tnow;
        }
        updated = true;
    }
    // The time-out above may have deleted the driver in this same pass.
    if (drivers[instance] != nullptr) {
        hand_over_moving_base_rtcm(instance);
    }
    if (updated) {
        update_timing(instance, measured);
    }

    // The system clock is set only from a 3D fix with a known week; time_epoch_usec returns 0 when
    // it has no time to give.
    const uint64_t epoch_usec = time_epoch_usec(instance);
    NV_RTC *rtc = NV_RTC::get_singleton();
    if (st.status >= FIX_3D && epoch_usec != 0 && rtc != nullptr) {
        rtc->set_utc_usec(epoch_usec, NV_RTC::SOURCE_GPS);
    }
}

// Forgets the old fix, so that a silent receiver does not go on reporting its last position. The
// instance number has to be put back because the whole state is replaced.
void NV_GPS::clear_after_timeout(uint8_t instance)
{
    GPS_State &st = state[instance];
    st = GPS_State{};
    st.instance = instance;
    st.hdop = GPS_UNKNOWN_DOP;
    st.vdop = GPS_UNKNOWN_DOP;
    if (is_dronecan_type(_type[instance].get())) {
        // A CAN receiver stays bound to its node.
        st.status = NO_FIX;
        return;
    }
    // Without a driver the next update starts detection again, which also finds a receiver that
    // was swapped or has changed its baud rate.
    delete drivers[instance];
    drivers[instance] = nullptr;
    st.status = NO_GPS;
}

// Keeps the two figures is_healthy judges by: the run of delayed intervals, which a single
// punctual one ends, and the average interval.
void NV_GPS::update_timing(uint8_t instance, bool measured)
{
    GpsTiming &t = timing[instance];
    if (t.delta_time_ms > DELAYED_INTERVAL_MS) {
        // Held at its top so that a long run of delays never reads as none.
        if (t.delayed_count < UINT8_MAX) {
            t.delayed_count++;
        }
    } else {
        t.delayed_count = 0;
    }
    // An interval that began at a detection or a time-out measures how long the receiver
    // took to send its first fix, not its rate: it stays out of the average, which would
    // otherwise start far above the rate and take a minute to come down.
    if (measured && t.delta_time_ms < AVERAGE_MAX_INTERVAL_MS) {
        // The first interval becomes the average itself. After that each one weighs 2 percent: an
        // average of 200 ms followed by a 300 ms interval gives 202 ms.
        if (t.average_delta_ms <= 0) {
            t.average_delta_ms = t.delta_time_ms;
        } else {
            t.average_delta_ms = 0.98f * t.average_delta_ms + 0.02f * t.delta_time_ms;
        }
    }
    if (should_log()) {
        Write_GPS(instance);
    }
}

// Passes the corrections a moving base produced to the other receiver, if that is a rover. They
// are cleared in the base's driver right after being passed on, so that the next update does not
// send them again; without a rover they are not cleared.
void NV_GPS::hand_over_moving_base_rtcm(uint8_t instance)
{
    if (!is_base_type(_type[instance].get())) {
        return;
    }
    const uint8_t *rtcm;
    uint16_t len;
    if (!drivers[instance]->get_RTCMV3(rtcm, len)) {
        return;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i != instance && is_rover_type(_type[i].get())) {
            inject_data(i, rtcm, len);
            drivers[instance]->clear_RTCMV3();
            return;
        }
    }
}

// --- Fix data -------------------------------------------------------------------------

uint8_t NV_GPS::num_sensors() const
{
    // The blended fix counts as one more sensor, so two receivers with blending make three.
    return _output_is_blended ? uint8_t(num_instances + 1) : num_instances;
}

// With the GPS disabled by force, a status better than NO_FIX is lowered to it, while a missing
// receiver still shows as missing. An instance out of range reads as NO_GPS.
NV_GPS::GPS_Status NV_GPS::status(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return NO_GPS;
    }
    if (_force_disable_gps && state[instance].status > NO_FIX) {
        return NO_FIX;
    }
    return state[instance].status;
}

// False when the receiver gives no such figure or the instance is out of range; sacc is then left
// as it was, so the caller must check the result. The accuracy and undulation getters that follow
// work the same way.
bool NV_GPS::speed_accuracy(uint8_t instance, float &sacc) const
{
    if (instance >= GPS_MAX_INSTANCES || !state[instance].have_speed_accuracy) {
        return false;
    }
    sacc = state[instance].speed_accuracy;
    return true;
}

bool NV_GPS::horizontal_accuracy(uint8_t instance, float &hacc) const
{
    if (instance >= GPS_MAX_INSTANCES || !state[instance].have_horizontal_accuracy) {
        return false;
    }
    hacc = state[instance].horizontal_accuracy;
    return true;
}

bool NV_GPS::vertical_accuracy(uint8_t instance, float &vacc) const
{
    if (instance >= GPS_MAX_INSTANCES || !state[instance].have_vertical_accuracy) {
        return false;
    }
    vacc = state[instance].vertical_accuracy;
    return true;
}

bool NV_GPS::get_undulation(uint8_t instance, float &undulation) const
{
    if (instance >= GPS_MAX_INSTANCES || !state[instance].have_undulation) {
        return false;
    }
    undulation = state[instance].undulation;
    return true;
}

// The blend has an offset of its own, and an instance out of range gets the first receiver's, so
// the returned reference is valid for any argument.
const Vector3f &NV_GPS::get_antenna_offset(uint8_t instance) const
{
    if (instance == GPS_BLENDED_INSTANCE) {
        return _blended_antenna_offset;
    }
    return _antenna_offset[instance < GPS_MAX_RECEIVERS ? instance : 0].get();
}

// Checks the parameter again because it can change after init limited it. The blend and receivers
// not yet counted get the 200 ms default.
uint16_t NV_GPS::get_rate_ms(uint8_t instance) const
{
    if (instance >= num_instances || instance >= GPS_MAX_RECEIVERS) {
        return MAX_RATE_MS;
    }
    const int16_t rate = _rate_ms[instance].get();
    return rate > 0 && rate < MAX_RATE_MS ? uint16_t(rate) : MAX_RATE_MS;
}

// Gives the present UNIX time in microseconds, not that of the fix: the time since the fix is
// added. Week 2000, for example, begins at 1525564782000 ms. The result is 0 while no week or no
// update is known.
uint64_t NV_GPS::time_epoch_usec(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return 0;
    }
    const GPS_State &st = state[instance];
    if ((st.last_update_ms == 0 && st.last_corrected_time_us == 0) || st.week == 0) {
        return 0;
    }
    const uint64_t week_start_ms = UNIX_OFFSET_MSEC + st.week * MSEC_PER_WEEK;
    // The corrected time belongs to the message whose time of week the driver holds, so these two
    // are used as a pair; the other branch pairs week_ms with last_update_ms in the same way.
    if (st.last_corrected_time_us != 0 && instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr) {
        const uint64_t fix_time_ms = week_start_ms + drivers[instance]->get_last_itow_ms();
        return fix_time_ms * 1000U + (NV_HAL::micros64() - st.last_corrected_time_us);
    }
    const uint64_t fix_time_ms = week_start_ms + st.week_ms + (NV_HAL::millis() - st.last_update_ms);
    return fix_time_ms * 1000U;
}

// The time returned is when the yaw was measured: a known lag of 0.1 s moves it back by 100 ms. On
// false the outputs are not written.
bool NV_GPS::gps_yaw_deg(uint8_t instance, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    // A moving-baseline base has no yaw of its own: the rover's answers.
    if (instance < GPS_MAX_RECEIVERS && is_base_type(_type[instance].get()) &&
        is_rover_type(_type[instance ^ 1].get())) {
        // Swaps 0 and 1, the two receivers of the pair; the lag below is then the rover's as well.
        instance ^= 1;
    }
    const GPS_State &st = state[instance];
    if (_force_disable_gps_yaw || !st.have_yaw) {
        return false;
    }
    yaw_deg = st.yaw_deg;
    time_ms = st.yaw_time_ms;
    float lag_sec;
    if (get_lag(instance, lag_sec)) {
        time_ms -= uint32_t(lag_sec * 1000);
    }
    accuracy_deg = st.have_yaw_accuracy ? st.yaw_accuracy : DEFAULT_YAW_ACCURACY_DEG;
    return true;
}

// The result has three meanings: 0 when the receiver is not set up for yaw, 65535 when it is but
// has none now, and otherwise the yaw in hundredths of a degree, so 90.5 degrees gives 9050.
uint16_t NV_GPS::gps_yaw_cdeg(uint8_t instance) const
{
    if (!get_state(instance).yaw_configured) {
        return 0;
    }
    float yaw_deg;
    float accuracy_deg;
    uint32_t time_ms;
    if (!gps_yaw_deg(instance, yaw_deg, accuracy_deg, time_ms)) {
        return 65535;
    }
    // MAVLink reserves 0 for "no yaw": north is 36000.
    const uint16_t cdeg = uint16_t(wrap_360_cd(yaw_deg * 100));
    return cdeg == 0 ? 36000 : cdeg;
}

bool NV_GPS::get_lag(uint8_t instance, float &lag_sec) const
{
    lag_sec = DEFAULT_LAG_SEC;
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    // Has to return before the lookups below, which are made per receiver.
    if (instance == GPS_BLENDED_INSTANCE) {
        // The blend's lag can be relied on once every configured receiver is there and
        // configured, as each receiver's own is.
        lag_sec = _blended_lag_sec;
        uint8_t unconfigured;
        return !first_unconfigured_gps(unconfigured);
    }
    // A positive parameter overrides the driver: 120 gives 0.12 s. Its default of 0 leaves the
    // choice to the driver.
    const int16_t delay_ms = _delay_ms[instance].get();
    if (delay_ms > 0) {
        lag_sec = 0.001f * delay_ms;
        return true;
    }
    if (drivers[instance] != nullptr && state[instance].status != NO_GPS) {
        return drivers[instance]->get_lag(lag_sec);
    }
    const int8_t type = _type[instance].get();
    if (type == GPS_TYPE_NONE) {
        lag_sec = 0;
        return true;
    }
    // Without a driver the 0.1 s default is accepted only while the type is still to be detected.
    return type == GPS_TYPE_AUTO;
}

// --- Health and arming ----------------------------------------------------------------

bool NV_GPS::is_healthy(uint8_t instance) const
{
    if (instance >= GPS_MAX_INSTANCES) {
        return false;
    }
    // The preferred receiver must exist and be in use; otherwise every instance reads as
    // unhealthy, the other receiver included.
    const int8_t preferred = _primary.get();
    if (preferred < 0 || preferred >= GPS_MAX_RECEIVERS || _type[preferred].get() == GPS_TYPE_NONE) {
        return false;
    }
    const GpsTiming &t = timing[instance];
    const bool rover = instance < GPS_MAX_RECEIVERS && is_rover_type(_type[instance].get());
    // One delayed interval is forgiven, two in a row are not.
    const bool delay_ok = t.delayed_count < 2;
    // For a receiver sending every 200 ms this leaves 15 ms of slack; a rover may average up to
    // 333 ms.
    const bool rate_ok = t.average_delta_ms < (rover ? HEALTHY_AVERAGE_ROVER_MS : HEALTHY_AVERAGE_MS);
    const bool lag_ok = state[instance].lagged_sample_count <= MAX_LAGGED_SAMPLES;
    if (!(delay_ok && rate_ok && lag_ok)) {
        return false;
    }
    // The blend has no driver to ask, so its own check takes that place.
    if (instance == GPS_BLENDED_INSTANCE) {
        return blend_health_check();
    }
    return drivers[instance] != nullptr && drivers[instance]->is_healthy();
}

// Goes on after a driver that is not ready, so that each one gets the call and can begin its
// preparation.
bool NV_GPS::prepare_for_arming()
{
    bool all_ready = true;
    for (NV_GPS_Backend *driver : drivers) {
        if (driver != nullptr && !driver->prepare_for_arming()) {
            all_ready = false;
        }
    }
    return all_ready;
}

// Stops at the first problem, and the message then describes that one. The CAN drivers are asked
// before the yaw age of a moving-baseline rover is looked at, which may be 15 seconds at most.
bool NV_GPS::backends_healthy(char *failure_msg, uint16_t failure_msg_len)
{
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const int8_t type = _type[i].get();
        if ((type == GPS_TYPE_DRONECAN || type == GPS_TYPE_DRONECAN_MB_BASE || type == GPS_TYPE_DRONECAN_MB_ROVER) &&
            !NV_GPS_DroneCAN::backends_healthy(failure_msg, failure_msg_len)) {
            return false;
        }
    }
    const uint32_t now = NV_HAL::millis();
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (is_rover_type(_type[i].get()) && now - state[i].yaw_time_ms > ROVER_YAW_MAX_AGE_MS) {
            snprintf(failure_msg, failure_msg_len, "GPS[%u] yaw not available", unsigned(i + 1));
            return false;
        }
    }
    return true;
}

// Can only fail while raw data logging is switched on.
bool NV_GPS::logging_failed() const
{
    if (_raw_data.get() == 0) {
        return false;
    }
    for (const NV_GPS_Backend *driver : drivers) {
        if (driver != nullptr && !driver->logging_healthy()) {
            return true;
        }
    }
    return false;
}

// Finds the first receiver in use that has no driver yet or whose driver is not done configuring.
// instance is written only when the result is true.
bool NV_GPS::first_unconfigured_gps(uint8_t &instance) const
{
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (_type[i].get() != GPS_TYPE_NONE && (drivers[i] == nullptr || !drivers[i]->is_configured())) {
            instance = i;
            return true;
        }
    }
    return false;
}

// Reports one receiver at a time; the next is named only after this one is configured. Messages
// count receivers from 1.
void NV_GPS::broadcast_first_configuration_failure_reason() const
{
    uint8_t unconfigured;
    if (!first_unconfigured_gps(unconfigured)) {
        return;
    }
    if (drivers[unconfigured] == nullptr) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "GPS %d: was not found", unconfigured + 1);
    } else {
        drivers[unconfigured]->broadcast_configuration_failure_reason();
    }
}

// Compares the two receivers' positions in three dimensions; a distance of exactly 50 m already
// counts as inconsistent. With nothing to compare, the result is true and the distance 0.
bool NV_GPS::all_consistent(float &distance) const
{
    if (num_instances < 2 || drivers[0] == nullptr || _type[0].get() == GPS_TYPE_NONE) {
        distance = 0;
        return true;
    }
    distance = state[0].location.get_distance_NED(state[1].location).length();
    return distance < CONSISTENT_DISTANCE_M;
}

// Each receiver has one bit in locked_ports, which update_instance tests: receiver 1 has the value
// 2. A number out of range is ignored.
void NV_GPS::lock_port(uint8_t instance, bool locked)
{
    if (instance >= GPS_MAX_RECEIVERS) {
        return;
    }
    if (locked) {
        locked_ports |= uint8_t(1U << instance);
    } else {
        locked_ports &= uint8_t(~(1U << instance));
    }
}

// The second limit keeps the loop within the receivers that can have a driver.
void NV_GPS::Write_NV_Logger_Log_Startup_messages() const
{
    for (uint8_t i = 0; i < num_instances && i < GPS_MAX_RECEIVERS; i++) {
        if (drivers[i] != nullptr && state[i].status != NO_GPS) {
            drivers[i]->Write_NV_Logger_Log_Startup_messages();
        }
    }
}

// A bit of all ones means that no log bit has been set, and nothing is logged then.
bool NV_GPS::should_log() const
{
    const NV_Logger *logger = NV::logger();
    return logger != nullptr && _log_gps_bit != uint32_t(-1) && logger->should_log(_log_gps_bit);
}
