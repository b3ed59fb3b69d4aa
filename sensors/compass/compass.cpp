/*
 * Holds the compasses' parameters and state, and decides which of them is primary. init() converts
 * old parameters, loads the priority list and sorts the slots by it before detecting hardware;
 * read() then runs the backends, judges health by the age of the last field, drives in-flight
 * learning and chooses the primary. Callers name a compass by priority, and slot_of() turns that
 * into a slot through the detected device id. Slots and priorities are therefore different
 * indexes, and a priority may have no slot at all.
 */
#include "sensors/compass/compass.h"

#include <math.h>
#include <string.h>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/custom_rotation/custom_rotation.h"
#include "core/logger/logger.h"
#include "core/math/vector2.h"
#include "sensors/compass/compass_backend.h"
#include "sensors/compass/compass_learn.h"
#include "sensors/compass/declination.h"

Compass *Compass::_singleton;
NV_CompassLinks *Compass::_links;

namespace {

// What the compass knows without the libraries above it.
struct NoLinks : NV_CompassLinks {
};
// Stands in while no links are set, so links() can return a reference without its callers testing
// for null.
NoLinks no_links;

// The error record of the compass's health (subsystem and codes of the log).
constexpr uint8_t LOG_ERROR_SUBSYSTEM_COMPASS = 3;
constexpr uint8_t LOG_ERROR_CODE_RESOLVED = 0;
constexpr uint8_t LOG_ERROR_CODE_UNHEALTHY = 4;
// The logger's mask of error records.
constexpr uint32_t LOG_ERRORS_MASK = 0xFFFF;

// Group elements of retired parameters: the primary compass's slot and the angles of
// the old custom orientation.
constexpr uint8_t OLD_PRIMARY_ELEMENT = 12;
constexpr uint8_t OLD_CUSTOM_ROLL_ELEMENT = 49;
constexpr uint8_t OLD_CUSTOM_PITCH_ELEMENT = 50;
constexpr uint8_t OLD_CUSTOM_YAW_ELEMENT = 51;

// The SCALE parameters default to 0, which lies outside this range and so reads as no scale
// factor.
constexpr float MIN_SCALE_FACTOR = 0.6666667f;
constexpr float MAX_SCALE_FACTOR = 1.5f;

// Compasses used for yaw must agree with the primary within these.
constexpr float MAX_ANGLE_3D_RAD = NV_PI_2;
constexpr float MAX_ANGLE_XY_RAD = NV_PI / 3.0f;
constexpr float MAX_XY_DIFFERENCE_MGAUSS = 200.0f;

}  // namespace

