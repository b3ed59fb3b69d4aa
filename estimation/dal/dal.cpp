/*
 * Builds the filter's input frame by frame and keeps the log in an order that a replay can follow.
 * On a new inertial time stamp start_frame() closes the previous frame with its RFRF record,
 * writes a new header, refreshes the vehicle state and then starts the frame of each sensor
 * snapshot. State and measurement records pass through WriteLogMessage(), which drops unchanged
 * ones. Measurements and events arriving between frames close the open frame first. In a replay
 * the handle_message() overloads fill the same members from the records.
 */
#include "estimation/dal/dal.h"

#include <stdarg.h>
#include <string.h>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/rangefinder/rangefinder.h"

namespace {

// The links of a vehicle that has none of the libraries.
class NoLinks final : public NV_DAL_Links {};
// Stands in while dal_links is null, so links() can return a reference and its callers need no
// null check.
NoLinks no_links;
NV_DAL_Links *dal_links = nullptr;

// Zero-filled fast memory holding a new T; null when none is left.
template <typename T>
T *new_snapshot(const NV_DAL &dal)
{
    void *mem = dal.malloc_type(sizeof(T), NV_DAL::MemoryType::FAST);
    // The null check must come first, since placement new constructs into whatever address it is
    // given.
    return mem == nullptr ? nullptr : new (mem) T();
}

}  // namespace

void NV_DAL::set_links(NV_DAL_Links *links)
{
    // Only the pointer is kept, so the object must outlive its use here.
    dal_links = links;
}

NV_DAL_Links &NV_DAL::links()
{
    return dal_links != nullptr ? *dal_links : no_links;
}

// --- Frames ----------------------------------------------------------------------------

void NV_DAL::init_sensors()
{
    // Failures are gathered so that each present device is tried before the one error is raised. A
    // device that is absent now keeps a null pointer, which the rest of the code tests for; this
    // runs once, on the first frame, so a device appearing later gets no snapshot from here.
    bool alloc_failed = false;
    const RangeFinder *rng = RangeFinder::get_singleton();
    if (rng != nullptr && rng->num_sensors() > 0) {
        alloc_failed |= (_rangefinder = new_snapshot<NV_DAL_RangeFinder>(*this)) == nullptr;
    }
    if (links().airspeed_present()) {
        alloc_failed |= (_airspeed = new_snapshot<NV_DAL_Airspeed>(*this)) == nullptr;
    }
    if (links().visualodom_enabled()) {
        alloc_failed |= (_visualodom = new_snapshot<NV_DAL_VisualOdom>(*this)) == nullptr;
    }
    if (alloc_failed) {
        NV_BoardConfig::allocation_error("DAL backends");
    }
}

void NV_DAL::start_frame(FrameType frametype)
{
    if (!_init_done) {
        init_sensors();
        _init_done = true;
    }

    const NV_InertialSensor *ins = NV_InertialSensor::get_singleton();
    const uint64_t imu_us = ins != nullptr ? ins->get_last_update_usec() : 0;
    // _have_frame lets the very first call through even when the sample time is 0, which equals
    // the initial _last_imu_time_us. Initialise (4) followed by update (8) on one sample gives
    // frame_types 12 in a single RFRF.
    if (_have_frame && imu_us == _last_imu_time_us) {
        // Another call for the same inertial sample: the same frame.
        _RFRF.frame_types |= uint8_t(frametype);
        return;
    }
    _have_frame = true;
    _last_imu_time_us = imu_us;

    update_logging_decision();
    // Must run before frame_types is overwritten below, or the previous frame's types would be
    // lost.
    end_frame();
    _RFRF.frame_types = uint8_t(frametype);

    _RFRH.time_flying_ms = links().time_flying_ms();
    _RFRH.time_us = NV_HAL::micros64();
    // The null old state makes each new frame write its header, changed or not.
    WriteLogMessage(LOG_RFRH_MSG, &_RFRH, nullptr, sizeof(_RFRH), _RFRH_failed);

    update_state();

    _ins.start_frame(*this);
    _baro.start_frame(*this);
    _gps.start_frame(*this);
    _compass.start_frame(*this);
    if (_airspeed != nullptr) {
        _airspeed->start_frame(*this);
    }
    if (_rangefinder != nullptr) {
        _rangefinder->start_frame(*this);
    }
    if (_visualodom != nullptr) {
        _visualodom->start_frame(*this);
    }

    // Derived from the recorded time just as in a replay, so both give the same value: 1234567 us
    // becomes 1234 ms.
    _millis = uint32_t(_RFRH.time_us / 1000U);
    // Cleared only after the snapshots have started their frames, so that what they write through
    // WriteLogMessage() is forced too.
    _force_write = false;
}

