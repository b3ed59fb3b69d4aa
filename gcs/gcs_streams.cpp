// The outgoing message scheduler of a channel: deferred slots, buckets of messages that
// share an interval, pushed messages, streams and message intervals.
#include <stdlib.h>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/scheduler/scheduler.h"
#include "gcs/float_to_integer.h"
#include "gcs/gcs.h"
#include "gcs/gcs_ftp_link.h"

// A single record for all channels: whichever link last received a radio status overwrites it, and
// telemetry_radio_rssi() reads it.
GCS_MAVLINK::radio_status_t GCS_MAVLINK::last_radio_status;

namespace {

// Send times are kept on a 16-bit millisecond clock that wraps at 65536, so an interval has to
// stay below that for elapsed times to be unambiguous.
constexpr uint16_t MAX_INTERVAL_MS = 60000;
constexpr uint16_t HEARTBEAT_INTERVAL_MS = 1000;
// Time limit on the send loop of one update_send() call; it is tested between messages, so the
// last one may run past it.
constexpr uint32_t SEND_PASS_MS = 5;
constexpr uint16_t DEFAULT_LOOP_PERIOD_US = 2500;

// These lists tie each message to the stream whose rate sets its interval. The lookup of a default
// interval takes the first list that holds the message, so a message belongs in one list only.
constexpr nv_message STREAM_RAW_SENSORS_msgs[] = {MSG_RAW_IMU, MSG_SCALED_IMU2, MSG_SCALED_IMU3,
                                                  MSG_SCALED_PRESSURE, MSG_SCALED_PRESSURE2, MSG_SCALED_PRESSURE3};
constexpr nv_message STREAM_EXTENDED_STATUS_msgs[] = {
    MSG_SYS_STATUS, MSG_POWER_STATUS, MSG_MEMINFO,  MSG_MISSION_CURRENT,       MSG_GPS_RAW_INT,
    MSG_GPS_RTK,    MSG_GPS2_RAW,     MSG_GPS2_RTK, MSG_NAV_CONTROLLER_OUTPUT, MSG_FENCE_STATUS,
    MSG_POSITION_TARGET_GLOBAL_INT};
constexpr nv_message STREAM_POSITION_msgs[] = {MSG_GLOBAL_POSITION_INT, MSG_LOCAL_POSITION_NED};
constexpr nv_message STREAM_RC_CHANNELS_msgs[] = {MSG_SERVO_OUTPUT_RAW, MSG_RC_CHANNELS, MSG_RC_CHANNELS_RAW};
constexpr nv_message STREAM_EXTRA1_msgs[] = {MSG_ATTITUDE, MSG_AHRS2, MSG_PID_TUNING};
constexpr nv_message STREAM_EXTRA2_msgs[] = {MSG_VFR_HUD};
constexpr nv_message STREAM_EXTRA3_msgs[] = {
    MSG_AHRS,           MSG_SYSTEM_TIME,    MSG_WIND,          MSG_RANGEFINDER,    MSG_DISTANCE_SENSOR,
    MSG_TERRAIN_REQUEST, MSG_BATTERY_STATUS, MSG_OPTICAL_FLOW, MSG_MAG_CAL_REPORT, MSG_MAG_CAL_PROGRESS,
    MSG_EKF_STATUS_REPORT, MSG_VIBRATION,   MSG_RPM,           MSG_ESC_TELEMETRY};
constexpr nv_message STREAM_ADSB_msgs[] = {MSG_ADSB_VEHICLE};
constexpr nv_message STREAM_PARAMS_msgs[] = {MSG_NEXT_PARAM_VALUE};

// Derives the array's name from the stream's, so an entry compiles only if a matching `_msgs`
// array exists. The length is held in a uint8_t.
#define MAV_STREAM_ENTRY(stream_name)                                                                 \
    {                                                                                                 \
        GCS_MAVLINK_Parameters::stream_name, stream_name##_msgs,                                      \
            uint8_t(sizeof(stream_name##_msgs) / sizeof(stream_name##_msgs[0]))                      \
    }

uint16_t loop_period_us()
{
    NV_Scheduler *scheduler = NV_Scheduler::get_singleton();
    return scheduler == nullptr ? DEFAULT_LOOP_PERIOD_US : scheduler->get_loop_period_us();
}

// The senders that may run inside the delay callback: the link must stay visible while
// the main thread waits.
bool allowed_in_delay_callback(nv_message id)
{
    // Messages not named here are dropped by do_try_send_message() during a delay, not postponed.
    return id == MSG_HEARTBEAT || id == MSG_NEXT_PARAM_VALUE || id == MSG_AUTOPILOT_VERSION;
}

// Numbers that no sender of this system answers.
bool has_no_sender(nv_message id)
{
    // Compares raw enum values, so inserting or reordering entries of nv_message changes which
    // messages these numbers refer to.
    const uint8_t n = id;
    return n == 32 || n == 33 || n == MSG_CAMERA_FOV_STATUS || (n >= 46 && n <= 48) || n == 57 || n == 68 ||
           (n >= 71 && n <= 78) || (n >= 80 && n <= 82);
}

// The MAVLink message id a command's float field names: a whole number within the
// 24-bit id range, nothing else.
bool message_id_of(float field, uint32_t &id)
{
    constexpr uint32_t MAX_MAVLINK_ID = 0xFFFFFF;
    // 33.0 is accepted, 33.5 is refused. A float holds every whole number up to 2^24 exactly, so
    // no id in this range is rounded to a neighbour.
    return float_to_integer(field, id, Fraction::refuse) && id <= MAX_MAVLINK_ID;
}

}  // namespace

// STREAM_RAW_CONTROLLER has a rate parameter but no messages; its count of 0 keeps the loops over
// the entries away from the null list.
const GCS_MAVLINK::stream_entries GCS_MAVLINK::all_stream_entries[] = {
    MAV_STREAM_ENTRY(STREAM_RAW_SENSORS), MAV_STREAM_ENTRY(STREAM_EXTENDED_STATUS), MAV_STREAM_ENTRY(STREAM_POSITION),
    MAV_STREAM_ENTRY(STREAM_RC_CHANNELS), MAV_STREAM_ENTRY(STREAM_EXTRA1),          MAV_STREAM_ENTRY(STREAM_EXTRA2),
    MAV_STREAM_ENTRY(STREAM_EXTRA3),      MAV_STREAM_ENTRY(STREAM_ADSB),            MAV_STREAM_ENTRY(STREAM_PARAMS),
    {GCS_MAVLINK_Parameters::STREAM_RAW_CONTROLLER, nullptr, 0},
};

// Only marks the message; update_send() sends it later. Marking one that is already waiting
// changes nothing, so several requests before the next send produce one message.
void GCS_MAVLINK::send_message(nv_message id)
{
    if (id == MSG_HEARTBEAT) {
        // Pushing a heartbeat also serves as a periodic tick: it gives the signing time stamp a
        // chance to be saved (the callee limits how often) and refreshes this channel's bit in the
        // streaming mask.
        save_signing_timestamp(false);
        if (is_streaming()) {
            chan_is_streaming |= uint8_t(1U << chan);
        } else {
            chan_is_streaming &= uint8_t(~(1U << chan));
        }
    }
    pushed_nv_messages.set(id);
}

// --- Intervals ---------------------------------------------------------------------

uint16_t GCS_MAVLINK::get_interval_for_stream(GCS_MAVLINK_Parameters::streams stream) const
{
    // The rate is in messages per second and the result in milliseconds: 4 gives 250 and 3 gives
    // 333 by integer division. A rate of 0 gives 0, which means off throughout this scheduler.
    const int16_t rate = streamRates.streamRates[stream].get();
    if (rate == 0) {
        return 0;
    }
    const int32_t interval = 1000 / rate;
    // A negative rate such as -4 gives -250 here and ends up at the slowest interval.
    if (interval < 0 || interval > MAX_INTERVAL_MS) {
        return MAX_INTERVAL_MS;
    }
    return uint16_t(interval);
}

void GCS_MAVLINK::initialise_message_intervals_for_stream(GCS_MAVLINK_Parameters::streams id)
{
    for (const stream_entries &entry : all_stream_entries) {
        if (entry.stream_id != id) {
            continue;
        }
        const uint16_t interval_ms = get_interval_for_stream(id);
        // Overwrites whatever interval each message had, including one set individually by a
        // command.
        for (uint8_t i = 0; i < entry.num_nv_message_ids; i++) {
            set_nv_message_interval(entry.nv_message_ids[i], interval_ms);
        }
    }
}

void GCS_MAVLINK::initialise_message_intervals_from_streamrates()
{
    for (const stream_entries &entry : all_stream_entries) {
        initialise_message_intervals_for_stream(entry.stream_id);
    }
    // The heartbeat is in no stream, so no stream rate can slow it or turn it off; it gets its
    // fixed interval here.
    set_mavlink_message_id_interval(MAVLINK_MSG_ID_HEARTBEAT, HEARTBEAT_INTERVAL_MS);
}

void GCS_MAVLINK::set_stream_rate(GCS_MAVLINK_Parameters::streams stream, int16_t rate)
{
    NV_Int16 &param = streamRates.streamRates[stream];
    // Decides whether the new rate is also saved or only held in memory. Either way the parameter
    // has to be set before the intervals are recomputed, because they are read back from it.
    if (persist_streamrates()) {
        param.set_and_save(rate);
    } else {
        param.set(rate);
    }
    initialise_message_intervals_for_stream(stream);
}

// Returns false, with `interval` untouched, for a message that belongs to no stream.
bool GCS_MAVLINK::get_default_interval_for_nv_message(nv_message id, uint16_t &interval) const
{
    if (id == MSG_HEARTBEAT) {
        interval = HEARTBEAT_INTERVAL_MS;
        return true;
    }
    for (const stream_entries &entry : all_stream_entries) {
        for (uint8_t i = 0; i < entry.num_nv_message_ids; i++) {
            if (entry.nv_message_ids[i] == id) {
                interval = get_interval_for_stream(entry.stream_id);
                return true;
            }
        }
    }
    return false;
}

bool GCS_MAVLINK::set_mavlink_message_id_interval(uint32_t mavlink_id, uint16_t interval_ms)
{
    const nv_message id = mavlink_id_to_nv_message_id(mavlink_id);
    if (id == MSG_LAST) {
        gcs().send_text(MAV_SEVERITY_INFO, "No nv_message for mavlink id (%u)", unsigned(mavlink_id));
        return false;
    }
    return set_nv_message_interval(id, interval_ms);
}

// Converts a command's microseconds to the scheduler's milliseconds: 0 asks for the default, -1
// turns the message off, and 20000 becomes 20.
MAV_RESULT GCS_MAVLINK::set_message_interval(uint32_t msg_id, int32_t interval_us)
{
    const nv_message id = mavlink_id_to_nv_message_id(msg_id);
    if (id == MSG_LAST) {
        gcs().send_text(MAV_SEVERITY_INFO, "No nv_message for mavlink id (%u)", unsigned(msg_id));
        return MAV_RESULT_DENIED;
    }
    uint16_t interval_ms;
    if (interval_us == 0) {
        if (!get_default_interval_for_nv_message(id, interval_ms)) {
            // A message without a default goes back to not being sent.
            interval_ms = 0;
        }
    } else if (interval_us == -1) {
        interval_ms = 0;
    } else if (interval_us < 1000) {
        // Dividing would give 0, which means off, so a very short interval becomes the shortest
        // one instead.
        interval_ms = 1;
    } else if (interval_us > 60000000) {
        // Capped before the conversion to 16 bits, which would otherwise wrap long intervals into
        // short ones.
        interval_ms = MAX_INTERVAL_MS;
    } else {
        interval_ms = uint16_t(interval_us / 1000);
    }
    return set_nv_message_interval(id, interval_ms) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// Reports the stored interval without the slowdowns of get_reschedule_interval_ms(). For a message
// with its own slot the result is true even if the interval is 0, so callers must check for that;
// one found in neither place gives false.
bool GCS_MAVLINK::get_nv_message_interval(nv_message id, uint16_t &interval_ms) const
{
    for (const deferred_message_t &slot : deferred_message) {
        if (slot.id == id) {
            interval_ms = slot.interval_ms;
            return true;
        }
    }
    for (const deferred_message_bucket_t &bucket : deferred_message_bucket) {
        if (bucket.interval_ms != 0 && bucket.nv_message_ids.get(id)) {
            interval_ms = bucket.interval_ms;
            return true;
        }
    }
    return false;
}

bool GCS_MAVLINK::set_nv_message_interval(nv_message id, uint16_t interval_ms)
{
    if (id >= MSG_LAST) {
        return false;
    }
    // Parameter sending cannot be switched off: 0 becomes 100 ms and anything slower than a second
    // becomes a second, so a queued parameter list keeps moving.
    if (id == MSG_NEXT_PARAM_VALUE) {
        if (interval_ms == 0) {
            interval_ms = 100;
        } else if (interval_ms >= 1000) {
            interval_ms = 1000;
        }
    }
    // The loop cannot send faster than every pass.
    const uint16_t loop_us = loop_period_us();
    // Raises an interval shorter than 1.25 loop periods to that length. With a 20000 us loop, 10
    // ms gives 8000 < 20000 and becomes 20000 / 800 = 25 ms, while 30 ms gives 24000 and stays.
    if (interval_ms != 0 && uint32_t(interval_ms) * 800 < loop_us) {
        interval_ms = uint16_t(loop_us / 800);
    }

    // A message with its own slot is handled here and never reaches a bucket, so it cannot be
    // scheduled twice.
    for (deferred_message_t &slot : deferred_message) {
        if (slot.id == id) {
            slot.interval_ms = interval_ms;
            slot.last_sent_ms = NV_HAL::millis16();
            // The cached slot was chosen with the old interval; -1 forces a fresh search.
            next_deferred_message_to_send_cache = -1;
            return true;
        }
    }

    int8_t in_bucket = -1;
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        if (deferred_message_bucket[i].interval_ms != 0 && deferred_message_bucket[i].nv_message_ids.get(id)) {
            in_bucket = int8_t(i);
            break;
        }
    }
    if (in_bucket != -1) {
        if (interval_ms == 0) {
            remove_message_from_bucket(in_bucket, id);
            return true;
        }
        // Leaving the bucket alone keeps its timing and the round in progress undisturbed.
        if (deferred_message_bucket[in_bucket].interval_ms == interval_ms) {
            return true;
        }
        // Taken out before it is placed again so that a message is in one bucket at a time. If it
        // was the last one there, its old bucket becomes free and can be reused for the new
        // interval.
        remove_message_from_bucket(in_bucket, id);
    } else if (interval_ms == 0) {
        return true;
    }
    return place_in_bucket(id, interval_ms);
}

// Prefers a bucket with exactly this interval, then a free one, then the nearest. In the last case
// the message runs at that bucket's interval: with no free bucket and 100 and 250 ms in use, a
// request for 200 differs by 100 and 50 and joins the 250 ms bucket. On a tie the lower index
// wins.
bool GCS_MAVLINK::place_in_bucket(nv_message id, uint16_t interval_ms)
{
    int8_t empty_bucket = -1;
    int8_t closest_bucket = -1;
    uint16_t closest_diff = 0;
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        const deferred_message_bucket_t &bucket = deferred_message_bucket[i];
        // An interval of 0 marks a free bucket.
        if (bucket.interval_ms == 0) {
            if (empty_bucket == -1) {
                empty_bucket = int8_t(i);
            }
            continue;
        }
        const uint16_t diff = uint16_t(abs(int32_t(bucket.interval_ms) - int32_t(interval_ms)));
        if (closest_bucket == -1 || diff < closest_diff) {
            closest_bucket = int8_t(i);
            closest_diff = diff;
        }
    }
    int8_t chosen;
    if (closest_bucket == -1) {
        // Every bucket is either free or in use, so this is reached only if there are no buckets.
        if (empty_bucket == -1) {
            return false;
        }
        chosen = empty_bucket;
    } else if (closest_diff == 0 || empty_bucket == -1) {
        chosen = closest_bucket;
    } else {
        chosen = empty_bucket;
    }
    deferred_message_bucket_t &bucket = deferred_message_bucket[chosen];
    // Only a free bucket takes the requested interval; one in use keeps its own, since other
    // messages depend on it. Starting the clock now puts the first send one interval away.
    if (bucket.interval_ms == 0) {
        bucket.interval_ms = interval_ms;
        bucket.last_sent_ms = NV_HAL::millis16();
    }
    bucket.nv_message_ids.set(id);
    // Starts the sender if it was idle. Otherwise a message added to the bucket now being sent
    // waits for that bucket's next round, as the pending set is not touched.
    if (sending_bucket_id == -1) {
        sending_bucket_id = chosen;
        bucket_message_ids_to_send = bucket.nv_message_ids;
    }
    return true;
}

void GCS_MAVLINK::remove_message_from_bucket(int8_t bucket_id, nv_message id)
{
    deferred_message_bucket_t &bucket = deferred_message_bucket[bucket_id];
    bucket.nv_message_ids.clear(id);
    // Setting the interval to 0 releases an empty bucket for place_in_bucket().
    if (bucket.nv_message_ids.count() == 0) {
        bucket.interval_ms = 0;
        bucket.last_sent_ms = 0;
    }
    // The pending set was taken from this bucket, so the message must go from there too or it
    // would still be sent once. If nothing is left pending, another bucket is chosen, so the
    // sender does not stay on one that was just released.
    if (bucket_id == sending_bucket_id) {
        bucket_message_ids_to_send.clear(id);
        if (bucket_message_ids_to_send.count() == 0) {
            find_next_bucket_to_send(NV_HAL::millis16());
        }
    }
}

bool GCS_MAVLINK::requesting_mission_items() const
{
    GCS_ItemProtocols *protocols = gcs().item_protocols();
    return protocols != nullptr && protocols->receiving_on(*this);
}

uint16_t GCS_MAVLINK::get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const
{
    // The factors multiply, so 32 bits are needed: 1000 ms with all three transfers active gives
    // 64000, which is then capped at 60000. Only buckets are slowed; the slots use their plain
    // interval.
    uint32_t interval_ms = uint32_t(bucket.interval_ms) + stream_slowdown_ms;
    // The parameter list, item uploads and file transfers get the bandwidth.
    if (_queued_parameter != nullptr) {
        interval_ms *= 4;
    }
    if (requesting_mission_items()) {
        interval_ms *= 4;
    }
    if (GCS_FTP_Link::replied_recently()) {
        interval_ms *= 4;
    }
    return uint16_t(interval_ms > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : interval_ms);
}

// Picks the bucket that is due soonest and loads its messages as the pending set. Overdue buckets
// all count as 0 ms away, and among equals the lowest index wins.
void GCS_MAVLINK::find_next_bucket_to_send(uint16_t now16_ms)
{
    int8_t best = -1;
    // Larger than any 16-bit wait, so the first candidate is accepted whatever its wait.
    uint32_t best_ms_before_send = UINT32_MAX;
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        const deferred_message_bucket_t &bucket = deferred_message_bucket[i];
        if (bucket.nv_message_ids.count() == 0) {
            continue;
        }
        const uint16_t interval = get_reschedule_interval_ms(bucket);
        // The cast keeps the difference right across the clock's wrap: last sent at 65500 and now
        // 100 gives 136 ms. With an interval of 200 the next line then gives 64 ms to go.
        const uint16_t ms_since_last_sent = uint16_t(now16_ms - bucket.last_sent_ms);
        const uint16_t ms_before_send =
            ms_since_last_sent > interval ? 0 : uint16_t(bucket.last_sent_ms + interval - now16_ms);
        if (ms_before_send < best_ms_before_send) {
            best = int8_t(i);
            best_ms_before_send = ms_before_send;
        }
    }
    sending_bucket_id = best;
    if (best == -1) {
        bucket_message_ids_to_send.clearall();
    } else {
        // Bits are cleared from this set as messages go out, while the bucket's own set keeps its
        // membership for the next round.
        bucket_message_ids_to_send = deferred_message_bucket[best].nv_message_ids;
    }
}