// Stored values are found by the element number in each row, so a number must keep its meaning. 12
// and 49 to 51 are left out because convert_parameters() still looks up the retired settings under
// them.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo Compass::var_info[] = {
    PARAM_ROW("OFS", 1, Compass, _state[0].offset, 0),
    PARAM_ROW("DEC", 2, Compass, _declination, 0),
    PARAM_ROW("LEARN", 3, Compass, _learn, 0),
    PARAM_ROW("USE", 4, Compass, _use_for_yaw[0], 1),
    PARAM_ROW("AUTODEC", 5, Compass, _auto_declination, 1),
    PARAM_ROW("MOTCT", 6, Compass, _motor_comp_type, 0),
    PARAM_ROW("MOT", 7, Compass, _state[0].motor_compensation, 0),
    PARAM_ROW("ORIENT", 8, Compass, _state[0].orientation, 0),
    PARAM_ROW("EXTERNAL", 9, Compass, _state[0].external, 0),
    PARAM_ROW("OFS2", 10, Compass, _state[1].offset, 0),
    PARAM_ROW("MOT2", 11, Compass, _state[1].motor_compensation, 0),
    PARAM_ROW("OFS3", 13, Compass, _state[2].offset, 0),
    PARAM_ROW("MOT3", 14, Compass, _state[2].motor_compensation, 0),
    PARAM_ROW("DEV_ID", 15, Compass, _state[0].dev_id, 0),
    PARAM_ROW("DEV_ID2", 16, Compass, _state[1].dev_id, 0),
    PARAM_ROW("DEV_ID3", 17, Compass, _state[2].dev_id, 0),
    PARAM_ROW("USE2", 18, Compass, _use_for_yaw[1], 1),
    PARAM_ROW("ORIENT2", 19, Compass, _state[1].orientation, 0),
    PARAM_ROW("EXTERN2", 20, Compass, _state[1].external, 0),
    PARAM_ROW("USE3", 21, Compass, _use_for_yaw[2], 1),
    PARAM_ROW("ORIENT3", 22, Compass, _state[2].orientation, 0),
    PARAM_ROW("EXTERN3", 23, Compass, _state[2].external, 0),
    PARAM_ROW("DIA", 24, Compass, _state[0].diagonals, 1),
    PARAM_ROW("ODI", 25, Compass, _state[0].offdiagonals, 0),
    PARAM_ROW("DIA2", 26, Compass, _state[1].diagonals, 1),
    PARAM_ROW("ODI2", 27, Compass, _state[1].offdiagonals, 0),
    PARAM_ROW("DIA3", 28, Compass, _state[2].diagonals, 1),
    PARAM_ROW("ODI3", 29, Compass, _state[2].offdiagonals, 0),
    PARAM_ROW("CAL_FIT", 30, Compass, _calibration_threshold, 16),
    PARAM_ROW("OFFS_MAX", 31, Compass, _offset_max, 1800),
    PARAM_NESTED_GROUP("PMOT", 32, Compass, _per_motor, Compass_PerMotor),
    PARAM_ROW("DISBLMSK", 33, Compass, _driver_type_mask, 0),
    PARAM_ROW("FLTR_RNG", 34, Compass, _filter_range, 0),
    PARAM_ROW("AUTO_ROT", 35, Compass, _rotate_auto, 2),
    PARAM_ROW("PRIO1_ID", 36, Compass, _priority_did_stored_list[0], 0),
    PARAM_ROW("PRIO2_ID", 37, Compass, _priority_did_stored_list[1], 0),
    PARAM_ROW("PRIO3_ID", 38, Compass, _priority_did_stored_list[2], 0),
    PARAM_ROW_FLAGS("ENABLE", 39, Compass, _enabled, 1, NV_Param::FLAG_ENABLE),
    PARAM_ROW("SCALE", 40, Compass, _state[0].scale_factor, 0),
    PARAM_ROW("SCALE2", 41, Compass, _state[1].scale_factor, 0),
    PARAM_ROW("SCALE3", 42, Compass, _state[2].scale_factor, 0),
    PARAM_ROW("OPTIONS", 43, Compass, _options, 0),
    PARAM_ROW("DEV_ID4", 44, Compass, extra_dev_id[0], 0),
    PARAM_ROW("DEV_ID5", 45, Compass, extra_dev_id[1], 0),
    PARAM_ROW("DEV_ID6", 46, Compass, extra_dev_id[2], 0),
    PARAM_ROW("DEV_ID7", 47, Compass, extra_dev_id[3], 0),
    PARAM_ROW("DEV_ID8", 48, Compass, extra_dev_id[4], 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

Compass::Compass()
    : _state(),
      _backends(),
      _backend_count(0),
      _compass_count(0),
      _unreg_compass_count(0),
      _priority_did_list(),
      _previously_unreg_mag(),
      _board_orientation(ROTATION_NONE),
      _thr(0.0f),
      _log_bit(uint32_t(-1)),
      _per_motor(*this),
      _learn_obj(nullptr),
      _calibrator(),
      _cal_saved(),
      _cal_autosave(false),
      _cal_autoreboot(false),
      _cal_requires_reboot(false),
      _cal_has_run(false),
      _cal_thread_started(false),
      _next_cal_progress_idx(),
      _next_cal_report_idx(),
      _last_runtime_detect_ms(0),
      _init_done(false),
      _initial_location_set(false),
      _suppress_devid_save(false),
      _reported_extra_ids_full(false)
{
    // Only the first object becomes the singleton and gets its parameter defaults. The second test
    // lets an object built again at the same address be set up too.
    if (_singleton == nullptr || _singleton == this) {
        _singleton = this;
        NV_Param::setup_object_defaults(this, var_info);
        NV_Param::setup_object_defaults(&_per_motor, Compass_PerMotor::var_info);
    }
}

// Only the pointer is kept, so the object must live as long as the compass uses it. Null brings
// back the defaults.
void Compass::set_links(NV_CompassLinks *links)
{
    _links = links;
}

NV_CompassLinks &Compass::links()
{
    return _links != nullptr ? *_links : no_links;
}

// --- Start-up -----------------------------------------------------------------------------

void Compass::init()
{
    if (_enabled.get() == 0) {
        return;
    }

    // A fresh board: the ids found now are set, not saved, until it is calibrated.
    _suppress_devid_save = true;
    // One stored id, in a slot or in the priority list, is enough to show that the board has been
    // set up before.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_state[i].dev_id.get() != 0 || _priority_did_stored_list[i].get() != 0) {
            _suppress_devid_save = false;
        }
    }

    // The conversion may fill the first stored priority, so it has to run before the list is
    // loaded.
    convert_parameters();
    load_priorities();

    // Noted before detection and before unregistered slots are cleared below. When slots are
    // sorted, the expected id moves along with its calibration.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        _state[i].expected_dev_id = uint32_t(_state[i].dev_id.get());
    }
    // The extra ids of the previous boot tell a replacement from a compass seen before.
    for (uint8_t i = _unreg_compass_count; i < MAX_UNREG_DEV; i++) {
        _previously_unreg_mag[i] = uint32_t(extra_dev_id[i].get());
        extra_dev_id[i].set(0);
    }

    // Done before detection, so that the slots already stand in the wanted order when compasses
    // are found.
    if (!_suppress_devid_save) {
        _reorder_compass_params();
    }

    if (_compass_count == 0) {
        _detect_backends();
    }
    if (_compass_count != 0) {
        // The initial health.
        hal.scheduler->delay(100);
        // Called directly rather than through read(), since start-up is not finished and
        // `_init_done` is still false.
        read_published();
    }

    // A compass unplugged for this boot keeps its stored calibration.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (!_state[i].registered) {
            // set() without a save changes only the running id, which is what leaves the stored
            // one in place.
            _state[i].dev_id.set(0);
        }
    }

    links().update_orientation();
    _init_done = true;
    _suppress_devid_save = false;
}

