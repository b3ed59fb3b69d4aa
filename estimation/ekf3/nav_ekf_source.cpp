/*
 * Answers the filter's questions about which sensor to fuse, from three configured source sets and
 * the index of the active one. The getters read the active set's parameters on each call, so a
 * switch of sets shows in the next answer; with FUSE_ALL_VELOCITIES the velocity questions look at
 * the other sets too. The pre-arm check walks all three sets, since a switch can make any of them
 * active: it collects the sensors they need as bits and then tests each bit against the data
 * layer.
 */
#include "estimation/ekf3/nav_ekf_source.h"

#include "core/logger/logger.h"
#include "core/math/rotation.h"
#include "estimation/dal/dal.h"

// Row names count sets from 1 while the array counts from 0, so 2_POSXY is _source_set[1].posxy.
// By default sets 2 and 3 name the barometer for height and no other source.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_NavEKF_Source::var_info[] = {
    PARAM_ROW("1_POSXY", 1, NV_NavEKF_Source, _source_set[0].posxy, int8_t(SourceXY::GPS)),
    PARAM_ROW("1_VELXY", 2, NV_NavEKF_Source, _source_set[0].velxy, int8_t(SourceXY::GPS)),
    PARAM_ROW("1_POSZ", 3, NV_NavEKF_Source, _source_set[0].posz, int8_t(SourceZ::BARO)),
    PARAM_ROW("1_VELZ", 4, NV_NavEKF_Source, _source_set[0].velz, int8_t(SourceZ::GPS)),
    PARAM_ROW("1_YAW", 5, NV_NavEKF_Source, _source_set[0].yaw, int8_t(SourceYaw::COMPASS)),
    PARAM_ROW("2_POSXY", 6, NV_NavEKF_Source, _source_set[1].posxy, int8_t(SourceXY::NONE)),
    PARAM_ROW("2_VELXY", 7, NV_NavEKF_Source, _source_set[1].velxy, int8_t(SourceXY::NONE)),
    PARAM_ROW("2_POSZ", 8, NV_NavEKF_Source, _source_set[1].posz, int8_t(SourceZ::BARO)),
    PARAM_ROW("2_VELZ", 9, NV_NavEKF_Source, _source_set[1].velz, int8_t(SourceZ::NONE)),
    PARAM_ROW("2_YAW", 10, NV_NavEKF_Source, _source_set[1].yaw, int8_t(SourceYaw::NONE)),
    PARAM_ROW("3_POSXY", 11, NV_NavEKF_Source, _source_set[2].posxy, int8_t(SourceXY::NONE)),
    PARAM_ROW("3_VELXY", 12, NV_NavEKF_Source, _source_set[2].velxy, int8_t(SourceXY::NONE)),
    PARAM_ROW("3_POSZ", 13, NV_NavEKF_Source, _source_set[2].posz, int8_t(SourceZ::BARO)),
    PARAM_ROW("3_VELZ", 14, NV_NavEKF_Source, _source_set[2].velz, int8_t(SourceZ::NONE)),
    PARAM_ROW("3_YAW", 15, NV_NavEKF_Source, _source_set[2].yaw, int8_t(SourceYaw::NONE)),
    PARAM_ROW("_OPTIONS", 16, NV_NavEKF_Source, _options, FUSE_ALL_VELOCITIES),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_NavEKF_Source::NV_NavEKF_Source()
{
    NV_Param::setup_object_defaults(this, var_info);
}

void NV_NavEKF_Source::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    // active() indexes the array with the stored value unchecked, so nothing above 2 may get
    // through. Selecting set 2 logs event 85 + 2 = 87.
    if (source_set_idx >= SOURCE_SET_MAX) {
        return;
    }
    _active_source_set = source_set_idx;
    NV::log_event(uint8_t(LOG_EVENT_SOURCE_SET_0 + source_set_idx));
}

NV_NavEKF_Source::SourceYaw NV_NavEKF_Source::getYawSource() const
{
    const SourceYaw yaw = SourceYaw(active().yaw.get());
    // Only the plain compass source is turned into NONE; GPS_COMPASS_FALLBACK is returned as it
    // is, whatever the compass state.
    if (yaw == SourceYaw::COMPASS && !NV::dal().compass().use_for_yaw()) {
        return SourceYaw::NONE;
    }
    return yaw;
}