// Returns the index of a slot that is due now, or -1. The soonest slot is cached, because the
// passing of time does not change which deadline comes first; code that changes a slot's interval
// or send time must reset the cache to -1.
int8_t GCS_MAVLINK::deferred_message_to_send_index(uint16_t now16_ms)
{
    if (next_deferred_message_to_send_cache == -1) {
        uint32_t best_ms_before_send = UINT32_MAX;
        for (uint8_t i = 0; i < NUM_DEFERRED_MESSAGES; i++) {
            const deferred_message_t &slot = deferred_message[i];
            if (slot.interval_ms == 0) {
                continue;
            }
            const uint16_t ms_since_last_sent = uint16_t(now16_ms - slot.last_sent_ms);
            const uint16_t ms_before_send =
                ms_since_last_sent > slot.interval_ms ? 0 : uint16_t(slot.interval_ms - ms_since_last_sent);
            if (ms_before_send < best_ms_before_send) {
                next_deferred_message_to_send_cache = int8_t(i);
                best_ms_before_send = ms_before_send;
            }
        }
    }
    if (next_deferred_message_to_send_cache == -1) {
        return -1;
    }
    const deferred_message_t &slot = deferred_message[next_deferred_message_to_send_cache];
    // Not due yet: the cache is kept, so the next call only repeats this comparison.
    if (uint16_t(now16_ms - slot.last_sent_ms) < slot.interval_ms) {
        return -1;
    }
    return next_deferred_message_to_send_cache;
}

