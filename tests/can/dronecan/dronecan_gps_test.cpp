// GPS receivers on the DroneCAN bus: a receiver node measuring the world as the vehicle's
// GPS, the binding of two nodes and the node-id overrides, what Fix2 messages of every
// kind leave in the fix record, corrections from the ground station as RTCMStream, and
// the receiver's configuration over the bus.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "can/dronecan/dronecan_node.h"
#include "core/math/math_util.h"
#include "core/param/param.h"
#include "io/rc_protocol/rc_protocol_dronecan.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_dronecan.h"
#include "sim/board/world_dronecan_nodes.h"
#include "tests/can/dronecan/dronecan_vehicle.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/vehicle/support/arming.h"
#include "vehicle/raviri.h"

namespace {

using namespace dronecan_vehicle_test;
using sim::can::DroneCanGnss;

// Runs simulated receiver nodes against the vehicle's GPS code and checks the fix state,
// parameters, status texts and what the nodes hear in return. A node's solution crosses the bus
// into a GPS instance, and in the flight test on to GPS_RAW_INT and the estimator. The Fix2 table
// skips the bus: once the receiver is bound and silenced, messages go straight into the handler.
// Corrections travel the other way, from the ground station to a receiver. Parameters are stored
// before the vehicle is built, and the tests wait for a bound receiver or a fix before judging
// anything, since binding takes time after start().
constexpr double DEG_TO_M = 111319.5;
// The flight controller's node id where a receiver takes its default, 10.
constexpr float OWN_NODE = 100;

// The tests' callbacks ignore the time they are given and return this same place at each call. Two
// receivers are told apart by latitude: 0.001 degrees is about 111 m.
DroneCanGnss::Solution still_fix(double lat, double lon)
{
    DroneCanGnss::Solution s;
    s.has_fix = true;
    s.satellites = 14;
    s.lat_deg = lat;
    s.lon_deg = lon;
    s.alt_msl_m = 300;
    s.horizontal_accuracy_m = 0.8;
    s.vertical_accuracy_m = 1.2;
    s.speed_accuracy_mps = 0.3;
    s.pdop = s.hdop = s.vdop = 0.9;
    return s;
}

// Returns -1 for an unknown name, so a misspelt parameter fails a comparison with a node id
// instead of crashing. find() fills in the type that the cast needs, and a fractional value is cut
// to a whole number.
int32_t param_value(const char *name)
{
    nv_var_type type;
    NV_Param *p = NV_Param::find(name, &type);
    return p != nullptr ? int32_t(p->cast_to_float(type)) : -1;
}

// The receiver node is the vehicle's only GPS: the quad arms through the checks of a mode
// that needs a position and flies fast, GPS_RAW_INT and the estimator's position keeping
// to the truth; then the fix is lost and the node falls silent.
TEST(DroneCanGps, TheQuadArmsAndFliesOnAReceiverNode)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_imu_ids(dir.path(), node_params({{"GPS_TYPE", 9}, {"SR0_EXT_STAT", 5}}));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        // Leaves out the board's usual receiver, so that a position can come from the DroneCAN
        // node alone.
        options.gps_receiver = false;
        options.card = true;  // arming needs the log
        DroneCanFlight d(dir.path(), options);
        Flight &f = d.flight;
        sim::board::WorldDroneCanGnss receiver(d.can.bus);
        f.start(true);
        EXPECT_NE(can_log(f.board).find("Registered DroneCAN GPS Node 125 on Bus 0 as instance 0"), std::string::npos);
        f.board.in_loop([&] { EXPECT_EQ(param_value("GPS_CAN_NODEID1"), 125); });
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 30 * SECOND)) << texts_heard(f.board.gcs);
        // Drift needs a position: arming in it runs the GPS checks on the node's fixes.
        ASSERT_TRUE(f.switch_to(DRIFT_POS, Mode::Number::DRIFT));
        ASSERT_EQ(arm_disarm(f.board, 1), MAV_RESULT_ACCEPTED) << texts_heard(f.board.gcs);
        // Drift served to bring in the position checks at arming. The take-off itself is flown in
        // Stabilize, and Drift is selected again once the quad is at height.
        ASSERT_TRUE(f.switch_to(STABILIZE_POS, Mode::Number::STABILIZE));
        ASSERT_TRUE(f.take_off_to(10.0));
        ASSERT_TRUE(f.switch_to(DRIFT_POS, Mode::Number::DRIFT));
        f.sticks(0, -1, 0.5, 0);
        f.board.run(4 * SECOND);
        // The course check below takes its truth from the direction of the velocity, which means
        // little near standstill, so the test stops here if the quad is too slow.
        ASSERT_GT(f.ground_speed_mps(), 4.0);

        const sim::world::Geodetic truth = f.world().location();
        const sim::world::Vec3 velocity = f.world().state().velocity_ned;
        const auto raw = f.board.gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT);
        ASSERT_FALSE(raw.empty());
        // The last report is up to a report period and the receiver's latency old.
        EXPECT_EQ(raw.back().fix_type, 3);
        EXPECT_GE(raw.back().satellites_visible, 6);
        // Dividing by DEG_TO_M turns metres into degrees: 4 m is about 0.000036 degrees. The same
        // factor is used for longitude, where a degree is shorter, so that tolerance is tighter in
        // metres.
        EXPECT_NEAR(raw.back().lat * 1e-7, truth.lat_deg, 4.0 / DEG_TO_M);
        EXPECT_NEAR(raw.back().lon * 1e-7, truth.lon_deg, 4.0 / DEG_TO_M);
        EXPECT_NEAR(raw.back().alt * 1e-3, truth.alt_m, 3.0);
        EXPECT_NEAR(raw.back().vel, 100 * hypot(velocity.x, velocity.y), 100) << "over the ground, cm/s";
        // The reported course and the result of atan2 may use different ranges. A report of 350
        // against a truth of -10 differs by 360, which wrap_180 brings to 0.
        EXPECT_NEAR(wrap_180(raw.back().cog * 0.01f - float(degrees(atan2(velocity.y, velocity.x)))), 0.0f, 10.0f);
        EXPECT_NE(raw.back().h_acc, 0u);
        f.board.in_loop([&] {
            Location loc;
            ASSERT_TRUE(NV::ahrs()->get_location(loc));
            // The estimator is held to 3 m, tighter than the 4 m allowed for the raw report, which
            // may be older.
            EXPECT_NEAR(loc.lat * 1e-7, truth.lat_deg, 3.0 / DEG_TO_M);
            EXPECT_NEAR(loc.lng * 1e-7, truth.lon_deg, 3.0 / DEG_TO_M);
        });
        f.sticks(0, 0, 0.5, 0);
        f.board.run(3 * SECOND);
        EXPECT_GT(f.height_m(), 5.0);
        EXPECT_FALSE(f.world().crash().crashed());

        // The receiver loses its fix: no fix within a fix period or two.
        f.board.world.faults().gps_lost = true;
        // Here the node is still on the bus and it is its solution that has no fix. The silence
        // tested further down is the other way to lose a position and takes seconds to be noticed.
        f.board.run(600 * MS);
        f.board.in_loop([&] { EXPECT_EQ(NV::gps()->status(0), NV_GPS::NO_FIX); });
        f.board.world.faults().gps_lost = false;
        // A receiver that falls silent keeps its backend, and reads no fix after 4 s.
        receiver.node().set_silent(true);
        f.board.run(4500 * MS);
        f.board.in_loop([&] {
            EXPECT_EQ(NV::gps()->status(0), NV_GPS::NO_FIX);
            EXPECT_EQ(NV::gps()->num_sensors(), 1);
        });
    }));
}

