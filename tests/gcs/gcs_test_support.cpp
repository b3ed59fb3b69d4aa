/*
 * Gives the link a vehicle to talk to: a parameter table over static storage, a channel class that
 * records the calls it receives, and a loop that steps the link in simulated time. `in_board`
 * boots a board with default parameters and runs the test body. A `Vehicle` built there hooks its
 * channels' stream blocks into the table and loads the stored values, `start` brings the channels
 * up, and `run` moves traffic. Parameters and the table's pointers belong to the process, not to
 * the `Vehicle`, so two of them cannot be used side by side.
 */
#include "tests/gcs/gcs_test_support.h"

#include <string.h>

#include "core/board_config/board_config.h"
#include "platform/kernel/kernel.h"
#include "tests/core/support/test_board.h"
#include "tests/sim/board/fresh_process.h"

namespace gcs_test {

// --- The test vehicle's parameters -----------------------------------------------------

namespace {

VehicleParams vehicle_params;
NV_BoardConfig board_config;

#define VP(member) offsetof(VehicleParams, member)

}  // namespace

VehicleParams &params()
{
    return vehicle_params;
}

// The front lives in the Vehicle of each test; its stream blocks are reached through it.
extern GCS_MAVLINK_Parameters *stream_block_pointer[GCS::MAX_CHANNELS];
// The slots start null, being static, and the table's SR rows hold their addresses, so blocks can
// be attached and detached while the table stays constant.
GCS_MAVLINK_Parameters *stream_block_pointer[GCS::MAX_CHANNELS];

// The function-local static exists from the first call, which lets the initialiser of `var_info`
// take its members' addresses. Its pointers start null.
StorePointers &store_pointers()
{
    static StorePointers pointers;
    return pointers;
}

namespace {

// Offsets count from `extra_enable`, the address that the EXTRA_ row gives as the group's base,
// hence the subtraction.
const NV_Param::GroupInfo extra_rows[] = {
    {"ENABLE", 0, NV_Param::DefaultOrGroup(0.0f), NV_Param::FLAG_ENABLE, 0, nv_var_type::INT8},
    {"A", int32_t(VP(extra_a) - VP(extra_enable)), NV_Param::DefaultOrGroup(1.0f), 0, 1, nv_var_type::FLOAT},
    {"B", int32_t(VP(extra_b) - VP(extra_enable)), NV_Param::DefaultOrGroup(2.0f), 0, 2, nv_var_type::FLOAT},
    PARAM_TABLE_END,
};

const NV_Param::GroupInfo internal_rows[] = {
    {"INTERNAL", 0, NV_Param::DefaultOrGroup(3.0f), NV_Param::FLAG_INTERNAL_USE_ONLY, 1, nv_var_type::FLOAT},
    PARAM_TABLE_END,
};

}  // namespace

// Rows with FLAG_POINTER give the address of a pointer instead of the object itself, so the object
// may come and go at run time. The row with the empty name and type NONE must stay last.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &vehicle_params.format_version, 0.0f, 0, 0, nv_var_type::INT16},
    {"SYSID_THISMAV", &vehicle_params.sysid_this_mav, 1.0f, 0, 1, nv_var_type::INT16},
    {"SYSID_MYGCS", &vehicle_params.sysid_my_gcs, 255.0f, 0, 2, nv_var_type::INT16},
    {"SYSID_ENFORCE", &vehicle_params.sysid_enforce, 0.0f, 0, 3, nv_var_type::INT8},
    {"TELEM_DELAY", &vehicle_params.telem_delay, 0.0f, 0, 4, nv_var_type::INT8},
    {"GAIN", &vehicle_params.gain, 0.5f, 0, 5, nv_var_type::FLOAT},
    {"COUNT", &vehicle_params.count, 100.0f, 0, 6, nv_var_type::INT32},
    {"IU_", &vehicle_params.internal, NV_Param::group(internal_rows), 0, 7, nv_var_type::GROUP},
    {"EXTRA_", &vehicle_params.extra_enable, NV_Param::group(extra_rows), 0, 8, nv_var_type::GROUP},
    {"BRD_", &board_config, NV_Param::group(NV_BoardConfig::var_info), 0, 9, nv_var_type::GROUP},
    {"MIS_", &store_pointers().mission, NV_Param::group(NV_Mission::var_info), NV_Param::FLAG_POINTER, 20,
     nv_var_type::GROUP},
    {"RALLY_", &store_pointers().rally, NV_Param::group(NV_Rally::var_info), NV_Param::FLAG_POINTER, 21,
     nv_var_type::GROUP},
    {"FENCE_", &store_pointers().fence, NV_Param::group(SK_Fence::var_info), NV_Param::FLAG_POINTER, 22,
     nv_var_type::GROUP},
    {"SR0_", &stream_block_pointer[0], NV_Param::group(GCS_MAVLINK_Parameters::var_info), NV_Param::FLAG_POINTER,
     110, nv_var_type::GROUP},
    {"SR1_", &stream_block_pointer[1], NV_Param::group(GCS_MAVLINK_Parameters::var_info), NV_Param::FLAG_POINTER,
     111, nv_var_type::GROUP},
    {"SR2_", &stream_block_pointer[2], NV_Param::group(GCS_MAVLINK_Parameters::var_info), NV_Param::FLAG_POINTER,
     116, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};

namespace {
// Must stay below `var_info`: objects in one file are initialised in order, and the table has to
// be filled in before it is handed over.
NV_Param param_system(var_info);
}  // namespace

// The scalar values repeat the defaults in `var_info`, so a default changed there must be changed
// here too.
void reset_param_values()
{
    VehicleParams &p = vehicle_params;
    p.format_version.set(0);
    p.sysid_this_mav.set(1);
    p.sysid_my_gcs.set(255);
    p.sysid_enforce.set(0);
    p.telem_delay.set(0);
    p.gain.set(0.5f);
    p.count.set(100);
    NV_Param::setup_object_defaults(&p.internal, internal_rows);
    NV_Param::setup_object_defaults(&p.extra_enable, extra_rows);
    NV_Param::setup_object_defaults(&board_config, NV_BoardConfig::var_info);
    for (GCS_MAVLINK_Parameters *block : stream_block_pointer) {
        // The slots are null while no `Vehicle` exists, as when `in_board` calls this ahead of the
        // body.
        if (block != nullptr) {
            NV_Param::setup_object_defaults(block, GCS_MAVLINK_Parameters::var_info);
        }
    }
}

// --- The vehicle -----------------------------------------------------------------------

bool TestLink::try_send_message(nv_message id)
{
    uint32_t mavlink_id;
    // The link's own senders; the vehicle's telemetry is a stand-in unless `real_telemetry`.
    const bool link_sends = id == MSG_HEARTBEAT || id == MSG_NEXT_PARAM_VALUE || id == MSG_MISSION_CURRENT ||
                            id == MSG_MISSION_ITEM_REACHED || id == MSG_FENCE_STATUS;
    // A kind without a MAVLink id also goes to the base class, so `mavlink_id` is used below only
    // after a successful lookup.
    if (real_telemetry || link_sends || !nv_message_to_mavlink_id(id, mavlink_id)) {
        return GCS_MAVLINK_Common::try_send_message(id);
    }
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(mavlink_id);
    // The two failures differ: a message without an entry counts as sent (true), while one that
    // does not fit now returns false.
    if (entry == nullptr || !check_payload_size(entry->max_length)) {
        return entry == nullptr;
    }
    static const uint8_t zeros[MAVLINK_MAX_PAYLOAD_LEN] = {};
    _mav_finalize_message_chan_send(chan, mavlink_id, zeros, entry->min_length, entry->max_length, entry->crc_extra);
    return true;
}

// `on_message` adds to the handling and does not replace it: the base class still gets the message
// afterwards.
void TestLink::handle_message(const mavlink_message_t &msg)
{
    handled.push_back(msg.msgid);
    if (on_message) {
        on_message(*this, msg);
    }
    if (msg.msgid == MAVLINK_MSG_ID_RADIO_STATUS) {
        handle_radio_status(msg, false);
    }
    GCS_MAVLINK_Common::handle_message(msg);
}

MAV_RESULT TestLink::handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    // Sampled before the base class runs, so the list shows what was stored on entry, whatever the
    // handling changes.
    persistent_cmd_ids.push_back(hal.util->persistent_data.last_cmd_id);
    return GCS_MAVLINK_Common::handle_command_int_packet(packet, msg);
}

