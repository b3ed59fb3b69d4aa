/*
 * Runs one DroneCAN node on one CAN driver. init builds the node's identity, memory pool and id
 * server, announces the node and then starts a thread, whose loop processes the bus and sends the
 * periodic broadcasts, the stored parameter requests and the servo commands. Output values come in
 * through SRV_push_servos, which sends ESC commands at once but leaves servo commands to the loop;
 * both paths share the output channels under one semaphore. Parameter reads and parameter saves on
 * other nodes have one slot each, in which a non-null callback marks a request as open.
 */
#include "can/dronecan/dronecan_node.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/can_manager.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "io/notify/notify.h"
#include "io/relay/relay.h"
#include "io/srv_channel/srv_channel.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/battery/battery_monitor_dronecan.h"

namespace {

constexpr const char *LOG_TAG = "DroneCAN";
// The node's name: a reverse-domain prefix and the driver index.
constexpr const char *NODE_NAME_PREFIX = "org.raviri.fc";
constexpr uint8_t NODE_NAME_MAX = 80;
constexpr uint32_t THREAD_STACK = 4096;
constexpr uint8_t START_ANNOUNCEMENTS = 5;
// The start's announcements wait in slices, between which the main thread's delay
// callback keeps the ground-station link alive.
constexpr uint32_t START_SLICE_MS = 10;
constexpr uint32_t NODE_STATUS_PERIOD_MS = 1000;
constexpr uint32_t SAFETY_STATE_PERIOD_MS = 500;
constexpr uint32_t LOG_PERIOD_MS = 1000;
// The largest value of the signed 14-bit field that carries a raw ESC command, 2^13 - 1. Both
// scalings in SRV_send_esc clamp to it.
constexpr int16_t ESC_RAW_MAX = 8191;
constexpr uint8_t SAFETY_STATUS_OFF = 255;
constexpr uint8_t SAFETY_STATUS_ON = 0;
constexpr uint8_t ARMING_STATUS_ARMED = 255;
constexpr uint8_t ARMING_STATUS_DISARMED = 0;
constexpr uint8_t ACTUATOR_COMMAND_UNITLESS = 0;
constexpr uint8_t ACTUATOR_COMMAND_PWM = 4;
constexpr uint8_t LOG_MESSAGE_SEVERITY = 6;
constexpr float KELVIN_OFFSET = 273.15f;

// The notification flag bytes that make the bits of the vehicle-state word, bit i from
// byte VEHICLE_STATE_BYTES[i].
constexpr uint8_t VEHICLE_STATE_BYTES[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

void log(NV_CANManager::LogLevel level, const char *text)
{
    NV::can().log_text(level, LOG_TAG, "%s", text);
}

// The comparison is made in int, before the narrowing, so a negative parameter becomes lo instead
// of wrapping: -3 with a range from 0 gives 0, not 253. lo and hi must themselves fit in 0 to 255.
uint8_t clamp_u8(int value, int lo, int hi)
{
    return uint8_t(value < lo ? lo : (value > hi ? hi : value));
}

}  // namespace

// The last value of a row is the default. With both output masks at 0 no servo or ESC is driven
// until the user sets bits. A rate of 0 does not mean the same everywhere: NTF_RT and RLY_RT stop
// their messages, while SRV_RT lifts the limit and lets the loop send on each pass.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_DroneCAN_Node::var_info[] = {
    PARAM_ROW("NODE", 1, NV_DroneCAN_Node, _node, 10),
    PARAM_ROW("SRV_BM", 2, NV_DroneCAN_Node, _servo_bm, 0),
    PARAM_ROW("ESC_BM", 3, NV_DroneCAN_Node, _esc_bm, 0),
    PARAM_ROW("SRV_RT", 4, NV_DroneCAN_Node, _servo_rate_hz, 50),
    PARAM_ROW("OPTION", 5, NV_DroneCAN_Node, _options, 0),
    PARAM_ROW("NTF_RT", 6, NV_DroneCAN_Node, _notify_state_hz, 20),
    PARAM_ROW("ESC_OF", 7, NV_DroneCAN_Node, _esc_offset, 0),
    PARAM_ROW("POOL", 8, NV_DroneCAN_Node, _pool_size, 8192),
    PARAM_ROW("ESC_RV", 9, NV_DroneCAN_Node, _esc_rv, 0),
    PARAM_ROW("RLY_RT", 10, NV_DroneCAN_Node, _relay_loop_hz, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_DroneCAN_Node::NV_DroneCAN_Node(uint8_t driver_index)
    : _driver_index(driver_index),
      _canard_iface(driver_index),
      _dna_server(*this, _canard_iface, driver_index),
      _sensors(*this, driver_index)
{
    NV_Param::setup_object_defaults(this, var_info);
    NV::can().log_text(NV_CANManager::LOG_INFO, LOG_TAG, "NV_DroneCAN constructed\n\r");
}

NV_DroneCAN_Node *NV_DroneCAN_Node::get_node(uint8_t driver_index)
{
    // The cast is unchecked, so the driver registered under this index has to be an
    // NV_DroneCAN_Node. A null pointer stays null, and callers must test for it.
    return static_cast<NV_DroneCAN_Node *>(NV_DroneCAN::get_dronecan(driver_index));
}

// --- Start-up -----------------------------------------------------------------------

void NV_DroneCAN_Node::init(uint8_t driver_index, bool enable_filters)
{
    (void)enable_filters;
    // The interface, the id server and the sensors were bound to a port in the constructor, so the
    // index given here can only confirm that port, not choose another.
    if (driver_index != _driver_index) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: init called with wrong driver_index");
        return;
    }
    if (_initialized) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: init called more than once\n\r");
        return;
    }
    char name[NODE_NAME_MAX + 1];
    const int name_len = snprintf(name, sizeof(name), "%s:%u", NODE_NAME_PREFIX, unsigned(driver_index));
    // snprintf returns the length the full text would have had, not what it stored, and a negative
    // number on error. The clamp keeps the copy below inside both the buffer and the length field.
    _node_info.name.len = uint8_t(name_len < 0 ? 0 : (name_len > NODE_NAME_MAX ? NODE_NAME_MAX : name_len));
    memcpy(_node_info.name.data, name, _node_info.name.len);
    _node_info.software_version.major = 1;
    _node_info.software_version.minor = 0;
    _node_info.hardware_version.major = 1;
    _node_info.hardware_version.minor = 0;