void Compass::convert_parameters()
{
    // The retired custom orientation (100) becomes the second custom orientation.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_state[i].orientation.get() != ROTATION_CUSTOM_OLD) {
            continue;
        }
        _state[i].orientation.set_and_save(ROTATION_CUSTOM_2);
        // The angles start at zero, so one that was never stored counts as no rotation.
        NV_Float roll, pitch, yaw;
        roll.set(0.0f);
        pitch.set(0.0f);
        yaw.set(0.0f);
        NV_Param::get_param_by_index(this, OLD_CUSTOM_ROLL_ELEMENT, nv_var_type::FLOAT, &roll);
        NV_Param::get_param_by_index(this, OLD_CUSTOM_PITCH_ELEMENT, nv_var_type::FLOAT, &pitch);
        NV_Param::get_param_by_index(this, OLD_CUSTOM_YAW_ELEMENT, nv_var_type::FLOAT, &yaw);
        if (NV::custom_rotations() != nullptr) {
            NV::custom_rotations()->convert(ROTATION_CUSTOM_2, roll.get(), pitch.get(), yaw.get());
        }
        break;
    }

    // The retired primary-compass setting names the slot whose compass comes first.
    NV_Int8 old_primary;
    // Slot 0 needs no conversion as it comes first anyway. An old setting of 1 copies DEV_ID2 into
    // PRIO1_ID. A priority that is already set wins over the old setting.
    if (_priority_did_stored_list[0].get() == 0 &&
        NV_Param::get_param_by_index(this, OLD_PRIMARY_ELEMENT, nv_var_type::INT8, &old_primary) &&
        old_primary.get() >= 1 && old_primary.get() <= 2) {
        _priority_did_stored_list[0].set_and_save_ifchanged(_state[old_primary.get()].dev_id.get());
    }
}

