/*
 * Records a thinned trail of positions from home and hands it back newest first for the flight
 * back. The main loop adds, peeks and pops points, while an io callback shortens the trail by
 * dropping points near a straight line and cutting out loops. Adding, taking and removing points
 * all try the path semaphore without waiting and give up for that pass when it is busy. The main
 * loop tells the callback about pops through _path_points_completed_limit and about a full
 * clean-up through a pair of time stamps. init() must have allocated the buffers before set_home()
 * can start recording.
 */
#include "control/smartrtl/smartrtl.h"

#include <float.h>
#include <math.h>

#include <algorithm>
#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_SmartRTL::var_info[] = {
    // Minimum distance between stored points, m; also the clean-ups' tolerance. 0 or
    // less disables the store.
    PARAM_ROW("ACCURACY", 0, NV_SmartRTL, _accuracy, 2.0f),
    // Points the path holds, 0 to 500 (0 disables); takes effect at the next start.
    PARAM_ROW("POINTS", 1, NV_SmartRTL, _points_max, 300),
    // Bit 2: ignore the pilot's yaw during SmartRTL.
    PARAM_ROW("OPTIONS", 2, NV_SmartRTL, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_SmartRTL::NV_SmartRTL(bool example_mode) : _example_mode(example_mode)
{
    NV_Param::setup_object_defaults(this, var_info);
    _simplify.path_points_completed = POINTS_MAX;
    // A set bit keeps its point and a cleared bit marks it for removal, so the start state removes
    // nothing.
    _simplify.bitmask.setall();
}

NV_SmartRTL::~NV_SmartRTL() { free_buffers(); }

void NV_SmartRTL::free_buffers()
{
    delete[] _path;
    delete[] _prune.loops;
    delete[] _simplify.stack;
    _path = nullptr;
    _prune.loops = nullptr;
    _simplify.stack = nullptr;
}

void NV_SmartRTL::init()
{
    if (_path != nullptr) {
        return;
    }
    _points_max.set(constrain_value<int16_t>(_points_max.get(), 0, POINTS_MAX));
    // Leaves _path null, which makes set_home() return at once, so recording never starts.
    if (_points_max.get() == 0 || !is_positive(_accuracy.get())) {
        return;
    }
    const uint16_t points = uint16_t(_points_max.get());
    // Fixed shares of the path size: 300 points give 75 loops and a stack of 201 ranges.
    // add_loop() and detect_simplifications() check these bounds before they add more.
    _prune.loops_max = uint16_t(points / 4);
    _simplify.stack_max = uint16_t(points * 2 / 3 + 1);
    _path = new (std::nothrow) Vector3f[points]();
    _prune.loops = new (std::nothrow) prune_loop_t[_prune.loops_max]();
    _simplify.stack = new (std::nothrow) SimplifyRange[_simplify.stack_max]();
    if (_path == nullptr || _prune.loops == nullptr || _simplify.stack == nullptr) {
        log_action(SRTL_DEACTIVATED_INIT_FAILED);
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SmartRTL deactivated: init failed");
        free_buffers();
        return;
    }
    // Taken from the allocated size, so a later change of the parameter cannot run past the
    // buffers.
    _path_points_max = points;
    if (!_example_mode) {
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&NV_SmartRTL::run_background_cleanup, NV_SmartRTL));
    }
}

// --- Main loop -----------------------------------------------------------------------

void NV_SmartRTL::set_home(bool position_ok)
{
    Vector3f current_pos;
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    position_ok = position_ok && ahrs != nullptr && ahrs->get_relative_position_NED_origin(current_pos);
    set_home(position_ok, current_pos);
}

void NV_SmartRTL::set_home(bool position_ok, const Vector3f &current_pos)
{
    if (_path == nullptr) {
        return;
    }
    // The new home becomes point 0, and the clean-up indexes refer to the old path, so both passes
    // start over.
    _path_points_count = 0;
    reset_simplification();
    reset_pruning();
    // Only a stored point marks home as saved; until then update() tries again whenever the
    // position is good.
    if (position_ok && add_point(current_pos)) {
        _last_good_position_ms = NV_HAL::millis();
        _last_position_save_ms = _last_good_position_ms;
        _active = true;
        _home_saved = true;
    }
}