    // The order of the steps from here matters: the pool comes before anything that sends or
    // receives, the unique id before the id server that records it, and the message settings
    // before the first announcement. A step that fails ends init without a running node thread.
    if (!allocate_pool()) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: Failed to allocate memory pool\n\r");
        return;
    }
    uint8_t uid[16] = {};
    // Goes in as the size of the buffer and is then used as the length of the id, which may be
    // shorter than 16 bytes.
    uint8_t uid_len = sizeof(uid);
    if (!init_unique_id(uid, uid_len)) {
        return;
    }
    if (!_dna_server.init(uid, uid_len, uint8_t(_node.get()))) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: Failed to start DNA Server\n\r");
        return;
    }
    _sensors.subscribe();
    apply_message_settings();

    // The node is visible, and nodes can be given ids, before its thread starts.
    EXPECT_DELAY_MS(START_ANNOUNCEMENTS * NODE_STATUS_PERIOD_MS + 100);
    // Each round sends one status and then works the bus for 100 slices of 10 ms, so the five
    // rounds take about 5 s. The expected delay announced above covers this with 100 ms to spare.
    for (uint8_t i = 0; i < START_ANNOUNCEMENTS; i++) {
        publish_node_status();
        for (uint32_t waited = 0; waited < NODE_STATUS_PERIOD_MS; waited += START_SLICE_MS) {
            // The node's thread does not exist yet, so the bus has to be processed here for the
            // announcements to go out and for id requests to be answered.
            _canard_iface.process(START_SLICE_MS);
            // The delay callback belongs to the main thread; an init that runs in another thread
            // must not call it.
            if (hal.scheduler->in_main_thread()) {
                hal.scheduler->call_delay_cb();
            }
        }
    }

    snprintf(_thread_name, sizeof(_thread_name), "dronecan_%u", unsigned(driver_index));
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&NV_DroneCAN_Node::loop, NV_DroneCAN_Node), _thread_name,
                                      THREAD_STACK, NV_HAL::Scheduler::PRIORITY_CAN, 0)) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: couldn't create thread\n\r");
        return;
    }
    // Set last because the new thread may run at once: loop waits for this flag before it touches
    // the bus, so init and the thread do not process the interface at the same time.
    _initialized = true;
    log(NV_CANManager::LOG_INFO, "DroneCAN: init done\n\r");
}

bool NV_DroneCAN_Node::allocate_pool()
{
    // The size is rounded down to whole 32-bit words: 8190 becomes 8188 bytes, or 2047 words. A
    // negative size counts as 0, and a size below 4 also ends as 0, which fails the start.
    const int32_t bytes = _pool_size.get() < 0 ? 0 : (int32_t(_pool_size.get()) / 4) * 4;
    if (bytes == 0) {
        return false;
    }
    // Allocated as words rather than bytes so that the pool is aligned for 32-bit access. A failed
    // allocation gives null instead of an exception.
    _mem_pool = new (std::nothrow) uint32_t[size_t(bytes) / 4];
    if (_mem_pool == nullptr) {
        return false;
    }
    // The interface works in this memory from here on, so the array must stay allocated for as
    // long as the interface is in use.
    _canard_iface.init(_mem_pool, size_t(bytes), uint8_t(_node.get()));
    return true;
}

// The board's unique id with the node id added to its last byte, so that two ports of
// one board differ.
bool NV_DroneCAN_Node::init_unique_id(uint8_t uid[16], uint8_t &len)
{
    // A length of 0 is refused as well, because the next step writes to the byte at len - 1.
    if (!hal.util->get_system_id_unformatted(uid, len) || len == 0) {
        return false;
    }
    // The sum wraps within the byte: 250 with node id 10 becomes 4. Changing the node id therefore
    // also changes the unique id that other nodes see.
    uid[len - 1] = uint8_t(uid[len - 1] + uint8_t(_node.get()));
    // The same changed id goes into the node information and, through uid, into the id server's
    // record, so the two agree about this node.
    memcpy(_node_info.hardware_version.unique_id, uid, len);
    return true;
}