void Compass::load_priorities()
{
    // On a fresh board there is no stored order, and the runtime list is left as it is.
    if (_suppress_devid_save) {
        return;
    }
    // The ids stand first: a gap is closed by moving the next later id up.
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        // Stored ids 0, A, B become A, 0, B in the first round and A, B, 0 in the second, so the
        // order among the ids is kept.
        if (stored_priority(i).get() == 0) {
            for (Priority j(i.get() + 1); j < Priority(MAX_INSTANCES); ++j) {
                if (stored_priority(j).get() != 0) {
                    stored_priority(i).set_and_save_ifchanged(stored_priority(j).get());
                    stored_priority(j).set_and_save_ifchanged(0);
                    break;
                }
            }
        }
        // The runtime list is a copy for this boot. Later edits of the stored list do not reach
        // it, and configured() reports the difference.
        runtime_priority(i) = stored_priority(i).get();
    }
}

// Takes plain values out of the parameters, so that two slots can be swapped without one
// overwriting the other.
Compass::mag_state::Calibration Compass::mag_state::calibration() const
{
    // The values are matched by position and must stay in the order Calibration takes them.
    return {external.get(),     orientation.get(), offset.get(),    diagonals.get(),  offdiagonals.get(),
            scale_factor.get(), dev_id.get(),      motor_compensation.get(), expected_dev_id, detected_dev_id};
}

// Parameters are written to storage only where they differ. The expected and detected ids are not
// parameters and are just copied.
void Compass::mag_state::copy_from(const Calibration &c)
{
    external.set_and_save_ifchanged(c.external);
    orientation.set_and_save_ifchanged(c.orientation);
    offset.set_and_save_ifchanged(c.offset);
    diagonals.set_and_save_ifchanged(c.diagonals);
    offdiagonals.set_and_save_ifchanged(c.offdiagonals);
    scale_factor.set_and_save_ifchanged(c.scale_factor);
    dev_id.set_and_save_ifchanged(c.dev_id);
    motor_compensation.set_and_save_ifchanged(c.motor_compensation);
    expected_dev_id = c.expected_dev_id;
    detected_dev_id = c.detected_dev_id;
}

// Slot k is made to hold the calibration of the compass wanted at priority k.
void Compass::_reorder_compass_params()
{
    // With priorities B, A and slots A, B the first round swaps the slots, and the second finds A
    // already in place. The displaced calibration moves to the other slot instead of being lost. A
    // wanted id that no other slot holds changes nothing.
    for (uint8_t k = 0; k < MAX_INSTANCES; k++) {
        const int32_t wanted = _priority_did_list[k];
        if (wanted == 0) {
            continue;
        }
        for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
            if (s != k && _state[s].dev_id.get() == wanted) {
                // The copy has to be taken first, because the next line overwrites slot s.
                const mag_state::Calibration moving = _state[s].calibration();
                _state[s].copy_from(_state[k].calibration());
                _state[k].copy_from(moving);
                break;
            }
        }
    }
}

// --- Reading ------------------------------------------------------------------------------

bool Compass::read()
{
    if (!available()) {
        return false;
    }
    return read_published();
}