TEST(DroneCanGps, TwoReceiversBindByNodeIdAndTheOverridesAreChecked)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"GPS_TYPE", 9}, {"GPS_TYPE2", 9}}));
    store_params(dir.path(), {{"CAN_D1_UC_NODE", OWN_NODE}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        // This node is built before start() and gets a second of bus time alone, so its id is the
        // first to be recorded. Node 10 then has to displace it from instance 0.
        DroneCanGnss far(v.bus, 125, unique_id(11), [](uint64_t) { return still_fix(40.0, -105.0); });
        // Node 125 is heard first, then node 10: both before the detection probes.
        v.board.run(SECOND);
        DroneCanGnss near(v.bus, 10, unique_id(12), [](uint64_t) { return still_fix(40.001, -105.0); });
        v.start();
        ASSERT_TRUE(v.board.run_until([&] { return NV::gps()->num_sensors() == 2; }, 5 * SECOND));
        v.board.run(SECOND);
        v.board.in_loop([&] {
            NV_GPS &gps = *NV::gps();
            // The two latitudes lie 10000 units of 1e-7 degrees apart, so a tolerance of 10 leaves
            // no doubt about which node feeds which instance.
            EXPECT_NEAR(gps.location(0).lat, 400010000, 10) << "instance 0 is node 10";
            EXPECT_NEAR(gps.location(1).lat, 400000000, 10) << "instance 1 is node 125";
            EXPECT_EQ(param_value("GPS_CAN_NODEID1"), 10) << "first set to 125, then swapped";
            EXPECT_EQ(param_value("GPS_CAN_NODEID2"), 125);
            char text[60] = {};
            EXPECT_TRUE(gps.backends_healthy(text, sizeof(text))) << text;
            // The overrides go through three states: the same id twice, an id that no receiver
            // has, and the right pair again. The last one shows that a refusal does not stick once
            // the ids are corrected.
            gps._override_node_id[0].set(10);
            gps._override_node_id[1].set(10);
            EXPECT_FALSE(gps.backends_healthy(text, sizeof(text)));
            EXPECT_STREQ(text, "Same Node Id 10 set for multiple GPS");
            gps._override_node_id[1].set(77);
            EXPECT_FALSE(gps.backends_healthy(text, sizeof(text)));
            // The text counts instances from 1, so index 1 appears as instance 2.
            EXPECT_STREQ(text, "Selected GPS Node 77 not set as instance 2");
            gps._override_node_id[1].set(125);
            EXPECT_TRUE(gps.backends_healthy(text, sizeof(text))) << text;
        });
    }));
}

