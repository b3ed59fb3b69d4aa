#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"

// Fits one compass's hard-iron offsets, soft-iron matrix, field radius and scale factor,
// and optionally finds its mounting, from raw samples taken while the vehicle is turned
// through all directions. Samples arrive from the driver's bus thread (new_sample); the
// calibration thread runs the fit one step per update(); the main thread starts, stops
// and reads the published state and report. Step one collects 300 well-spread samples
// and fits a sphere; step two thins them, collects again and fits the ellipsoid.
class CompassCalibrator {
public:
    // The values of MAVLink's MAG_CAL_STATUS.
    enum class Status : uint8_t {
        NOT_STARTED = 0,
        WAITING_TO_START = 1,
        RUNNING_STEP_ONE = 2,
        RUNNING_STEP_TWO = 3,
        SUCCESS = 4,
        FAILED = 5,
        BAD_ORIENTATION = 6,
        BAD_RADIUS = 7,
    };

    static constexpr uint16_t NUM_SAMPLES = 300;
    // One bit per section of the geodesic sphere partition.
    static constexpr uint8_t COMPLETION_MASK_BYTES = 10;

    struct State {
        Status status;
        uint8_t attempt;
        float completion_pct;
        uint8_t completion_mask[COMPLETION_MASK_BYTES];
    };

    struct Report {
        Status status;
        float fitness;  // root mean square residual, milligauss
        Vector3f ofs;
        Vector3f diag;
        Vector3f offdiag;
        float orientation_confidence;
        Rotation original_orientation;
        Rotation orientation;
        float scale_factor;
        bool check_orientation;
    };

    CompassCalibrator();
    ~CompassCalibrator();
    CompassCalibrator(const CompassCalibrator &) = delete;
    CompassCalibrator &operator=(const CompassCalibrator &) = delete;

    // Requests a new calibration (ignored for an index above 3 or while running).
    void start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance);
    void stop();
    // Has the search check `orientation`, the one the compass is mounted at now.
    void set_orientation(Rotation orientation, bool is_external, bool fix_orientation, bool always_45_deg);
    // A rotated, uncorrected field (milligauss) with the estimator's attitude now.
    void new_sample(const Vector3f &sample);
    // One step, in the calibration thread.
    void update();

    bool running();
    bool failed();
    State get_state();
    Report get_report();

private:
    // The attitude of one sample in three bytes.
    struct AttitudeSample {
        int8_t roll;
        int8_t pitch;
        int8_t yaw;
        void set_from_estimator();
        Matrix3f get_rotmat() const;
    };

    // A field in units of 1/8 milligauss with the attitude it was taken at: 10 bytes.
    struct CompassSample {
        int16_t x;
        int16_t y;
        int16_t z;
        AttitudeSample att;

        Vector3f get() const;
        void set(const Vector3f &in);
    };

    struct param_t {
        float radius;
        Vector3f offset;
        Vector3f diag;
        Vector3f offdiag;
        float scale_factor;

        void reset();
        // The fit's variables in the order of its Jacobian.
        void get_sphere(float p[4]) const;
        void set_sphere(const float p[4]);
        void get_ellipsoid(float p[9]) const;
        void set_ellipsoid(const float p[9]);
        Matrix3f soft_iron() const;
    };

    struct Settings {
        float tolerance;
        uint16_t offset_max;
        uint8_t attempt;
        bool retry;
        float delay_start_sec;
        uint32_t start_time_ms;
        uint8_t compass_idx;
        Rotation orientation;
        Rotation orig_orientation;
        bool is_external;
        bool fix_orientation;
        bool always_45_deg;
        bool check_orientation;
    };

    bool running_status() const;
    bool set_status(Status status);
    bool set_failure(Status status);
    void reset_state();
    void initialize_fit();
    void pull_sample();
    bool is_running() const;
    void run_fit_step();
    void publish_snapshots();

    bool accept_sample(const Vector3f &sample, uint16_t skip_index = UINT16_MAX) const;
    void thin_samples();
    void update_completion_mask(const Vector3f &sample);
    void update_completion_mask();
    float completion_percent() const;

    float calc_residual(const Vector3f &sample, const param_t &params) const;
    float calc_mean_squared_residuals(const param_t &params) const;
    // What both fits' Jacobians are made of: v = sample + offset, M v, |M v| and the
    // residual's gradient in the offsets.
    struct JacobianTerms {
        Vector3f v;
        Vector3f mv;
        float length;
        Vector3f offset;
    };
    static JacobianTerms jacobian_terms(const Vector3f &sample, const param_t &params);
    void calc_sphere_jacob(const Vector3f &sample, const param_t &params, float ret[4]) const;
    void calc_ellipsoid_jacob(const Vector3f &sample, const param_t &params, float ret[9]) const;
    void calc_initial_offset();
    // The sphere fit varies the radius and the offsets, the ellipsoid fit the offsets and
    // the soft-iron matrix.
    static constexpr uint8_t SPHERE_PARAMS = 4;
    static constexpr uint8_t ELLIPSOID_PARAMS = 9;
    template <uint8_t N>
    void run_fit(float &lambda);
    void run_sphere_fit();
    void run_ellipsoid_fit();

    bool fit_acceptable() const;
    bool fix_radius();
    bool calculate_orientation();
    Vector3f reoriented(Vector3f field, Rotation r) const;
    Vector3f calculate_earth_field(const CompassSample &sample, Rotation r) const;
    bool fix_orientation_to(Rotation r);

    // Locked by _state_sem: what the requesting thread asks for and what it reads back.
    HAL_Semaphore _state_sem;
    Settings _requested;
    bool _status_set_requested = false;
    Status _requested_status = Status::NOT_STARTED;
    State _published_state{};
    Report _published_report{};

    // Locked by _sample_sem: the one pending sample from the bus thread.
    HAL_Semaphore _sample_sem;
    CompassSample _pending_sample{};
    bool _new_sample = false;

    // The calibration thread's own.
    Settings _settings;
    Status _status = Status::NOT_STARTED;
    CompassSample *_sample_buffer = nullptr;
    uint16_t _samples_collected = 0;
    uint16_t _samples_thinned = 0;
    uint8_t _completion_mask[COMPLETION_MASK_BYTES] = {};
    param_t _params;
    float _fitness = 0.0f;
    float _initial_fitness = 0.0f;
    float _sphere_lambda = 1.0f;
    float _ellipsoid_lambda = 1.0f;
    uint16_t _fit_step = 0;
    Rotation _orientation_solution = ROTATION_NONE;
    float _orientation_confidence = 0.0f;
};