bool Compass::read_published()
{
    // Taken before the backends run, so that a change caused by this read can be logged at the
    // end.
    const bool was_healthy = healthy();
    if (!_initial_location_set) {
        try_set_initial_location();
    }
    _detect_runtime();
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->read();
    }

    // Taken after the backends have run: if a field were stamped later than this time, the
    // unsigned difference would wrap to a huge age and the slot would look unhealthy.
    const uint32_t now = NV_HAL::millis();
    bool any_healthy = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        mag_state &s = _state[i];
        // A slot that never received a field has no time to compare.
        const bool published = s.last_update_ms != 0 || s.last_update_usec != 0;
        // Without the `published` test a slot with a zero timestamp would pass as healthy during
        // the first moments after boot.
        s.healthy = published && now - s.last_update_ms < HEALTHY_TIMEOUT_MS;
        any_healthy = any_healthy || s.healthy;
    }

    if (_learn.get() == LEARN_INFLIGHT) {
        // Created on first need and then kept. If memory is short the pointer stays null and the
        // next read tries again.
        if (_learn_obj == nullptr) {
            _learn_obj = new (std::nothrow) CompassLearn(*this);
        }
        if (_learn_obj != nullptr) {
            _learn_obj->update();
        }
    }

    NV_Logger *logger = NV::logger();
    // A log bit of all ones means that compass logging was not asked for.
    if (any_healthy && logger != nullptr && _log_bit != uint32_t(-1) && logger->should_log(_log_bit)) {
        logger->Write_Compass();
    }

    select_primary();
    const bool is_healthy = healthy();
    log_health_change(was_healthy, is_healthy);
    return is_healthy;
}

void Compass::try_set_initial_location()
{
    Location loc;
    // Tried again on each read until a location is available, then done once.
    if (_auto_declination.get() == 0 || _enabled.get() == 0 || !links().get_location(loc)) {
        return;
    }
    // The location is in units of 1e-7 degrees, so a latitude of 473977000 becomes 47.3977. The
    // declination is not saved, which leaves the stored value untouched.
    set_declination(radians(NV_Declination::get_declination(loc.lat * 1.0e-7f, loc.lng * 1.0e-7f)), false);
    _initial_location_set = true;
}

// The first priority the user allows for yaw; with none allowed it stays as it was.
void Compass::select_primary()
{
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        // Only the user's setting is asked here, not the health. With USE at 0 and USE2 at 1 the
        // second priority becomes primary.
        if (use_flag(i)) {
            _first_usable = i;
            return;
        }
    }
}

void Compass::log_health_change(bool was_healthy, bool is_healthy)
{
    NV_Logger *logger = NV::logger();
    // Only a change makes a record, so a lasting fault does not fill the log.
    if (was_healthy == is_healthy || logger == nullptr || !logger->should_log(LOG_ERRORS_MASK)) {
        return;
    }
    logger->Write_Error(LOG_ERROR_SUBSYSTEM_COMPASS, is_healthy ? LOG_ERROR_CODE_RESOLVED : LOG_ERROR_CODE_UNHEALTHY);
}

// --- Queries ------------------------------------------------------------------------------

Compass::StateIndex Compass::_get_state_id(Priority i) const
{
    // An empty priority must be turned away here, since its id 0 would match a slot where nothing
    // was detected.
    if (!(i < Priority(MAX_INSTANCES)) || runtime_priority(i) == 0) {
        return StateIndex(MAX_INSTANCES);
    }
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        if (_state[s].detected_dev_id == uint32_t(runtime_priority(i))) {
            return StateIndex(s);
        }
    }
    // MAX_INSTANCES is one past the last slot and stands for no slot; slot_of() turns it into a
    // null pointer.
    return StateIndex(MAX_INSTANCES);
}

Compass::mag_state *Compass::slot_of(uint8_t i)
{
    const StateIndex s = _get_state_id(Priority(i));
    return s < StateIndex(MAX_INSTANCES) ? &state(s) : nullptr;
}

const Compass::mag_state *Compass::slot_of(uint8_t i) const
{
    // The cast lets both versions share one lookup, which changes nothing in the object.
    return const_cast<Compass *>(this)->slot_of(i);
}

bool Compass::healthy(uint8_t i) const
{
    return i < MAX_INSTANCES && state(Priority(i)).healthy;
}

bool Compass::use_for_yaw(uint8_t i) const
{
    // While offsets are being learned in flight no compass is used for yaw, as its field is not
    // yet corrected.
    return i < MAX_INSTANCES && available() && use_flag(Priority(i)) && _learn.get() != LEARN_INFLIGHT;
}

bool Compass::use_for_yaw() const
{
    return healthy() && use_for_yaw(get_primary());
}

uint8_t Compass::get_num_enabled() const
{
    if (_compass_count == 0) {
        return 0;
    }
    uint8_t count = 0;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        count += use_for_yaw(i) ? 1 : 0;
    }
    return count;
}

