#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/filter/derivative_filter.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "sensors/baro/baro_links.h"

class NV_Baro_Backend;

// The barometer front end: up to three pressure sensors from up to three drivers, one
// sensor per driver in registration order. It turns pressure into altitude above the
// calibration point, judges health, chooses the primary, estimates the climb rate,
// supplies the air-density ratio and the equivalent-to-true airspeed factor, corrects
// for wind pressure, calibrates the ground pressure at start-up, logs BARO and BARD
// records and answers the arming check. The vehicle calls init and calibrate at
// start-up, update at 10 Hz and accumulate at 50 Hz.
class NV_Baro {
    friend class NV_Baro_Backend;

public:
    static constexpr uint8_t BARO_MAX_INSTANCES = 3;
    static constexpr uint8_t BARO_MAX_DRIVERS = 3;
    // The sea-level pressure of the standard atmosphere, Pa.
    static constexpr float STANDARD_PRESSURE_PA = 101325.016f;

    enum baro_type_t : uint8_t {
        BARO_TYPE_AIR = 0,
        BARO_TYPE_WATER = 1,
    };

    // BARO_OPTIONS bits.
    static constexpr int16_t OPTION_MS5611_AS_MS5607 = 1 << 0;

    // The wind-pressure coefficients of one sensor (BAROn_WCF_): the dynamic pressure of
    // each body axis direction that the sensor's port sees.
    class WindCoeff {
    public:
        static const NV_Param::GroupInfo var_info[];

        NV_Int8 enable;
        NV_Float xp;  // forward
        NV_Float xn;  // backward
        NV_Float yp;  // right
        NV_Float yn;  // left
        NV_Float zp;  // up
        NV_Float zn;  // down
    };

    NV_Baro();
    NV_Baro(const NV_Baro &) = delete;
    NV_Baro &operator=(const NV_Baro &) = delete;

    static NV_Baro *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Installs the estimator's and the GPS's side; null for none.
    static void set_links(NV_BaroLinks *links);

    // Start-up: finds the sensors (a configuration error without any).
    void init();
    // Start-up: the ground pressure of every sensor, saved when `save`.
    void calibrate(bool save = true);
    // 10 Hz: publishes every driver's readings, altitudes, health and the primary.
    void update();
    // Re-zeroes every healthy sensor at its present pressure.
    void update_calibration();
    // 50 Hz; the drivers here take nothing from it.
    void accumulate();

    // Registration by the drivers.
    bool _add_backend(NV_Baro_Backend *backend);
    uint8_t register_sensor();
    // Whether a sensor sits at the I2C address on the bus.
    bool _have_i2c_driver(uint8_t bus, uint8_t address) const;

    // Queries; instance numbers beyond the registered sensors answer false or zero.
    bool healthy(uint8_t instance) const;
    bool healthy() const { return healthy(_primary); }
    bool all_healthy() const;
    uint8_t num_instances() const { return _num_sensors; }
    uint8_t get_primary() const { return _primary; }
    float get_pressure(uint8_t instance) const { return sensor_at(instance).pressure; }
    float get_pressure() const { return get_pressure(_primary); }
    float get_temperature(uint8_t instance) const { return sensor_at(instance).temperature; }
    float get_temperature() const { return get_temperature(_primary); }
    // Metres above the calibration point, with the altitude offset.
    float get_altitude(uint8_t instance) const { return sensor_at(instance).altitude; }
    float get_altitude() const { return get_altitude(_primary); }
    float get_ground_pressure(uint8_t instance) const { return sensor_at(instance).ground_pressure.get(); }
    uint32_t get_last_update(uint8_t instance) const { return sensor_at(instance).last_update_ms; }
    uint32_t get_last_update() const { return get_last_update(_primary); }
    baro_type_t get_type(uint8_t instance) const { return sensor_at(instance).type; }
    void set_type(uint8_t instance, baro_type_t type);
    uint32_t get_bus_id(uint8_t instance) const { return uint32_t(sensor_at(instance).bus_id.get()); }
    void set_bus_id(uint8_t instance, uint32_t id);
    float get_climb_rate();
    // The active (smoothed) altitude offset and field elevation, m.
    float get_baro_drift_offset() const { return _alt_offset_active; }
    float get_field_elevation() const { return _field_elevation_active; }
    // Added to a sensor's pressure (temperature calibration).
    void set_pressure_correction(uint8_t instance, float pa);
    float get_pressure_correction(uint8_t instance) const { return sensor_at(instance).p_correction; }
    int16_t get_options() const { return _options.get(); }
    int8_t get_filter_range() const { return _filter_range.get(); }

