/*
 * Turns the GNSS messages of DroneCAN nodes into receiver records, and sends corrections and
 * parameter requests back to the nodes. Handlers look up the sending node in a static registry,
 * which first only notes an unknown node; its messages are dropped until probe() has bound a
 * backend to it. A bound backend gathers the data in interim_state under its own semaphore, and
 * read() on the main thread copies that to the shared record. Where both semaphores are held, the
 * registry's is taken first. With automatic configuration at 2 or more, read() passes no fix on
 * until the node's parameters are settled.
 */
#include "sensors/gps/gps_dronecan.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "board/hal/can_iface.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "can/manager/dronecan_subscriptions.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"

namespace {

constexpr uint8_t LOG_LEVEL_ERROR = 1;
constexpr uint8_t LOG_LEVEL_INFO = 3;
constexpr const char *LOG_TAG = "GPS";
// From the UNIX epoch to the start of GPS week 0, less the leap seconds since, in ms.
constexpr uint64_t UNIX_TO_GPS_MS = 315964782000ULL;
constexpr uint64_t WEEK_MS = 604800000ULL;
constexpr float MIN_VERTICAL_SPEED = 1.1920929e-7f;
// The values param_reply() writes to a node's GPS_TYPE for the two moving-baseline roles.
constexpr int32_t MB_BASE_TYPE = 17;
constexpr int32_t MB_ROVER_TYPE = 18;
// Status bits of the family's GNSS status.
constexpr uint32_t STATUS_LOGGING_HEALTHY = 1U << 0;
constexpr uint32_t STATUS_CONFIGURED = 1U << 1;

// One set per kind of message: subscribe_msgs() adds a driver to it, and the handlers drop
// transfers from drivers it does not contain. The heading, status and other sets work alike.
NV_DroneCAN_Subscriptions fix2_subscriptions;
NV_DroneCAN_Subscriptions aux_subscriptions;
NV_DroneCAN_Subscriptions heading_subscriptions;
NV_DroneCAN_Subscriptions status_subscriptions;
NV_DroneCAN_Subscriptions moving_baseline_subscriptions;
NV_DroneCAN_Subscriptions relposheading_subscriptions;

// A dilution of precision x 100 as the record holds it; unknown when it is no number or
// out of range.
uint16_t dop_x100(float dop)
{
    const float x100 = dop * 100.0f;
    // The range is tested before the cast because converting a float that does not fit is
    // undefined. A NaN fails the comparisons and so ends as unknown. A dilution of 1.25 becomes
    // 125.
    return x100 >= 0.0f && x100 < float(NV_GPS::GPS_UNKNOWN_DOP) ? uint16_t(x100) : NV_GPS::GPS_UNKNOWN_DOP;
}

// The square root of a variance, false for one that is no number or negative.
bool std_dev(float variance, float &out)
{
    // On failure `out` keeps its old value, so callers must go by the returned flag.
    if (isnan(variance) || variance < 0.0f) {
        return false;
    }
    out = sqrtf(variance);
    return true;
}

}  // namespace

// An entry outlives its backend: the driver and node id stay, so a later probe can bind the same
// node again.
NV_GPS_DroneCAN::DetectedModule NV_GPS_DroneCAN::_detected_modules[MAX_MODULES];
// Guards the table and the backends reached through it. Handlers hold it for as long as they use a
// backend.
HAL_Semaphore NV_GPS_DroneCAN::_sem_registry;

// There is no serial port, hence the null. interim_state starts out as the instance's record, so
// its instance number and earlier values survive when read() copies it back.
NV_GPS_DroneCAN::NV_GPS_DroneCAN(NV_GPS &gps, NV_GPS::GPS_State &state, NV_GPS::GPS_Role role, uint8_t slot)
    : NV_GPS_Backend(gps, state, nullptr), _slot(slot), interim_state(state), role(role)
{
}

NV_GPS_DroneCAN::~NV_GPS_DroneCAN()
{
    // Waiting for the registry lets a running handler finish with this backend, and clearing the
    // pointer keeps later ones from finding it. Both must happen before the buffers are freed.
    WITH_SEMAPHORE(_sem_registry);
    for (DetectedModule &m : _detected_modules) {
        if (m.backend == this) {
            m.backend = nullptr;
        }
    }
    delete rtcm3_parser;
    delete rtcm_buffer;
}

