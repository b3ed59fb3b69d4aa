// The vehicle's own ground-station handlers on the host board: its identity (heartbeat,
// capabilities, banner) and sensor bits by mode, the answers of its command table, the
// commands that move it and its telemetry checked in flight against the world's truth,
// and MANUAL_CONTROL flying it through the RC overrides.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/follow/follow.h"
#include "gcs/frsky_values.h"
#include "gcs/gcs.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/arming.h"
#include "tests/vehicle/support/commands.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint32_t ALT_AND_POSITION_CONTROL = 0x6000;
constexpr uint32_t ALTITUDE_CONTROL = 0x2000;
constexpr uint32_t RATE_ATTITUDE_YAW = 0x1C00;
constexpr uint32_t RC_RECEIVER = 0x10000;
constexpr uint32_t PROPULSION = 0x40000000;
constexpr uint32_t TERRAIN = 0x400000;
// The link's own capabilities on the USB port (parameters as floats, compass
// calibration, MAVLink 2, file transfer, fence, rally) and the vehicle's share.
constexpr uint64_t LINK_CAPABILITIES = 2 | 4096 | 8192 | 32 | 16384 | 32768;
constexpr uint64_t VEHICLE_CAPABILITIES = 2509;
constexpr uint64_t TERRAIN_CAPABILITY = 512;

// A mode that only reports a number, for the answers that depend on the number alone.
class NumberedMode : public Mode {
public:
    NumberedMode(Raviri &vehicle, Number number) : Mode(vehicle), number(number) {}
    Number mode_number() const override { return number; }
    void run() override { make_safe_ground_handling(); }
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    const char *name() const override { return "NUMBERED"; }
    const char *name4() const override { return "NUMB"; }

    const Number number;
};

// The message of `msgid` asked for with REQUEST_MESSAGE.
template <typename T>
T requested(VehicleBoard &board, uint32_t msgid)
{
    board.gcs.clear();
    board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command_long(512, {float(msgid)}));
    board.run(100 * MS);
    const std::vector<T> all = board.gcs.all<T>(msgid);
    EXPECT_FALSE(all.empty()) << msgid;
    return all.empty() ? T{} : all.back();
}

mavlink_heartbeat_t requested_heartbeat(VehicleBoard &board)
{
    return requested<mavlink_heartbeat_t>(board, MAVLINK_MSG_ID_HEARTBEAT);
}

uint8_t landed_state(VehicleBoard &board)
{
    const auto state = requested<mavlink_extended_sys_state_t>(board, MAVLINK_MSG_ID_EXTENDED_SYS_STATE);
    EXPECT_EQ(state.vtol_state, 3);
    return state.landed_state;
}

Mode::Number mode_now()
{
    return raviri.flightmode->mode_number();
}

struct SensorMasks {
    uint32_t present, enabled, health;
};

SensorMasks sensor_masks()
{
    SensorMasks m{};
    gcs().get_sensor_status_flags(m.present, m.enabled, m.health);
    return m;
}