    // Atmosphere.
    // Metres between a base pressure and a pressure, above the field elevation.
    float get_altitude_difference(float base_pressure, float pressure) const;
    // The sea-level pressure of a pressure measured at the field elevation.
    float get_sealevel_pressure(float pressure) const;
    float get_EAS2TAS();
    float get_air_density_ratio();
    float get_ground_temperature() const;
    void set_external_temperature(float temperature_c);
    float get_external_temperature(uint8_t instance) const;
    float get_external_temperature() const { return get_external_temperature(_primary); }
    // The dynamic pressure (Pa) that wind adds at the sensor's port.
    float wind_pressure_correction(uint8_t instance);

    // Pre-arm: false with the failure in `buf`.
    bool arming_checks(size_t buflen, char *buf) const;

    // Logging: the log bit is set by the vehicle at start-up.
    void set_log_baro_bit(int32_t bit) { _log_baro_bit = bit; }
    bool should_log() const;
    void Write_Baro();

    // The front end's semaphore, held by update while the drivers publish.
    NV_HAL::Semaphore &get_semaphore() { return _rsem; }

private:
    struct sensor {
        uint32_t last_update_ms;
        uint32_t last_change_ms;
        float pressure;
        float temperature;
        float altitude;
        NV_Float ground_pressure;
        float p_correction;
        baro_type_t type;
        bool healthy;
        bool alt_ok;
        bool calibrated;
        NV_Int32 bus_id;
        WindCoeff wind_coeff;
        Vector3f dynamic_pressure;
    };

    const sensor &sensor_at(uint8_t instance) const;
    void probe_drivers();
    bool drivers_full() const;
    void wait_for_primary();
    void update_alt_offset();
    void update_altitude(uint8_t i);
    void select_primary();
    void update_field_elevation();
    void log_primary_health(bool was_healthy);
    void Write_Baro_instance(uint64_t time_us, uint8_t instance);

    static NV_Baro *_singleton;
    static NV_BaroLinks *_links;

    uint8_t _num_drivers = 0;
    NV_Baro_Backend *drivers[BARO_MAX_DRIVERS] = {};
    uint8_t _num_sensors = 0;
    uint8_t _primary = 0;
    int32_t _log_baro_bit = -1;
    sensor sensors[BARO_MAX_INSTANCES] = {};

    NV_Float _alt_offset;
    float _alt_offset_active = 0.0f;
    NV_Float _field_elevation;
    float _field_elevation_active = 0.0f;
    uint32_t _field_elevation_last_ms = 0;
    NV_Int8 _primary_baro;
    NV_Int8 _ext_bus;
    // The equivalent-to-true airspeed factor and the altitude it was computed at.
    float _last_altitude_EAS2TAS = 0.0f;
    float _EAS2TAS = 0.0f;
    DerivativeFilter<float, 7> _climb_rate_filter;
    NV_Float _specific_gravity;
    NV_Float _user_ground_temperature;
    float _guessed_ground_temperature = 0.0f;
    uint32_t _last_notify_ms = 0;
    NV_Int8 _filter_range;
    float _external_temperature = 0.0f;
    uint32_t _last_external_temperature_ms = 0;
    NV_Float _alt_error_max;
    NV_Int16 _options;

    ChibiOS::Semaphore _rsem;
};

namespace NV {
NV_Baro *baro();
}