void NV_SmartRTL::update(bool position_ok, bool save_position)
{
    if (position_ok && !_home_saved) {
        set_home(true);
    }
    if (_active && save_position) {
        Vector3f current_pos;
        const NV_AHRS *ahrs = NV_AHRS::get_singleton();
        position_ok = position_ok && ahrs != nullptr && ahrs->get_relative_position_NED_origin(current_pos);
        update(position_ok, current_pos);
    }
}

void NV_SmartRTL::update(bool position_ok, const Vector3f &current_pos)
{
    if (!_active) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    if (position_ok) {
        _last_good_position_ms = now;
        // A point skipped for being too near also counts as saved, so hovering does not run into
        // the timeout. A full path or a busy semaphore does, if it lasts longer than TIMEOUT_MS.
        if (add_point(current_pos)) {
            _last_position_save_ms = now;
        } else if (now - _last_position_save_ms > TIMEOUT_MS) {
            deactivate(SRTL_DEACTIVATED_PATH_FULL_TIMEOUT, "buffer full");
        }
    } else if (now - _last_good_position_ms > TIMEOUT_MS) {
        deactivate(SRTL_DEACTIVATED_BAD_POSITION, "bad position");
    }
}

// A point closer than the accuracy to the last one is not stored and counts as saved.
bool NV_SmartRTL::add_point(const Vector3f &point)
{
    if (!_path_sem.take_nonblocking()) {
        log_action(SRTL_ADD_FAILED_NO_SEMAPHORE, point);
        return false;
    }
    const uint16_t count = _path_points_count;
    // Compares squares to spare the root: with an accuracy of 2 m, a point 1.9 m from the last is
    // skipped (3.61 < 4) and one at 2 m is stored.
    if (count > 0 && (point - _path[count - 1]).length_squared() < _accuracy.get() * _accuracy.get()) {
        _path_sem.give();
        return true;
    }
    if (count >= _path_points_max) {
        _path_sem.give();
        log_action(SRTL_ADD_FAILED_PATH_FULL, point);
        return false;
    }
    _path[count] = point;
    _path_points_count = uint16_t(count + 1);
    log_action(SRTL_POINT_ADD, point);
    _path_sem.give();
    return true;
}

bool NV_SmartRTL::pop_point(Vector3f &point) { return last_point(point, true); }

bool NV_SmartRTL::peek_point(Vector3f &point) { return last_point(point, false); }

// The newest point, removed with `pop`; a pop also notes the new count for the clean-up.
bool NV_SmartRTL::last_point(Vector3f &point, bool pop)
{
    if (!_active) {
        return false;
    }
    if (!_path_sem.take_nonblocking()) {
        log_action(pop ? SRTL_POP_FAILED_NO_SEMAPHORE : SRTL_PEEK_FAILED_NO_SEMAPHORE);
        return false;
    }
    const uint16_t count = _path_points_count;
    if (count > 0) {
        point = _path[count - 1];
        if (pop) {
            _path_points_count = uint16_t(count - 1);
            // Tells the clean-up that indexes from here on may hold new points later. After a pop
            // from 100 to 99 and one add the count is 100 again, but the limit still says 99.
            _path_points_completed_limit = uint16_t(count - 1);
        }
    }
    _path_sem.give();
    return count > 0;
}

// Meant to be called repeatedly. The first call stamps the request and returns false; the io
// callback copies that stamp to _thorough_clean_complete_ms when it is done, and the next call
// sees the match, clears the request and returns true.
bool NV_SmartRTL::request_thorough_cleanup(ThoroughCleanupType clean_type)
{
    if (!_active) {
        return false;
    }
    const uint32_t requested = _thorough_clean_request_ms;
    if (requested == 0) {
        // 0 means no request.
        _thorough_clean_request_ms = std::max<uint32_t>(NV_HAL::millis(), 1);
        if (clean_type != ThoroughCleanupType::DEFAULT) {
            _thorough_clean_type = clean_type;
        }
        return false;
    }
    if (_thorough_clean_complete_ms == requested) {
        _thorough_clean_request_ms = 0;
        return true;
    }
    return false;
}

void NV_SmartRTL::deactivate(SRTL_Actions action, const char *reason)
{
    // Cleared before the log call, so the packet shows the inactive state. The path and
    // _home_saved stay, so update() does not start recording again by itself; that takes another
    // set_home().
    _active = false;
    log_action(action);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SmartRTL deactivated: %s", reason);
}