// What a Fix2 leaves in the instance's record, after a fix at one place with covariance.
struct FixCase {
    // Names the row in a failure, through SCOPED_TRACE.
    const char *what;
    uint8_t status;
    uint8_t mode;
    uint8_t sub_mode;
    // False empties the covariance array, as from a receiver that sends none.
    bool covariance;
    // True spoils the north velocity, three variances and pdop, while the position stays valid.
    bool nan_fields;
    NV_GPS::GPS_Status expect_status;
    // Tells whether the position of the case, 40.01 degrees, replaced the 40.0 of the fix before
    // it.
    bool expect_moved;
    uint8_t expect_sats;
    // Covers the horizontal and speed accuracy flags, and where true the three accuracy values are
    // compared as well.
    bool expect_accuracy;
    bool expect_vertical_velocity;
};

// Some rows show what survives from the fix before. Status 7 leaves the 3D status and the old
// position but drops the satellites to 0, and time only also takes the status to NO_FIX. Without
// covariance the earlier accuracies stay in force. With NaN fields the position and satellites are
// still taken, while the accuracies and the vertical velocity are marked absent.
const FixCase FIX_CASES[] = {
    {"3D, single", 3, 0, 0, true, false, NV_GPS::FIX_3D, true, 11, true, true},
    {"DGPS", 3, 1, 0, true, false, NV_GPS::FIX_3D_DGPS, true, 11, true, true},
    {"RTK float", 3, 2, 0, true, false, NV_GPS::FIX_3D_RTK_FLOAT, true, 11, true, true},
    {"RTK fixed", 3, 2, 1, true, false, NV_GPS::FIX_3D_RTK_FIXED, true, 11, true, true},
    {"2D", 2, 0, 0, true, false, NV_GPS::FIX_2D, true, 11, true, true},
    {"status 7", 7, 0, 0, true, false, NV_GPS::FIX_3D, false, 0, false, false},
    {"time only", 1, 0, 0, true, false, NV_GPS::NO_FIX, false, 0, false, false},
    {"no covariance", 3, 0, 0, false, false, NV_GPS::FIX_3D, true, 11, true, true},
    {"NaN fields", 3, 0, 0, true, true, NV_GPS::FIX_3D, true, 11, false, false},
};