bool Compass::scale_factor_valid(const mag_state &s) const
{
    // Both ends of the range are allowed, and a NaN fails the comparisons and so counts as
    // invalid.
    const float scale = s.scale_factor.get();
    return available() && scale >= MIN_SCALE_FACTOR && scale <= MAX_SCALE_FACTOR;
}

bool Compass::have_scale_factor(uint8_t i) const
{
    const mag_state *slot = slot_of(i);
    return slot != nullptr && scale_factor_valid(*slot);
}

void Compass::set_declination(float declination_rad, bool save_to_eeprom)
{
    if (save_to_eeprom) {
        _declination.set_and_save(declination_rad);
    } else {
        _declination.set(declination_rad);
    }
}

float Compass::calculate_heading(const Matrix3f &dcm_matrix, uint8_t i) const
{
    const Vector3f &field = get_field(i);
    const Vector3f &c = dcm_matrix.c;
    // `c` is the earth's down axis seen from the body. Level, it is (0, 0, 1) and head_y is simply
    // field.y.
    const float head_y = field.y * c.z - field.z * c.y;
    // The field's horizontal component along the body's heading, tilt removed.
    const float head_x = field.x * (1.0f - c.x * c.x) - c.x * (field.y * c.y + field.z * c.z);
    // Both components carry the same factor, the cosine of the pitch, which cancels in atan2f.
    // Level with a field of (0, -200, 400) this is atan2f(200, 0), or 90 degrees; a declination of
    // 3 degrees makes it 93.
    const float heading = constrain_float(atan2f(-head_y, head_x), -NV_PI, NV_PI);
    return wrap_PI(heading + get_declination());
}

bool Compass::consistent() const
{
    const Vector3f &primary = get_field(get_primary());
    const Vector2f primary_xy(primary.x, primary.y);
    for (uint8_t i = 0; i < _compass_count; i++) {
        if (!use_for_yaw(i)) {
            continue;
        }
        const Vector3f &field = get_field(i);
        const Vector2f field_xy(field.x, field.y);
        // Without a horizontal part there is no direction to compare.
        if (is_zero(field.x) && is_zero(field.y)) {
            return false;
        }
        // All three limits must hold. Against a primary of (200, 0), a field of (150, 100) with
        // the same z passes at about 34 degrees and 112 mGauss apart, while (420, 0) points the
        // same way but fails at 220 mGauss.
        if (field.angle(primary) > MAX_ANGLE_3D_RAD || field_xy.angle(primary_xy) > MAX_ANGLE_XY_RAD ||
            (field_xy - primary_xy).length() > MAX_XY_DIFFERENCE_MGAUSS) {
            return false;
        }
    }
    return true;
}

bool Compass::configured(uint8_t i)
{
    mag_state *slot = slot_of(i);
    // Offsets of zero length are taken as never calibrated.
    if (i >= _compass_count || slot == nullptr || slot->offset.get().length() < FLT_EPSILON ||
        slot->detected_dev_id == 0) {
        return false;
    }
    // Calibrated means calibrated for this very compass: the stored id must be its own.
    const int32_t held = slot->dev_id.get();
    // load() puts the stored id over the running one, which is why the running id was kept in
    // `held`. It must agree with both the detected id and the held one.
    slot->dev_id.load();
    if (slot->dev_id.get() != int32_t(slot->detected_dev_id) || slot->dev_id.get() != held) {
        // Puts the running id back, so a failed check leaves the slot as it was.
        slot->dev_id.set(held);
        return false;
    }
    return true;
}