// Returns null on success, otherwise the name of what failed. The first four subscriptions share
// one name. Those made before a failure stay in place.
const char *NV_GPS_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    if (!fix2_subscriptions.add(driver) || !aux_subscriptions.add(driver) || !heading_subscriptions.add(driver) ||
        !status_subscriptions.add(driver)) {
        return "status_sub";
    }
    if (!moving_baseline_subscriptions.add(driver)) {
        return "moving_baseline_sub";
    }
    if (!relposheading_subscriptions.add(driver)) {
        return "relposheading_sub";
    }
    return nullptr;
}

// --- Registry and binding -------------------------------------------------------------

NV_GPS_DroneCAN *NV_GPS_DroneCAN::get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id)
{
    for (const DetectedModule &m : _detected_modules) {
        if (m.driver == driver && m.node_id == node_id) {
            // Returned even when null: a known node that is not bound yet must not get a second
            // entry.
            return m.backend;
        }
    }
    NV_GPS *gps = NV_GPS::get_singleton();
    for (uint8_t i = 0; i < MAX_MODULES; i++) {
        DetectedModule &m = _detected_modules[i];
        if (m.driver != nullptr) {
            continue;
        }
        m.driver = driver;
        m.node_id = node_id;
        if (gps != nullptr) {
            // The parameter is filled in the order the nodes are first heard. probe() exchanges
            // the two if they turn out not to match the instances.
            gps->_node_id[i].set_and_notify(node_id);
        }
        break;
    }
    // Larger node id first: the probe walks from the last slot, so the smaller id is
    // found first.
    DetectedModule &a = _detected_modules[0];
    DetectedModule &b = _detected_modules[1];
    if (a.driver != nullptr && b.driver != nullptr && b.node_id > a.node_id) {
        const DetectedModule held = a;
        a = b;
        b = held;
        // inject_data() finds its own entry by _slot, so a backend that is already bound must
        // follow its entry when the two change places.
        if (a.backend != nullptr) {
            a.backend->_slot = 0;
        }
        if (b.backend != nullptr) {
            b.backend->_slot = 1;
        }
    }
    return nullptr;
}

// Picks a free entry for instance `k`, or -1 for none. The caller must hold the registry, as the
// entries may otherwise be reordered meanwhile. An override of 0 means that any node will do.
int8_t NV_GPS_DroneCAN::choose_slot(const NV_GPS &gps, uint8_t k)
{
    const int32_t override_k = gps._override_node_id[k].get();
    const int32_t override_other = gps._override_node_id[k ^ 1].get();
    int8_t same_id_slot = -1;
    for (int8_t i = MAX_MODULES - 1; i >= 0; i--) {
        const DetectedModule &m = _detected_modules[i];
        if (m.driver == nullptr || m.backend != nullptr) {
            continue;
        }
        if (override_k != 0 && override_k != int32_t(m.node_id)) {
            continue;
        }
        if (override_k != 0 && override_k == override_other) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Same Node Id %lu set for multiple GPS",
                                  (unsigned long)override_k);
            // Remembered but not returned yet. After reporting the conflict the loop goes on, and
            // this entry is used when no other was returned.
            same_id_slot = i;
            continue;
        }
        // Leaves a node to the instance that asked for it. With nodes 30 and 20 and the other
        // instance set to 20, this one gets 30 although the smaller id would come first.
        if (int32_t(m.node_id) == override_other) {
            continue;
        }
        return i;
    }
    return same_id_slot;
}

void NV_GPS_DroneCAN::swap_node_id_params(NV_GPS &gps)
{
    const int32_t first = gps._node_id[0].get();
    gps._node_id[0].set_and_notify(gps._node_id[1].get());
    gps._node_id[1].set_and_notify(first);
}

