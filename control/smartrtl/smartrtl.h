#pragma once

#include <stdint.h>

#include <atomic>

#include "board/chibios/semaphores.h"
#include "core/common/bitmask.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

// The path flown, kept so that SmartRTL can fly back along it: the main loop appends a
// point whenever the vehicle has moved SRTL_ACCURACY from the last one, and a task on the
// io thread keeps the buffer small by simplification (dropping points close to the line
// between their neighbours) and pruning (cutting out loops where the path comes back
// near itself). Points are metres north-east-down from the estimator's origin; point 0
// is home. A buffer that stays full, or a position that stays bad, for 15 s deactivates
// the store until the next home.
//
// Both sides take the path semaphore only without waiting; the loser of a race gives up
// for that call. The detection passes read coordinates without it; only changes of the
// points or their count take it.
class NV_SmartRTL {
public:
    static constexpr uint16_t POINTS_MAX = 500;
    static constexpr uint32_t TIMEOUT_MS = 15000;
    // Time a detection call may spend before it resumes on the next call.
    static constexpr uint32_t SLICE_US = 200;
    static constexpr uint16_t CLEANUP_POINT_TRIGGER = 50;
    static constexpr uint16_t CLEANUP_POINT_MIN = 10;
    static constexpr uint16_t CLEANUP_FREE_MIN = 10;
    static constexpr uint16_t LOW_SPACE_MARGIN = 9;
    static constexpr uint32_t LOW_SPACE_NOTICE_MS = 10000;
    static constexpr float SIMPLIFY_EPSILON_SCALE = 0.5f;
    static constexpr float PRUNING_DELTA_SCALE = 0.99f;
    static constexpr uint16_t THOROUGH_LOOP_REMOVALS = 500;
    static constexpr uint16_t ROUTINE_LOOP_REMOVALS = 10;
    static constexpr int32_t OPTION_IGNORE_PILOT_YAW = 1 << 2;

    enum class ThoroughCleanupType : uint8_t { DEFAULT = 0, ALL = 1, SIMPLIFY_ONLY = 2, PRUNE_ONLY = 3 };

    // The Action field of the SRTL record.
    enum SRTL_Actions : uint8_t {
        SRTL_POINT_ADD = 0,
        SRTL_POINT_PRUNE = 1,
        SRTL_POINT_SIMPLIFY = 2,
        SRTL_ADD_FAILED_NO_SEMAPHORE = 3,
        SRTL_ADD_FAILED_PATH_FULL = 4,
        SRTL_POP_FAILED_NO_SEMAPHORE = 5,
        SRTL_PEEK_FAILED_NO_SEMAPHORE = 6,
        SRTL_DEACTIVATED_INIT_FAILED = 7,
        SRTL_DEACTIVATED_BAD_POSITION = 9,
        SRTL_DEACTIVATED_PATH_FULL_TIMEOUT = 10,
        SRTL_DEACTIVATED_PROGRAM_ERROR = 11,
    };

    // A loop found by pruning: path points start..end go, the midpoint takes their place.
    struct prune_loop_t {
        uint16_t start_index;
        uint16_t end_index;
        Vector3f midpoint;
        float length_squared;
    };

    // In example mode the store logs nothing and runs no background task.
    explicit NV_SmartRTL(bool example_mode);
    ~NV_SmartRTL();
    NV_SmartRTL(const NV_SmartRTL &) = delete;
    NV_SmartRTL &operator=(const NV_SmartRTL &) = delete;

    void init();
    bool is_active() const { return _active; }
    uint16_t get_num_points() const { return _path_points_count; }
    uint16_t get_max_points() const { return _path_points_max; }
    bool use_pilot_yaw() const { return (_options.get() & OPTION_IGNORE_PILOT_YAW) == 0; }

    // Main loop.
    void set_home(bool position_ok);
    void set_home(bool position_ok, const Vector3f &current_pos);
    void update(bool position_ok, bool save_position);
    void update(bool position_ok, const Vector3f &current_pos);
    bool pop_point(Vector3f &point);
    bool peek_point(Vector3f &point);
    // Appends a point (m, north-east-down from the origin); false when the buffer is full
    // or busy. A mode that leaves the path part-flown puts its target back with it.
    bool add_point(const Vector3f &point);
    // False on the first call (the request is stamped) and until the background task has
    // finished it; then true once, clearing the request.
    bool request_thorough_cleanup(ThoroughCleanupType clean_type = ThoroughCleanupType::DEFAULT);
    void cancel_request_for_thorough_cleanup() { _thorough_clean_request_ms = 0; }

    // Io thread.
    void run_background_cleanup();

    static const NV_Param::GroupInfo var_info[];

private:
    struct SimplifyRange {
        uint16_t start;
        uint16_t finish;
    };

    struct SegmentDistance {
        float distance;
        Vector3f midpoint;
    };

    bool last_point(Vector3f &point, bool pop);
    void routine_cleanup(uint16_t path_points_count, uint16_t path_points_completed_limit);
    bool thorough_cleanup(uint16_t path_points_count, ThoroughCleanupType clean_type);
    void detect_simplifications();
    void remove_points_by_simplify_bitmask();
    void detect_loops();
    bool add_loop(uint16_t start_index, uint16_t end_index, const Vector3f &midpoint);
    bool remove_points_by_loops(uint16_t num_points_to_remove);
    void restart_simplification(uint16_t path_points_count);
    void reset_simplification();
    void restart_pruning(uint16_t path_points_count);
    void reset_pruning();
    void deactivate(SRTL_Actions action, const char *reason);
    void log_action(SRTL_Actions action, const Vector3f &point = Vector3f()) const;
    void free_buffers();
    static SegmentDistance segment_segment_dist(const Vector3f &p1, const Vector3f &p2, const Vector3f &p3,
                                                const Vector3f &p4);
    static bool loops_overlap(const prune_loop_t &a, const prune_loop_t &b);

    NV_Float _accuracy;
    NV_Int16 _points_max;
    NV_Int32 _options;

    // Read by the io thread without the semaphore.
    std::atomic<bool> _active{false};
    const bool _example_mode;
    bool _home_saved = false;

    uint32_t _last_good_position_ms = 0;
    uint32_t _last_position_save_ms = 0;

    // The thorough clean-up hand-over: the main loop stamps the request, the io thread
    // the completion.
    std::atomic<uint32_t> _thorough_clean_request_ms{0};
    std::atomic<uint32_t> _thorough_clean_complete_ms{0};
    uint32_t _last_low_space_notify_ms = 0;
    ThoroughCleanupType _thorough_clean_type = ThoroughCleanupType::DEFAULT;

    Vector3f *_path = nullptr;
    uint16_t _path_points_max = 0;
    std::atomic<uint16_t> _path_points_count{0};
    // The lowest count since the last clean-up pass (points popped meanwhile).
    uint16_t _path_points_completed_limit = POINTS_MAX;
    HAL_Semaphore _path_sem;

    struct {
        bool complete;
        bool removal_required;
        uint16_t path_points_count;      // when the pass started
        uint16_t path_points_completed;  // points already simplified
        SimplifyRange *stack;
        uint16_t stack_max;
        uint16_t stack_count;
        Bitmask<POINTS_MAX> bitmask;  // set: keep
    } _simplify{};

    struct {
        bool complete;
        uint16_t path_points_count;
        uint16_t path_points_completed;
        uint16_t i;
        uint16_t j;
        prune_loop_t *loops;
        uint16_t loops_max;
        uint16_t loops_count;
    } _prune{};
};