// On CAN a lower priority number wins the bus. ESC commands (7) and servo commands (8) therefore
// go ahead of status and statistics (31). Their timeouts are also the shortest, 2 and 5 ms, since
// an old output value is worth less than the next one, whereas a status message may wait a second.
void NV_DroneCAN_Node::apply_message_settings()
{
    _node_status_pub.set_priority(31);
    _node_status_pub.set_timeout_ms(1000);
    _stats_pub.set_priority(31);
    _stats_pub.set_timeout_ms(3000);
    _can_stats_pub.set_priority(31);
    _can_stats_pub.set_timeout_ms(3000);
    _esc_raw_pub.set_priority(7);
    _esc_raw_pub.set_timeout_ms(2);
    _act_out_array_pub.set_priority(8);
    _act_out_array_pub.set_timeout_ms(5);
    _relay_hardpoint_pub.set_priority(24);
    _relay_hardpoint_pub.set_timeout_ms(20);
    _safety_state_pub.set_priority(24);
    _safety_state_pub.set_timeout_ms(20);
    _arming_status_pub.set_priority(24);
    _arming_status_pub.set_timeout_ms(20);
    _notify_state_pub.set_priority(24);
    _notify_state_pub.set_timeout_ms(20);
    _rgb_led_pub.set_priority(24);
    _rgb_led_pub.set_timeout_ms(20);
    _buzzer_pub.set_priority(24);
    _buzzer_pub.set_timeout_ms(20);
    _rtcm_stream_pub.set_priority(24);
    _rtcm_stream_pub.set_timeout_ms(20);
    _param_get_set_client.set_priority(24);
    _param_get_set_client.set_timeout_ms(20);
    _param_save_client.set_priority(24);
    _param_save_client.set_timeout_ms(20);
    _restart_node_client.set_priority(16);
    _restart_node_client.set_timeout_ms(1000);
    _node_info_server.set_timeout_ms(20);
    // These must be set before the first announcement, which init sends right after this method.
    // The same structure is later copied into the answers to node information requests.
    _node_status.health = uavcan_protocol_NodeStatus::HEALTH_OK;
    _node_status.mode = uavcan_protocol_NodeStatus::MODE_OPERATIONAL;
    _node_status.sub_mode = 0;
}

bool NV_DroneCAN_Node::add_interface(NV_HAL::CANIface *can_iface)
{
    if (!_canard_iface.add_interface(can_iface)) {
        log(NV_CANManager::LOG_ERROR, "DroneCAN: can't add DroneCAN interface\n\r");
        return false;
    }
    // Stored only once the bus interface has accepted it. The position in this array is the
    // interface number reported in the CAN statistics, and the entry at 0 is the one that logging
    // writes.
    _ifaces[_num_ifaces++] = can_iface;
    return true;
}

bool NV_DroneCAN_Node::add_11bit_driver(CANSensor *sensor)
{
    return _canard_iface.add_11bit_driver(sensor);
}

bool NV_DroneCAN_Node::write_aux_frame(NV_HAL::CANFrame &out_frame, uint64_t timeout_us)
{
    if (out_frame.isExtended()) {
        return false;  // extended identifiers are the node's own
    }
    return _canard_iface.write_aux_frame(out_frame, timeout_us);
}

// --- Node thread --------------------------------------------------------------------

void NV_DroneCAN_Node::loop()
{
    while (!_initialized) {
        hal.scheduler->delay_microseconds(1000);
    }
    for (;;) {
        // The pause gives other threads time on each pass, even when the calls below find nothing
        // to do.
        hal.scheduler->delay_microseconds(100);
        _canard_iface.process(1);
        safety_state_send();
        notify_state_send();
        // The timeout is checked before sending, so a request that has already expired is dropped
        // rather than sent late.
        check_parameter_timeout();
        send_parameter_request();
        send_parameter_save_request();
        send_node_status();
        _dna_server.verify_nodes();
        logging();
        if (_servo_mask != 0) {
            const uint32_t now = NV_HAL::micros();
            const int16_t rate = _servo_rate_hz.get();
            // At the default 50 Hz the gap is 20000 us. Testing the rate for zero or less first
            // also protects the division. The time is kept even if no output was pending.
            if (rate <= 0 || now - _actuator_last_send_us >= 1000000U / uint32_t(rate)) {
                SRV_send_actuator();
                _actuator_last_send_us = now;
            }
        }
        relay_hardpoint_send();
    }
}

void NV_DroneCAN_Node::send_node_status()
{
    const uint32_t now = NV_HAL::millis();
    // Unsigned subtraction keeps this right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512 ms. The other periodic senders rely on the same rule.
    if (now - _node_status_last_send_ms < NODE_STATUS_PERIOD_MS) {
        return;
    }
    publish_node_status();
}

void NV_DroneCAN_Node::publish_node_status()
{
    // The time is noted here and not in send_node_status, so the announcements made by init count
    // too and the loop's first status follows a full period after the last of them.
    _node_status_last_send_ms = NV_HAL::millis();
    _node_status.uptime_sec = _node_status_last_send_ms / 1000;
    _node_status_pub.broadcast(_node_status);
    if (option_is_set(ENABLE_STATS)) {
        send_statistics();
    }
}