// Binds a free module to the record's instance and returns the new backend. Null means that the
// type is not a DroneCAN one, that no fitting module has been heard, or that memory ran out.
NV_GPS_Backend *NV_GPS_DroneCAN::probe(NV_GPS &gps, NV_GPS::GPS_State &state)
{
    const uint8_t k = state.instance;
    if (k >= NV_GPS::GPS_MAX_RECEIVERS) {
        return nullptr;
    }
    NV_GPS::GPS_Role role;
    switch (gps._type[k].get()) {
    case NV_GPS::GPS_TYPE_DRONECAN:
        role = NV_GPS::GPS_ROLE_NORMAL;
        break;
    case NV_GPS::GPS_TYPE_DRONECAN_MB_BASE:
        role = NV_GPS::GPS_ROLE_MB_BASE;
        break;
    case NV_GPS::GPS_TYPE_DRONECAN_MB_ROVER:
        role = NV_GPS::GPS_ROLE_MB_ROVER;
        break;
    default:
        return nullptr;
    }
    // Held until the return, so the chosen slot cannot move and no handler sees the backend before
    // it is complete.
    WITH_SEMAPHORE(_sem_registry);
    const int8_t slot = choose_slot(gps, k);
    if (slot < 0) {
        return nullptr;
    }
    DetectedModule &m = _detected_modules[slot];
    const uint8_t bus = m.driver->get_driver_index();
    auto *backend = new (std::nothrow) NV_GPS_DroneCAN(gps, state, role, uint8_t(slot));
    if (backend == nullptr) {
        NV_HAL::can_log_text(LOG_LEVEL_ERROR, LOG_TAG, "Failed to register DroneCAN GPS Node %d on Bus %d\n",
                             int(m.node_id), int(bus));
        return nullptr;
    }
    backend->_driver = m.driver;
    backend->_node_id = m.node_id;
    m.backend = backend;
    m.instance = k;
    NV_HAL::can_log_text(LOG_LEVEL_INFO, LOG_TAG, "Registered DroneCAN GPS Node %d on Bus %d as instance %d\n",
                         int(m.node_id), int(bus), int(k));
    // Buses are counted from 1 in the name: node 20 on bus 0 becomes DroneCAN1-20.
    snprintf(backend->_name, sizeof(backend->_name), "DroneCAN%u-%u", unsigned(bus + 1), unsigned(m.node_id));
    // Each node-id parameter names the node of its own instance.
    if (int32_t(m.node_id) == gps._node_id[k ^ 1].get()) {
        swap_node_id_params(gps);
    }
    if (role == NV_GPS::GPS_ROLE_MB_BASE) {
        // Only a base needs the parser. Without memory for it the backend is still returned, and
        // the users of the parser check for null.
        backend->rtcm3_parser = new (std::nothrow) RTCM3_Parser;
        if (backend->rtcm3_parser == nullptr) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "DroneCAN%u-%u: failed RTCMv3 parser allocation",
                                  unsigned(bus + 1), unsigned(m.node_id));
        }
    }
    return backend;
}

// Checks only the instances with an override, and fails when both name the same node or when the
// named node is not bound to that instance. The message is written only when the result is false.
bool NV_GPS_DroneCAN::backends_healthy(char *failure_msg, uint16_t failure_msg_len)
{
    const NV_GPS *gps = NV_GPS::get_singleton();
    if (gps == nullptr) {
        return true;
    }
    WITH_SEMAPHORE(_sem_registry);
    for (uint8_t i = 0; i < NV_GPS::GPS_MAX_RECEIVERS; i++) {
        const int32_t override_id = gps->_override_node_id[i].get();
        if (override_id == 0) {
            continue;
        }
        if (override_id == gps->_override_node_id[i ^ 1].get()) {
            snprintf(failure_msg, failure_msg_len, "Same Node Id %lu set for multiple GPS", (unsigned long)override_id);
            return false;
        }
        bool bound = false;
        for (const DetectedModule &m : _detected_modules) {
            bound = bound || (m.backend != nullptr && m.instance == i && int32_t(m.node_id) == override_id);
        }
        if (!bound) {
            snprintf(failure_msg, failure_msg_len, "Selected GPS Node %lu not set as instance %d",
                     (unsigned long)override_id, int(i + 1));
            return false;
        }
    }
    return true;
}

// --- Messages (CAN thread) ------------------------------------------------------------