void NV_DAL::update_logging_decision()
{
    const NV_Logger *logger = NV::logger();
    // Decided once per new frame; WriteLogMessage() relies on the stored result until the next
    // one. A log that stops and starts again is a new rising edge and forces a full set of
    // records.
    const bool logging = logger != nullptr && logger->logging_started() && logger->allow_start_ekf();
    if (logging && !_logging_started) {
        // The first frame of a log holds every record.
        _force_write = true;
    }
    _logging_started = logging;
}

void NV_DAL::update_state()
{
    // The copy is what the new state is compared with at the end. Without a reference, the fields
    // taken from it keep their previous values, while the state bits are rebuilt from zero.
    const log_RFRN old = _RFRN;
    uint8_t bits = 0;
    if (hal.util->get_soft_armed()) {
        bits |= STATE_ARMED;
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        _home = ahrs->get_home();
        _RFRN.EAS2TAS = ahrs->get_EAS2TAS();
        _RFRN.vehicle_class = ahrs->get_vehicle_class();
        _RFRN.ekf_type = uint8_t(ahrs->params.ekf_type.get());
        const Vector3f &trim = ahrs->get_trim();
        _RFRN.ahrs_trim_x = trim.x;
        _RFRN.ahrs_trim_y = trim.y;
        _RFRN.ahrs_trim_z = trim.z;
        _rotation_vehicle_body_to_autopilot_body = ahrs->get_rotation_vehicle_body_to_autopilot_body();
        if (ahrs->get_fly_forward()) {
            bits |= STATE_FLY_FORWARD;
        }
        if (ahrs->get_takeoff_expected()) {
            bits |= STATE_TAKEOFF_EXPECTED;
        }
        if (ahrs->get_touchdown_expected()) {
            bits |= STATE_TOUCHDOWN_EXPECTED;
        }
    }
    NV_DAL_Links &l = links();
    // The primary sensor's health is asked for only once airspeed is known to be present and
    // enabled.
    if (l.airspeed_present() && l.airspeed_enabled() && l.airspeed_healthy(l.airspeed_primary())) {
        bits |= STATE_AIRSPEED_USABLE;
    }
    if (l.opticalflow_enabled()) {
        bits |= STATE_OPTICALFLOW_ENABLED;
    }
    if (l.wheelencoder_enabled()) {
        bits |= STATE_WHEELENCODER_ENABLED;
    }
    _RFRN.lat = _home.lat;
    _RFRN.lng = _home.lng;
    _RFRN.alt = _home.alt;
    // Part of the compared record, so a change in free memory alone causes a new RFRN.
    _RFRN.available_memory = hal.util->available_memory();
    _RFRN.state_bitmask = bits;
    write_if_changed(LOG_RFRN_MSG, _RFRN, old, _RFRN_failed);
}

void NV_DAL::end_frame()
{
    // Zero means that no frame is open, so repeated calls are harmless: three measurements after
    // one frame write one RFRF between them. Only frame_types is reset below; the slow bits carry
    // over.
    if (_RFRF.frame_types == 0) {
        return;
    }
    WriteLogMessage(LOG_RFRF_MSG, &_RFRF, nullptr, sizeof(_RFRF), _RFRF_failed);
    _RFRF.frame_types = 0;
}

void NV_DAL::WriteLogMessage(uint8_t msg_id, const void *state, const void *old_state, uint8_t size, bool &failed)
{
    if (!_logging_started) {
        return;
    }
    // A refused write leaves the log behind the state, so `failed` forces the record out next time
    // even if nothing has changed since.
    if (old_state != nullptr && !_force_write && !failed && memcmp(state, old_state, size) == 0) {
        return;
    }
    NV_Logger *logger = NV::logger();
    // A missing logger counts as a refused write and is retried in the same way.
    failed = logger == nullptr || !logger->WriteReplayBlock(msg_id, state, size);
}

// --- Events and measurements -----------------------------------------------------------