bool NV_NavEKF_Source::useVelXYSource(SourceXY source) const
{
    // With set 0 active on GPS and set 1 on OPTFLOW, asking for OPTFLOW gives false while the
    // option is off and true once it is on.
    return getVelXYSource() == source ||
           (fuse_all_velocities() &&
            any_set([source](const SourceSet &set) { return SourceXY(set.velxy.get()) == source; }));
}

bool NV_NavEKF_Source::useVelZSource(SourceZ source) const
{
    return getVelZSource() == source ||
           (fuse_all_velocities() &&
            any_set([source](const SourceSet &set) { return SourceZ(set.velz.get()) == source; }));
}

bool NV_NavEKF_Source::haveVelZSource() const
{
    return getVelZSource() != SourceZ::NONE ||
           (fuse_all_velocities() &&
            any_set([](const SourceSet &set) { return SourceZ(set.velz.get()) != SourceZ::NONE; }));
}

bool NV_NavEKF_Source::usingGPS() const
{
    return getPosXYSource() == SourceXY::GPS || getVelXYSource() == SourceXY::GPS ||
           getPosZSource() == SourceZ::GPS || getVelZSource() == SourceZ::GPS ||
           SourceYaw(active().yaw.get()) == SourceYaw::GSF;
}

bool NV_NavEKF_Source::gps_yaw_enabled() const
{
    // The search covers inactive sets too, so switching sets does not change the answer.
    return any_set([](const SourceSet &set) {
        const SourceYaw yaw = SourceYaw(set.yaw.get());
        return yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK;
    });
}

bool NV_NavEKF_Source::configured()
{
    // Only a true answer is cached: until the source is found in storage each call looks again,
    // and afterwards storage is not consulted.
    if (!_configured) {
        _configured = _source_set[0].posxy.configured_in_storage();
    }
    return _configured;
}

void NV_NavEKF_Source::mark_configured()
{
    _source_set[0].posxy.save(true);
    _configured = true;
}

void NV_NavEKF_Source::align_inactive_sources()
{
    NV_DAL_VisualOdom *visualodom = NV::dal().visualodom();
    if (visualodom == nullptr || !visualodom->enabled()) {
        return;
    }
    const bool extnav_xy = any_set([](const SourceSet &set) { return SourceXY(set.posxy.get()) == SourceXY::EXTNAV; });
    const bool extnav_z = any_set([](const SourceSet &set) { return SourceZ(set.posz.get()) == SourceZ::EXTNAV; });
    const SourceXY posxy = getPosXYSource();
    const uint8_t posz = uint8_t(getPosZSource());
    // An axis is aligned only when some set names external navigation for it and the active set
    // takes that position from another source. With the active source at NONE there is no such
    // position to align to.
    const bool align_xy = (posxy == SourceXY::GPS || posxy == SourceXY::BEACON) && extnav_xy;
    // The range test relies on the enum values: BARO 1 to BEACON 4 pass, while NONE 0 and EXTNAV 6
    // do not. Renumbering SourceZ would change which heights are aligned.
    const bool align_z = posz >= uint8_t(SourceZ::BARO) && posz <= uint8_t(SourceZ::BEACON) && extnav_z;
    visualodom->align_position_to_ahrs(align_xy, align_z);
}

// --- Pre-arm check ---------------------------------------------------------------------