void NV_DroneCAN_Node::send_statistics()
{
    const CanardInterface::Statistics s = _canard_iface.get_statistics();
    dronecan_protocol_Stats stats{};
    stats.tx_frames = s.tx_frames;
    // The message field has 16 bits, so the count wraps: 65537 errors are sent as 1. The casts in
    // the per-interface message below act the same way, and a receiver should compare differences
    // rather than totals.
    stats.tx_errors = uint16_t(s.tx_errors);
    stats.rx_frames = s.rx_frames;
    stats.rx_error_oom = s.rx_error_oom;
    stats.rx_error_internal = s.rx_error_internal;
    stats.rx_error_missed_start = s.rx_error_missed_start;
    stats.rx_error_wrong_toggle = s.rx_error_wrong_toggle;
    stats.rx_error_short_frame = s.rx_error_short_frame;
    stats.rx_error_bad_crc = s.rx_error_bad_crc;
    stats.rx_ignored_wrong_address = s.rx_ignored_wrong_address;
    stats.rx_ignored_not_wanted = s.rx_ignored_not_wanted;
    stats.rx_ignored_unexpected_tid = s.rx_ignored_unexpected_tid;
    _stats_pub.broadcast(stats);
    for (uint8_t i = 0; i < _num_ifaces; i++) {
        const NV_HAL::CANIface::bus_stats_t *b = _ifaces[i]->get_statistics();
        if (b == nullptr) {
            continue;
        }
        dronecan_protocol_CanStats can_stats{};
        can_stats.interface = i;
        can_stats.tx_requests = b->tx_requests;
        can_stats.tx_rejected = uint16_t(b->tx_rejected);
        can_stats.tx_overflow = uint16_t(b->tx_overflow);
        can_stats.tx_success = uint16_t(b->tx_success);
        can_stats.tx_timedout = uint16_t(b->tx_timedout);
        can_stats.tx_abort = uint16_t(b->tx_abort);
        can_stats.rx_received = b->rx_received;
        can_stats.rx_overflow = uint16_t(b->rx_overflow);
        can_stats.rx_errors = uint16_t(b->rx_errors);
        can_stats.busoff_errors = uint16_t(b->num_busoff_err);
        _can_stats_pub.broadcast(can_stats);
    }
}

void NV_DroneCAN_Node::logging()
{
    const uint32_t now = NV_HAL::millis();
    if (now - _last_log_ms < LOG_PERIOD_MS) {
        return;
    }
    // Noted before the checks below, so a node that has nothing to log tests for it once a second
    // and not on each pass.
    _last_log_ms = now;
    NV_Logger *logger = NV_Logger::get_singleton();
    // Only the node on driver 0 writes this record, and only for its first interface.
    if (_driver_index != 0 || _num_ifaces == 0 || logger == nullptr) {
        return;
    }
    const NV_HAL::CANIface::bus_stats_t *b = _ifaces[0]->get_statistics();
    if (b == nullptr) {
        return;
    }
    // The labels, units, multipliers and types have 15 places each, in the order of the values
    // that follow. A new value needs a place in all four strings, and its type letter must match
    // its width.
    logger->WriteStreaming("CANS", "TimeUS,I,T,Trq,Trej,Tov,Tto,Tab,R,Rov,Rer,Bo,Etx,Stx,Ftx", "s#-------------",
                           "F--------------", "QBIIIIIIIIIIIII", NV_HAL::micros64(), _driver_index, b->tx_success,
                           b->tx_requests, b->tx_rejected, b->tx_overflow, b->tx_timedout, b->tx_abort,
                           b->rx_received, b->rx_overflow, b->rx_errors, b->num_busoff_err, _esc_send_count,
                           _srv_send_count, _fail_send_count);
}

// --- Outputs ------------------------------------------------------------------------

void NV_DroneCAN_Node::SRV_push_servos()
{
    // Held through the ESC message as well, so that the node's thread cannot read or clear the
    // channels while they are being filled.
    WITH_SEMAPHORE(_output_sem);
    for (uint8_t i = 0; i < NUM_OUTPUTS; i++) {
        // A channel used as a GPIO has no pulse to send. It is not marked pending, so it triggers
        // no ESC message and is left out of the servo commands.
        if (SRV_Channels::channel_function(i) == SRV_Channel::k_GPIO) {
            continue;
        }
        _outputs[i].pulse = SRV_Channels::srv_channel(i)->get_output_pwm();
        _outputs[i].esc_pending = true;
        _outputs[i].servo_pending = true;
    }
    // The masks are rebuilt from the parameters on each push, so a changed parameter or safety
    // switch takes effect with the next push.
    _servo_mask = uint32_t(_servo_bm.get());
    _esc_mask = uint32_t(_esc_bm.get());
    if (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        const NV_BoardConfig *board = NV_BoardConfig::get_singleton();
        // While the safety switch holds the outputs, only the channels that the board's safety
        // mask leaves live are sent; without a board configuration that is none. For example, an
        // ESC mask of 0x0F with a live mask of 0x03 leaves 0x03.
        const uint32_t live = board != nullptr ? board->get_safety_mask() : 0;
        _servo_mask &= live;
        _esc_mask &= live;
    }
    if (_esc_mask != 0) {
        SRV_send_esc();
    }
}