// Each mode number's heartbeat base mode (the guided flag, 8) and its altitude and position
// control bits in SYS_STATUS: present always, enabled and healthy while the mode flies them.
TEST(VehicleGcs, HeartbeatAndSensorBitsByMode)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        const mavlink_heartbeat_t beat = requested_heartbeat(board);
        EXPECT_EQ(beat.base_mode, 81);  // custom mode, stabilize, manual input; disarmed
        EXPECT_EQ(beat.custom_mode, 0u);
        EXPECT_EQ(beat.system_status, 3);
        EXPECT_EQ(beat.type, 2);

        struct Row {
            uint8_t number;
            bool guided;
            uint32_t control;
        };
        const Row rows[] = {
            {0, false, 0},  {1, false, 0},  {2, false, ALTITUDE_CONTROL},
            {3, true, ALT_AND_POSITION_CONTROL},  {4, true, ALT_AND_POSITION_CONTROL},
            {5, true, ALT_AND_POSITION_CONTROL},  {6, true, ALT_AND_POSITION_CONTROL},
            {7, true, ALT_AND_POSITION_CONTROL},  {9, false, ALT_AND_POSITION_CONTROL},
            {11, false, 0}, {13, false, ALTITUDE_CONTROL}, {14, false, 0},
            {15, false, ALTITUDE_CONTROL}, {16, true, ALT_AND_POSITION_CONTROL},
            {17, true, ALT_AND_POSITION_CONTROL}, {18, false, ALT_AND_POSITION_CONTROL},
            {19, true, ALT_AND_POSITION_CONTROL}, {20, false, ALTITUDE_CONTROL},
            {21, true, ALT_AND_POSITION_CONTROL}, {22, false, ALTITUDE_CONTROL},
            {23, true, 0},  {27, true, ALT_AND_POSITION_CONTROL},
        };
        for (const Row &row : rows) {
            NumberedMode mode(raviri, Mode::Number(row.number));
            Mode *before = nullptr;
            SensorMasks m{};
            board.in_loop([&] {
                before = raviri.flightmode;
                raviri.flightmode = &mode;
                m = sensor_masks();
            });
            const mavlink_heartbeat_t b = requested_heartbeat(board);
            board.in_loop([&] { raviri.flightmode = before; });
            EXPECT_EQ(b.custom_mode, row.number);
            EXPECT_EQ(b.base_mode, row.guided ? 89 : 81) << unsigned(row.number);
            EXPECT_EQ(m.present & ALT_AND_POSITION_CONTROL, ALT_AND_POSITION_CONTROL) << unsigned(row.number);
            EXPECT_EQ(m.enabled & ALT_AND_POSITION_CONTROL, row.control) << unsigned(row.number);
            EXPECT_EQ(m.health & ALT_AND_POSITION_CONTROL, row.control) << unsigned(row.number);
        }

        // Rate, attitude and yaw control, the receiver that is heard and the motors in all
        // three; a thrust boost makes propulsion unhealthy; nothing of a rangefinder or
        // precision landing the vehicle does not have; the terrain database in use but
        // unhealthy, with no data from a ground station yet.
        SensorMasks m{};
        SensorMasks boosted{};
        board.in_loop([&] {
            m = sensor_masks();
            raviri.motors->set_thrust_boost(true);
            boosted = sensor_masks();
            raviri.motors->set_thrust_boost(false);
        });
        for (uint32_t bits : {RATE_ATTITUDE_YAW, RC_RECEIVER, PROPULSION}) {
            EXPECT_EQ(m.present & bits, bits);
            EXPECT_EQ(m.enabled & bits, bits);
            EXPECT_EQ(m.health & bits, bits);
        }
        EXPECT_EQ(boosted.health & PROPULSION, 0u);
        EXPECT_EQ(boosted.enabled & PROPULSION, PROPULSION);
        EXPECT_EQ(m.present & (0x100u | 0x80u), 0u);
        EXPECT_EQ(m.present & TERRAIN, TERRAIN);
        EXPECT_EQ(m.enabled & TERRAIN, TERRAIN);
        EXPECT_EQ(m.health & TERRAIN, 0u);

        // The radio lost: the receiver unhealthy and the vehicle critical.
        board.world.faults().radio_lost = true;
        ASSERT_TRUE(board.run_until([] { return raviri.failsafe.radio; }, 5 * SECOND));
        EXPECT_EQ(requested_heartbeat(board).system_status, 5);
        board.in_loop([&] { m = sensor_masks(); });
        EXPECT_EQ(m.enabled & RC_RECEIVER, RC_RECEIVER);
        EXPECT_EQ(m.health & RC_RECEIVER, 0u);
    }));
}

// AUTOPILOT_VERSION carries the link's capabilities and the vehicle's, terrain among them
// with the database enabled; the banner ends with the motors' frame; the radio's status
// slows the streams.
TEST(VehicleGcs, CapabilitiesBannerAndRadioStatus)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        EXPECT_EQ(requested<mavlink_autopilot_version_t>(board, MAVLINK_MSG_ID_AUTOPILOT_VERSION).capabilities,
                  LINK_CAPABILITIES | VEHICLE_CAPABILITIES | TERRAIN_CAPABILITY);

        char frame[30] = {};
        board.in_loop([&] { raviri.motors->get_frame_and_type_string(frame, sizeof(frame)); });
        EXPECT_EQ(std::string(frame).rfind("Frame: ", 0), 0u) << frame;
        EXPECT_EQ(result_of(board, command_long(42428, {})), MAV_RESULT_ACCEPTED);  // DO_SEND_BANNER
        board.run(200 * MS);
        const std::vector<std::string> texts = status_texts(board.gcs);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), frame);

        // RADIO_STATUS reaches the link: a radio whose buffer runs full slows the streams.
        mavlink_radio_status_t radio{};
        radio.rssi = 200;
        radio.txbuf = 10;
        for (int i = 0; i < 5; i++) {
            board.gcs.send(board.now(), MAVLINK_MSG_ID_RADIO_STATUS, radio);
            board.run(100 * MS);
        }
        uint16_t slowdown_ms = 0;
        board.in_loop([&] { slowdown_ms = gcs().chan(0)->get_stream_slowdown_ms(); });
        EXPECT_EQ(slowdown_ms, 5 * 60);
    }));
}

