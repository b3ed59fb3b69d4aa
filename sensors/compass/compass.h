#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "core/logger/logger_links.h"
#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink_types.h"
#include "sensors/compass/compass_calibrator.h"
#include "sensors/compass/compass_links.h"
#include "sensors/compass/compass_per_motor.h"
#include "sensors/compass/typesafe_index.h"

class CompassLearn;
class GCS_MAVLINK;
class NV_Compass_Backend;
struct mavlink_command_int_t;

// The magnetometer front end. Up to three compasses, each with its calibration in a
// state slot (COMPASS_OFS, OFS2, OFS3 ...) and a priority (the user's order in
// COMPASS_PRIO1_ID..3). Drivers register their device id and accumulate corrected
// samples from their bus threads; read() publishes the mean of each, judges health and
// picks the primary. Every query that takes an instance number takes a priority.
class Compass {
public:
    static constexpr uint8_t MAX_INSTANCES = 3;
    static constexpr uint8_t MAX_BACKENDS = 3;
    // Compasses found beyond the three slots, shown in COMPASS_DEV_ID4..8.
    static constexpr uint8_t MAX_UNREG_DEV = 5;
    static constexpr uint8_t DRONECAN_DETECTION_ENTRIES = 3;
    // A field older than this makes its compass unhealthy.
    static constexpr uint32_t HEALTHY_TIMEOUT_MS = 500;
    static constexpr uint32_t RUNTIME_DETECT_INTERVAL_MS = 1000;

    using Priority = typesafe_index<uint8_t, struct CompassPriorityTag>;
    using StateIndex = typesafe_index<uint8_t, struct CompassStateTag>;

    // COMPASS_DISBLMSK bit numbers: a set bit skips the driver.
    enum DriverType : uint8_t {
        DRIVER_HMC5843 = 0,
        DRIVER_BMM150 = 3,
        DRIVER_LIS3MDL = 5,
        DRIVER_AK09916 = 6,
        DRIVER_IST8310 = 7,
        DRIVER_ICM20948 = 8,
        DRIVER_MMC3416 = 9,
        DRIVER_DRONECAN = 11,
        DRIVER_QMC5883L = 12,
        DRIVER_IST8308 = 15,
        DRIVER_RM3100 = 16,
    };

    // COMPASS_OPTIONS bits.
    static constexpr uint16_t OPTION_CAL_REQUIRE_GPS = 1U << 0;
    static constexpr uint16_t OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT = 1U << 1;

    // COMPASS_MOTCT values.
    static constexpr uint8_t MOT_COMP_DISABLED = 0;
    static constexpr uint8_t MOT_COMP_THROTTLE = 1;
    static constexpr uint8_t MOT_COMP_CURRENT = 2;

    // COMPASS_LEARN value of in-flight learning, which keeps the compasses from yaw.
    static constexpr int8_t LEARN_INFLIGHT = 3;

    // The first object constructed is the singleton and applies the parameter defaults.
    Compass();
    Compass(const Compass &) = delete;
    Compass &operator=(const Compass &) = delete;

    static Compass *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Installs what the libraries above give the compass; null for none.
    static void set_links(NV_CompassLinks *links);
    // The installed links, or ones that know nothing.
    static NV_CompassLinks &links();

    // Start-up: loads the priorities, reorders the slots to them, detects the compasses.
    void init();
    // Publishes every backend's samples and judges health; the primary's new health.
    bool read();

    // --- Queries (instance = priority) ---------------------------------------------