// Steps from the planned time, not the actual one, so small delays do not add up: last 1000,
// interval 100, now 1105 gives 1100. At 1350 the lag of 250 exceeds the interval and the result is
// 1350. Call it only once the interval has elapsed; earlier, the subtraction wraps and the result
// is `now16_ms`.
uint16_t GCS_MAVLINK::advance_last_sent(uint16_t last_sent_ms, uint16_t interval_ms, uint16_t now16_ms)
{
    const uint16_t next = uint16_t(last_sent_ms + interval_ms);
    // Far behind (a blocked port): start again from now rather than send a burst.
    return uint16_t(now16_ms - next) > interval_ms ? now16_ms : next;
}

// --- The send pass ---------------------------------------------------------------

bool GCS_MAVLINK::telemetry_delayed() const
{
    // The shift divides by 1024, so these are slightly long seconds: with a delay of 30, telemetry
    // starts when the count reaches 31, at 31744 ms.
    const uint32_t tnow = NV_HAL::millis() >> 10;
    if (tnow > telem_delay()) {
        return false;
    }
    // The USB console talks at once.
    return !(chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected());
}

// True means the message is finished with, whether sent or dropped; false means keep it and try
// again later. update_send() relies on this to decide whether to clear the message or end its
// pass.
bool GCS_MAVLINK::do_try_send_message(nv_message id)
{
    if (hal.scheduler != nullptr && hal.scheduler->in_delay_callback() && !allowed_in_delay_callback(id)) {
        // Reported as done so that a message not allowed here does not block the permitted ones
        // queued behind it.
        return true;
    }
    if (telemetry_delayed()) {
        return false;
    }
    // Held across both the space check and the send in try_send_message(), so no other holder of
    // this lock can use up the space in between.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    return try_send_message(id);
}