// The command table's answers on the ground, one row each, with what a row changes.
TEST(VehicleGcs, CommandAnswersOnTheGround)
{
    TempDir dir;
    store_imu_ids(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        ASSERT_TRUE(board.run_until([] { return raviri.position_ok(); }, 60 * SECOND));
        // Land is the Land mode's, once the vehicle has one.
        const MAV_RESULT land = raviri.mode_from_mode_num(Mode::Number::LAND) != nullptr ? MAV_RESULT_ACCEPTED
                                                                                           : MAV_RESULT_FAILED;
        struct Row {
            const char *what;
            uint16_t command;
            std::vector<float> params;
            MAV_RESULT result;
            std::function<bool()> after;
        };
        auto auto_yaw_is = [](AutoYaw::Mode m) { return [m] { return Mode::auto_yaw.mode() == m; }; };
        const Row rows[] = {
            // Without a card no log opens: the refusal comes at once, not after the second
            // the logger may wait for a log to open.
            {"arming with no log to start", 400, {1}, MAV_RESULT_FAILED,
             [&] { return heard(board, "Arm: Logging not started"); }},
            {"yaw beyond 360 degrees", 115, {400}, MAV_RESULT_FAILED, nullptr},
            {"a negative yaw", 115, {-1}, MAV_RESULT_FAILED, nullptr},
            {"yaw relative neither 0 nor 1", 115, {90, 0, 0, 2}, MAV_RESULT_FAILED, nullptr},
            {"yaw to 90 degrees", 115, {90, 20, 1, 0}, MAV_RESULT_ACCEPTED, auto_yaw_is(AutoYaw::Mode::FixedHeading)},
            {"no speed", 178, {1, 0}, MAV_RESULT_FAILED, nullptr},
            {"a speed Stabilize does not take", 178, {1, 5}, MAV_RESULT_FAILED, nullptr},
            {"pause in Stabilize", 193, {0}, MAV_RESULT_FAILED, [&] { return heard(board, "Failed to pause"); }},
            {"resume in Stabilize", 193, {1}, MAV_RESULT_FAILED, [&] { return heard(board, "Failed to resume"); }},
            {"pause neither 0 nor 1", 193, {2}, MAV_RESULT_DENIED, nullptr},
            {"parachute on", 208, {1}, MAV_RESULT_ACCEPTED, [] { return raviri.parachute.enabled(); }},
            {"parachute off", 208, {0}, MAV_RESULT_ACCEPTED, [] { return !raviri.parachute.enabled(); }},
            {"parachute action 3", 208, {3}, MAV_RESULT_FAILED, nullptr},
            {"no termination", 185, {0.4f}, MAV_RESULT_FAILED, nullptr},
            {"termination while disarmed", 185, {1}, MAV_RESULT_ACCEPTED, [] { return !raviri.arming.is_armed(); }},
            {"land start without Auto", 189, {}, MAV_RESULT_FAILED, nullptr},
            {"mission start while disarmed", 300, {}, MAV_RESULT_ACCEPTED,
             [] { return mode_now() == Mode::Number::AUTO; }},
            {"back to Stabilize", 176, {1, 0}, MAV_RESULT_ACCEPTED,
             [] { return mode_now() == Mode::Number::STABILIZE; }},
            {"motor test beyond 100 %", 209, {1, 0, 1100, 2, 1}, MAV_RESULT_ACCEPTED,
             [&] { return !raviri.ap.motor_test && heard(board, "finished motor test"); }},
            // Ended by the ground station's acknowledgement, with nothing measured.
            {"compass-motor calibration", 241, {0, 0, 0, 0, 0, 1}, MAV_RESULT_ACCEPTED,
             [&] {
                 board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_ACK, mavlink_command_ack_t{});
                 board.run(100 * MS);
                 return !raviri.ap.compassmot_running && heard(board, "Failed");
             }},
            {"pause button while disarmed", 42003, {}, MAV_RESULT_ACCEPTED,
             [] { return mode_now() == Mode::Number::STABILIZE; }},
            {"land", 21, {}, land, [&] { return land != MAV_RESULT_ACCEPTED || mode_now() == Mode::Number::LAND; }},
            {"region of interest none", 197, {}, MAV_RESULT_ACCEPTED, auto_yaw_is(Mode::auto_yaw.default_mode(false))},
            {"fly button click", 42001, {}, MAV_RESULT_ACCEPTED, [] { return mode_now() == Mode::Number::LOITER; }},
        };
        for (const Row &row : rows) {
            board.gcs.clear();
            EXPECT_EQ(result_of(board, command_long(row.command, row.params)), row.result) << row.what;
            if (row.after) {
                board.run(100 * MS);
                EXPECT_TRUE(row.after()) << row.what;
            }
        }

        // A reboot while the ESCs are to be calibrated at the next boot.
        board.set_params({{"ESC_CALIBRATION", 3}});
        board.gcs.clear();
        EXPECT_EQ(result_of(board, command_long(246, {1})), MAV_RESULT_FAILED);
        board.run(100 * MS);
        const auto texts = board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT);
        ASSERT_FALSE(texts.empty());
        EXPECT_STREQ(texts.back().text, "Reboot rejected, ESC cal on reboot");
        EXPECT_EQ(texts.back().severity, MAV_SEVERITY_CRITICAL);
        board.set_params({{"ESC_CALIBRATION", 0}});

        // A mission item asking to fly somewhere (current 2) or to change altitude (3): no
        // mode here takes them, so both are refused.
        for (uint8_t current : {2, 3}) {
            mavlink_mission_item_int_t item{};
            item.target_system = VEHICLE_SYSID;
            item.target_component = 1;
            item.command = 16;
            item.frame = 3;
            item.current = current;
            item.x = int32_t(raviri.current_loc.lat);
            item.y = int32_t(raviri.current_loc.lng);
            item.z = 20;
            board.gcs.clear();
            board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_ITEM_INT, item);
            board.run(100 * MS);
            const auto acks = board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
            ASSERT_EQ(acks.size(), 1u) << unsigned(current);
            EXPECT_EQ(acks[0].type, 1) << unsigned(current);  // MAV_MISSION_ERROR
        }
    }));
}