    bool available() const { return _enabled.get() != 0 && _init_done; }
    // Compass `i` (by priority) is there: the library runs and a driver claimed its slot.
    bool available(uint8_t i) const { return i < MAX_INSTANCES && available() && state(Priority(i)).registered; }
    bool auto_declination_enabled() const { return _auto_declination.get() != 0; }
    uint8_t get_count() const { return _compass_count; }
    uint8_t get_primary() const { return _first_usable.get(); }
    bool healthy(uint8_t i) const;
    bool healthy() const { return healthy(get_primary()); }
    bool use_for_yaw(uint8_t i) const;
    // The primary is healthy and may be used for yaw.
    bool use_for_yaw() const;
    uint8_t get_num_enabled() const;
    // Body-frame field, milligauss.
    const Vector3f &get_field(uint8_t i) const { return state(Priority(i)).field; }
    const Vector3f &get_field() const { return get_field(get_primary()); }
    const Vector3f &get_offsets(uint8_t i) const { return state(Priority(i)).offset.get(); }
    // COMPASS_OFFS_MAX: the longest offset vector the arming checks accept.
    int16_t get_offsets_max() const { return _offset_max.get(); }
    uint32_t last_update_usec() const { return last_update_usec(get_primary()); }
    uint32_t last_update_usec(uint8_t i) const { return state(Priority(i)).last_update_usec; }
    bool have_scale_factor(uint8_t i) const;
    // The state slot of a priority; MAX_INSTANCES when it has none.
    uint8_t get_state_id(uint8_t i) const { return _get_state_id(Priority(i)).get(); }

    // Radians.
    float get_declination() const { return _declination.get(); }
    void set_declination(float declination_rad, bool save_to_eeprom = true);
    // Magnetic heading in radians (-pi..pi], declination included, from the body-to-earth
    // rotation.
    float calculate_heading(const Matrix3f &dcm_matrix, uint8_t i) const;
    float calculate_heading(const Matrix3f &dcm_matrix) const { return calculate_heading(dcm_matrix, get_primary()); }
    // Whether every compass used for yaw agrees with the primary.
    bool consistent() const;
    // Pre-arm check: false with the failure text in `failure_msg`.
    bool configured(char *failure_msg, uint8_t failure_msg_len);
    bool configured(uint8_t i);

    // --- Setters (by priority; nothing happens for a priority without a slot) -------

    void set_and_save_offsets(uint8_t i, const Vector3f &offsets);
    void set_and_save_diagonals(uint8_t i, const Vector3f &diagonals);
    void set_and_save_offdiagonals(uint8_t i, const Vector3f &offdiagonals);
    void set_and_save_scale_factor(uint8_t i, float scale_factor);
    // Saved only when it changed.
    void set_and_save_orientation(uint8_t i, Rotation orientation);
    void save_offsets(uint8_t i);
    // In memory only.
    void set_motor_compensation(uint8_t i, const Vector3f &motor_comp_factor);
    // COMPASS_MOTCT and every slot's motor vector.
    void save_motor_compensation();
    uint8_t get_motor_compensation_type() const { return uint8_t(_motor_comp_type.get()); }
    // A new type clears the throttle input and every slot's motor vector, in memory.
    void motor_compensation_type(uint8_t comp_type);
    // Saves the device id of every slot that has one.
    void force_save_calibration();

    // --- Inputs ------------------------------------------------------------------------

    // Motor throttle 0..1, for COMPASS_MOTCT 1.
    void set_throttle(float thr) { _thr = thr; }
    // The board's mounting orientation, from the estimator.
    void set_board_orientation(Rotation orientation) { _board_orientation = orientation; }
    // The LOG_BITMASK bit of the MAG records; -1 (the default) logs none.
    void set_log_bit(uint32_t bit) { _log_bit = bit; }

    // --- Detection and registration -----------------------------------------------------

    // A driver's request for a slot: true with its state slot in `instance`; false (the
    // driver gives up) with 3 + its index in the extra ids, or when those are full.
    bool register_compass(int32_t dev_id, uint8_t &instance);

    // One step of the I2C probe order (compass_detect.cpp).
    struct I2CProbeStep;

    // The MAG record of a priority; false when it has no slot.
    bool log_sample(uint8_t i, NV_LoggerLinks::CompassSample &sample) const;

    // --- Calibration (compass_calibration.cpp) ----------------------------------------