// Sends in order of priority: due slots first, then pushed messages, then the current bucket.
// After each message the loop starts again at the top, so a slot that becomes due overtakes the
// rest. A failed send ends the pass and leaves the message marked for the next one.
void GCS_MAVLINK::update_send()
{
    // Done on the first pass, so the intervals come from the stream rates as they stand at that
    // moment.
    if (!deferred_messages_initialised) {
        initialise_message_intervals_from_streamrates();
        deferred_messages_initialised = true;
    }

    service_long_running_commands();

    const uint32_t start_ms = NV_HAL::millis();
    while (NV_HAL::millis() - start_ms < SEND_PASS_MS && !gcs().out_of_time()) {
        const uint16_t now16_ms = NV_HAL::millis16();

        const int8_t slot = deferred_message_to_send_index(now16_ms);
        if (slot != -1) {
            deferred_message_t &deferred = deferred_message[slot];
            if (!do_try_send_message(deferred.id)) {
                break;
            }
            // Advanced only after a successful send, so a slot that failed remains due.
            deferred.last_sent_ms = advance_last_sent(deferred.last_sent_ms, deferred.interval_ms, now16_ms);
            next_deferred_message_to_send_cache = -1;
            continue;
        }

        const int16_t pushed = pushed_nv_messages.first_set();
        if (pushed != -1) {
            if (!do_try_send_message(nv_message(pushed))) {
                break;
            }
            pushed_nv_messages.clear(uint16_t(pushed));
            continue;
        }

        if (sending_bucket_id == -1) {
            break;
        }
        deferred_message_bucket_t &bucket = deferred_message_bucket[sending_bucket_id];
        // Worked out afresh for each message, so a slowdown or a transfer that starts midway also
        // holds back the rest of the bucket.
        const uint16_t interval = get_reschedule_interval_ms(bucket);
        if (uint16_t(now16_ms - bucket.last_sent_ms) < interval) {
            break;
        }
        const int16_t next = bucket_message_ids_to_send.first_set();
        if (next == -1) {
            find_next_bucket_to_send(now16_ms);
            break;
        }
        if (!do_try_send_message(nv_message(next))) {
            break;
        }
        bucket_message_ids_to_send.clear(uint16_t(next));
        // The bucket's time moves only when its last message has gone. Until then it stays due,
        // which lets a large bucket spread over several passes.
        if (bucket_message_ids_to_send.count() == 0) {
            bucket.last_sent_ms = advance_last_sent(bucket.last_sent_ms, interval, now16_ms);
            find_next_bucket_to_send(now16_ms);
        }
    }

    // The sequence number is 8 bits wide and wraps, so the difference is taken modulo 256: from
    // 250 to 4 is 10 packets. The count is right as long as fewer than 256 go out between two
    // passes.
    send_packet_count = uint16_t(send_packet_count + uint8_t(status.current_tx_seq - last_tx_seq));
    last_tx_seq = status.current_tx_seq;
}

