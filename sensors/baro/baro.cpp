/*
 * Turns the pressure readings of up to three sensors into altitude, health, climb rate and
 * air-density figures. init() probes the drivers, which register their sensors; calibrate() must
 * follow, because healthy() stays false for a sensor that has not been marked calibrated. After
 * that each update(), under _rsem, lets the backends publish into sensors[], computes the
 * altitudes, feeds the climb rate filter, picks the primary and follows the field elevation.
 * Ground pressures are held as sea-level equivalents at the active field elevation, which
 * get_altitude_difference() subtracts again, so the elevation and the ground pressures must change
 * together.
 */
#include "sensors/baro/baro.h"

#include <math.h>

#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "board/hal/spi_device.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro_backend.h"
#include "sensors/baro/baro_bmp280.h"
#include "sensors/baro/baro_dronecan.h"
#include "sensors/baro/baro_log_structure.h"
#include "sensors/baro/baro_lps2xh.h"
#include "sensors/baro/baro_ms56xx.h"

NV_Baro *NV_Baro::_singleton;

namespace {

// Until the estimator installs its side.
struct NoLinks : NV_BaroLinks {
};
NoLinks no_links;

// Frames of the water vehicles, the only ones that list the specific gravity.
constexpr uint8_t FRAME_WATER_VEHICLES = 8;

constexpr uint8_t LOG_ERROR_SUBSYSTEM_BARO = 18;
constexpr uint8_t LOG_ERROR_CODE_RESOLVED = 0;
constexpr uint8_t LOG_ERROR_CODE_UNHEALTHY = 4;
// Any category: the logger writes anything at all.
constexpr uint32_t LOG_ANY = 0xFFFFFFFFu;

// Applies to each wait for a healthy primary on its own, not to the calibration as a whole.
constexpr uint32_t CALIBRATION_TIMEOUT_MS = 500;
constexpr uint8_t WARMUP_READINGS = 10;
constexpr uint8_t AVERAGING_READINGS = 5;
constexpr uint32_t FIELD_ELEVATION_INTERVAL_MS = 1000;
constexpr uint32_t GROUND_PRESSURE_NOTIFY_MS = 10000;
constexpr uint32_t EXTERNAL_TEMPERATURE_MAX_AGE_MS = 9999;
// Above this a sensor's own temperature is the board's warmth, not the air's.
constexpr float MAX_SENSOR_AIR_TEMPERATURE_C = 35.0f;
constexpr float KELVIN_OFFSET = 273.15f;
constexpr float AIR_DENSITY_SEA_LEVEL = 1.225f;

constexpr uint32_t EXT_BUS_CLOCK_HZ = 400000;
constexpr uint32_t EXT_BUS_TIMEOUT_MS = 4;

}  // namespace

// Not null at any time: set_links() puts no_links back for a null argument, so the code below
// calls through it unchecked.
NV_BaroLinks *NV_Baro::_links = &no_links;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Baro::WindCoeff::var_info[] = {
    PARAM_ROW("ENABLE", 1, NV_Baro::WindCoeff, enable, 0),
    PARAM_ROW("FWD", 2, NV_Baro::WindCoeff, xp, 0),
    PARAM_ROW("BCK", 3, NV_Baro::WindCoeff, xn, 0),
    PARAM_ROW("RGT", 4, NV_Baro::WindCoeff, yp, 0),
    PARAM_ROW("LFT", 5, NV_Baro::WindCoeff, yn, 0),
    PARAM_ROW("UP", 6, NV_Baro::WindCoeff, zp, 0),
    PARAM_ROW("DN", 7, NV_Baro::WindCoeff, zn, 0),
    PARAM_TABLE_END,
};