// Each handler takes the registry, then the bound backend's semaphore.
#define WITH_BOUND_BACKEND(subscriptions, transfer)                                          \
    if (!(subscriptions).contains((transfer).driver)) {                                     \
        return;                                                                              \
    }                                                                                        \
    WITH_SEMAPHORE(_sem_registry);                                                           \
    NV_GPS_DroneCAN *backend = get_dronecan_backend((transfer).driver, (transfer).source_node_id); \
    if (backend == nullptr) {                                                                \
        return;                                                                              \
    }                                                                                        \
    WITH_SEMAPHORE(backend->_sem)

// The macro can return from the handler early, and both of its semaphores stay held until the
// handler ends. The other handlers below follow the same pattern.
void NV_GPS_DroneCAN::handle_fix2(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_gnss_Fix2 &msg)
{
    WITH_BOUND_BACKEND(fix2_subscriptions, transfer);
    backend->handle_fix2_msg(msg, transfer.timestamp_usec);
}

void NV_GPS_DroneCAN::handle_aux(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_gnss_Auxiliary &msg)
{
    WITH_BOUND_BACKEND(aux_subscriptions, transfer);
    backend->handle_aux_msg(msg);
}

void NV_GPS_DroneCAN::handle_heading(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_Heading &msg)
{
    WITH_BOUND_BACKEND(heading_subscriptions, transfer);
    backend->handle_heading_msg(msg);
}

void NV_GPS_DroneCAN::handle_status(const NV_DroneCAN_Transfer &transfer, const norvane_gnss_Status &msg)
{
    WITH_BOUND_BACKEND(status_subscriptions, transfer);
    backend->handle_status_msg(msg);
}

void NV_GPS_DroneCAN::handle_moving_baseline(const NV_DroneCAN_Transfer &transfer,
                                             const norvane_gnss_MovingBaselineData &msg)
{
    WITH_BOUND_BACKEND(moving_baseline_subscriptions, transfer);
    backend->handle_moving_baseline_msg(msg, transfer.source_node_id);
}

void NV_GPS_DroneCAN::handle_relposheading(const NV_DroneCAN_Transfer &transfer,
                                           const norvane_gnss_RelPosHeading &msg)
{
    WITH_BOUND_BACKEND(relposheading_subscriptions, transfer);
    backend->handle_relposheading_msg(msg, transfer.source_node_id);
}

#undef WITH_BOUND_BACKEND