bool Compass::configured(char *failure_msg, uint8_t failure_msg_len)
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        const Priority p(i);
        // Empty priorities and compasses not used for yaw do not stand in the way of arming the
        // check below with a message.
        if (runtime_priority(p) == 0 || !use_for_yaw(i)) {
            continue;
        }
        if (!state(p).registered) {
            hal.util->snprintf(failure_msg, failure_msg_len, "Compass %d not found", int(i + 1));
            return false;
        }
        // The stored order was edited after init() copied it, so slots and priorities still follow
        // the old one.
        if (runtime_priority(p) != stored_priority(p).get()) {
            hal.util->snprintf(failure_msg, failure_msg_len, "Compass order change requires reboot");
            return false;
        }
    }
    // Comes last, so a missing compass or a changed order is reported rather than a lacking
    // calibration, which could be its result.
    for (uint8_t i = 0; i < _compass_count; i++) {
        if (use_for_yaw(i) && !configured(i)) {
            hal.util->snprintf(failure_msg, failure_msg_len, "Compass not calibrated");
            return false;
        }
    }
    return true;
}

bool Compass::log_sample(uint8_t i, NV_LoggerLinks::CompassSample &sample) const
{
    const mag_state *slot = slot_of(i);
    // Without a slot the sample is left untouched.
    if (slot == nullptr) {
        return false;
    }
    sample.field = slot->field;
    sample.offsets = slot->offset.get();
    sample.motor_compensation = slot->motor_offset;
    sample.healthy = slot->healthy;
    sample.last_update_ms = slot->last_update_ms;
    return true;
}

// --- Setters ------------------------------------------------------------------------------

void Compass::set_and_save_offsets(uint8_t i, const Vector3f &offsets)
{
    // `i` is a priority, as in the setters that follow. If it has no slot the call does nothing
    // and gives no sign of it.
    if (mag_state *slot = slot_of(i)) {
        slot->offset.set_and_save(offsets);
    }
}

void Compass::set_and_save_diagonals(uint8_t i, const Vector3f &diagonals)
{
    if (mag_state *slot = slot_of(i)) {
        slot->diagonals.set_and_save(diagonals);
    }
}

void Compass::set_and_save_offdiagonals(uint8_t i, const Vector3f &offdiagonals)
{
    if (mag_state *slot = slot_of(i)) {
        slot->offdiagonals.set_and_save(offdiagonals);
    }
}

void Compass::set_and_save_scale_factor(uint8_t i, float scale_factor)
{
    if (mag_state *slot = slot_of(i)) {
        slot->scale_factor.set_and_save(scale_factor);
    }
}

void Compass::set_and_save_orientation(uint8_t i, Rotation orientation)
{
    if (mag_state *slot = slot_of(i)) {
        slot->orientation.set_and_save_ifchanged(int8_t(orientation));
    }
}

void Compass::save_offsets(uint8_t i)
{
    if (mag_state *slot = slot_of(i)) {
        slot->offset.save();
    }
}

void Compass::set_motor_compensation(uint8_t i, const Vector3f &motor_comp_factor)
{
    if (mag_state *slot = slot_of(i)) {
        // Changes only the running value; save_motor_compensation() stores it for all slots
        // together with the type.
        slot->motor_compensation.set(motor_comp_factor);
    }
}

void Compass::save_motor_compensation()
{
    _motor_comp_type.save();
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        _state[s].motor_compensation.save();
    }
}

void Compass::motor_compensation_type(uint8_t comp_type)
{
    // Asking for the type already in use keeps the factors that belong to it.
    if (_motor_comp_type.get() > MOT_COMP_CURRENT || _motor_comp_type.get() == int8_t(comp_type)) {
        return;
    }
    _motor_comp_type.set(int8_t(comp_type));
    // Factors found for one type do not fit another, so the throttle value and all factors start
    // again from zero.
    _thr = 0.0f;
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        _state[s].motor_compensation.set(Vector3f());
    }
}

void Compass::force_save_calibration()
{
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        // Writes ids that were only set so far, as on a fresh board. Zero ids are skipped: init()
        // clears the running id of an absent compass, and saving that would lose its stored one.
        if (_state[s].dev_id.get() != 0) {
            _state[s].dev_id.save();
        }
    }
}

bool Compass::driver_disabled(DriverType driver) const
{
    // Each driver has one bit numbered by its type, so a mask of 5 disables types 0 and 2.
    return (uint32_t(_driver_type_mask.get()) & (1UL << driver)) != 0;
}

namespace NV {
Compass *compass()
{
    return Compass::get_singleton();
}
}  // namespace NV