    // Starts priorities 0 to 2; true when any started.
    bool start_calibration_all(bool retry = false, bool autosave = false, float delay_s = 0.0f,
                               bool autoreboot = false);
    void cancel_calibration_all();
    // Any calibration waiting to start or running.
    bool is_calibrating();
    // Set once the calibration thread has run: the arming checks ask for a reboot.
    bool compass_cal_requires_reboot() const { return _cal_requires_reboot; }
    // 100 Hz, main thread: saves finished calibrations when asked to, and reboots after
    // them when asked to.
    void cal_update();
    // MAG_CAL_PROGRESS and MAG_CAL_REPORT of the calibrations, in turn across the
    // compasses; false when the channel had no room (the next call resumes there).
    bool send_mag_cal_progress(GCS_MAVLINK &link);
    bool send_mag_cal_report(GCS_MAVLINK &link);
    // DO_START_MAG_CAL, DO_ACCEPT_MAG_CAL and DO_CANCEL_MAG_CAL.
    MAV_RESULT handle_mag_cal_command(const mavlink_command_int_t &packet);
    // Offsets of the compasses in `compass_mask` (0: all) from the earth's field expected
    // at `yaw_deg` and the estimator's roll and pitch, at (lat, lon) or, when both are 0,
    // where the estimator or the GPS says the vehicle is.
    MAV_RESULT mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg, float lon_deg,
                                 bool force_use);
    // The published field with the soft iron and the offsets taken out; false for a
    // singular soft-iron matrix.
    bool get_uncorrected_field(uint8_t i, Vector3f &field) const;
    int8_t get_learn_type() const { return _learn.get(); }
    void set_learn_type(int8_t type, bool save);

    Compass_PerMotor &per_motor() { return _per_motor; }

