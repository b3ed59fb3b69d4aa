/*
 * Passes the sensor front ends' requests on to the attitude reference, which each call looks up
 * afresh through NV::ahrs(). Without a reference, queries give 0, a default vector or false, and
 * setters and resets do nothing, so callers need no check of their own. Position, origin and
 * airspeed come from the copies the reference cached at its last update, not from a new estimate.
 */
#include "estimation/ahrs/ahrs_links.h"

#include "estimation/ahrs/ahrs.h"

uint8_t NV_AHRS_InsLinks::primary_gyro() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    return ahrs != nullptr ? ahrs->get_primary_gyro_index() : 0;
}

Vector3f NV_AHRS_InsLinks::trim() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    return ahrs != nullptr ? ahrs->get_trim() : Vector3f();
}

void NV_AHRS_InsLinks::set_trim(const Vector3f &trim)
{
    if (NV_AHRS *ahrs = NV::ahrs()) {
        ahrs->set_trim(trim);
    }
}

void NV_AHRS_InsLinks::reset_gyro_drift()
{
    if (NV_AHRS *ahrs = NV::ahrs()) {
        ahrs->reset_gyro_drift();
    }
}

void NV_AHRS_InsLinks::reset_estimator()
{
    if (NV_AHRS *ahrs = NV::ahrs()) {
        ahrs->reset();
    }
}

bool NV_AHRS_CompassLinks::get_location(Location &loc)
{
    const NV_AHRS *ahrs = NV::ahrs();
    // A null reference leaves loc untouched, while the reference's getter writes loc even when it
    // returns false.
    return ahrs != nullptr && ahrs->get_location(loc);
}

void NV_AHRS_CompassLinks::update_orientation()
{
    if (NV_AHRS *ahrs = NV::ahrs()) {
        ahrs->update_orientation();
    }
}

bool NV_AHRS_CompassLinks::get_rotation_body_to_ned(Matrix3f &dcm)
{
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return false;
    }
    dcm = ahrs->copy_rotation_body_to_ned();
    return true;
}

bool NV_AHRS_BaroLinks::get_origin(Location &origin)
{
    const NV_AHRS *ahrs = NV::ahrs();
    return ahrs != nullptr && ahrs->get_origin(origin);
}

bool NV_AHRS_BaroLinks::reset_height_datum()
{
    NV_AHRS *ahrs = NV::ahrs();
    return ahrs != nullptr && ahrs->resetHeightDatum();
}

bool NV_AHRS_BaroLinks::airspeed_vector_true(Vector3f &airspeed)
{
    const NV_AHRS *ahrs = NV::ahrs();
    return ahrs != nullptr && ahrs->airspeed_vector_true(airspeed);
}