// Runs with the backend's semaphore held and changes only interim_state, so read() never meets a
// half-written fix.
void NV_GPS_DroneCAN::handle_fix2_msg(const uavcan_equipment_gnss_Fix2 &msg, uint64_t rx_time_us)
{
    NV_GPS::GPS_State &st = interim_state;
    bool has_position = false;
    switch (msg.status) {
    case uavcan_equipment_gnss_Fix2::STATUS_NO_FIX:
    case uavcan_equipment_gnss_Fix2::STATUS_TIME_ONLY:
        st.status = NV_GPS::NO_FIX;
        break;
    case uavcan_equipment_gnss_Fix2::STATUS_2D_FIX:
        st.status = NV_GPS::FIX_2D;
        has_position = true;
        break;
    case uavcan_equipment_gnss_Fix2::STATUS_3D_FIX:
        st.status = NV_GPS::FIX_3D;
        has_position = true;
        break;
    default:
        // A status it does not know leaves the last one.
        break;
    }
    // A time-only status has no fix but still brings the week and time of week.
    if (msg.status != uavcan_equipment_gnss_Fix2::STATUS_NO_FIX) {
        if (msg.gnss_time_standard == uavcan_equipment_gnss_Fix2::GNSS_TIME_STANDARD_UTC && msg.gnss_timestamp.usec != 0) {
            const uint64_t ms = msg.gnss_timestamp.usec / 1000U;
            // Times before the start of GPS week 0 give 0, where the unsigned subtraction would
            // wrap. For 1700000000000 ms the difference is 1384035218000, which is week 2288 and
            // 252818000 ms into it.
            const uint64_t t = ms > UNIX_TO_GPS_MS ? ms - UNIX_TO_GPS_MS : 0;
            st.week = uint16_t(t / WEEK_MS);
            st.week_ms = uint32_t(t % WEEK_MS);
        }
        if (msg.status == uavcan_equipment_gnss_Fix2::STATUS_3D_FIX) {
            if (msg.mode == uavcan_equipment_gnss_Fix2::MODE_DGPS) {
                st.status = NV_GPS::FIX_3D_DGPS;
            } else if (msg.mode == uavcan_equipment_gnss_Fix2::MODE_RTK) {
                // An RTK mode that is neither float nor fixed stays a plain 3D fix.
                if (msg.sub_mode == uavcan_equipment_gnss_Fix2::SUB_MODE_RTK_FLOAT) {
                    st.status = NV_GPS::FIX_3D_RTK_FLOAT;
                } else if (msg.sub_mode == uavcan_equipment_gnss_Fix2::SUB_MODE_RTK_FIXED) {
                    st.status = NV_GPS::FIX_3D_RTK_FIXED;
                }
            }
        }
    }
    if (has_position) {
        // From 1e-8 to 1e-7 degrees. Only after the division does the value fit 32 bits: 180
        // degrees is 18000000000 before and 1800000000 after.
        st.location.lat = int32_t(msg.latitude_deg_1e8 / 10);
        st.location.lng = int32_t(msg.longitude_deg_1e8 / 10);
        // Subtracted in 64 bits so that extreme heights cannot overflow. 100 m above sea level and
        // 147 m above the ellipsoid give -47 m.
        st.undulation = float(int64_t(msg.height_msl_mm) - int64_t(msg.height_ellipsoid_mm)) * 0.001f;
        st.have_undulation = true;
        set_alt_amsl_cm(st, msg.height_msl_mm / 10);
        handle_velocity(msg.ned_velocity[0], msg.ned_velocity[1], msg.ned_velocity[2]);
        // Any length other than six leaves the accuracies and their flags as they were.
        if (msg.covariance.len == 6) {
            const float *cov = msg.covariance.data;
            st.have_horizontal_accuracy = std_dev(cov[0], st.horizontal_accuracy);
            st.have_vertical_accuracy = std_dev(cov[2], st.vertical_accuracy);
            // The mean of the three velocity variances, then its root: 0.03, 0.04 and 0.05 average
            // 0.04 and give 0.2 m/s.
            st.have_speed_accuracy = std_dev((cov[3] + cov[4] + cov[5]) / 3.0f, st.speed_accuracy);
        }
        st.num_sats = msg.sats_used;
    } else {
        // Without a position the accuracy flags and satellites are cleared, but the last location
        // stays in the record.
        st.have_vertical_velocity = false;
        st.have_speed_accuracy = false;
        st.have_horizontal_accuracy = false;
        st.have_vertical_accuracy = false;
        st.num_sats = 0;
    }
    // The position dilution stands in for both values only until the node has sent its own in an
    // auxiliary message.
    if (!seen_aux) {
        st.hdop = dop_x100(msg.pdop);
        st.vdop = st.hdop;
    }
    const uint64_t corrected_us = jitter().correct_offboard_timestamp_usec(msg.timestamp.usec, rx_time_us);
    st.last_update_ms = uint32_t(corrected_us / 1000U);
    if (msg.gnss_timestamp.usec != 0 && msg.gnss_timestamp.usec < msg.timestamp.usec) {
        // Moves the corrected time back by as much as the fix is older than the message. A fix
        // stamped 120 ms earlier gets a corrected time 120 ms earlier.
        st.last_corrected_time_us = corrected_us + msg.gnss_timestamp.usec - msg.timestamp.usec;
        st.corrected_time_updated = true;
    }
    _new_data = true;
    seen_message = true;
    // A node that sends is present, so even an unknown status in its first message counts as no
    // fix and not as no receiver.
    if (st.status == NV_GPS::NO_GPS) {
        st.status = NV_GPS::NO_FIX;
    }
}

// Without both horizontal components the old velocity is kept and only the vertical flag is
// cleared.
void NV_GPS_DroneCAN::handle_velocity(float vx, float vy, float vz)
{
    NV_GPS::GPS_State &st = interim_state;
    if (isnan(vx) || isnan(vy)) {
        st.have_vertical_velocity = false;
        return;
    }
    const bool vertical = !isnan(vz) && fabsf(vz) >= MIN_VERTICAL_SPEED;
    st.velocity = Vector3f(vx, vy, isnan(vz) ? 0.0f : vz);
    velocity_to_speed_course(st);
    // A vertical speed of zero may mean that the node does not measure it, so it does not set the
    // flag. Nor does it clear one that read() has already published.
    st.have_vertical_velocity = vertical ? true : state.have_vertical_velocity;
}