// Builds a complete, valid Fix2 that the cases then alter. The fields not set here stay zero, so
// mode and sub_mode describe a plain single fix until a case changes them.
uavcan_equipment_gnss_Fix2 fix_message(uint8_t status, double lat, uint64_t now_us)
{
    uavcan_equipment_gnss_Fix2 fix{};
    fix.timestamp.usec = now_us;
    fix.status = status;
    // Rounded before the conversion, because a product such as 40.01 * 1e8 may fall just below the
    // whole number and a plain cast would lose a unit.
    fix.latitude_deg_1e8 = int64_t(llround(lat * 1e8));
    fix.longitude_deg_1e8 = -10500000000LL;
    fix.height_msl_mm = 300000;
    fix.height_ellipsoid_mm = 280000;
    fix.ned_velocity[0] = 1.0f;
    fix.ned_velocity[1] = 0.5f;
    fix.ned_velocity[2] = -0.4f;
    fix.sats_used = 11;
    fix.pdop = 1.2f;
    // The first three are position variances and the last three velocity variances. Their square
    // roots are the accuracies expected later: 1.5 m horizontal, 2 m vertical and 0.3 m/s.
    const float cov[6] = {2.25f, 2.25f, 4.0f, 0.09f, 0.09f, 0.09f};
    fix.covariance.len = 6;
    for (int i = 0; i < 6; i++) {
        fix.covariance.data[i] = cov[i];
    }
    return fix;
}