// --- Senders -----------------------------------------------------------------------

void GCS_MAVLINK::send_message_unknown(nv_message id)
{
    gcs().send_text(MAV_SEVERITY_DEBUG, "Sending unknown message (%u)", unsigned(id));
}

// Returns false only when the payload does not fit at the moment, which makes the caller try
// again. Each sender must check the size before it writes anything.
bool GCS_MAVLINK::try_send_message(nv_message id)
{
    switch (id) {
    case MSG_HEARTBEAT:
        if (!check_payload_size(MAVLINK_MSG_ID_HEARTBEAT_LEN)) {
            return false;
        }
        last_heartbeat_time = NV_HAL::millis();
        send_heartbeat();
        return true;
    case MSG_NEXT_PARAM_VALUE:
        if (!check_payload_size(MAVLINK_MSG_ID_PARAM_VALUE_LEN)) {
            return false;
        }
        queued_param_send();
        return true;
    case MSG_CAMERA_FEEDBACK:
    case MSG_CAMERA_INFORMATION:
    case MSG_CAMERA_SETTINGS:
    case MSG_CAMERA_CAPTURE_STATUS:
        return try_send_camera_message(id);
    default:
        break;
    }
    // Such a message is reported and still counts as sent; returning false would leave it marked
    // and stop every later pass at the same point.
    if (has_no_sender(id)) {
        send_message_unknown(id);
    }
    // The telemetry senders answer the other kinds; until a sender exists the kind
    // counts as sent, as when its data does not exist.
    return true;
}