void NV_SmartRTL::log_action(SRTL_Actions action, const Vector3f &point) const
{
    NV_Logger *logger = NV::logger();
    if (_example_mode || logger == nullptr) {
        return;
    }
    const log_SRTL pkt{
        LOG_PACKET_HEADER_INIT(LOG_SRTL_MSG),
        NV_HAL::micros64(),
        uint8_t(_active ? 1 : 0),
        _path_points_count,
        _path_points_max,
        uint8_t(action),
        point.x,
        point.y,
        point.z,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

// --- Io thread -----------------------------------------------------------------------

void NV_SmartRTL::run_background_cleanup()
{
    if (!_active || !_path_sem.take_nonblocking()) {
        return;
    }
    // Taken and put back to POINTS_MAX under the semaphore. That value stands for no pops, since
    // taking the minimum with it changes nothing.
    const uint16_t completed_limit = _path_points_completed_limit;
    _path_points_completed_limit = POINTS_MAX;
    const uint16_t count = _path_points_count;
    _path_sem.give();

    const uint32_t requested = _thorough_clean_request_ms;
    if (requested != 0) {
        if (_thorough_clean_complete_ms != requested && thorough_cleanup(count, _thorough_clean_type)) {
            // Marks this very request as done. While it is open or waits to be collected, the
            // return below keeps the routine clean-up off the path.
            _thorough_clean_complete_ms = requested;
        }
        return;
    }
    _thorough_clean_complete_ms = 0;
    routine_cleanup(count, completed_limit);
    const uint32_t now = NV_HAL::millis();
    if (count > 0 && count + LOW_SPACE_MARGIN >= _path_points_max && now - _last_low_space_notify_ms > LOW_SPACE_NOTICE_MS) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "SmartRTL Low on space!");
        _last_low_space_notify_ms = now;
    }
}

// One step of the clean-up while flying: detection passes, removals, and loops cut out
// once the path nears full.
void NV_SmartRTL::routine_cleanup(uint16_t path_points_count, uint16_t path_points_completed_limit)
{
    // Each call does one job, which keeps it short. Removal comes before loop detection, because
    // removing points renumbers the path the loops are found in.
    if (!_simplify.complete) {
        detect_simplifications();
        return;
    }
    if (_simplify.removal_required) {
        remove_points_by_simplify_bitmask();
        return;
    }
    if (!_prune.complete) {
        detect_loops();
        return;
    }
    // Pruning covers the simplified points only.
    if (_prune.path_points_count != _simplify.path_points_completed) {
        // restart_pruning() keeps path_points_completed, so the new pass compares only the
        // segments added since the last one with the earlier ones.
        restart_pruning(_simplify.path_points_completed);
        if (!_prune.complete) {
            detect_loops();
            return;
        }
    }
    // Points popped since the passes ran.
    _simplify.path_points_completed = std::min(_simplify.path_points_completed, path_points_completed_limit);
    _prune.path_points_completed = std::min(_prune.path_points_completed, path_points_completed_limit);

    const uint16_t unsimplified = path_points_count > _simplify.path_points_completed
                                      ? uint16_t(path_points_count - _simplify.path_points_completed)
                                      : 0;
    // Many new points are simplified at any fill level. With fewer, nothing happens while there is
    // room; near full, simplification is tried first, and loops are cut only when too few new
    // points are left to gain from it.
    if (unsimplified >= CLEANUP_POINT_TRIGGER) {
        restart_simplification(path_points_count);
    } else if (_path_points_max - path_points_count > CLEANUP_FREE_MIN) {
        return;
    } else if (unsimplified >= CLEANUP_POINT_MIN) {
        restart_simplification(path_points_count);
    } else {
        remove_points_by_loops(ROUTINE_LOOP_REMOVALS);
    }
}