// The libraries the link feeds, where the vehicle has them (the vehicle's terrain
// database, the test's follow library, with their defaults): the terrain database's
// requests ask for the grid under the vehicle, the ground station's data fills it and
// TERRAIN_CHECK answers from it; DO_FOLLOW names the follow library's lead.
TEST(VehicleGcs, TerrainAndFollowLibrariesTakeTheirMessages)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        NV_Follow follow;
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        ASSERT_TRUE(board.run_until([] { return raviri.position_ok(); }, 60 * SECOND));

        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG,
                       command_long(511, {float(MAVLINK_MSG_ID_TERRAIN_REQUEST), 200000}));
        ASSERT_TRUE(board.run_until(
            [&] { return !board.gcs.all<mavlink_terrain_request_t>(MAVLINK_MSG_ID_TERRAIN_REQUEST).empty(); },
            5 * SECOND));
        const mavlink_terrain_request_t request =
            board.gcs.all<mavlink_terrain_request_t>(MAVLINK_MSG_ID_TERRAIN_REQUEST).back();
        EXPECT_EQ(request.grid_spacing, 100);
        ASSERT_NE(request.mask, 0u);
        for (uint8_t bit = 0; bit < 56; bit++) {
            if ((request.mask & (uint64_t(1) << bit)) == 0) {
                continue;
            }
            mavlink_terrain_data_t data{};
            data.lat = request.lat;
            data.lon = request.lon;
            data.grid_spacing = request.grid_spacing;
            data.gridbit = bit;
            for (int16_t &h : data.data) {
                h = 123;
            }
            board.gcs.send(board.now(), MAVLINK_MSG_ID_TERRAIN_DATA, data);
            board.run(10 * MS);
        }
        board.run(500 * MS);

        mavlink_terrain_check_t check{};
        check.lat = raviri.current_loc.lat;
        check.lon = raviri.current_loc.lng;
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_TERRAIN_CHECK, check);
        board.run(100 * MS);
        const auto reports = board.gcs.all<mavlink_terrain_report_t>(MAVLINK_MSG_ID_TERRAIN_REPORT);
        ASSERT_FALSE(reports.empty());
        const mavlink_terrain_report_t &answer = reports.front();
        EXPECT_EQ(answer.lat, check.lat);
        EXPECT_EQ(answer.lon, check.lon);
        EXPECT_EQ(answer.spacing, 100);
        EXPECT_FLOAT_EQ(answer.terrain_height, 123.0f);

        EXPECT_EQ(result_of(board, command_long(32, {5})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(follow.get_target_sysid(), 5);
        for (float lead : {0.0f, -3.0f, 256.0f, NAN}) {
            EXPECT_EQ(result_of(board, command_long(32, {lead})), MAV_RESULT_DENIED) << lead;
        }
        EXPECT_EQ(follow.get_target_sysid(), 5);
    }));
}