void NV_GPS_DroneCAN::handle_aux_msg(const uavcan_equipment_gnss_Auxiliary &msg)
{
    // The two values are taken separately, and either one stops the fix message from overwriting
    // both.
    if (!isnan(msg.hdop)) {
        seen_aux = true;
        interim_state.hdop = dop_x100(msg.hdop);
    }
    if (!isnan(msg.vdop)) {
        seen_aux = true;
        interim_state.vdop = dop_x100(msg.vdop);
    }
}

void NV_GPS_DroneCAN::handle_heading_msg(const norvane_gnss_Heading &msg)
{
    // Once relative positions have arrived for an instance with a moving-base type, they alone
    // supply the yaw and plain headings are ignored.
    if (seen_relposheading && gps.moving_base(interim_state.instance).type.get() != 0) {
        return;
    }
    NV_GPS::GPS_State &st = interim_state;
    // Set by the first valid heading and kept when later ones are invalid.
    if (!st.yaw_configured) {
        st.yaw_configured = msg.heading_valid;
    }
    st.have_yaw = msg.heading_valid;
    st.yaw_deg = degrees(msg.heading_rad);
    // The time moves only with a valid heading, so it tells the age of the last good one.
    if (msg.heading_valid) {
        st.yaw_time_ms = NV_HAL::millis();
    }
    st.have_yaw_accuracy = msg.heading_accuracy_valid;
    st.yaw_accuracy = degrees(msg.heading_accuracy_rad);
}

void NV_GPS_DroneCAN::handle_status_msg(const norvane_gnss_Status &msg)
{
    seen_status = true;
    healthy = msg.healthy;
    status_flags = msg.status;
    // Only a change is logged, with the old and new codes, so repeated status messages do not
    // flood the log.
    if (error_codes != msg.error_codes) {
        NV_Logger *logger = NV::logger();
        if (logger != nullptr) {
            logger->Write_MessageF("GPS %d: error changed (0x%08x/0x%08x)", int(interim_state.instance + 1),
                                   unsigned(error_codes), unsigned(msg.error_codes));
        }
        error_codes = msg.error_codes;
    }
}

void NV_GPS_DroneCAN::handle_moving_baseline_msg(const norvane_gnss_MovingBaselineData &msg, uint8_t node_id)
{
    if (role != NV_GPS::GPS_ROLE_MB_BASE) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Incorrect Role set for DroneCAN GPS, %d should be Base",
                              int(node_id));
        return;
    }
    if (rtcm3_parser == nullptr) {
        return;
    }
    for (uint16_t i = 0; i < msg.data.len; i++) {
        rtcm3_parser->read(msg.data.data[i]);
    }
}

void NV_GPS_DroneCAN::handle_relposheading_msg(const norvane_gnss_RelPosHeading &msg, uint8_t)
{
    NV_GPS::GPS_State &st = interim_state;
    // Set before the check below: a report that is refused still shows that the node is set up for
    // yaw.
    st.yaw_configured = true;
    seen_relposheading = true;
    // On success the yaw itself is already stored in interim_state. A refused report leaves the
    // accuracy unchanged as well.
    if (calculate_moving_base_yaw(st, msg.reported_heading_deg, msg.relative_distance_m, msg.relative_down_pos_m)) {
        if (msg.reported_heading_acc_available) {
            st.yaw_accuracy = msg.reported_heading_acc_deg;
        }
        st.have_yaw_accuracy = msg.reported_heading_acc_available;
    }
}

// --- Main thread ------------------------------------------------------------------------