// The clean-up SmartRTL asks for before it flies back; true once it is finished.
bool NV_SmartRTL::thorough_cleanup(uint16_t path_points_count, ThoroughCleanupType clean_type)
{
    if (clean_type != ThoroughCleanupType::PRUNE_ONLY) {
        if (_simplify.complete && _simplify.path_points_count != path_points_count) {
            restart_simplification(path_points_count);
        }
        if (!_simplify.complete) {
            detect_simplifications();
            return false;
        }
        if (_simplify.removal_required) {
            remove_points_by_simplify_bitmask();
            return false;
        }
        if (clean_type == ThoroughCleanupType::SIMPLIFY_ONLY) {
            return true;
        }
    }
    if (_prune.complete) {
        if (_prune.path_points_count != _simplify.path_points_completed) {
            restart_pruning(_simplify.path_points_completed);
        }
        if (_prune.complete) {
            // True also when no loops were found or when the removal limit was reached with loops
            // left, so the request ends with this pass.
            return remove_points_by_loops(THOROUGH_LOOP_REMOVALS);
        }
    }
    detect_loops();
    return false;
}

// --- Simplification ------------------------------------------------------------------

void NV_SmartRTL::restart_simplification(uint16_t path_points_count)
{
    // path_points_completed, the part already done, is kept so that a new pass only looks at what
    // follows; reset_simplification() clears that as well.
    _simplify.complete = false;
    _simplify.removal_required = false;
    _simplify.bitmask.setall();
    _simplify.stack_count = 0;
    _simplify.path_points_count = path_points_count;
}

void NV_SmartRTL::reset_simplification()
{
    restart_simplification(0);
    _simplify.path_points_completed = 0;
}

// Ramer-Douglas-Peucker over the points not yet simplified, a slice at a time.
void NV_SmartRTL::detect_simplifications()
{
    if (_simplify.path_points_count <= 2) {
        _simplify.complete = true;
        return;
    }
    // An empty stack means a fresh pass, as an interrupted one returns with ranges left. It starts
    // at the last finished point to join the old part: with 50 done and 80 in all, the range is 49
    // to 79.
    if (_simplify.stack_count == 0) {
        const uint16_t first = _simplify.path_points_completed > 0 ? uint16_t(_simplify.path_points_completed - 1) : 0;
        _simplify.stack[_simplify.stack_count++] = SimplifyRange{first, uint16_t(_simplify.path_points_count - 1)};
    }
    const float epsilon = SIMPLIFY_EPSILON_SCALE * _accuracy.get();
    const uint32_t start_us = NV_HAL::micros();
    while (_simplify.stack_count > 0) {
        // Checked once per range, so a long range can run past SLICE_US; the stack keeps the rest
        // for the next call.
        if (NV_HAL::micros() - start_us > SLICE_US) {
            return;
        }
        const SimplifyRange range = _simplify.stack[--_simplify.stack_count];
        float max_dist = 0;
        uint16_t farthest = range.start;
        for (uint16_t i = uint16_t(range.start + 1); i < range.finish; i++) {
            if (!_simplify.bitmask.get(i)) {
                continue;
            }
            const float dist = _path[i].distance_to_segment(_path[range.start], _path[range.finish]);
            if (dist > max_dist) {
                farthest = i;
                max_dist = dist;
            }
        }
        // The farthest point stays and splits the range in two. With an epsilon of 1 m, a point 3
        // m off the line is kept this way; if the farthest is 0.5 m off, all points between the
        // ends are cleared.
        if (max_dist > epsilon) {
            if (_simplify.stack_count + 2 > _simplify.stack_max) {
                // Out of stack: the pass ends here, and ranges not examined keep their points.
                _simplify.complete = true;
                return;
            }
            _simplify.stack[_simplify.stack_count++] = SimplifyRange{range.start, farthest};
            _simplify.stack[_simplify.stack_count++] = SimplifyRange{farthest, range.finish};
        } else {
            for (uint16_t i = uint16_t(range.start + 1); i < range.finish; i++) {
                _simplify.bitmask.clear(i);
                _simplify.removal_required = true;
            }
        }
    }
    _simplify.path_points_completed = _simplify.path_points_count;
    _simplify.complete = true;
}