void NV_DAL::log_event3(Event event)
{
    // Puts the open frame's RFRF ahead of the event, so a replay runs that frame before applying
    // the event.
    end_frame();
    const log_REV3 rev{uint8_t(event)};
    // The event has no stored state to send again later, so the flag is needed only for the call.
    bool failed = false;
    WriteLogMessage(LOG_REV3_MSG, &rev, nullptr, sizeof(rev), failed);
}

void NV_DAL::log_SetOriginLLH3(const Location &loc)
{
    const log_RSO3 rso{loc.lat, loc.lng, loc.alt};
    bool failed = false;
    WriteLogMessage(LOG_RSO3_MSG, &rso, nullptr, sizeof(rso), failed);
}

template <typename T, typename F>
void NV_DAL::record_measurement(uint8_t msg_id, T &stored, bool &failed, F fill)
{
    // Closing the frame first keeps the log in the order in which the filter received things. The
    // old copy is taken before `fill` overwrites the stored record, so a measurement repeated with
    // identical fields, time stamp included, writes nothing.
    end_frame();
    const T old = stored;
    fill(stored);
    write_if_changed(msg_id, stored, old, failed);
}

void NV_DAL::writeOptFlowMeas(const uint8_t rawFlowQuality, const Vector2f &rawFlowRates, const Vector2f &rawGyroRates,
                              const uint32_t msecFlowMeas, const Vector3f &posOffset, const float heightOverride)
{
    // Capturing by reference is enough because the lambda runs before record_measurement()
    // returns.
    record_measurement(LOG_ROFH_MSG, _ROFH, _ROFH_failed, [&](log_ROFH &m) {
        m.raw_flow_quality = rawFlowQuality;
        m.raw_flow_x = rawFlowRates.x;
        m.raw_flow_y = rawFlowRates.y;
        m.body_rate_x = rawGyroRates.x;
        m.body_rate_y = rawGyroRates.y;
        m.msec = msecFlowMeas;
        m.pos_offset_x = posOffset.x;
        m.pos_offset_y = posOffset.y;
        m.pos_offset_z = posOffset.z;
        m.height_override = heightOverride;
    });
}

void NV_DAL::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float posErr, float angErr,
                             uint32_t timeStamp_ms, uint16_t delay_ms, uint32_t resetTime_ms)
{
    record_measurement(LOG_REPH_MSG, _REPH, _REPH_failed, [&](log_REPH &m) {
        m.pos_x = pos.x;
        m.pos_y = pos.y;
        m.pos_z = pos.z;
        m.quat_w = quat.q1;
        m.quat_x = quat.q2;
        m.quat_y = quat.q3;
        m.quat_z = quat.q4;
        m.pos_err = posErr;
        m.ang_err = angErr;
        m.time_ms = timeStamp_ms;
        m.reset_time_ms = resetTime_ms;
        m.delay_ms = delay_ms;
    });
}

void NV_DAL::writeExtNavVelData(const Vector3f &vel, float err, uint32_t timeStamp_ms, uint16_t delay_ms)
{
    record_measurement(LOG_REVH_MSG, _REVH, _REVH_failed, [&](log_REVH &m) {
        m.vel_x = vel.x;
        m.vel_y = vel.y;
        m.vel_z = vel.z;
        m.err = err;
        m.time_ms = timeStamp_ms;
        m.delay_ms = delay_ms;
    });
}

void NV_DAL::writeBodyFrameOdom(float quality, const Vector3f &delPos, const Vector3f &delAng, float delTime,
                                uint32_t timeStamp_ms, uint16_t delay_ms, const Vector3f &posOffset)
{
    record_measurement(LOG_RBOH_MSG, _RBOH, _RBOH_failed, [&](log_RBOH &m) {
        m.quality = quality;
        m.delta_pos_x = delPos.x;
        m.delta_pos_y = delPos.y;
        m.delta_pos_z = delPos.z;
        m.delta_ang_x = delAng.x;
        m.delta_ang_y = delAng.y;
        m.delta_ang_z = delAng.z;
        m.delta_time = delTime;
        m.time_stamp_ms = timeStamp_ms;
        m.pos_offset_x = posOffset.x;
        m.pos_offset_y = posOffset.y;
        m.pos_offset_z = posOffset.z;
        m.delay_ms = delay_ms;
    });
}

// --- Loop time and services ------------------------------------------------------------