// Without a camera there is nothing to send, which counts as sent.
bool GCS_MAVLINK::try_send_camera_message(nv_message id)
{
    GCS_Camera *camera = gcs().camera();
    if (camera == nullptr) {
        return true;
    }
    switch (id) {
    case MSG_CAMERA_FEEDBACK:
        if (!check_payload_size(MAVLINK_MSG_ID_CAMERA_FEEDBACK_LEN)) {
            return false;
        }
        camera->send_feedback(chan);
        return true;
    case MSG_CAMERA_INFORMATION:
        if (!check_payload_size(MAVLINK_MSG_ID_CAMERA_INFORMATION_LEN)) {
            return false;
        }
        camera->send_camera_information(chan);
        return true;
    case MSG_CAMERA_SETTINGS:
        if (!check_payload_size(MAVLINK_MSG_ID_CAMERA_SETTINGS_LEN)) {
            return false;
        }
        camera->send_camera_settings(chan);
        return true;
    // Stands for MSG_CAMERA_CAPTURE_STATUS, the only other id that try_send_message() passes on. A
    // camera message added there needs its own case here, or it would go out as a capture status.
    default:
        if (!check_payload_size(MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS_LEN)) {
            return false;
        }
        camera->send_camera_capture_status(chan);
        return true;
    }
}