// The caller holds the output semaphore.
void NV_DroneCAN_Node::SRV_send_esc()
{
    // A slot in the message is a channel number less this offset, which keeps the message short
    // when the ESCs sit on high channels. handle_esc_status adds the same offset back to the index
    // an ESC reports.
    const uint8_t first = clamp_u8(_esc_offset.get(), 0, MAX_ESC_INDEX);
    uint8_t active = 0;
    uint8_t end = first;
    for (uint8_t i = first; i < NUM_OUTPUTS; i++) {
        if ((_esc_mask & (1U << i)) != 0 && _outputs[i].esc_pending) {
            active++;
            end = uint8_t(i + 1);
        }
    }
    if (active > 0) {
        uint16_t esc_min = 0;
        uint16_t esc_max = 0;
        hal.rcout->get_esc_scaling(esc_min, esc_max);
        uavcan_equipment_esc_RawCommand cmd{};
        // The message runs up to the last active channel, and the gaps are filled with 0. With
        // offset 4 and mask 0x50, channels 4 and 6 are active, end is 7, and the three slots hold
        // channel 4, a 0 and channel 6.
        cmd.cmd.len = uint8_t(end - first);
        for (uint8_t k = 0; k < cmd.cmd.len; k++) {
            const uint8_t chan = uint8_t(first + k);
            // No ESC range known yet: the ESC is commanded to stop.
            if ((_esc_mask & (1U << chan)) == 0 || esc_max <= esc_min) {
                cmd.cmd.data[k] = 0;
                continue;
            }
            const float scaled = hal.rcout->scale_esc_to_unity(_outputs[chan].pulse);
            // A reversible ESC uses the full signed range, with 0 as stop: a scaled value of -0.5
            // gives -4095.
            if ((uint32_t(_esc_rv.get()) & (1U << chan)) != 0) {
                const float value = scaled * ESC_RAW_MAX;
                cmd.cmd.data[k] = int16_t(value < -ESC_RAW_MAX ? -ESC_RAW_MAX : (value > ESC_RAW_MAX ? ESC_RAW_MAX : value));
            } else {
                // For a one-way ESC, -1 to 1 is mapped onto 0 to 8191, so the lowest throttle is
                // 0: a scaled value of -0.5 gives 0.5 * 8191 * 0.5, cut to 2047.
                const float value = (scaled + 1.0f) * ESC_RAW_MAX * 0.5f;
                cmd.cmd.data[k] = int16_t(value < 0.0f ? 0.0f : (value > ESC_RAW_MAX ? ESC_RAW_MAX : value));
            }
        }
        if (_esc_raw_pub.broadcast(cmd)) {
            _esc_send_count++;
        } else {
            _fail_send_count++;
        }
        // Transmission is driven from the caller's thread, so the command need not wait for the
        // loop's next pass, which could use up much of its 2 ms timeout.
        _canard_iface.processTx(true);
    }
    // Cleared even if nothing was sent or the broadcast failed: a missed command is not repeated,
    // and the next push brings a newer value.
    for (OutputChannel &o : _outputs) {
        o.esc_pending = false;
    }
}

void NV_DroneCAN_Node::SRV_send_actuator()
{
    // The loop tested the servo mask without this semaphore. The mask is read again below for each
    // channel, so a push in between that clears it simply results in no message.
    WITH_SEMAPHORE(_output_sem);
    uavcan_equipment_actuator_ArrayCommand msg{};
    constexpr uint8_t PER_MESSAGE = sizeof(msg.commands.data) / sizeof(msg.commands.data[0]);
    // Also empties the list, so the same message can be filled again for the channels that are
    // left. One pass may send several messages, each counted on its own.
    auto send = [&] {
        if (_act_out_array_pub.broadcast(msg)) {
            _srv_send_count++;
        } else {
            _fail_send_count++;
        }
        msg.commands.len = 0;
    };
    for (uint8_t i = 0; i < NUM_OUTPUTS; i++) {
        // Only values pushed since the last pass go out. If the pushes stop, so do the servo
        // commands, however high the rate is set.
        if (!_outputs[i].servo_pending || (_servo_mask & (1U << i)) == 0) {
            continue;
        }
        uavcan_equipment_actuator_Command &c = msg.commands.data[msg.commands.len++];
        // Actuator ids count from 1, while channels and mask bits count from 0: bit 0 is actuator
        // 1.
        c.actuator_id = uint8_t(i + 1);
        if (option_is_set(USE_ACTUATOR_PWM)) {
            c.command_type = ACTUATOR_COMMAND_PWM;
            c.command_value = float(_outputs[i].pulse);
        } else {
            // Maps 1000 to 2000 us onto -1 to 1 with 1500 us as 0, so 1250 us becomes -0.5. Pulses
            // outside that range are held at the ends; the PWM option above sends them unchanged.
            const float value = (float(_outputs[i].pulse) - 1000.0f) / 500.0f - 1.0f;
            c.command_type = ACTUATOR_COMMAND_UNITLESS;
            c.command_value = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
        }
        if (msg.commands.len == PER_MESSAGE) {
            send();
        }
    }
    if (msg.commands.len > 0) {
        send();
    }
    for (OutputChannel &o : _outputs) {
        o.servo_pending = false;
    }
}

// --- Broadcast state ----------------------------------------------------------------

void NV_DroneCAN_Node::safety_state_send()
{
    const uint32_t now = NV_HAL::millis();
    if (now - _safety_state_last_send_ms < SAFETY_STATE_PERIOD_MS) {
        return;
    }
    _safety_state_last_send_ms = now;
    const NV_HAL::Util::safety_state state = hal.util->safety_switch_state();
    norvane_indication_SafetyState safety{};
    // A non-zero mask counts as safety off even when the switch is on, because the bits that
    // remain are channels the safety mask keeps live, and those can move. With no live channel and
    // a switch state that is neither armed nor disarmed, no safety state is sent.
    if (_servo_mask != 0 || _esc_mask != 0 || state == NV_HAL::Util::SAFETY_ARMED) {
        safety.status = SAFETY_STATUS_OFF;
        _safety_state_pub.broadcast(safety);
    } else if (state == NV_HAL::Util::SAFETY_DISARMED) {
        safety.status = SAFETY_STATUS_ON;
        _safety_state_pub.broadcast(safety);
    }
    uavcan_equipment_safety_ArmingStatus arming{};
    arming.status = hal.util->get_soft_armed() ? ARMING_STATUS_ARMED : ARMING_STATUS_DISARMED;
    _arming_status_pub.broadcast(arming);
}