void NV_SmartRTL::remove_points_by_simplify_bitmask()
{
    if (!_path_sem.take_nonblocking()) {
        // removal_required stays set, so the next call tries again.
        return;
    }
    const uint16_t count = _path_points_count;
    // Point 0 is kept regardless of its bit. The rest moves down in place: with points 1 and 3 of
    // five cleared, 2 goes to 1, 4 goes to 2 and the count becomes 3. Points added since the pass
    // have set bits and move along.
    uint16_t dest = 1;
    uint16_t removed = 0;
    for (uint16_t src = 1; src < count; src++) {
        if (_simplify.bitmask.get(src)) {
            _path[dest++] = _path[src];
        } else {
            log_action(SRTL_POINT_SIMPLIFY, _path[src]);
            removed++;
        }
    }
    if (removed < count && removed < _simplify.path_points_count) {
        _path_points_count = uint16_t(count - removed);
        // Both counts shrink together, so thorough_cleanup() does not take the removal for new
        // points.
        _simplify.path_points_count = uint16_t(_simplify.path_points_count - removed);
        _simplify.path_points_completed = _simplify.path_points_count;
    } else {
        deactivate(SRTL_DEACTIVATED_PROGRAM_ERROR, "program error");
    }
    _path_sem.give();
    _simplify.bitmask.setall();
    _simplify.removal_required = false;
}

// --- Pruning -------------------------------------------------------------------------

void NV_SmartRTL::restart_pruning(uint16_t path_points_count)
{
    _prune.complete = false;
    _prune.i = path_points_count > 0 ? uint16_t(path_points_count - 1) : 0;
    _prune.j = 0;
    _prune.path_points_count = path_points_count;
}

void NV_SmartRTL::reset_pruning()
{
    restart_pruning(0);
    _prune.path_points_completed = 0;
    _prune.loops_count = 0;
    for (uint16_t i = 0; i < _prune.loops_max; i++) {
        _prune.loops[i] = prune_loop_t{};
    }
}

// Compares each segment, newest first, with every earlier segment that does not touch
// it; a new pass stops where the previous one ended.
void NV_SmartRTL::detect_loops()
{
    // Fewer than four points have no two segments without a common point.
    if (_prune.path_points_count <= 3) {
        _prune.complete = true;
        return;
    }
    const float delta = PRUNING_DELTA_SCALE * _accuracy.get();
    const uint32_t start_us = NV_HAL::micros();
    while (NV_HAL::micros() - start_us <= SLICE_US) {
        _prune.j++;
        // Skips the segment that shares a point with the newer one: for i = 6, j runs from 1 to 4,
        // as segment 4-5 touches 5-6. Both indexes are members, so the next slice goes on from
        // here.
        if (_prune.j + 1 >= _prune.i) {
            _prune.j = 1;
            _prune.i--;
            if (_prune.i <= 3 || _prune.i < _prune.path_points_completed) {
                _prune.path_points_completed = _prune.path_points_count;
                _prune.complete = true;
                return;
            }
        }
        const SegmentDistance dist = segment_segment_dist(_path[_prune.i], _path[_prune.i - 1], _path[_prune.j - 1],
                                                          _path[_prune.j]);
        if (dist.distance < delta) {
            // j counts up from the oldest segment, so the first hit is the widest loop for this i.
            // Everything from j to i - 1 is to shrink to the midpoint. False here means that the
            // list is full.
            if (!add_loop(_prune.j, uint16_t(_prune.i - 1), dist.midpoint)) {
                _prune.complete = true;
                return;
            }
            // Ends the search for this i: after the next increment the test above moves on to the
            // older segment.
            _prune.j = _prune.i;
        }
    }
}

bool NV_SmartRTL::loops_overlap(const prune_loop_t &a, const prune_loop_t &b)
{
    // Ends count as shared: 3-7 and 7-9 overlap, since both cuts involve point 7.
    return a.start_index <= b.end_index && b.start_index <= a.end_index;
}