bool NV_GPS_DroneCAN::read()
{
    // Comes before the lock because do_config() takes the semaphore itself and calls the driver
    // without holding it.
    if (gps.auto_config() >= 2 && !do_config()) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    // Sends on what inject_data() could not get out at once, even when no new fix has come.
    send_rtcm();
    if (!_new_data) {
        // Applies only until the first fix message. After that a pass without new data leaves the
        // record as it is.
        if (!seen_message) {
            state.status = NV_GPS::NO_GPS;
        }
        return false;
    }
    // fminf() returns its other argument for a NaN, so a NaN becomes the upper bound just as
    // infinity does.
    interim_state.horizontal_accuracy = fminf(interim_state.horizontal_accuracy, ACCURACY_MAX);
    interim_state.vertical_accuracy = fminf(interim_state.vertical_accuracy, ACCURACY_MAX);
    interim_state.speed_accuracy = fminf(interim_state.speed_accuracy, ACCURACY_MAX);
    _new_data = false;
    state = interim_state;
    // Cleared after the copy, so the shared record shows each corrected time as new just once.
    interim_state.corrected_time_updated = false;
    if (interim_state.last_corrected_time_us != 0) {
        set_last_itow_ms(state.week_ms);
    }
    return true;
}

bool NV_GPS_DroneCAN::is_healthy() const
{
    WITH_SEMAPHORE(_sem);
    // A node that has not sent a status yet counts as healthy. logging_healthy() and
    // is_configured() assume the best in the same way.
    return seen_status ? healthy : true;
}

bool NV_GPS_DroneCAN::logging_healthy() const
{
    WITH_SEMAPHORE(_sem);
    return seen_status ? (status_flags & STATUS_LOGGING_HEALTHY) != 0 : true;
}

bool NV_GPS_DroneCAN::is_configured()
{
    WITH_SEMAPHORE(_sem);
    return seen_status ? (status_flags & STATUS_CONFIGURED) != 0 : true;
}

bool NV_GPS_DroneCAN::get_error_codes(uint32_t &codes) const
{
    WITH_SEMAPHORE(_sem);
    // Filled in even when the result is false. The codes mean something only after a status
    // message.
    codes = error_codes;
    return seen_status;
}

bool NV_GPS_DroneCAN::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    WITH_SEMAPHORE(_sem);
    // Only a base has a parser, so for other roles there is never a frame.
    if (rtcm3_parser == nullptr) {
        return false;
    }
    len = rtcm3_parser->get_len(bytes);
    return len > 0;
}

void NV_GPS_DroneCAN::clear_RTCMV3()
{
    WITH_SEMAPHORE(_sem);
    if (rtcm3_parser != nullptr) {
        rtcm3_parser->clear_packet();
    }
}

// --- Corrections ------------------------------------------------------------------------

void NV_GPS_DroneCAN::inject_data(const uint8_t *data, uint16_t len)
{
    const uint32_t now = NV_HAL::millis();
    {
        WITH_SEMAPHORE(_sem_registry);
        const DetectedModule &first = _detected_modules[0];
        DetectedModule &own = _detected_modules[_slot];
        // One correction stream per bus: the first slot's receiver has it.
        if (_slot != 0 && first.driver == own.driver && first.last_inject_ms != 0 &&
            now - first.last_inject_ms < RTCM_STREAM_HOLD_MS) {
            return;
        }
        // Stamped only when the data is accepted. The first slot never yields, while the second
        // takes over on the same bus once the first has had no data for RTCM_STREAM_HOLD_MS.
        own.last_inject_ms = now;
    }
    WITH_SEMAPHORE(_sem);
    if (rtcm_buffer == nullptr) {
        // Allocated with the first correction, so receivers that never get one do not pay for the
        // buffer.
        rtcm_buffer = new (std::nothrow) ByteBuffer(RTCM_BUFFER_SIZE);
        if (rtcm_buffer == nullptr) {
            return;
        }
    }
    rtcm_buffer->write(data, len);
    send_rtcm();
}

void NV_GPS_DroneCAN::send_rtcm()
{
    // Both callers hold the backend's semaphore, which guards the buffer and the send time.
    if (rtcm_buffer == nullptr || rtcm_buffer->available() == 0 || _driver == nullptr) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    if (last_rtcm_send_ms != 0 && now - last_rtcm_send_ms < RTCM_MIN_INTERVAL_MS) {
        return;
    }
    // Stamped before the attempt, so a failed broadcast also waits for the interval before the
    // next.
    last_rtcm_send_ms = now;
    uavcan_equipment_gnss_RTCMStream msg{};
    msg.protocol_id = RTCM_PROTOCOL_RTCM3;
    // Only peeked at: the bytes leave the buffer after a successful broadcast, so a failed one is
    // repeated with the same data.
    msg.data.len = uint8_t(rtcm_buffer->peekbytes(msg.data.data, RTCM_MAX_BYTES));
    if (_driver->broadcast_rtcm(msg)) {
        rtcm_buffer->advance(msg.data.len);
    }
}