bool NV_NavEKF_Source::check_position_sources(const SourceSet &set, uint8_t &required, const char *&failed_kind)
{
    // The unqualified names are Required bits, not source values: SourceXY::GPS is 3, but GPS sets
    // bit 3, which is 8. Bits are only added, so the caller can pass one mask through several
    // sets; failed_kind is written only before a false return.
    switch (SourceXY(set.posxy.get())) {
    case SourceXY::NONE:
        break;
    case SourceXY::GPS:
        required |= GPS;
        break;
    case SourceXY::BEACON:
        required |= BEACON;
        break;
    case SourceXY::EXTNAV:
        required |= EXTNAV;
        break;
    default:
        failed_kind = "POSXY";
        return false;
    }
    // The accepted values differ from those for position: OPTFLOW and WHEEL_ENCODER are valid here
    // but refused as POSXY, and BEACON is the reverse.
    switch (SourceXY(set.velxy.get())) {
    case SourceXY::NONE:
        break;
    case SourceXY::GPS:
        required |= GPS;
        break;
    case SourceXY::OPTFLOW:
        required |= OPTFLOW;
        break;
    case SourceXY::EXTNAV:
        required |= EXTNAV;
        break;
    case SourceXY::WHEEL_ENCODER:
        required |= WHEEL_ENCODER;
        break;
    default:
        failed_kind = "VELXY";
        return false;
    }
    switch (SourceZ(set.posz.get())) {
    case SourceZ::NONE:
        break;
    case SourceZ::BARO:
        required |= BARO;
        break;
    case SourceZ::RANGEFINDER:
        required |= RANGEFINDER;
        break;
    case SourceZ::GPS:
        required |= GPS;
        break;
    case SourceZ::BEACON:
        required |= BEACON;
        break;
    case SourceZ::EXTNAV:
        required |= EXTNAV;
        break;
    default:
        failed_kind = "POSZ";
        return false;
    }
    switch (SourceZ(set.velz.get())) {
    case SourceZ::NONE:
        break;
    case SourceZ::GPS:
        required |= GPS;
        break;
    case SourceZ::EXTNAV:
        required |= EXTNAV;
        break;
    default:
        failed_kind = "VELZ";
        return false;
    }
    return true;
}

bool NV_NavEKF_Source::sensor_present(Required sensor)
{
    NV_DAL &dal = NV::dal();
    switch (sensor) {
    case BARO:
        return dal.baro().num_instances() > 0;
    // No beacon ever counts as present, so a set that names one cannot pass when positions are
    // checked.
    case BEACON:
        return false;
    case COMPASS:
        return dal.compass().use_for_yaw();
    case GPS:
        return dal.gps().num_sensors() > 0;
    case OPTFLOW:
        return dal.opticalflow_enabled();
    case RANGEFINDER:
        return dal.rangefinder() != nullptr && dal.rangefinder()->has_orientation(NV_DAL_RangeFinder::DOWNWARD);
    case EXTNAV:
        return dal.visualodom() != nullptr && dal.visualodom()->enabled();
    case WHEEL_ENCODER:
        return dal.wheelencoder_enabled();
    }
    return false;
}

bool NV_NavEKF_Source::pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const
{
    NV_DAL &dal = NV::dal();
    // The mask gathers the needs of all sets before any sensor is tested, so an unknown source
    // value is reported ahead of a missing sensor, and a sensor that only an inactive set needs
    // still fails the check.
    uint8_t required = 0;
    for (uint8_t i = 0; i < SOURCE_SET_MAX; i++) {
        const SourceSet &set = _source_set[i];
        const char *failed_kind = nullptr;
        if (requires_position && !check_position_sources(set, required, failed_kind)) {
            dal.snprintf(failure_msg, failure_msg_len, "Check EK3_SRC%d_%s", int(i + 1), failed_kind);
            return false;
        }
        switch (SourceYaw(set.yaw.get())) {
        case SourceYaw::NONE:
        // A plain compass source demands no sensor, which fits getYawSource() reading it as NONE
        // when the compass is unusable.
        case SourceYaw::COMPASS:
        case SourceYaw::GPS:
            break;
        case SourceYaw::GPS_COMPASS_FALLBACK:
            required |= COMPASS;
            break;
        case SourceYaw::EXTNAV:
            required |= EXTNAV;
            break;
        case SourceYaw::GSF:
            required |= GPS;
            break;
        default:
            dal.snprintf(failure_msg, failure_msg_len, "Check EK3_SRC%d_YAW", int(i + 1));
            return false;
        }
    }

    // Only the first missing sensor is reported, so the row order decides the message: with
    // neither barometer nor GPS it names Baro.
    static const struct {
        Required sensor;
        const char *name;
    } sensors[] = {
        {BARO, "Baro"},       {BEACON, "Beacon"},           {COMPASS, "Compass"},  {GPS, "GPS"},
        {OPTFLOW, "OpticalFlow"}, {RANGEFINDER, "RangeFinder"}, {EXTNAV, "VisualOdom"}, {WHEEL_ENCODER, "WheelEncoder"},
    };
    for (const auto &s : sensors) {
        if ((required & s.sensor) != 0 && !sensor_present(s.sensor)) {
            dal.snprintf(failure_msg, failure_msg_len, "EK3 sources require %s", s.name);
            return false;
        }
    }
    return true;
}