// --- Radio -------------------------------------------------------------------------

void GCS_MAVLINK::handle_radio_status(const mavlink_message_t &msg, bool)
{
    mavlink_radio_status_t packet;
    mavlink_msg_radio_status_decode(&msg, &packet);
    const uint32_t now = NV_HAL::millis();
    last_radio_status.rssi = packet.rssi;
    last_radio_status.received_ms = now;
    // A remote strength of 0 does not count as hearing from the far end, so its time stamp stays
    // as it was.
    if (packet.remrssi != 0) {
        last_radio_status.remrssi_ms = now;
    }
    last_radio_status.txbuf = packet.txbuf;
    last_txbuf = packet.txbuf;

    constexpr uint16_t MAX_SLOWDOWN_MS = 2000;
    // Adjusts the delay added to every bucket interval by how free the radio's transmit buffer is.
    // Below 20 each report adds 60 ms, from 20 to 49 it adds 20, and from 50 to 90 nothing
    // changes. The limit is tested before the step, so 1980 can still become 2040.
    if (packet.txbuf < 20) {
        if (stream_slowdown_ms < MAX_SLOWDOWN_MS) {
            stream_slowdown_ms = uint16_t(stream_slowdown_ms + 60);
        }
    } else if (packet.txbuf < 50) {
        if (stream_slowdown_ms < MAX_SLOWDOWN_MS) {
            stream_slowdown_ms = uint16_t(stream_slowdown_ms + 20);
        }
    } else if (packet.txbuf > 95) {
        // Recovery is faster while the delay is large: 210 drops to 170, then to 150. Steps that
        // would pass 0 stop there, as the value is unsigned.
        const uint16_t step = stream_slowdown_ms > 200 ? 40 : 20;
        stream_slowdown_ms = stream_slowdown_ms > step ? uint16_t(stream_slowdown_ms - step) : 0;
    } else if (packet.txbuf > 90) {
        stream_slowdown_ms = stream_slowdown_ms > 20 ? uint16_t(stream_slowdown_ms - 20) : 0;
    }
}

// Scales the strength to 0..1, so 127 gives 0.5 and 254 gives 1. The result is 0 if no report has
// arrived, the last is over five seconds old, or the strength is 255, so 0 does not tell a missing
// radio from a very weak signal.
float GCS_MAVLINK::telemetry_radio_rssi()
{
    if (last_radio_status.received_ms == 0 || NV_HAL::millis() - last_radio_status.received_ms > 5000 ||
        last_radio_status.rssi == 255) {
        return 0;
    }
    return float(last_radio_status.rssi) / 254.0f;
}

// --- Message-interval commands and streams -----------------------------------------