bool NV_DAL::ekf_low_time_remaining(EKFType type, uint8_t core)
{
    // Each estimator kind has four bits: EKF3 (1) uses bits 4 to 7, so core 2 gives 1 << 6 = 64.
    // With EKF3, a core of 4 or more shifts past the byte and leaves no bit.
    const uint8_t bit = uint8_t(1U << (core + 4U * uint8_t(type)));
    if (_replaying) {
        return (_RFRF.core_slow & bit) != 0;
    }
    // Unsigned 32-bit subtraction survives the microsecond counter's wrap: now 100 and sample
    // 4294967196 give 200 us.
    const float since_sample_s = float(NV_HAL::micros() - uint32_t(_last_imu_time_us)) * 1.0e-6f;
    // With a 2.5 ms loop the limit is 0.825 ms. The bit stored here goes out with the next RFRF,
    // from which a replay repeats the answer.
    if (since_sample_s > 0.33f * _ins.get_loop_delta_t()) {
        _RFRF.core_slow |= bit;
        return true;
    }
    _RFRF.core_slow &= uint8_t(~bit);
    return false;
}

void *NV_DAL::malloc_type(size_t size, MemoryType type) const
{
    // The value is cast straight across, so MemoryType must keep the numbering of the HAL's
    // Memory_Type.
    return hal.util->malloc_type(size, NV_HAL::Util::Memory_Type(type));
}

int NV_DAL::snprintf(char *str, size_t size, const char *format, ...) const
{
    va_list ap;
    va_start(ap, format);
    const int n = hal.util->vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

void NV_DAL::set_takeoff_expected()
{
    // Goes to the live reference, not to the snapshot; get_takeoff_expected() can show it only
    // after the next new frame.
    if (NV_AHRS *ahrs = NV_AHRS::get_singleton()) {
        ahrs->set_takeoff_expected(true);
    }
}

// --- Replay ----------------------------------------------------------------------------

void NV_DAL::handle_message(const log_RFRH &msg)
{
    // Never cleared again: from the first header on, ekf_low_time_remaining() answers from the
    // recorded bits instead of the clock.
    _replaying = true;
    _RFRH = msg;
    _millis = uint32_t(_RFRH.time_us / 1000U);
}

void NV_DAL::handle_message(const log_RFRF &msg)
{
    _RFRF = msg;
    // RFRF closes a frame, so the inertial records it covers have been handled by now and the
    // filters can run on them.
    _ins.update_filters();
}

void NV_DAL::handle_message(const log_RFRN &msg)
{
    _RFRN = msg;
    // get_home() reads _home rather than the record, so the position has to be copied over.
    _home.lat = msg.lat;
    _home.lng = msg.lng;
    _home.alt = msg.alt;
}

void NV_DAL::handle_message(const log_RASH &msg)
{
    // A replay creates the snapshot when its first header record arrives. If memory runs out the
    // record is dropped and the next header tries again.
    if (_airspeed == nullptr) {
        _airspeed = new_snapshot<NV_DAL_Airspeed>(*this);
    }
    if (_airspeed != nullptr) {
        _airspeed->handle_message(msg);
    }
}

void NV_DAL::handle_message(const log_RASI &msg)
{
    // An instance record does not create the snapshot; one that comes before any header is
    // ignored.
    if (_airspeed != nullptr) {
        _airspeed->handle_message(msg);
    }
}

void NV_DAL::handle_message(const log_RRNH &msg)
{
    // Created on demand by the header record, as for airspeed.
    if (_rangefinder == nullptr) {
        _rangefinder = new_snapshot<NV_DAL_RangeFinder>(*this);
    }
    if (_rangefinder != nullptr) {
        _rangefinder->handle_message(msg);
    }
}

void NV_DAL::handle_message(const log_RRNI &msg)
{
    if (_rangefinder != nullptr) {
        _rangefinder->handle_message(msg);
    }
}

void NV_DAL::handle_message(const log_RVOH &msg)
{
    if (_visualodom == nullptr) {
        _visualodom = new_snapshot<NV_DAL_VisualOdom>(*this);
    }
    if (_visualodom != nullptr) {
        _visualodom->handle_message(msg);
    }
}

NV_DAL &NV::dal()
{
    // The static is initialised once, on the first call, and the object is never deleted, so
    // references to it stay valid until the program ends.
    static NV_DAL *dal = new NV_DAL();
    return *dal;
}