// --- Receiver configuration ---------------------------------------------------------------

bool NV_GPS_DroneCAN::do_config()
{
    // Makes at most one request per call and returns true only when nothing is left to do. The
    // replies move the step on, so if one is lost the next call simply asks again.
    uint8_t step;
    bool save;
    {
        WITH_SEMAPHORE(_sem);
        // A receiver outside a moving-baseline pair has no use for the port setting.
        if (cfg_step == STEP_MB_PORT && role == NV_GPS::GPS_ROLE_NORMAL) {
            cfg_step = STEP_SAVE;
        }
        // When no parameter had to be changed, the node is neither asked to save nor rebooted.
        if (cfg_step == STEP_SAVE && !requires_save) {
            cfg_step = STEP_DONE;
        }
        // Copied so that the driver is called without the semaphore, which the replies need.
        step = cfg_step;
        save = requires_save;
    }
    switch (step) {
    case STEP_TYPE:
        _driver->get_parameter_on_node(_node_id, "GPS_TYPE", &_param_reply);
        return false;
    case STEP_MB_PORT:
        _driver->get_parameter_on_node(_node_id, "GPS_MB_ONLY_PORT", &_param_reply);
        return false;
    case STEP_SAVE:
        if (save) {
            _driver->save_parameters_on_node(_node_id, &_save_reply);
        }
        return false;
    default:
        return true;
    }
}

bool NV_GPS_DroneCAN::ParamReply::operator()(NV_DroneCAN &, uint8_t node_id, const char *name, int32_t &value)
{
    return _gps.param_reply(node_id, name, value);
}

void NV_GPS_DroneCAN::SaveReply::operator()(NV_DroneCAN &driver, uint8_t node_id, bool success)
{
    _gps.save_reply(driver, node_id, success);
}

// Returning true asks for the changed `value` to be set on the node. A base that reports type 1
// gets 17 and the step stays; when the set is answered with 17, the values agree and the step
// moves on.
bool NV_GPS_DroneCAN::param_reply(uint8_t node_id, const char *name, int32_t &value)
{
    WITH_SEMAPHORE(_sem);
    if (node_id != _node_id) {
        return false;
    }
    if (cfg_step == STEP_TYPE && strcmp(name, "GPS_TYPE") == 0) {
        // For the normal role the wanted type is whatever the node reports, so it is never
        // changed.
        const int32_t wanted = role == NV_GPS::GPS_ROLE_MB_BASE    ? MB_BASE_TYPE
                               : role == NV_GPS::GPS_ROLE_MB_ROVER ? MB_ROVER_TYPE
                                                                   : value;
        if (value != wanted) {
            // Set, then read again through the set's answer.
            value = wanted;
            requires_save = true;
            return true;
        }
        cfg_step = STEP_MB_PORT;
        return false;
    }
    if (cfg_step == STEP_MB_PORT && strcmp(name, "GPS_MB_ONLY_PORT") == 0) {
        const int32_t wanted = (gps.driver_options() & NV_GPS::DRV_OPTION_CAN_MB_PORT) != 0 ? 1 : 0;
        // Compared as on or off, so any value other than zero counts as 1 and is not rewritten.
        if ((value != 0 ? 1 : 0) != wanted) {
            value = wanted;
            requires_save = true;
            return true;
        }
        cfg_step = STEP_SAVE;
    }
    return false;
}

void NV_GPS_DroneCAN::save_reply(NV_DroneCAN &driver, uint8_t node_id, bool success)
{
    WITH_SEMAPHORE(_sem);
    // A reply from another node, or one that arrives after the step is done, must not cause a
    // reboot.
    if (node_id != _node_id || cfg_step != STEP_SAVE) {
        return;
    }
    driver.send_reboot_request(node_id);
    // After a failed save the step stays, and the next do_config() asks for it again.
    if (success) {
        cfg_step = STEP_DONE;
    }
}