uint64_t NV_DroneCAN_Node::vehicle_state_word() const
{
    // The flags are read as raw bytes, so the table depends on the layout of the flags structure,
    // which must be at least 27 bytes long. Moving a member there changes the meaning of the bits
    // sent.
    uint8_t flag_bytes[sizeof(NV_Notify::flags)];
    memcpy(flag_bytes, &NV_Notify::flags, sizeof(flag_bytes));
    uint64_t word = 0;
    for (uint8_t bit = 0; bit < sizeof(VEHICLE_STATE_BYTES); bit++) {
        // Bits follow the position in the table and not the byte number: byte 4 sets bit 1, and
        // byte 14 sets bit 10. The 22 entries fill bits 0 to 21.
        if (flag_bytes[VEHICLE_STATE_BYTES[bit]] != 0) {
            word |= 1ULL << bit;
        }
    }
    return word;
}

void NV_DroneCAN_Node::notify_state_send()
{
    const int16_t rate = _notify_state_hz.get();
    const uint32_t now = NV_HAL::millis();
    // The period is cut to whole milliseconds: 20 Hz gives 50 ms, 30 Hz gives 33 ms, and a rate
    // above 1000 gives 0, which sends on each pass.
    if (rate <= 0 || now - _notify_state_last_send_ms < 1000U / uint32_t(rate)) {
        return;
    }
    _notify_state_last_send_ms = now;
    norvane_indication_NotifyState msg{};
    msg.vehicle_state = vehicle_state_word();
    msg.aux_data_type = 0;  // the heading
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    const float yaw_deg = ahrs != nullptr ? degrees(ahrs->get_yaw()) : 0.0f;
    const uint16_t heading = notify_heading(yaw_deg);
    msg.aux_data.len = 2;
    // Low byte first; the length set above must match the two bytes written.
    msg.aux_data.data[0] = uint8_t(heading);
    msg.aux_data.data[1] = uint8_t(heading >> 8);
    _notify_state_pub.broadcast(msg);
}

// Whole degrees of 360 - yaw, not wrapped: a yaw of -10.5 degrees is 370.
uint16_t NV_DroneCAN_Node::notify_heading(float yaw_deg)
{
    // The fraction is dropped before the multiplication, so a yaw of -10.5 is sent as 37000. For a
    // yaw from -180 to 180 degrees the result lies between 18000 and 54000 and fits in 16 bits.
    return uint16_t(int32_t(360.0f - yaw_deg) * 100);
}

void NV_DroneCAN_Node::relay_hardpoint_send()
{
    const int16_t rate = _relay_loop_hz.get();
    const uint32_t now = NV_HAL::millis();
    if (rate <= 0 || now - _relay_last_send_ms < 1000U / uint32_t(rate)) {
        return;
    }
    _relay_last_send_ms = now;
    const NV_Relay *relay = NV_Relay::get_singleton();
    uavcan_equipment_hardpoint_Command cmd{};
    // The relay index is kept between calls, so that successive calls can step through the relays,
    // with at most one command sent per period. When there is nothing to send, the time has still
    // been noted and the next try waits a full period.
    if (relay != nullptr && relay->dronecan.populate_next_command(_relay_last_index, cmd)) {
        _relay_hardpoint_pub.broadcast(cmd);
    }
}

void NV_DroneCAN_Node::broadcast(const uavcan_equipment_hardpoint_Command &msg)
{
    _relay_hardpoint_pub.broadcast(msg);
}

void NV_DroneCAN_Node::broadcast_lights(const uavcan_equipment_indication_LightsCommand &msg)
{
    _rgb_led_pub.broadcast(msg);
}

void NV_DroneCAN_Node::broadcast_beep(const uavcan_equipment_indication_BeepCommand &msg)
{
    _buzzer_pub.broadcast(msg);
}

bool NV_DroneCAN_Node::broadcast_rtcm(const uavcan_equipment_gnss_RTCMStream &msg)
{
    return _rtcm_stream_pub.broadcast(msg);
}

// --- Received messages --------------------------------------------------------------

void NV_DroneCAN_Node::handle_button(const CanardRxTransfer &, const norvane_indication_Button &msg)
{
    if (msg.button != norvane_indication_Button::BUTTON_SAFETY) {
        return;
    }
    NV_BoardConfig *board = NV_BoardConfig::get_singleton();
    // The board configuration decides from the press time whether this press counts; only then is
    // the safety state changed.
    if (board == nullptr || !board->safety_button_handle_pressed(msg.press_time)) {
        return;
    }
    // An accepted press toggles the state: armed goes to safety on, anything else to safety off.
    if (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_ARMED) {
        hal.rcout->force_safety_on();
    } else {
        hal.rcout->force_safety_off();
    }
}