bool TestLink::set_home_to_current_location(bool lock)
{
    home_calls.push_back({true, Location(), lock});
    return home_result;
}

bool TestLink::set_home(const Location &loc, bool lock)
{
    home_calls.push_back({false, loc, lock});
    return home_result;
}

MAV_RESULT TestLink::handle_command_do_set_roi(const Location &roi_loc)
{
    rois.push_back(roi_loc);
    return MAV_RESULT_ACCEPTED;
}

void TestLink::handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow_ms)
{
    // Both lists grow together: entry i of one belongs to entry i of the other.
    manual_controls.push_back(packet);
    manual_control_times.push_back(tnow_ms);
}

void TestLink::handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
{
    landing_targets.emplace_back(packet, timestamp_ms);
}

// Arming succeeds or fails as the test says; the armed state follows.
bool TestLink::arm_vehicle(bool do_checks)
{
    arm_calls.push_back(do_checks);
    if (arming_result) {
        hal.util->set_soft_armed(true);
    }
    return arming_result;
}

// `arming_result` decides this as well: when false, an armed vehicle stays armed and the request
// is still recorded.
bool TestLink::disarm_vehicle(bool do_checks)
{
    disarm_calls.push_back(do_checks);
    if (arming_result) {
        hal.util->set_soft_armed(false);
    }
    return arming_result;
}