TEST(DroneCanGps, Fix2MessagesOfEveryKindAreTakenAsTheyShould)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"GPS_TYPE", 9}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        DroneCanGnss receiver(v.bus, 33, unique_id(13), [](uint64_t) { return still_fix(40.0, -105.0); });
        v.start();
        ASSERT_TRUE(v.board.run_until([&] { return NV::gps()->status(0) >= NV_GPS::FIX_3D; }, 5 * SECOND));
        // The live receiver was needed to bind node 33 to an instance. From here its own fixes
        // would overwrite the ones fed by hand.
        receiver.set_silent(true);
        NV_DroneCAN *node = NV_DroneCAN_Node::get_node(0);
        auto feed = [&](const uavcan_equipment_gnss_Fix2 &msg) {
            // The source id 33 is the bound receiver's, which leads the message to instance 0. The
            // 60 ms that follow give the GPS time to carry it into the state that the checks read.
            v.board.in_loop([&] { NV_GPS_DroneCAN::handle_fix2({node, 0, 33, v.board.now()}, msg); });
            v.board.run(60 * MS);
        };
        for (const FixCase &c : FIX_CASES) {
            SCOPED_TRACE(c.what);
            // Each case starts from the same good fix at 40.0, so whatever a case leaves untouched
            // has a known value and no case depends on the one before.
            feed(fix_message(3, 40.0, v.board.now()));
            uavcan_equipment_gnss_Fix2 msg = fix_message(c.status, 40.01, v.board.now());
            msg.mode = c.mode;
            msg.sub_mode = c.sub_mode;
            if (!c.covariance) {
                msg.covariance.len = 0;
            }
            if (c.nan_fields) {
                msg.ned_velocity[0] = NAN;
                msg.covariance.data[0] = NAN;
                // A negative variance has no real square root, so it must be turned away just like
                // a NaN.
                msg.covariance.data[2] = -1.0f;
                msg.covariance.data[4] = NAN;
                msg.pdop = NAN;
            }
            feed(msg);
            v.board.in_loop([&] {
                const NV_GPS::GPS_State &st = NV::gps()->get_state(0);
                EXPECT_EQ(st.status, c.expect_status);
                EXPECT_EQ(st.location.lat, c.expect_moved ? 400100000 : 400000000);
                EXPECT_EQ(st.num_sats, c.expect_sats);
                EXPECT_EQ(st.have_horizontal_accuracy, c.expect_accuracy);
                EXPECT_EQ(st.have_speed_accuracy, c.expect_accuracy);
                EXPECT_EQ(st.have_vertical_velocity, c.expect_vertical_velocity);
                // Must hold in the NaN case too, where the north velocity is NaN. There the
                // vertical velocity is dropped as well, although its own component is finite.
                EXPECT_FALSE(isnan(st.ground_speed));
                if (c.expect_accuracy) {
                    EXPECT_NEAR(st.horizontal_accuracy, 1.5f, 1e-4f);
                    EXPECT_NEAR(st.vertical_accuracy, 2.0f, 1e-4f);
                    EXPECT_NEAR(st.speed_accuracy, 0.3f, 1e-4f);
                }
                if (c.expect_moved) {
                    // The undulation is the height above sea level less the height above the
                    // ellipsoid: 300 m - 280 m = 20 m. The altitude below is in centimetres.
                    EXPECT_NEAR(st.undulation, 20.0f, 1e-3f);
                    EXPECT_EQ(st.location.alt, 30000);
                }
            });
        }
        // UTC: week and time of week.
        uavcan_equipment_gnss_Fix2 utc = fix_message(3, 40.0, v.board.now());
        utc.gnss_time_standard = uavcan_equipment_gnss_Fix2::GNSS_TIME_STANDARD_UTC;
        // GPS time began at Unix second 315964800, and UTC is 18 leap seconds behind it, hence
        // 315964782000 ms. Adding 2300 weeks and 123456 ms must give back just those two numbers
        // once the handler has put in the leap seconds.
        utc.gnss_timestamp.usec = (315964782000ULL + 2300ULL * 604800000ULL + 123456ULL) * 1000ULL;
        feed(utc);
        v.board.in_loop([&] {
            EXPECT_EQ(NV::gps()->get_state(0).week, 2300);
            EXPECT_EQ(NV::gps()->get_state(0).week_ms, 123456u);
        });
    }));
}

TEST(DroneCanGps, CorrectionsLeaveAsRtcmStreamsOnePerBus)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"GPS_TYPE", 9}, {"GPS_TYPE2", 9}}));
    store_params(dir.path(), {{"CAN_D1_UC_NODE", OWN_NODE}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        DroneCanGnss first(v.bus, 125, unique_id(14), [](uint64_t) { return still_fix(40.0, -105.0); });
        DroneCanGnss second(v.bus, 10, unique_id(15), [](uint64_t) { return still_fix(40.0, -105.0); });
        v.start();
        ASSERT_TRUE(v.board.run_until([&] { return NV::gps()->num_sensors() == 2; }, 5 * SECOND));
        // 300-byte correction messages in two fragments each.
        auto send_corrections = [&](uint8_t seed, uint8_t sequence) {
            std::vector<uint8_t> data(300);
            for (size_t i = 0; i < data.size(); i++) {
                // The seed makes the two messages differ, so bytes left over from the first could
                // not pass for the second.
                data[i] = uint8_t(i * 7 + seed);
            }
            for (uint8_t fragment = 0; fragment < 2; fragment++) {
                mavlink_gps_rtcm_data_t rtcm{};
                // Bit 0 marks a fragmented message, the next two bits hold the fragment number and
                // the upper five the sequence. Fragment 1 of sequence 2 gives 1 | 2 | 16 = 19.
                rtcm.flags = uint8_t(1 | fragment << 1 | sequence << 3);
                rtcm.len = fragment == 0 ? 180 : 120;
                memcpy(rtcm.data, data.data() + fragment * 180, rtcm.len);
                v.board.gcs.send(v.board.now(), MAVLINK_MSG_ID_GPS_RTCM_DATA, rtcm);
            }
            v.board.run(500 * MS);
            return data;
        };
        send_corrections(0, 1);
        // Once the first receiver's stream runs, the second one on its bus sends none.
        first.clear_heard();
        // A new sequence number sets this message apart from the first one, whose fragments
        // carried 1.
        const std::vector<uint8_t> data = send_corrections(5, 2);
        std::vector<uint8_t> streamed;
        std::vector<uint64_t> times;
        for (const auto &m : first.heard_messages<uavcan_equipment_gnss_RTCMStream>()) {
            EXPECT_EQ(m.second.protocol_id, 3);
            EXPECT_LE(m.second.data.len, 128);
            streamed.insert(streamed.end(), m.second.data.data, m.second.data.data + m.second.data.len);
            times.push_back(m.first.time_us);
        }
        // If both GPS instances streamed onto the shared bus, the bytes would appear twice and
        // this comparison would fail.
        EXPECT_EQ(streamed, data) << "the whole message once";
        // With at most 128 bytes to a stream message, 300 bytes leave as 128, 128 and 44.
        ASSERT_EQ(times.size(), 3u);
        for (size_t i = 1; i < times.size(); i++) {
            // Times of each transfer's last frame: a shorter message ends sooner.
            EXPECT_GE(times[i] - times[i - 1], 17 * MS);
        }
    }));
}