// The group's prefix is BARO, so "1_GND_PRESS" reads BARO1_GND_PRESS and "_ALT_OFFSET" reads
// BARO_ALT_OFFSET. Each sensor slot has its own rows for ground pressure, bus id and wind
// coefficients; raising BARO_MAX_INSTANCES needs further rows here.
const NV_Param::GroupInfo NV_Baro::var_info[] = {
    PARAM_ROW_FLAGS("1_GND_PRESS", 2, NV_Baro, sensors[0].ground_pressure, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW("_GND_TEMP", 3, NV_Baro, _user_ground_temperature, 0),
    PARAM_ROW("_ALT_OFFSET", 5, NV_Baro, _alt_offset, 0),
    PARAM_ROW("_PRIMARY", 6, NV_Baro, _primary_baro, 0),
    PARAM_ROW("_EXT_BUS", 7, NV_Baro, _ext_bus, -1),
    PARAM_ROW_FLAGS("_SPEC_GRAV", 8, NV_Baro, _specific_gravity, 1, NV_Param::frame_mask(FRAME_WATER_VEHICLES)),
    PARAM_ROW_FLAGS("2_GND_PRESS", 9, NV_Baro, sensors[1].ground_pressure, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW_FLAGS("3_GND_PRESS", 11, NV_Baro, sensors[2].ground_pressure, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW("_FLTR_RNG", 13, NV_Baro, _filter_range, 0),
    PARAM_ROW_FLAGS("1_DEVID", 15, NV_Baro, sensors[0].bus_id, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW_FLAGS("2_DEVID", 16, NV_Baro, sensors[1].bus_id, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW_FLAGS("3_DEVID", 17, NV_Baro, sensors[2].bus_id, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_NESTED_GROUP("1_WCF_", 18, NV_Baro, sensors[0].wind_coeff, NV_Baro::WindCoeff),
    PARAM_NESTED_GROUP("2_WCF_", 19, NV_Baro, sensors[1].wind_coeff, NV_Baro::WindCoeff),
    PARAM_NESTED_GROUP("3_WCF_", 20, NV_Baro, sensors[2].wind_coeff, NV_Baro::WindCoeff),
    PARAM_ROW("_FIELD_ELV", 22, NV_Baro, _field_elevation, 0),
    PARAM_ROW("_ALTERR_MAX", 23, NV_Baro, _alt_error_max, 2000),
    PARAM_ROW("_OPTIONS", 24, NV_Baro, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Baro::NV_Baro()
{
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
    for (sensor &s : sensors) {
        NV_Param::setup_object_defaults(&s.wind_coeff, WindCoeff::var_info);
    }
    _field_elevation_active = _field_elevation.get();
}

void NV_Baro::set_links(NV_BaroLinks *links)
{
    _links = links != nullptr ? links : &no_links;
}

// --- Detection -------------------------------------------------------------------------

bool NV_Baro::_add_backend(NV_Baro_Backend *backend)
{
    // A null backend takes no slot, so the result of a probe can be passed in directly.
    if (backend == nullptr) {
        return false;
    }
    if (_num_drivers >= BARO_MAX_DRIVERS) {
        NV_HAL::panic("Too many barometer drivers");
    }
    drivers[_num_drivers++] = backend;
    return true;
}

// Hands out the next free index, which stays with the caller for good. Running out is a panic;
// probe_drivers() keeps clear of it by asking drivers_full() before each probe.
uint8_t NV_Baro::register_sensor()
{
    if (_num_sensors >= BARO_MAX_INSTANCES) {
        NV_HAL::panic("Too many barometers");
    }
    return _num_sensors++;
}

bool NV_Baro::_have_i2c_driver(uint8_t bus, uint8_t address) const
{
    // Both ids carry 0 in their last field, so a sensor already found at this bus and address
    // matches whatever its own last field holds.
    const uint32_t id = NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_I2C, bus, address, 0);
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (NV_HAL::Device::change_bus_id(uint32_t(sensors[i].bus_id.get()), 0) == id) {
            return true;
        }
    }
    return false;
}

bool NV_Baro::drivers_full() const
{
    return _num_drivers >= BARO_MAX_DRIVERS || _num_sensors >= BARO_MAX_INSTANCES;
}

void NV_Baro::init()
{
    // A stored elevation does not outlive a restart: it is cleared in storage too, and the
    // elevation comes from the origin or from a value entered later. The zero test spares a
    // needless write.
    if (!is_zero(_field_elevation.get())) {
        _field_elevation.set_and_save(0.0f);
    }
    _field_elevation_active = 0.0f;
    for (sensor &s : sensors) {
        // Bus ids left in the parameters by an earlier start are wiped, so that after probing a
        // nonzero id belongs to a sensor found this time.
        s.bus_id.set(0);
    }
    probe_drivers();
    if (_num_drivers == 0 || _num_sensors == 0 || drivers[0] == nullptr) {
        NV_BoardConfig::sensor_missing("Baro: unable to initialise driver");
    }
}

// DroneCAN nodes heard so far, then the board's chips, then an external MS5611: each
// while a driver and a sensor slot remain.
void NV_Baro::probe_drivers()
{
    // One probe yields at most one backend, hence the repeated calls. The order of probing decides
    // the instance numbers: a DroneCAN sensor found here comes before the board's chips and can
    // become sensor 0, the default primary.
    for (uint8_t i = 0; i < BARO_MAX_DRIVERS && !drivers_full(); i++) {
        _add_backend(NV_Baro_DroneCAN::probe(*this));
    }
    if (!drivers_full()) {
        _add_backend(NV_Baro_BMP280::probe(*this, hal.spi->get_device("bmp280")));
    }
    if (!drivers_full()) {
        _add_backend(NV_Baro_LPS2XH::probe(*this, hal.spi->get_device("lps22h")));
    }
    const int8_t bus = _ext_bus.get();
    // A negative bus, the default, turns the external sensor off. The address check avoids a
    // second driver for a chip that is already registered.
    if (!drivers_full() && bus >= 0 && !_have_i2c_driver(uint8_t(bus), NV_Baro_MS56XX::ADDRESS)) {
        _add_backend(NV_Baro_MS56XX::probe(*this,
                                           hal.i2c->get_device(uint8_t(bus), NV_Baro_MS56XX::ADDRESS,
                                                               EXT_BUS_CLOCK_HZ, false, EXT_BUS_TIMEOUT_MS),
                                           NV_Baro_MS56XX::BARO_MS5611));
    }
}

// --- Ground calibration ----------------------------------------------------------------

// Updates every 10 ms until the primary is healthy; a configuration error after 500 ms
// without.
void NV_Baro::wait_for_primary()
{
    const uint32_t start_ms = NV_HAL::millis();
    for (;;) {
        update();
        // update() may just have moved _primary to another sensor, so one healthy sensor of any
        // index ends the wait.
        if (healthy(_primary)) {
            return;
        }
        if (NV_HAL::millis() - start_ms > CALIBRATION_TIMEOUT_MS) {
            NV_BoardConfig::config_error("Baro: unable to calibrate");
        }
        hal.scheduler->delay(10);
    }
}

void NV_Baro::calibrate(bool save)
{
    // Only a board whose sensors may be absent gets here without a barometer.
    if (_num_sensors == 0) {
        return;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        // Set before the first wait, because healthy() needs both flags and wait_for_primary()
        // could not succeed without them. A sensor that gives no reading loses the calibrated flag
        // again below.
        sensors[i].calibrated = true;
        sensors[i].alt_ok = true;
    }
    // After a watchdog reset the vehicle may be in flight, where the present pressure is not the
    // ground's. The stored ground pressures stay in use, and the flags set above let the sensors
    // count as healthy.
    if (hal.util->was_watchdog_reset()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Baro: skipping calibration after WDG reset");
        return;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Calibrating barometer");
    _alt_offset.set_and_save(0.0f);

    // Ten rounds at least 100 ms apart let the sensors settle for a second or more; these readings
    // are thrown away.
    for (uint8_t n = 0; n < WARMUP_READINGS; n++) {
        wait_for_primary();
        hal.scheduler->delay(100);
    }

    float sum[BARO_MAX_INSTANCES] = {};
    uint8_t count[BARO_MAX_INSTANCES] = {};
    for (uint8_t n = 0; n < AVERAGING_READINGS; n++) {
        wait_for_primary();
        for (uint8_t i = 0; i < _num_sensors; i++) {
            // Each sensor is averaged over its own healthy readings. One that was healthy in three
            // of the five rounds is divided by 3, and one that was healthy in none is marked
            // uncalibrated.
            if (healthy(i)) {
                sum[i] += sensors[i].pressure;
                count[i]++;
            }
        }
        hal.scheduler->delay(100);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (count[i] == 0) {
            sensors[i].calibrated = false;
        } else if (save) {
            sensors[i].ground_pressure.set_and_save(get_sealevel_pressure(sum[i] / float(count[i])));
        }
    }
    // Taken after the averaging, when the primary has settled. Later altitudes use this
    // temperature unless the user has set one.
    _guessed_ground_temperature = get_external_temperature(_primary);

    uint8_t calibrated = 0;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (sensors[i].calibrated) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Barometer %u calibration complete", unsigned(i + 1));
            calibrated++;
        }
    }
    // A single calibrated sensor is enough to go on; a configuration error is raised when there is
    // none.
    if (calibrated == 0) {
        NV_BoardConfig::config_error("Baro: all sensors uncalibrated");
    }
}

// Unlike calibrate(), this takes the present reading without averaging and sets the ground
// pressures without saving them. update() already holds _rsem when a new field elevation leads
// here, so the same thread takes the semaphore twice and it has to be recursive.
void NV_Baro::update_calibration()
{
    WITH_SEMAPHORE(_rsem);
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (healthy(i)) {
            sensors[i].ground_pressure.set(get_sealevel_pressure(sensors[i].pressure + sensors[i].p_correction));
        }
    }
    const uint32_t now = NV_HAL::millis();
    // The values change on each call, but the ground station is told of them at most once in about
    // 10 s.
    if (now - _last_notify_ms > GROUND_PRESSURE_NOTIFY_MS) {
        for (uint8_t i = 0; i < _num_sensors; i++) {
            sensors[i].ground_pressure.notify();
        }
        _last_notify_ms = now;
    }
    _guessed_ground_temperature = get_external_temperature(_primary);
    // Zero marks the cached factor as stale, so the next get_EAS2TAS() computes it anew even if
    // the altitude has hardly moved.
    _EAS2TAS = 0.0f;
}

// --- Update ----------------------------------------------------------------------------

void NV_Baro::update()
{
    WITH_SEMAPHORE(_rsem);
    update_alt_offset();
    // Sampled before the backends publish, so that log_primary_health() can compare the state
    // before this update with the state after it.
    const bool primary_was_healthy = healthy(_primary);
    for (uint8_t i = 0; i < _num_drivers; i++) {
        drivers[i]->backend_update(i);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (sensors[i].healthy) {
            update_altitude(i);
        }
    }
    // The filter is fed before select_primary(), so it takes the sensor chosen by the previous
    // update. After a change of primary, samples of both sensors share the filter until the old
    // ones have left it.
    if (healthy(_primary)) {
        _climb_rate_filter.update(sensors[_primary].altitude, sensors[_primary].last_update_ms);
    }
    select_primary();
    update_field_elevation();
    if (should_log()) {
        Write_Baro();
    }
    log_primary_health(primary_was_healthy);
}

// A change of BARO_ALT_OFFSET is taken 2 % at a time, the last centimetre at once.
void NV_Baro::update_alt_offset()
{
    const float target = _alt_offset.get();
    if (fabsf(target - _alt_offset_active) > 0.01f) {
        // With the active offset at 0 and a target of 10 m the steps give 0.2, then 0.396. About
        // 342 updates bring it within a centimetre, some 34 s at 10 Hz, so the altitude glides
        // instead of jumping.
        _alt_offset_active = 0.02f * target + 0.98f * _alt_offset_active;
    } else {
        _alt_offset_active = target;
    }
}

void NV_Baro::update_altitude(uint8_t i)
{
    sensor &s = sensors[i];
    const float ground = s.ground_pressure.get();
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // The present pressure then becomes the reference and the altitude starts near zero.
    if (!(ground >= FLT_EPSILON) || isinf(ground)) {
        s.ground_pressure.set(s.pressure);
    }
    const float pressure = s.pressure + s.p_correction;
    float altitude;
    if (s.type == BARO_TYPE_WATER) {
        // Depth comes out negative: 9800 Pa above the ground pressure at a specific gravity of 1
        // is -1 m.
        altitude = (s.ground_pressure.get() - pressure) / 9800.0f / _specific_gravity.get();
    } else {
        altitude = get_altitude_difference(s.ground_pressure.get(), pressure - wind_pressure_correction(i));
    }
    if (!isfinite(altitude)) {
        // The last good altitude is kept, but healthy() turns false for this sensor until a finite
        // altitude comes out again.
        s.alt_ok = false;
        return;
    }
    s.alt_ok = true;
    s.altitude = altitude + _alt_offset_active;
}

// Chosen afresh on each update: the preferred sensor if it is registered and healthy, else the
// healthy one with the lowest index. The primary therefore moves back as soon as the preferred
// sensor recovers. With none healthy it is 0, so the index remains usable.
void NV_Baro::select_primary()
{
    const int8_t preferred = _primary_baro.get();
    if (preferred >= 0 && preferred < _num_sensors && healthy(uint8_t(preferred))) {
        _primary = uint8_t(preferred);
        return;
    }
    _primary = 0;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (healthy(i)) {
            _primary = i;
            return;
        }
    }
}

void NV_Baro::log_primary_health(bool was_healthy)
{
    const bool is_healthy = healthy(_primary);
    NV_Logger *logger = NV::logger();
    // Compares the old primary before the update with the new primary after it. If sensor 0 fails
    // and sensor 1 takes over within the same update, both states are healthy and no error is
    // written.
    if (is_healthy == was_healthy || logger == nullptr || !logger->should_log(LOG_ANY)) {
        return;
    }
    logger->Write_Error(LOG_ERROR_SUBSYSTEM_BARO, is_healthy ? LOG_ERROR_CODE_RESOLVED : LOG_ERROR_CODE_UNHEALTHY);
}

// The origin's altitude becomes the field elevation while disarmed; a new BARO_FIELD_ELV
// replaces it, but not while armed.
void NV_Baro::update_field_elevation()
{
    const uint32_t now = NV_HAL::millis();
    if (now - _field_elevation_last_ms < FIELD_ELEVATION_INTERVAL_MS) {
        return;
    }
    _field_elevation_last_ms = now;
    const bool armed = hal.util->get_soft_armed();
    float elevation;
    // Both zero means that no elevation is known yet, so the origin supplies one. Its altitude is
    // in centimetres: 58400 becomes 584 m.
    if (is_zero(_field_elevation_active) && is_zero(_field_elevation.get())) {
        Location origin;
        if (armed || !_links->get_origin(origin)) {
            return;
        }
        elevation = float(origin.alt) * 0.01f;
    } else {
        // A zero parameter leaves the elevation taken from the origin in place, and a difference
        // of up to 1 m does not count as a new value.
        if (is_zero(_field_elevation.get()) || fabsf(_field_elevation.get() - _field_elevation_active) <= 1.0f) {
            return;
        }
        if (armed) {
            // The parameter goes back to the value in use, so the ground station sees that its
            // entry was refused and the refusal is not repeated every second.
            _field_elevation.set_and_notify(_field_elevation_active);
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ALERT, "Failed to Set Field Elevation: Armed");
            return;
        }
        elevation = _field_elevation.get();
    }
    // The new elevation must be active before update_calibration() runs, since
    // get_sealevel_pressure() reads it. With 584 m the ground pressures rise to their sea-level
    // equivalent and get_altitude_difference() takes off the same 584 m, so the altitude at the
    // field stays near zero.
    _field_elevation_active = elevation;
    _links->reset_height_datum();
    update_calibration();
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Field Elevation Set: %.0fm", double(elevation));
}

void NV_Baro::accumulate()
{
    for (uint8_t i = 0; i < _num_drivers; i++) {
        drivers[i]->accumulate();
    }
}

// --- Queries ---------------------------------------------------------------------------

const NV_Baro::sensor &NV_Baro::sensor_at(uint8_t instance) const
{
    // A zeroed record stands in for an index beyond the registered sensors, so the getters can
    // return a reference and need no range check of their own.
    static const sensor none{};
    return instance < _num_sensors ? sensors[instance] : none;
}

bool NV_Baro::healthy(uint8_t instance) const
{
    if (instance >= BARO_MAX_INSTANCES) {
        return false;
    }
    const sensor &s = sensors[instance];
    // Three separate conditions: healthy is the flag update() tests before computing an altitude,
    // alt_ok says that the last altitude was finite, and calibrated comes from calibrate(). A slot
    // without a sensor starts zeroed and answers false.
    return s.healthy && s.alt_ok && s.calibrated;
}

bool NV_Baro::all_healthy() const
{
    if (_num_sensors == 0) {
        return false;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (!healthy(i)) {
            return false;
        }
    }
    return true;
}

// This and the two setters below ignore an index that register_sensor() has not handed out.
void NV_Baro::set_type(uint8_t instance, baro_type_t type)
{
    if (instance < _num_sensors) {
        sensors[instance].type = type;
    }
}

void NV_Baro::set_bus_id(uint8_t instance, uint32_t id)
{
    if (instance < _num_sensors) {
        sensors[instance].bus_id.set(int32_t(id));
    }
}

void NV_Baro::set_pressure_correction(uint8_t instance, float pa)
{
    if (instance < _num_sensors) {
        sensors[instance].p_correction = pa;
    }
}

float NV_Baro::get_climb_rate()
{
    // The filter's time stamps are in milliseconds, so a slope of 0.002 m per ms becomes 2 m/s.
    return _climb_rate_filter.slope() * 1000.0f;
}

// --- Atmosphere ------------------------------------------------------------------------

float NV_Baro::get_altitude_difference(float base_pressure, float pressure) const
{
    const float temperature_k = get_ground_temperature() + KELVIN_OFFSET;
    const float scaling = pressure / base_pressure;
    // The factor 153.8462 is 1 / 0.0065, the inverse of the lapse rate in K per metre. At 15 °C
    // and field elevation 0, a base of 101325 Pa and a pressure of 100000 Pa give about 110.9 m. A
    // negative pressure ratio makes the logarithm NaN, which update_altitude() catches.
    return 153.8462f * temperature_k * (1.0f - expf(0.190259f * logf(scaling))) - _field_elevation_active;
}

float NV_Baro::get_sealevel_pressure(float pressure) const
{
    const float temperature_k = get_ground_temperature() + KELVIN_OFFSET;
    // With field elevation 0 the temperature drops out and the two factors cancel to about 1, so
    // the pressure comes back nearly unchanged. At 100 m and 15 °C the result is about 1.012 times
    // the input: 100000 Pa becomes roughly 101190 Pa.
    const float ratio = powf(769231.0f - 5000.0f * _field_elevation_active / temperature_k, -5.2559934f);
    return pressure * 8.651155e30f * ratio;
}

float NV_Baro::get_ground_temperature() const
{
    const float user = _user_ground_temperature.get();
    // Zero means that the user gave no temperature, so ground at exactly 0 °C has to be entered as
    // a small nonzero value such as 0.01.
    return fabsf(user) >= FLT_EPSILON ? user : _guessed_ground_temperature;
}

void NV_Baro::set_external_temperature(float temperature_c)
{
    _external_temperature = temperature_c;
    _last_external_temperature_ms = NV_HAL::millis();
}

// Sources in order of preference: a temperature supplied from outside less than 10 s ago, a
// healthy airspeed sensor, then the barometer itself.
float NV_Baro::get_external_temperature(uint8_t instance) const
{
    if (_last_external_temperature_ms != 0 &&
        NV_HAL::millis() - _last_external_temperature_ms <= EXTERNAL_TEMPERATURE_MAX_AGE_MS) {
        return _external_temperature;
    }
    float airspeed_temperature;
    const NV_Airspeed *airspeed = NV::airspeed();
    if (airspeed != nullptr && airspeed->healthy() && airspeed->get_temperature(airspeed_temperature)) {
        return airspeed_temperature;
    }
    const float own = get_temperature(instance);
    // A sensor at 48 °C on a warm board counts as 35 °C. NaN fails the comparison and also gives
    // 35.
    return own < MAX_SENSOR_AIR_TEMPERATURE_C ? own : MAX_SENSOR_AIR_TEMPERATURE_C;
}

float NV_Baro::get_EAS2TAS()
{
    const float altitude = get_altitude();
    // The factor is reused until the primary's altitude has moved 25 m from where it was computed,
    // or until update_calibration() has zeroed it.
    if (fabsf(altitude - _last_altitude_EAS2TAS) < 25.0f && !is_zero(_EAS2TAS)) {
        return _EAS2TAS;
    }
    const float pressure = get_pressure();
    if (is_zero(pressure)) {
        return 1.0f;
    }
    const float temperature_k = get_ground_temperature() + KELVIN_OFFSET;
    // Ideal gas law with the temperature lowered by 6.5 K per km. With 15 °C at the ground, 1000 m
    // and 89875 Pa, the density is about 1.111 kg/m³ and the factor about 1.05.
    const float density = pressure / ((temperature_k - 0.0065f * altitude) * 287.26f);
    const float ratio = AIR_DENSITY_SEA_LEVEL / density;
    // Also true for NaN and for a negative density. The 1.0 returned is not cached, so the next
    // call tries again.
    if (!(ratio >= FLT_EPSILON)) {
        return 1.0f;
    }
    _EAS2TAS = sqrtf(ratio);
    _last_altitude_EAS2TAS = altitude;
    return _EAS2TAS;
}

float NV_Baro::get_air_density_ratio()
{
    const float eas2tas = get_EAS2TAS();
    // Undoes the square root: a factor of 1.05 means air at about 0.907 of its sea-level density.
    return eas2tas > 0.0f ? 1.0f / (eas2tas * eas2tas) : 1.0f;
}

// Each body axis's dynamic pressure times the coefficient of the direction the air
// comes from; the signed terms are kept for the BARD record.
float NV_Baro::wind_pressure_correction(uint8_t instance)
{
    sensor &s = sensors[instance];
    const WindCoeff &c = s.wind_coeff;
    Vector3f airspeed;
    if (c.enable.get() == 0 || !_links->airspeed_vector_true(airspeed)) {
        return 0.0f;
    }
    // Half the present air density. At sea-level density, 20 m/s along x gives 0.5 * 1.225 * 400 =
    // 245 Pa; with a forward coefficient of 0.1 the correction is 24.5 Pa, which update_altitude()
    // subtracts from the measured pressure.
    const float k = 0.5f * AIR_DENSITY_SEA_LEVEL * get_air_density_ratio();
    const float px = k * airspeed.x * airspeed.x;
    const float py = k * airspeed.y * airspeed.y;
    const float pz = k * airspeed.z * airspeed.z;
    const bool forward = airspeed.x >= FLT_EPSILON;
    const bool right = airspeed.y >= FLT_EPSILON;
    const bool up = airspeed.z >= FLT_EPSILON;
    s.dynamic_pressure = Vector3f(forward ? px : -px, right ? py : -py, up ? pz : -pz);
    return (forward ? c.xp.get() : c.xn.get()) * px + (right ? c.yp.get() : c.yn.get()) * py +
           (up ? c.zp.get() : c.zn.get()) * pz;
}

// --- Arming and logging ----------------------------------------------------------------

bool NV_Baro::arming_checks(size_t buflen, char *buf) const
{
    if (!all_healthy()) {
        NV_HAL::snprintf(buf, buflen, "not healthy");
        return false;
    }
    float gps_altitude_m;
    // A limit of zero or below turns the comparison off, and it is skipped while the links give no
    // GPS altitude.
    if (_alt_error_max.get() > 0.0f && _links->gps_altitude_m(gps_altitude_m)) {
        // Adding the field elevation cancels its subtraction in get_altitude_difference(), which
        // leaves an altitude above sea level comparable with the GPS one. It rests on standard
        // sea-level pressure, so the day's weather shows up in the error.
        const float baro_altitude_m =
            get_altitude_difference(STANDARD_PRESSURE_PA, get_pressure()) + _field_elevation_active;
        const float error = fabsf(gps_altitude_m - baro_altitude_m);
        if (error > _alt_error_max.get()) {
            NV_HAL::snprintf(buf, buflen, "GPS alt error %.0fm (see BARO_ALTERR_MAX)", double(error));
            return false;
        }
    }
    return true;
}

bool NV_Baro::should_log() const
{
    NV_Logger *logger = NV::logger();
    // The test for -1, the value before the vehicle sets a bit, has to come before the cast: as
    // uint32_t it would equal LOG_ANY and match any category.
    return _log_baro_bit != -1 && logger != nullptr && logger->should_log(uint32_t(_log_baro_bit));
}

void NV_Baro::Write_Baro()
{
    // Read once, so that the records of all sensors from one update carry the same time.
    const uint64_t time_us = NV_HAL::micros64();
    for (uint8_t i = 0; i < _num_sensors; i++) {
        Write_Baro_instance(time_us, i);
    }
}

void NV_Baro::Write_Baro_instance(uint64_t time_us, uint8_t instance)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const sensor &s = sensors[instance];
    // Values are given in the order of the record's fields, so a change to log_BARO must be
    // followed here. Temperature goes in as hundredths of a degree, 21.37 °C as 2137. The climb
    // rate comes from the one shared filter and is the same in each sensor's record.
    const log_BARO baro{
        LOG_PACKET_HEADER_INIT(LOG_BARO_MSG),
        time_us,
        instance,
        s.altitude,
        s.pressure,
        int16_t(s.temperature * 100.0f + 0.5f),
        get_climb_rate(),
        s.last_update_ms,
        _alt_offset_active,
        get_ground_temperature(),
        uint8_t(healthy(instance)),
    };
    logger->WriteBlock(&baro, sizeof(baro));
    // The BARD record is written just for sensors with wind correction enabled, as
    // wind_pressure_correction() fills dynamic_pressure for those alone.
    if (s.wind_coeff.enable.get() != 0) {
        const log_BARD bard{
            LOG_PACKET_HEADER_INIT(LOG_BARD_MSG), time_us,           instance,
            s.dynamic_pressure.x,                 s.dynamic_pressure.y, s.dynamic_pressure.z,
        };
        logger->WriteBlock(&bard, sizeof(bard));
    }
}

NV_Baro *NV::baro()
{
    return NV_Baro::get_singleton();
}