bool TestLink::run_prearm_checks()
{
    prearm_runs++;
    return true;
}

Vehicle::Vehicle()
{
    for (uint8_t i = 0; i < GCS::MAX_CHANNELS; i++) {
        stream_block_pointer[i] = &front.chan_parameters[i];
    }
    front.set_port_finder(&ports);
    // Comes after the pointers are set, because the SR rows reach their blocks through them.
    NV_Param::load_all();
}

// The stream-rate groups go with the vehicle: nothing may load or reset them after it.
Vehicle::~Vehicle()
{
    // The loop variable is a reference to the pointer, so the slot itself is cleared and not a
    // copy.
    for (GCS_MAVLINK_Parameters *&block : stream_block_pointer) {
        block = nullptr;
    }
}

void Vehicle::start()
{
    front.init();
    front.setup_console();
    front.setup_uarts();
}

void Vehicle::start_with(Peer &peer, const mavlink_heartbeat_t &hello, uint32_t ms)
{
    peers = {&peer};
    start();
    peer.send(MAVLINK_MSG_ID_HEARTBEAT, hello);
    run(ms);
}

void Vehicle::run(uint32_t ms)
{
    // Widened before multiplying: in 32 bits the product would wrap above 4294967 ms, about 71
    // minutes.
    const uint64_t end = kernel::now_us() + uint64_t(ms) * 1000;
    while (kernel::now_us() < end) {
        front.update_receive();
        front.update_send();
        if (logger_task) {
            logger_task();
        }
        // Peers drain after the send step, so the next pass starts with free transmit space unless
        // a peer has `draining` off. With 2500 us of sleep per pass, `run(10)` makes at most four
        // passes.
        for (Peer *p : peers) {
            p->poll();
        }
        kernel::sleep(2500);
    }
}

void in_board(const std::function<void()> &body)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        // Cleared before the board boots, so parameters loaded later cannot come from whatever the
        // image held.
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        EXPECT_TRUE(test_board::run([&] {
            NV_Param::setup();
            // Defaults go in before the body, so values that it loads or sets land on top of them.
            reset_param_values();
            body();
        }));
    }));
}

}  // namespace gcs_test