TEST(DroneCanGps, AMovingBaselineBaseIsConfiguredOverTheBusBeforeItsFixesAreUsed)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"GPS_TYPE", 22}, {"GPS_TYPE2", 9}, {"GPS_AUTO_CONFIG", 2}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        DroneCanGnss base(v.bus, 20, unique_id(16), [](uint64_t) { return still_fix(40.0, -105.0); });
        DroneCanGnss plain(v.bus, 21, unique_id(17), [](uint64_t) { return still_fix(40.0, -105.0); });
        // Stores the type as a real number where an integer is expected, which is what keeps this
        // node from being configured.
        plain.real_params()["GPS_TYPE"] = 1.0f;
        // Starts from a wrong value, so that the 0 found later must have been written over the
        // bus.
        base.params()["GPS_MB_ONLY_PORT"] = 3;
        v.start();
        ASSERT_TRUE(v.board.run_until([&] { return NV::gps()->status(0) >= NV_GPS::FIX_3D; }, 5 * SECOND));
        EXPECT_EQ(base.params()["GPS_TYPE"], 17);
        EXPECT_EQ(base.params()["GPS_MB_ONLY_PORT"], 0);
        // Two parameters were changed, yet one save is expected: the node is told to save after
        // both are set, not after each.
        EXPECT_EQ(base.saves(), 1u);
        EXPECT_GE(base.restarts(), 1u);
        // A receiver answering with a real value is never configured, nor used.
        v.board.run(2 * SECOND);
        EXPECT_EQ(plain.saves(), 0u);
        v.board.in_loop([&] { EXPECT_LT(NV::gps()->status(1), NV_GPS::FIX_2D); });
        // The second receiver is no base: its moving-baseline data is refused.
        plain.set_role(DroneCanGnss::Role::normal);
        plain.queue_moving_baseline({0xD3, 0x00, 0x01, 0x00});
        v.board.run(500 * MS);
        EXPECT_GE(v.count_texts_starting("Incorrect Role set for DroneCAN GPS, 21 should be"), 1u)
            << "a status text holds 50 characters";
    }));
}

}  // namespace