void NV_DroneCAN_Node::handle_traffic_report(const CanardRxTransfer &,
                                             const norvane_equipment_trafficmonitor_TrafficReport &)
{
    // Taken off the bus so that it is not counted as unwanted; no consumer here.
}

void NV_DroneCAN_Node::handle_actuator_status(const CanardRxTransfer &, const uavcan_equipment_actuator_Status &msg)
{
    NV_Logger *logger = NV_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    logger->Write_ServoStatus(NV_HAL::micros64(), msg.actuator_id, msg.position, msg.force, msg.speed,
                              msg.power_rating_pct, 0, 0, 0, 0, 0, 0);
}

void NV_DroneCAN_Node::handle_esc_status(const CanardRxTransfer &, const uavcan_equipment_esc_Status &msg)
{
    // Added in more than 8 bits, so a large reported index cannot wrap round onto a valid ESC.
    // With an offset of 4, ESC index 2 is output 6, the same channel that SRV_send_esc put in slot
    // 2.
    const uint16_t index = uint16_t(clamp_u8(_esc_offset.get(), 0, MAX_ESC_INDEX) + msg.esc_index);
    if (index > MAX_ESC_INDEX) {
        return;
    }
    const uint8_t esc = uint8_t(index);
    update_rpm(esc, float(msg.rpm), float(msg.error_count));
    TelemetryData t{};
    uint16_t present = 0;
    // A NaN means the ESC does not measure the value. It is left out of the present bits, so that
    // the zero in t is not taken for a reading; converting a NaN to an integer would also be
    // undefined.
    if (!isnan(msg.temperature)) {
        // A float16 reaches 65504 K: the centidegrees are kept within their 16 bits.
        const float cdeg = (msg.temperature - KELVIN_OFFSET) * 100.0f;
        // 300 K gives 2685 centidegrees. The upper limit of 32767 is reached at about 601 K.
        t.temperature_cdeg = int16_t(cdeg < -32768.0f ? -32768.0f : (cdeg > 32767.0f ? 32767.0f : cdeg));
        present |= TEMPERATURE;
    }
    if (!isnan(msg.voltage)) {
        t.voltage = msg.voltage;
        present |= VOLTAGE;
    }
    if (!isnan(msg.current)) {
        t.current = msg.current;
        present |= CURRENT;
    }
    update_telem_data(esc, t, present);
}

void NV_DroneCAN_Node::handle_debug(const CanardRxTransfer &transfer, const uavcan_protocol_debug_LogMessage &msg)
{
    // The message text carries a length and no terminator. The extra zeroed byte ends the string
    // even when the field is full.
    char text[sizeof(msg.text.data) + 1] = {};
    memcpy(text, msg.text.data, msg.text.len < sizeof(msg.text.data) ? msg.text.len : sizeof(msg.text.data));
    // With CAN logging turned off, the text goes to the onboard log and not to the ground station.
    if (NV::can().get_log_level() == NV_CANManager::LOG_NONE) {
        if (NV_Logger *logger = NV_Logger::get_singleton()) {
            logger->Write_MessageF("CAN[%u] %s", unsigned(transfer.source_node_id), text);
        }
        return;
    }
    NV_HAL::gcs_send_text(LOG_MESSAGE_SEVERITY, "CAN[%u] %s", unsigned(transfer.source_node_id), text);
}

void NV_DroneCAN_Node::handle_node_info_request(const CanardRxTransfer &transfer,
                                                const uavcan_protocol_GetNodeInfoRequest &)
{
    // The uptime is refreshed here because the stored status may be up to a period old, and the
    // answer should carry the current value.
    _node_status.uptime_sec = NV_HAL::millis() / 1000;
    _node_info.status = _node_status;
    _node_info_server.respond(transfer, _node_info);
}

// --- Other nodes' parameters --------------------------------------------------------

bool NV_DroneCAN_Node::get_parameter_on_node(uint8_t node_id, const char *name, ParamIntCallback *callback)
{
    WITH_SEMAPHORE(_param_sem);
    // One request can be open at a time. The caller gets false while another waits for its answer
    // and has to try again later.
    if (_param_request.callback != nullptr) {
        return false;
    }
    _param_request.node_id = node_id;
    strncpy(_param_request.name, name, sizeof(_param_request.name) - 1);
    _param_request.name[sizeof(_param_request.name) - 1] = '\0';
    _param_request.value = uavcan_protocol_param_Value{};
    // An empty value makes the request a read. handle_param_get_set_response later puts an integer
    // here to turn the same slot into a write.
    _param_request.value.union_tag = uavcan_protocol_param_Value::TAG_empty;
    _param_request.sent = false;
    _param_request.callback = callback;
    // The timeout runs from now and not from the sending. This method only stores the request; the
    // loop sends it.
    _param_request.request_ms = NV_HAL::millis();
    return true;
}

void NV_DroneCAN_Node::send_parameter_request()
{
    WITH_SEMAPHORE(_param_sem);
    if (_param_request.callback == nullptr || _param_request.sent) {
        return;
    }
    uavcan_protocol_param_GetSetRequest req{};
    req.index = 0;
    req.value = _param_request.value;
    // The stored name is terminated and at most as long as the field.
    req.name.len = uint8_t(strlen(_param_request.name));
    memcpy(req.name.data, _param_request.name, req.name.len);
    _param_get_set_client.request(_param_request.node_id, req);
    // Marked as sent whatever the client reports. A request that did not get out is not repeated,
    // and the timeout frees the slot.
    _param_request.sent = true;
}