// A shorter loop overlapping longer ones is dropped; a longer one replaces them.
bool NV_SmartRTL::add_loop(uint16_t start_index, uint16_t end_index, const Vector3f &midpoint)
{
    if (_prune.loops_count >= _prune.loops_max || start_index >= end_index) {
        return false;
    }
    prune_loop_t loop{start_index, end_index, midpoint, 0};
    loop.length_squared = (midpoint - _path[start_index]).length_squared() + (_path[end_index] - midpoint).length_squared();
    // Sums squared segment lengths as a weight, not a true length: legs of 3 and 4 add 25.
    for (uint16_t k = start_index; k < end_index; k++) {
        loop.length_squared += (_path[k + 1] - _path[k]).length_squared();
    }
    float overlapping = 0;
    bool overlaps = false;
    for (uint16_t i = 0; i < _prune.loops_count; i++) {
        if (loops_overlap(loop, _prune.loops[i])) {
            overlaps = true;
            overlapping += _prune.loops[i].length_squared;
        }
    }
    if (overlaps) {
        // Weighed against the sum of all loops it would replace. Dropping it still returns true,
        // because false would end the detection pass.
        if (loop.length_squared < overlapping) {
            return true;
        }
        uint16_t kept = 0;
        for (uint16_t i = 0; i < _prune.loops_count; i++) {
            if (!loops_overlap(loop, _prune.loops[i])) {
                _prune.loops[kept++] = _prune.loops[i];
            }
        }
        _prune.loops_count = kept;
    }
    _prune.loops[_prune.loops_count++] = loop;
    return true;
}

// Cuts out the newest loops first until `num_points_to_remove` points went; false when
// the path was busy.
bool NV_SmartRTL::remove_points_by_loops(uint16_t num_points_to_remove)
{
    if (_prune.loops_count == 0) {
        return true;
    }
    if (!_path_sem.take_nonblocking()) {
        return false;
    }
    uint16_t removed = 0;
    uint16_t count = _path_points_count;
    // Tested between loops, so the last cut may take out more points than asked.
    while (_prune.loops_count > 0 && removed < num_points_to_remove) {
        const prune_loop_t loop = _prune.loops[_prune.loops_count - 1];
        _path[loop.start_index] = loop.midpoint;
        // The start point has become the crossing, and the points after it up to the end go: loop
        // 4-9 in a path of 12 removes 5, moves 10 to 5 and 11 to 6 and leaves 7.
        const uint16_t removed_here = uint16_t(loop.end_index - loop.start_index);
        if (removed_here >= count) {
            deactivate(SRTL_DEACTIVATED_PROGRAM_ERROR, "program error");
            break;
        }
        for (uint16_t k = uint16_t(loop.start_index + 1); k < count - removed_here; k++) {
            log_action(SRTL_POINT_PRUNE, _path[k]);
            _path[k] = _path[k + removed_here];
        }
        count = uint16_t(count - removed_here);
        _path_points_count = count;
        removed = uint16_t(removed + removed_here);
        _prune.loops_count--;
        for (uint16_t i = 0; i < _prune.loops_count; i++) {
            prune_loop_t &other = _prune.loops[i];
            // Stored loops do not overlap, so another one lies wholly before the cut and keeps its
            // indexes, or wholly after it and moves down: after cutting 4-9, loop 10-11 becomes
            // 5-6.
            if (other.start_index >= loop.end_index) {
                other.start_index = uint16_t(other.start_index - removed_here);
            }
            if (other.end_index >= loop.end_index) {
                other.end_index = uint16_t(other.end_index - removed_here);
            }
        }
    }
    _path_sem.give();
    return true;
}

NV_SmartRTL::SegmentDistance NV_SmartRTL::segment_segment_dist(const Vector3f &p1, const Vector3f &p2,
                                                               const Vector3f &p3, const Vector3f &p4)
{
    const Vector3f u = p2 - p1;
    const Vector3f v = p4 - p3;
    const Vector3f w = p1 - p3;
    const float a = u * u;
    const float b = u * v;
    const float c = v * v;
    const float d = u * w;
    const float e = v * w;
    const float D = a * c - b * b;
    // Near zero when the segments are parallel or one has no length, where the divisions below
    // would fail. FLT_MAX is never below the threshold, so such pairs form no loop.
    if (fabsf(D) < FLT_EPSILON) {
        return SegmentDistance{FLT_MAX, Vector3f()};  // parallel
    }
    // s and t are the places of closest approach on each segment, 0 at its start and 1 at its end.
    // For (0,0)-(10,0) and (5,-5)-(5,5) both come out as 0.5, which gives distance 0 and midpoint
    // (5,0).
    const float s = constrain_float((b * e - c * d) / D, 0.0f, 1.0f);
    const float t = constrain_float((a * e - b * d) / D, 0.0f, 1.0f);
    const Vector3f closest = w + u * s - v * t;
    return SegmentDistance{closest.length(), (p1 + u * s + p3 + v * t) * 0.5f};
}