private:
    friend class NV_Compass_Backend;

    // One compass's state slot: its calibration parameters and what its driver
    // publishes. The record after the last slot stands for "no slot": all zero, never
    // registered, never healthy.
    struct mag_state {
        NV_Int8 external;  // 0 internal, 1 external, 2 forced external
        bool healthy;
        bool registered;  // a driver claimed the slot in this boot
        Priority priority;
        NV_Int8 orientation;  // used for external compasses only
        NV_Vector3f offset;
        NV_Vector3f diagonals;
        NV_Vector3f offdiagonals;
        NV_Float scale_factor;  // 0: none
        NV_Int32 dev_id;
        uint32_t detected_dev_id;
        uint32_t expected_dev_id;
        NV_Vector3f motor_compensation;
        Vector3f motor_offset;  // the last one applied, for the log
        Vector3f field;
        uint32_t last_update_ms;
        uint32_t last_update_usec;
        Rotation rotation;  // the sensor's mounting on its board, set by the driver
        Vector3f accum;
        uint32_t accum_count;

        // What moves with a compass when the slots are reordered.
        struct Calibration {
            int8_t external;
            int8_t orientation;
            Vector3f offset;
            Vector3f diagonals;
            Vector3f offdiagonals;
            float scale_factor;
            int32_t dev_id;
            Vector3f motor_compensation;
            uint32_t expected_dev_id;
            uint32_t detected_dev_id;
        };
        Calibration calibration() const;
        // Each parameter saved when it changes.
        void copy_from(const Calibration &c);
    };

    // --- State and priority lookups --------------------------------------------------

    StateIndex _get_state_id(Priority i) const;
    mag_state &state(StateIndex s) { return _state[s.get()]; }
    const mag_state &state(StateIndex s) const { return _state[s.get()]; }
    mag_state &state(Priority i) { return state(_get_state_id(i)); }
    const mag_state &state(Priority i) const { return state(_get_state_id(i)); }
    // The slot of a priority; null when it has none.
    mag_state *slot_of(uint8_t i);
    const mag_state *slot_of(uint8_t i) const;
    NV_Int32 &stored_priority(Priority i) { return _priority_did_stored_list[i.get()]; }
    int32_t &runtime_priority(Priority i) { return _priority_did_list[i.get()]; }
    int32_t runtime_priority(Priority i) const { return _priority_did_list[i.get()]; }
    bool use_flag(Priority i) const { return _use_for_yaw[i.get()].get() != 0; }
    // A slot's scale factor counts when it lies within 2/3..1.5.
    bool scale_factor_valid(const mag_state &s) const;
    bool driver_disabled(DriverType driver) const;

    // --- Start-up (compass.cpp) ------------------------------------------------------

    void convert_parameters();
    void load_priorities();
    void _reorder_compass_params();
    bool read_published();
    void try_set_initial_location();
    void select_primary();
    void log_health_change(bool was_healthy, bool is_healthy);

    // --- Calibration (compass_calibration.cpp) ----------------------------------------

    bool _start_calibration(uint8_t i, bool retry, float delay_s);
    bool _start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_s, bool autoreboot);
    bool start_calibration_thread();
    void _update_calibration_trampoline();
    void _cancel_calibration(uint8_t i);
    void _cancel_calibration_mask(uint8_t mask);
    bool _accept_calibration(uint8_t i);
    bool _accept_calibration_mask(uint8_t mask);
    uint8_t _get_cal_mask();
    void _reset_compass_id();
    bool external(uint8_t i) const { return state(Priority(i)).external.get() != 0; }
    MAV_RESULT handle_start_mag_cal(const mavlink_command_int_t &packet);

    // --- Detection and registration (compass_detect.cpp) -----------------------------

    Priority _update_priority_list(int32_t dev_id);
    bool register_extra_id(int32_t dev_id, uint8_t &instance);
    void _detect_backends();
    void probe_dronecan_compasses();
    void replace_lost_dronecan_compasses();
    void replace_lost_dronecan_compass(Priority lost, uint8_t entry, uint32_t new_id);
    void _probe_external_i2c_compasses();
    void probe_i2c_spi_compasses();
    void probe_i2c_step(const I2CProbeStep &step);
    void probe_i2c_device(const I2CProbeStep &step, uint8_t bus, uint8_t address);
    void _detect_runtime();
    bool _add_backend(NV_Compass_Backend *backend);
    bool _have_i2c_driver(uint8_t bus, uint8_t address) const;
    bool extra_ids_full() const { return _unreg_compass_count >= MAX_UNREG_DEV; }
    bool is_replacement_mag(uint32_t dev_id) const;
    void remove_unreg_dev_id(uint32_t dev_id);

    static Compass *_singleton;
    static NV_CompassLinks *_links;

    // --- Parameters ------------------------------------------------------------------

    NV_Float _declination;
    NV_Int8 _learn;
    NV_Int8 _use_for_yaw[MAX_INSTANCES];
    NV_Int8 _auto_declination;
    NV_Int8 _motor_comp_type;
    NV_Float _calibration_threshold;
    NV_Int16 _offset_max;
    NV_Int32 _driver_type_mask;
    NV_Int8 _filter_range;
    NV_Int8 _rotate_auto;
    NV_Int32 _priority_did_stored_list[MAX_INSTANCES];
    NV_Int8 _enabled;
    NV_Int16 _options;
    NV_Int32 extra_dev_id[MAX_UNREG_DEV];

    // --- Run-time state --------------------------------------------------------------

    mag_state _state[MAX_INSTANCES + 1];
    NV_Compass_Backend *_backends[MAX_BACKENDS];
    uint8_t _backend_count;
    // One more than the highest priority handed out.
    uint8_t _compass_count;
    uint8_t _unreg_compass_count;
    int32_t _priority_did_list[MAX_INSTANCES];
    uint32_t _previously_unreg_mag[MAX_UNREG_DEV];
    Rotation _board_orientation;
    float _thr;
    uint32_t _log_bit;
    Compass_PerMotor _per_motor;
    CompassLearn *_learn_obj;
    // Calibrations: one calibrator per priority, made at its first start.
    CompassCalibrator *_calibrator[MAX_INSTANCES];
    bool _cal_saved[MAX_INSTANCES];
    bool _cal_autosave;
    bool _cal_autoreboot;
    bool _cal_requires_reboot;
    bool _cal_has_run;
    bool _cal_thread_started;
    // Per channel: the calibrator last sent in MAG_CAL_PROGRESS and in MAG_CAL_REPORT.
    uint8_t _next_cal_progress_idx[MAVLINK_NUM_CHANNELS];
    uint8_t _next_cal_report_idx[MAVLINK_NUM_CHANNELS];
    Priority _first_usable;
    uint32_t _last_runtime_detect_ms;
    bool _init_done;
    bool _initial_location_set;
    bool _suppress_devid_save;
    bool _reported_extra_ids_full;
};

namespace NV {
Compass *compass();
}