void NV_DroneCAN_Node::check_parameter_timeout()
{
    WITH_SEMAPHORE(_param_sem);
    if (_param_request.callback != nullptr && NV_HAL::millis() - _param_request.request_ms > PARAM_RESPONSE_TIMEOUT_MS) {
        // Clearing the callback frees the slot. The callback is not called, so whoever asked is
        // not told about the timeout.
        _param_request.callback = nullptr;
        _param_request.request_ms = 0;
    }
}

void NV_DroneCAN_Node::handle_param_get_set_response(const CanardRxTransfer &transfer,
                                                     const uavcan_protocol_param_GetSetResponse &msg)
{
    WITH_SEMAPHORE(_param_sem);
    // An answer that comes after the timeout finds no callback and is dropped.
    if (_param_request.callback == nullptr) {
        return;
    }
    // Only integer parameters are supported. Any other type, including an empty value, closes the
    // request without calling the callback.
    if (msg.value.union_tag != uavcan_protocol_param_Value::TAG_integer_value) {
        _param_request.callback = nullptr;
        _param_request.request_ms = 0;
        return;
    }
    int32_t value = int32_t(msg.value.integer_value);
    // The callback runs with the parameter semaphore held and the slot still taken, so it should
    // be short, and it cannot open a new request from inside.
    if ((*_param_request.callback)(*this, transfer.source_node_id, _param_request.name, value)) {
        // The callback asks for the value it left to be set.
        _param_request.value.union_tag = uavcan_protocol_param_Value::TAG_integer_value;
        // The slot stays open with a fresh timeout, and the loop sends the write. Its answer comes
        // back to the same callback, which has to return false at some point to end the exchange:
        // true on the read to set a value, then false once the answer shows it.
        _param_request.value.integer_value = value;
        _param_request.node_id = transfer.source_node_id;
        _param_request.sent = false;
        _param_request.request_ms = NV_HAL::millis();
    } else {
        _param_request.callback = nullptr;
        _param_request.request_ms = 0;
    }
}

bool NV_DroneCAN_Node::save_parameters_on_node(uint8_t node_id, ParamSaveCallback *callback)
{
    WITH_SEMAPHORE(_param_save_sem);
    // Saves have a slot and a semaphore of their own, so a save can be open while a parameter is
    // being read or set.
    if (_param_save.callback != nullptr) {
        return false;
    }
    _param_save.node_id = node_id;
    _param_save.opcode = uavcan_protocol_param_ExecuteOpcodeRequest::OPCODE_SAVE;
    _param_save.sent = false;
    _param_save.callback = callback;
    return true;
}

void NV_DroneCAN_Node::send_parameter_save_request()
{
    WITH_SEMAPHORE(_param_save_sem);
    if (_param_save.callback == nullptr || _param_save.sent) {
        return;
    }
    uavcan_protocol_param_ExecuteOpcodeRequest req{};
    req.opcode = _param_save.opcode;
    _param_save_client.request(_param_save.node_id, req);
    _param_save.sent = true;
}

void NV_DroneCAN_Node::handle_param_save_response(const CanardRxTransfer &transfer,
                                                  const uavcan_protocol_param_ExecuteOpcodeResponse &msg)
{
    WITH_SEMAPHORE(_param_save_sem);
    if (_param_save.callback == nullptr) {
        return;
    }
    (*_param_save.callback)(*this, transfer.source_node_id, msg.ok);
    // Freed only after the callback has returned, so a callback cannot start the next save itself.
    _param_save.callback = nullptr;
}

bool NV_DroneCAN_Node::send_reboot_request(uint8_t node_id)
{
    uavcan_protocol_RestartNodeRequest req{};
    // The protocol requires this number, so that a stray request does not restart a node. The
    // return value covers only the sending, since the node's answer is ignored.
    req.magic_number = uavcan_protocol_RestartNodeRequest::MAGIC_NUMBER;
    return _restart_node_client.request(node_id, req);
}

bool NV_DroneCAN_Node::request_output_enable(uint8_t node_id, const mppt_OutputEnableRequest &req)
{
    return _output_enable_client.request(node_id, req);
}

void NV_DroneCAN_Node::handle_output_enable_response(const CanardRxTransfer &transfer,
                                                     const mppt_OutputEnableResponse &msg)
{
    NV_BattMonitor_DroneCAN::handle_output_enable_response(*this, transfer.source_node_id, msg);
}

void NV_DroneCAN_Node::handle_restart_node_response(const CanardRxTransfer &, const uavcan_protocol_RestartNodeResponse &)
{
    // A node that restarts shows it in its uptime; the answer adds nothing.
}

// --- Options and checks -------------------------------------------------------------

bool NV_DroneCAN_Node::check_and_reset_option(uint16_t options)
{
    const uint16_t current = uint16_t(_options.get());
    // One matching bit is enough for true, and then all the given bits are cleared and the result
    // is saved. With options 0x05 set, asking for 0x04 leaves 0x01 and returns true; asking again
    // returns false and saves nothing.
    if ((current & options) == 0) {
        return false;
    }
    _options.set_and_save(int16_t(current & ~options));
    return true;
}

bool NV_DroneCAN_Node::prearm_check(char *fail_msg, uint8_t fail_msg_len) const
{
    return _dna_server.prearm_check(fail_msg, fail_msg_len);
}