MAV_RESULT GCS_MAVLINK::handle_command_set_message_interval(const mavlink_command_int_t &packet)
{
    uint32_t mavlink_id;
    int32_t interval_us;
    // The id must be a whole number, while a fraction of a microsecond in the interval is simply
    // cut off.
    if (!message_id_of(packet.param1, mavlink_id) ||
        !float_to_integer(packet.param2, interval_us, Fraction::truncate)) {
        return MAV_RESULT_DENIED;
    }
    return set_message_interval(mavlink_id, interval_us);
}

MAV_RESULT GCS_MAVLINK::handle_command_get_message_interval(const mavlink_command_int_t &packet)
{
    uint32_t mavlink_id;
    if (!message_id_of(packet.param1, mavlink_id)) {
        return MAV_RESULT_DENIED;
    }
    // Checked before any reply is written; the temporary rejection tells the sender it may ask
    // again.
    if (txspace() < 2 * packet_overhead() + MAVLINK_MSG_ID_MESSAGE_INTERVAL_LEN) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    if (mavlink_id > UINT16_MAX) {
        // MESSAGE_INTERVAL's id field would truncate it into another message's id.
        gcs().send_text(MAV_SEVERITY_INFO, "No nv_message for mavlink id (%u)", unsigned(mavlink_id));
        return MAV_RESULT_FAILED;
    }
    const nv_message id = mavlink_id_to_nv_message_id(mavlink_id);
    if (id == MSG_LAST) {
        // The reply's interval field separates the cases: 0 for a message this system does not
        // know, -1 for one that is known but not being sent.
        mavlink_msg_message_interval_send(chan, 0, uint16_t(mavlink_id));
        return MAV_RESULT_FAILED;
    }
    uint16_t interval_ms;
    // The order matters: `interval_ms` is set only when the call returns true, so it must not be
    // read before that.
    if (!get_nv_message_interval(id, interval_ms) || interval_ms == 0) {
        mavlink_msg_message_interval_send(chan, -1, uint16_t(mavlink_id));
        return MAV_RESULT_ACCEPTED;
    }
    // Back to microseconds; the longest interval, 60000 ms, gives 60000000 and fits in 32 bits.
    mavlink_msg_message_interval_send(chan, int32_t(interval_ms) * 1000, uint16_t(mavlink_id));
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_request_message(const mavlink_command_int_t &packet)
{
    uint32_t mavlink_id;
    if (!message_id_of(packet.param1, mavlink_id)) {
        return MAV_RESULT_DENIED;
    }
    const nv_message id = mavlink_id_to_nv_message_id(mavlink_id);
    if (id == MSG_LAST) {
        return MAV_RESULT_FAILED;
    }
    // Accepted means queued: the message goes out in a later send pass, once, and its regular
    // interval is unchanged.
    send_message(id);
    return MAV_RESULT_ACCEPTED;
}

void GCS_MAVLINK::handle_request_data_stream(const mavlink_message_t &msg)
{
    // This port option keeps a ground station from changing the configured stream rates.
    if ((port_state.options & OPTION_NOSTREAMOVERRIDE) != 0) {
        return;
    }
    mavlink_request_data_stream_t packet;
    mavlink_msg_request_data_stream_decode(&msg, &packet);
    if (packet.start_stop > 1) {
        return;
    }
    // A stop request becomes rate 0, which turns the stream's messages off.
    const int16_t rate = packet.start_stop == 1 ? int16_t(packet.req_message_rate) : 0;
    using P = GCS_MAVLINK_Parameters;
    P::streams stream;
    switch (packet.req_stream_id) {
    case 0:
        for (uint8_t s = 0; s < P::NUM_STREAMS; s++) {
            // A request for all streams leaves the parameter stream's rate alone, so it does not
            // disturb parameter transfers.
            if (s != P::STREAM_PARAMS) {
                set_stream_rate(P::streams(s), rate);
            }
        }
        return;
    case 1:
        stream = P::STREAM_RAW_SENSORS;
        break;
    case 2:
        stream = P::STREAM_EXTENDED_STATUS;
        break;
    case 3:
        stream = P::STREAM_RC_CHANNELS;
        break;
    case 4:
        // The rate is stored, but no message follows it, as this stream's list is empty.
        stream = P::STREAM_RAW_CONTROLLER;
        break;
    case 6:
        stream = P::STREAM_POSITION;
        break;
    case 10:
        stream = P::STREAM_EXTRA1;
        break;
    case 11:
        stream = P::STREAM_EXTRA2;
        break;
    case 12:
        stream = P::STREAM_EXTRA3;
        break;
    // Leaves before `stream` is used, since it has no value for an id without a case.
    default:
        return;
    }
    set_stream_rate(stream, rate);
}