namespace {

// Payloads of random length and bytes, and well-formed messages with NaN fields and
// arrays longer than the handlers keep, as GNSS, battery, MPPT and RC messages.
template <typename T>
void send_garbage(sim::can::DroneCanPeer &node, std::mt19937 &rng)
{
    // The distribution works on int because the standard does not allow character-sized types
    // here; each value is narrowed afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths run from empty to 8 bytes beyond the largest valid message, so the decoders meet
    // truncated payloads as well as overlong ones.
    std::uniform_int_distribution<int> length(0, T::MAX_SIZE + 8);
    std::vector<uint8_t> payload(size_t(length(rng)));
    for (uint8_t &b : payload) {
        b = uint8_t(byte(rng));
    }
    // The id and signature are the real ones, so the payload gets through the transfer checks and
    // reaches the decoder of its type.
    node.broadcast_payload(T::ID, T::SIGNATURE, payload);
}

TEST(DroneCanGps, GarbageFromTheNodesNeverUpsetsTheHandlers)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"GPS_TYPE", 22}, {"BATT_MONITOR", 8}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        v.board.world.faults().radio_lost = true;
        DroneCanGnss node(v.bus, 70, unique_id(18), [](uint64_t) { return still_fix(40.0, -105.0); });
        v.start();
        // The node is bound first, so that the garbage meets a working GPS instance and not just
        // the code that looks for new nodes.
        ASSERT_TRUE(v.board.run_until([&] { return NV::gps()->status(0) >= NV_GPS::FIX_3D; }, 5 * SECOND));
        // A fixed seed repeats the same payloads from run to run, so a failure can be reproduced.
        std::mt19937 rng(7);
        for (int round = 0; round < 150; round++) {
            send_garbage<uavcan_equipment_gnss_Fix2>(node, rng);
            send_garbage<uavcan_equipment_gnss_Auxiliary>(node, rng);
            send_garbage<norvane_gnss_Heading>(node, rng);
            send_garbage<norvane_gnss_Status>(node, rng);
            send_garbage<norvane_gnss_MovingBaselineData>(node, rng);
            send_garbage<norvane_gnss_RelPosHeading>(node, rng);
            send_garbage<uavcan_equipment_power_BatteryInfo>(node, rng);
            send_garbage<norvane_equipment_power_BatteryInfoAux>(node, rng);
            send_garbage<mppt_Stream>(node, rng);
            send_garbage<dronecan_sensors_rc_RCInput>(node, rng);
            v.board.run(20 * MS);
        }
        // Well formed, with NaN everywhere and the longest arrays.
        uavcan_equipment_power_BatteryInfo info{};
        info.voltage = info.current = info.temperature = info.remaining_capacity_wh = NAN;
        info.full_charge_capacity_wh = NAN;
        node.broadcast(info);
        norvane_equipment_power_BatteryInfoAux aux{};
        aux.voltage_cell.len = 255;
        for (float &cell : aux.voltage_cell.data) {
            cell = NAN;
        }
        // Charge is worked out by dividing energy by the nominal voltage, so a value this close to
        // zero tries the division at its worst.
        aux.nominal_voltage = 1e-30f;
        node.broadcast(aux);
        dronecan_sensors_rc_RCInput rc{};
        rc.rcin.len = 32;
        node.broadcast(rc);
        uavcan_equipment_gnss_Auxiliary dops{};
        // Neither value is a possible dilution of precision: one is far too large for an integer
        // field and the other is negative.
        dops.hdop = 1e30f;
        dops.vdop = -5.0f;
        node.broadcast(dops);
        v.board.run(500 * MS);
        v.board.in_loop([&] {
            NV_BattMonitor &mon = *NV::battery();
            // A NaN cell has to end up as the unknown marker and not as some number converted from
            // it.
            EXPECT_EQ(mon.get_cell_voltages(0).cells[0], NV_BattMonitor::CELL_UNKNOWN);
            // The result of time_remaining is ignored on purpose: with such inputs no value is
            // promised, and the call just has to return.
            uint32_t seconds = 0;
            (void)mon.time_remaining(seconds, 0);
            NV_RCProtocol_DroneCAN *rc_backend =
                NV_RCProtocol_DroneCAN::get_dronecan_backend(NV_DroneCAN_Node::get_node(0), 70);
            ASSERT_NE(rc_backend, nullptr);
            // The message announced 32 channels, and the backend must stop at the 18 it keeps.
            EXPECT_EQ(rc_backend->num_channels(), 18);
        });
    }));
}

}  // namespace