// Messages at 10 Hz on the ground station's port, by their MAVLink ids.
void stream_at_ten_hertz(VehicleBoard &board, std::initializer_list<uint32_t> ids)
{
    for (uint32_t id : ids) {
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command_long(511, {float(id), 100000}));
    }
    board.run(100 * MS);
}

double angle_between_deg(double a, double b)
{
    return fabs(remainder(a - b, 360.0));
}

double heading_deg(Flight &f)
{
    const double yaw = euler_of(f.world().state().attitude).yaw_deg;
    return yaw < 0 ? yaw + 360 : yaw;
}

// The fly button, flight termination, the return, speed and yaw commands, the pause
// button's stop, the hold and the landings, each against the world's truth; the
// telemetry the vehicle adds on the way.
TEST(VehicleGcs, CommandsThatMoveTheVehicleAgainstTheTruth)
{
    TempDir dir;
    store_params(dir.path(), {{"GCS_PID_MASK", 9}, {"LAND_ALT_LOW", 200}, {"RTL_ALT", 500}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        VehicleBoard &board = f.board;
        stream_at_ten_hertz(board, {MAVLINK_MSG_ID_EXTENDED_SYS_STATE, MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT,
                                    MAVLINK_MSG_ID_ATTITUDE_TARGET, MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT,
                                    MAVLINK_MSG_ID_PID_TUNING, MAVLINK_MSG_ID_VFR_HUD, MAVLINK_MSG_ID_WIND});
        board.gcs.clear();

        // The fly button held on the ground arms through the arming checks; flight
        // termination disarms (param1 0 is no termination).
        f.sticks(0, 0, 0, 0);
        EXPECT_EQ(result_of(board, command_long(42002, {})), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(board.run_until([] { return raviri.arming.is_armed(); }, SECOND));
        EXPECT_EQ(result_of(board, command_long(185, {0})), MAV_RESULT_FAILED);
        EXPECT_TRUE(raviri.arming.is_armed());
        EXPECT_EQ(result_of(board, command_long(185, {1})), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(raviri.arming.is_armed());

        // Armed and landed: the fly button's click selects Loiter; held while the motors
        // wait at ground idle, Loiter spools them up and takes off to 10 m.
        EXPECT_EQ(result_of(board, command_long(42002, {})), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(board.run_until(
            [] { return raviri.motors->get_spool_state() == NV_Motors::SpoolState::GROUND_IDLE; }, 3 * SECOND));
        EXPECT_EQ(result_of(board, command_long(42001, {})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::LOITER);
        board.run(500 * MS);
        EXPECT_EQ(raviri.motors->get_spool_state(), NV_Motors::SpoolState::GROUND_IDLE);
        EXPECT_EQ(landed_state(board), 1);
        EXPECT_EQ(result_of(board, command_long(42002, {10})), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(raviri.flightmode->is_taking_off());
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(board.run_until([&] { return f.height_m() > 3.0; }, 10 * SECOND));
        EXPECT_EQ(landed_state(board), 3);
        ASSERT_TRUE(board.run_until([&] { return f.height_m() > 9.0 && !raviri.flightmode->is_taking_off(); },
                                    20 * SECOND));
        ASSERT_TRUE(board.run_until([&] { return f.ground_speed_mps() < 0.2 && fabs(f.climb_mps()) < 0.2; },
                                    10 * SECOND));
        EXPECT_NEAR(f.height_m(), 10.0, 1.0);
        const mavlink_heartbeat_t loiter = requested_heartbeat(board);
        EXPECT_EQ(loiter.base_mode, 217);
        EXPECT_EQ(loiter.custom_mode, 5u);
        EXPECT_EQ(loiter.system_status, 4);
        EXPECT_EQ(landed_state(board), 2);

        // Hovering: the attitude target is the attitude flown, the throttle the hover's,
        // PID_TUNING only for roll and vertical acceleration.
        board.gcs.clear();
        board.run(SECOND);
        const auto targets = board.gcs.all<mavlink_attitude_target_t>(MAVLINK_MSG_ID_ATTITUDE_TARGET);
        ASSERT_GE(targets.size(), 8u);
        const mavlink_attitude_target_t &t = targets.back();
        const Euler flown = f.attitude();
        const Euler target = euler_of({t.q[0], t.q[1], t.q[2], t.q[3]});
        EXPECT_NEAR(target.roll_deg, flown.roll_deg, 3.0);
        EXPECT_NEAR(target.pitch_deg, flown.pitch_deg, 3.0);
        EXPECT_LT(angle_between_deg(target.yaw_deg, flown.yaw_deg), 3.0);
        EXPECT_GT(t.thrust, 0.2f);
        EXPECT_LT(t.thrust, 0.7f);
        const auto huds = board.gcs.all<mavlink_vfr_hud_t>(MAVLINK_MSG_ID_VFR_HUD);
        ASSERT_FALSE(huds.empty());
        EXPECT_GT(huds.back().throttle, 20);
        EXPECT_LT(huds.back().throttle, 70);
        // WIND while the estimator has an airspeed vector: the still air of the world.
        Vector3f airspeed;
        bool has_airspeed = false;
        board.in_loop([&] { has_airspeed = raviri.ahrs.airspeed_vector_true(airspeed); });
        const auto winds = board.gcs.all<mavlink_wind_t>(MAVLINK_MSG_ID_WIND);
        EXPECT_EQ(winds.empty(), !has_airspeed);
        if (!winds.empty()) {
            EXPECT_LT(winds.back().speed, 1.0f);
        }
        // VFR_HUD's altitude: above sea level, or with DEV_OPTIONS 2 above home.
        EXPECT_GT(fabs(double(huds.back().alt) - f.height_m()), 10.0);
        board.set_params({{"DEV_OPTIONS", 2}});
        board.run(300 * MS);
        EXPECT_NEAR(double(board.gcs.all<mavlink_vfr_hud_t>(MAVLINK_MSG_ID_VFR_HUD).back().alt), f.height_m(), 0.5);
        // The RC-link telemetry shows the same throttle.
        int16_t rc_link_throttle = 0;
        board.in_loop([&] { rc_link_throttle = frsky_values::throttle_pct(); });
        EXPECT_NEAR(rc_link_throttle, huds.back().throttle, 3);
        std::vector<uint8_t> axes;
        for (const mavlink_pid_tuning_t &p : board.gcs.all<mavlink_pid_tuning_t>(MAVLINK_MSG_ID_PID_TUNING)) {
            axes.push_back(p.axis);
        }
        ASSERT_GE(axes.size(), 16u);
        for (size_t i = 0; i < axes.size(); i++) {
            EXPECT_EQ(axes[i], i % 2 == 0 ? 1 : 4) << i;
        }

        // 150 m north by the pitch stick (a leg long enough for a change of speed on it), then home by NAV_RETURN_TO_LAUNCH.
        f.sticks(0, -1, 0.5, 0);
        ASSERT_TRUE(board.run_until([&] { return f.world().state().position_ned.x > 148.0; }, 60 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(board.run_until([&] { return f.ground_speed_mps() < 0.3; }, 10 * SECOND));
        EXPECT_EQ(result_of(board, command_long(20, {})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        ASSERT_TRUE(board.run_until([] { return raviri.mode_rtl.state() == ModeRTL::SubMode::ReturnLeg; },
                                    10 * SECOND));
        ASSERT_TRUE(board.run_until([&] { return f.ground_speed_mps() > 5.0; }, 10 * SECOND));

        // DO_CHANGE_SPEED: 3 m/s over the ground; a descent speed of 2 m/s; no speed fails.
        EXPECT_EQ(result_of(board, command_long(178, {1, 3})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(result_of(board, command_long(178, {3, 2})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(result_of(board, command_long(178, {1, 0})), MAV_RESULT_FAILED);
        float speed_down = 0;
        board.in_loop([&] { speed_down = raviri.pos_control->get_max_speed_down_cms(); });
        EXPECT_FLOAT_EQ(fabsf(speed_down), 200.0f);
        // CONDITION_YAW: the nose to 90 degrees on the way, the shortest way round.
        EXPECT_EQ(result_of(board, command_long(115, {90, 0, 0, 0})), MAV_RESULT_ACCEPTED);
        board.gcs.clear();
        board.run(8 * SECOND);
        EXPECT_NEAR(f.ground_speed_mps(), 3.0, 0.4);
        EXPECT_LT(angle_between_deg(heading_deg(f), 90.0), 5.0);
        // In still air the estimator's airspeed is the speed over the ground.
        const auto huds_on_the_way = board.gcs.all<mavlink_vfr_hud_t>(MAVLINK_MSG_ID_VFR_HUD);
        ASSERT_FALSE(huds_on_the_way.empty());
        EXPECT_NEAR(double(huds_on_the_way.back().airspeed), f.ground_speed_mps(), 0.5);

        // On the way: NAV_CONTROLLER_OUTPUT points at home; the target is home itself.
        const sim::world::Vec3 p = f.world().state().position_ned;
        const auto navs = board.gcs.all<mavlink_nav_controller_output_t>(MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT);
        ASSERT_FALSE(navs.empty());
        EXPECT_NEAR(double(navs.back().wp_dist), hypot(p.x, p.y), 2.0);
        EXPECT_LT(angle_between_deg(navs.back().target_bearing, atan2(-p.y, -p.x) * 180 / M_PI), 10.0);
        const auto wps = board.gcs.all<mavlink_position_target_global_int_t>(MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT);
        ASSERT_FALSE(wps.empty());
        const Location home = raviri.ahrs.get_home();
        EXPECT_NEAR(wps.back().lat_int, home.lat, 1);
        EXPECT_NEAR(wps.back().lon_int, home.lng, 1);
        EXPECT_EQ(wps.back().type_mask, 0xFDF8);
        EXPECT_EQ(wps.back().coordinate_frame, 0);

        // The pause button: Brake slows the vehicle down, and 2.5 s later it loiters.
        EXPECT_EQ(result_of(board, command_long(42003, {})), MAV_RESULT_ACCEPTED);
        const uint64_t paused_us = board.now();
        EXPECT_EQ(mode_now(), Mode::Number::BRAKE);
        double slowest = 1e9;
        ASSERT_TRUE(board.run_until(
            [&] {
                slowest = fmin(slowest, f.ground_speed_mps());
                return mode_now() != Mode::Number::BRAKE;
            },
            4 * SECOND));
        EXPECT_LT(slowest, 1.0);
        EXPECT_NEAR(double(board.now() - paused_us) * 1e-6, 2.5, 0.2);
        EXPECT_EQ(mode_now(), Mode::Number::LOITER);
        EXPECT_TRUE(board.run_until([&] { return f.ground_speed_mps() < 0.2; }, 5 * SECOND));

        // RTL again, then NAV_LOITER_UNLIM holds where it is.
        EXPECT_EQ(result_of(board, command_long(20, {})), MAV_RESULT_ACCEPTED);
        board.run(3 * SECOND);
        EXPECT_EQ(result_of(board, command_long(17, {})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::LOITER);
        board.run(3 * SECOND);
        const sim::world::Vec3 held = f.world().state().position_ned;
        board.run(3 * SECOND);
        const sim::world::Vec3 after = f.world().state().position_ned;
        EXPECT_LT(hypot(after.x - held.x, after.y - held.y), 1.0);

        // The fly button held in flight lands; NAV_LOITER_UNLIM stops that, and NAV_LAND
        // lands where the vehicle is: landing, then on the ground and disarmed.
        EXPECT_EQ(result_of(board, command_long(42002, {})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::LAND);
        board.run(2 * SECOND);
        EXPECT_LT(f.climb_mps(), -0.3);
        EXPECT_EQ(result_of(board, command_long(17, {})), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(board.run_until([&] { return fabs(f.climb_mps()) < 0.1; }, 5 * SECOND));
        const sim::world::Vec3 above = f.world().state().position_ned;
        EXPECT_EQ(result_of(board, command_long(21, {})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::LAND);
        board.run(SECOND);
        EXPECT_EQ(landed_state(board), 4);
        ASSERT_TRUE(board.run_until([] { return !raviri.arming.is_armed(); }, 60 * SECOND));
        EXPECT_TRUE(f.world().on_ground());
        const sim::world::Vec3 landed = f.world().state().position_ned;
        EXPECT_LT(hypot(landed.x - above.x, landed.y - above.y), 1.5);
        EXPECT_EQ(landed_state(board), 1);
        EXPECT_EQ(requested_heartbeat(board).system_status, 3);
    }));
}

// MANUAL_CONTROL as RC overrides: roll from y, pitch from x reversed and yaw from r, each
// -1000..1000 over its channel's range, throttle from z 0..1000; armed by the sticks and
// flown in Stabilize (a climb) and AltHold (the height held, forward, right and a turn)
// against the truth.
TEST(VehicleGcs, ManualControlFliesStabilizeAndAltHold)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start();
        VehicleBoard &board = f.board;
        auto hold = [&](int16_t x, int16_t y, int16_t z, int16_t r, uint64_t us) {
            for (uint64_t t = 0; t < us; t += 100 * MS) {
                mavlink_manual_control_t m{};
                m.target = VEHICLE_SYSID;
                m.x = x, m.y = y, m.z = z, m.r = r;
                board.gcs.send(board.now(), MAVLINK_MSG_ID_MANUAL_CONTROL, m);
                board.run(100 * MS);
            }
        };
        struct Pulses {
            int roll, pitch, throttle, yaw;
        };
        auto pulses = [&] {
            Pulses p{};
            board.in_loop([&] {
                p = {raviri.channel_roll->get_radio_in(), raviri.channel_pitch->get_radio_in(),
                     raviri.channel_throttle->get_radio_in(), raviri.channel_yaw->get_radio_in()};
            });
            return p;
        };
        auto on_range = [](const RC_Channel *c, double share) {
            return int(c->get_radio_min() + (c->get_radio_max() - c->get_radio_min()) * share);
        };
        struct Axes {
            int16_t x, y, z, r;
        };
        for (const Axes a : {Axes{0, 0, 0, 0}, Axes{1000, -1000, 1000, 500}, Axes{-500, 250, 300, -1000}}) {
            hold(a.x, a.y, a.z, a.r, 300 * MS);
            const Pulses p = pulses();
            EXPECT_NEAR(p.roll, on_range(raviri.channel_roll, (1000 + a.y) / 2000.0), 1) << a.y;
            EXPECT_NEAR(p.pitch, on_range(raviri.channel_pitch, (1000 - a.x) / 2000.0), 1) << a.x;
            EXPECT_NEAR(p.throttle, on_range(raviri.channel_throttle, a.z / 1000.0), 1) << a.z;
            EXPECT_NEAR(p.yaw, on_range(raviri.channel_yaw, (1000 + a.r) / 2000.0), 1) << a.r;
        }
        // A negative throttle is no input: the overrides stay as they were.
        const Pulses before = pulses();
        hold(0, 0, -1, 0, 300 * MS);
        EXPECT_EQ(pulses().roll, before.roll);
        EXPECT_EQ(pulses().throttle, before.throttle);

        // Armed by the sticks through the overrides: full right yaw at zero throttle.
        ASSERT_TRUE(board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND));
        hold(0, 0, 0, 1000, 3 * SECOND);
        ASSERT_TRUE(raviri.arming.is_armed());
        hold(0, 0, 0, 0, 300 * MS);
        for (uint64_t t = 0; t < 15 * SECOND && f.height_m() < 4.0; t += 100 * MS) {
            hold(0, 0, 700, 0, 100 * MS);
        }
        ASSERT_GT(f.height_m(), 4.0);
        f.tx().set_channel(5, MODE_SWITCH_US[ALTHOLD_POS]);
        hold(0, 0, 500, 0, 4 * SECOND);
        ASSERT_EQ(raviri.flightmode->mode_number(), Mode::Number::ALT_HOLD);
        const double held_m = f.height_m();
        hold(0, 0, 500, 0, 3 * SECOND);
        EXPECT_NEAR(f.height_m(), held_m, 0.5);

        auto body_velocity = [&] {
            const double yaw = f.attitude().yaw_deg * M_PI / 180;
            const sim::world::Vec3 &v = f.world().state().velocity_ned;
            return std::pair<double, double>{v.x * cos(yaw) + v.y * sin(yaw), -v.x * sin(yaw) + v.y * cos(yaw)};
        };
        hold(500, 0, 500, 0, 3 * SECOND);
        EXPECT_GT(body_velocity().first, 1.0) << "forward";
        hold(0, 0, 500, 0, 3 * SECOND);
        hold(0, 500, 500, 0, 3 * SECOND);
        EXPECT_GT(body_velocity().second, 1.0) << "right";
        hold(0, 0, 500, 0, 3 * SECOND);
        hold(0, 0, 500, 500, SECOND);
        EXPECT_GT(f.rates_dps().yaw_dps, 20.0) << "turning right";
        EXPECT_NEAR(f.height_m(), held_m, 1.0);
    }));
}

}  // namespace
