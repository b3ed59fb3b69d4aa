// The vehicle's telemetry on the host board against the world's truth: a flight with
// every stream at 10 Hz, the autopilot version, the messages that depend on a port or a
// configuration, and a slow radio port flooded with streams.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "gcs/gcs.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/downward_rangefinder.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr double DEG = M_PI / 180;
constexpr double MG = 1000 / 9.80665;

// Every stream of a port at `rate` Hz, as a ground station asks for them.
void request_all_streams(VehicleBoard &board, Peer &peer, uint16_t rate)
{
    mavlink_request_data_stream_t r{};
    r.target_system = VEHICLE_SYSID;
    r.target_component = 1;
    r.req_stream_id = 0;
    r.req_message_rate = rate;
    r.start_stop = 1;
    peer.send(board.now(), MAVLINK_MSG_ID_REQUEST_DATA_STREAM, r);
}

double angle_error_deg(double a_deg, double b_deg)
{
    return fabs(remainder(a_deg - b_deg, 360.0));
}

// Metres between two positions in 1e-7 degrees.
double distance_m(int32_t lat_a, int32_t lon_a, double lat_b_deg, double lon_b_deg)
{
    const double north = (lat_a * 1e-7 - lat_b_deg) * DEG * 6378137.0;
    const double east = (lon_a * 1e-7 - lon_b_deg) * DEG * 6378137.0 * cos(lat_b_deg * DEG);
    return sqrt(north * north + east * east);
}

// The world's truth at one moment, as the checks compare it.
struct Snapshot {
    uint64_t time_us;
    Euler attitude;
    sim::world::BodyState body;
    sim::world::Geodetic location;
    double height_m, climb_mps, ground_speed_mps;
    sim::world::ImuSample imu[2];
    bool on_ground;
    double pressure_pa;
    double battery_v, battery_a, consumed_mah;
    uint16_t sticks[4];
    double outputs_us[4];
};

// Checks each message that arrived against the truth of the moments just before it
// arrived: within the sensors' errors and the latency of the path that measured it (a
// frame sent during a step is compared with the truth at the step's end and at the
// steps before it, up to the path's window).
class TruthChecker {
public:
    explicit TruthChecker(Flight &f) : f(f) { history.push_back(snapshot()); }

    void step()
    {
        f.board.run(10 * MS);
        history.push_back(snapshot());
        while (history.size() > 50) {
            history.erase(history.begin());
        }
        const std::vector<mavlink_message_t> &all = f.board.gcs.received;
        for (; checked < all.size(); checked++) {
            check(all[checked]);
        }
    }
    void run(uint64_t us)
    {
        for (uint64_t t = 0; t < us; t += 10 * MS) {
            step();
        }
    }
    // Leaves unchecked what arrived while the test ran the board itself.
    void resync()
    {
        checked = f.board.gcs.received.size();
        history = {snapshot()};
    }
    // Sticks held for `us`, checking as it goes.
    void fly(double roll, double pitch, double throttle, uint64_t us)
    {
        f.sticks(roll, pitch, throttle, 0);
        run(us);
    }

    std::map<uint32_t, size_t> seen;

private:
    // How far back the truth may lie: the attitude, rates and outputs of the last steps;
    // the filtered and GPS-aided values and the battery readings over longer.
    static constexpr uint64_t FAST_US = 30 * MS;
    static constexpr uint64_t SLOW_US = 300 * MS;

    Snapshot snapshot()
    {
        sim::world::World &w = f.world();
        Snapshot s{};
        s.time_us = f.board.now();
        s.attitude = f.attitude();
        s.body = w.state();
        s.location = w.location();
        s.height_m = f.height_m();
        s.climb_mps = f.climb_mps();
        s.ground_speed_mps = f.ground_speed_mps();
        s.imu[0] = w.imu_truth(0);
        s.imu[1] = w.imu_truth(1);
        s.on_ground = w.on_ground();
        s.pressure_pa = w.air().pressure_pa;
        s.battery_v = w.battery().voltage();
        s.battery_a = w.battery().current_a();
        s.consumed_mah = w.battery().consumed_mah();
        for (int i = 0; i < 4; i++) {
            s.sticks[i] = f.tx().channel(i + 1);
            s.outputs_us[i] = f.board.attached->probes().pulse(i).width_us;
        }
        return s;
    }

    // Whether `value` is within `tolerance` of the truth at some moment of the window:
    // between two steps the truth lies between the two snapshots.
    bool near(double value, const std::function<double(const Snapshot &)> &truth, double tolerance,
              uint64_t window_us, const char *what)
    {
        double closest = INFINITY;
        for (size_t i = 0; i < history.size(); i++) {
            if (history[i].time_us + window_us < history.back().time_us) {
                continue;
            }
            const double a = truth(history[i]);
            const double b = i > 0 ? truth(history[i - 1]) : a;
            const double error = value < fmin(a, b) ? fmin(a, b) - value : value > fmax(a, b) ? value - fmax(a, b) : 0;
            closest = fmin(closest, error);
        }
        EXPECT_LE(closest, tolerance) << what << " " << value << " at " << history.back().time_us / 1000 << " ms";
        return closest <= tolerance;
    }
    bool near_angle(double value_deg, const std::function<double(const Snapshot &)> &truth, double tolerance,
                    const char *what)
    {
        return near(0, [&](const Snapshot &s) { return angle_error_deg(value_deg, truth(s)); }, tolerance, FAST_US,
                    what);
    }
    bool near_place(int32_t lat, int32_t lon, double tolerance, const char *what)
    {
        return near(0, [&](const Snapshot &s) { return distance_m(lat, lon, s.location.lat_deg, s.location.lon_deg); },
                    tolerance, SLOW_US, what);
    }

    template <typename T>
    T decode(const mavlink_message_t &m)
    {
        T fields{};
        mavlink_unpack_struct(mavlink_get_msg_entry(m.msgid), &m, &fields);
        return fields;
    }

    void check(const mavlink_message_t &m)
    {
        if (m.sysid != VEHICLE_SYSID) {
            return;
        }
        seen[m.msgid]++;
        switch (m.msgid) {
        case MAVLINK_MSG_ID_ATTITUDE: {
            const auto a = decode<mavlink_attitude_t>(m);
            near_angle(double(a.roll) / DEG, [](const Snapshot &s) { return s.attitude.roll_deg; }, 3.0, "roll");
            near_angle(double(a.pitch) / DEG, [](const Snapshot &s) { return s.attitude.pitch_deg; }, 3.0, "pitch");
            near_angle(double(a.yaw) / DEG, [](const Snapshot &s) { return s.attitude.yaw_deg; }, 5.0, "yaw");
            check_rates(a.rollspeed, a.pitchspeed, a.yawspeed);
            break;
        }
        case MAVLINK_MSG_ID_ATTITUDE_QUATERNION: {
            const auto q = decode<mavlink_attitude_quaternion_t>(m);
            near(0,
                 [&](const Snapshot &s) {
                     const sim::world::Quat &t = s.body.attitude;
                     const double dot = double(q.q1) * t.w + double(q.q2) * t.x + double(q.q3) * t.y +
                                        double(q.q4) * t.z;
                     return 2 * acos(fmin(1.0, fabs(dot))) / DEG;
                 },
                 5.0, FAST_US, "quaternion (deg)");
            check_rates(q.rollspeed, q.pitchspeed, q.yawspeed);
            break;
        }
        case MAVLINK_MSG_ID_GLOBAL_POSITION_INT: {
            const auto p = decode<mavlink_global_position_int_t>(m);
            near_place(p.lat, p.lon, 4.0, "position");
            near(p.alt * 1e-3, [](const Snapshot &s) { return s.location.alt_m; }, 3.0, SLOW_US, "altitude");
            near(p.relative_alt * 1e-3, [](const Snapshot &s) { return s.height_m; }, 1.5, SLOW_US, "height");
            check_velocity(p.vx * 0.01, p.vy * 0.01, p.vz * 0.01);
            EXPECT_LE(p.hdg, 35999);
            near_angle(p.hdg * 0.01, [](const Snapshot &s) { return s.attitude.yaw_deg; }, 5.0, "heading");
            break;
        }
        case MAVLINK_MSG_ID_LOCAL_POSITION_NED: {
            const auto p = decode<mavlink_local_position_ned_t>(m);
            near(p.x, [](const Snapshot &s) { return s.body.position_ned.x; }, 4.0, SLOW_US, "north");
            near(p.y, [](const Snapshot &s) { return s.body.position_ned.y; }, 4.0, SLOW_US, "east");
            near(p.z, [](const Snapshot &s) { return s.body.position_ned.z; }, 2.0, SLOW_US, "down");
            check_velocity(p.vx, p.vy, p.vz);
            break;
        }
        case MAVLINK_MSG_ID_VFR_HUD: {
            const auto h = decode<mavlink_vfr_hud_t>(m);
            near(h.groundspeed, [](const Snapshot &s) { return s.ground_speed_mps; }, 0.6, SLOW_US, "ground speed");
            near(h.climb, [](const Snapshot &s) { return s.climb_mps; }, 0.6, SLOW_US, "climb");
            near(h.alt, [](const Snapshot &s) { return s.location.alt_m; }, 3.0, SLOW_US, "hud altitude");
            EXPECT_GE(h.heading, 0);
            EXPECT_LT(h.heading, 360);
            near_angle(h.heading, [](const Snapshot &s) { return s.attitude.yaw_deg; }, 5.0, "hud heading");
            break;
        }
        case MAVLINK_MSG_ID_RAW_IMU: {
            const auto r = decode<mavlink_raw_imu_t>(m);
            check_imu(0, {r.xacc, r.yacc, r.zacc}, {r.xgyro, r.ygyro, r.zgyro}, r.temperature);
            break;
        }
        case MAVLINK_MSG_ID_SCALED_IMU:
        case MAVLINK_MSG_ID_SCALED_IMU2: {
            const auto r = decode<mavlink_scaled_imu_t>(m);
            check_imu(m.msgid == MAVLINK_MSG_ID_SCALED_IMU ? 0 : 1, {r.xacc, r.yacc, r.zacc}, {r.xgyro, r.ygyro, r.zgyro},
                      r.temperature);
            break;
        }
        case MAVLINK_MSG_ID_SCALED_PRESSURE:
        case MAVLINK_MSG_ID_SCALED_PRESSURE2: {
            const auto p = decode<mavlink_scaled_pressure_t>(m);
            // The ISA pressure at the vehicle's height: 0.4 hPa is about 3 m.
            near(p.press_abs, [](const Snapshot &s) { return s.pressure_pa * 0.01; }, 0.4, SLOW_US, "pressure");
            EXPECT_NE(p.temperature, 0);
            break;
        }
        case MAVLINK_MSG_ID_SYS_STATUS: {
            const auto s = decode<mavlink_sys_status_t>(m);
            check_battery(s.voltage_battery, s.current_battery);
            EXPECT_GE(s.battery_remaining, -1);
            EXPECT_LE(s.battery_remaining, 100);
            EXPECT_EQ(s.errors_count1, 0);
            // Gyro, accelerometer, compass, barometer and GPS are there.
            EXPECT_EQ(s.onboard_control_sensors_present & 0x2F, 0x2Fu);
            break;
        }
        case MAVLINK_MSG_ID_BATTERY_STATUS: {
            const auto b = decode<mavlink_battery_status_t>(m);
            EXPECT_EQ(b.id, 0);
            // No cell voltages: the pack in the first entry.
            check_battery(b.voltages[0], b.current_battery);
            for (int i = 1; i < 10; i++) {
                EXPECT_EQ(b.voltages[i], 65535);
            }
            near(b.current_consumed, [](const Snapshot &s) { return s.consumed_mah; }, 30, SLOW_US, "consumed");
            break;
        }
        // This board does not measure its 5 V rail or a servo rail.
        case MAVLINK_MSG_ID_POWER_STATUS: {
            const auto p = decode<mavlink_power_status_t>(m);
            EXPECT_EQ(p.Vcc, 0);
            EXPECT_EQ(p.Vservo, 0);
            break;
        }
        case MAVLINK_MSG_ID_HWSTATUS:
            EXPECT_EQ(decode<mavlink_hwstatus_t>(m).Vcc, 0);
            break;
        case MAVLINK_MSG_ID_RC_CHANNELS: {
            const auto rc = decode<mavlink_rc_channels_t>(m);
            const uint16_t sent[4] = {rc.chan1_raw, rc.chan2_raw, rc.chan3_raw, rc.chan4_raw};
            for (int i = 0; i < 4; i++) {
                near(sent[i], [i](const Snapshot &s) { return s.sticks[i]; }, 3, SLOW_US, "rc channel");
            }
            EXPECT_GE(rc.chancount, 8);
            EXPECT_EQ(rc.rssi, 255);  // no RSSI source
            break;
        }
        case MAVLINK_MSG_ID_SERVO_OUTPUT_RAW: {
            const auto o = decode<mavlink_servo_output_raw_t>(m);
            const uint16_t sent[4] = {o.servo1_raw, o.servo2_raw, o.servo3_raw, o.servo4_raw};
            for (int i = 0; i < 4; i++) {
                near(sent[i], [i](const Snapshot &s) { return s.outputs_us[i]; }, 10, FAST_US, "output");
            }
            EXPECT_EQ(o.servo16_raw, 0);  // no pulses
            break;
        }
        case MAVLINK_MSG_ID_SYSTEM_TIME: {
            const auto t = decode<mavlink_system_time_t>(m);
            near(t.time_boot_ms, [](const Snapshot &s) { return double(s.time_us / 1000); }, 10, SLOW_US, "boot time");
            break;
        }
        case MAVLINK_MSG_ID_VIBRATION: {
            const auto v = decode<mavlink_vibration_t>(m);
            EXPECT_LT(v.vibration_x, 60.0f);
            EXPECT_LT(v.vibration_z, 60.0f);
            EXPECT_LE(v.clipping_0, raviri.ins.get_accel_clip_count(0));
            EXPECT_LE(v.clipping_1, raviri.ins.get_accel_clip_count(1));
            break;
        }
        case MAVLINK_MSG_ID_GPS_RAW_INT: {
            const auto g = decode<mavlink_gps_raw_int_t>(m);
            EXPECT_GE(g.fix_type, 3);
            near_place(g.lat, g.lon, 5.0, "gps position");
            break;
        }
        case MAVLINK_MSG_ID_HOME_POSITION: {
            const auto h = decode<mavlink_home_position_t>(m);
            const sim::world::Home &home = f.world().options().home;
            EXPECT_LT(distance_m(h.latitude, h.longitude, home.lat_deg, home.lon_deg), 5.0);
            break;
        }
        case MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN: {
            const auto o = decode<mavlink_gps_global_origin_t>(m);
            const sim::world::Home &home = f.world().options().home;
            EXPECT_LT(distance_m(o.latitude, o.longitude, home.lat_deg, home.lon_deg), 5.0);
            EXPECT_NEAR(o.altitude * 1e-3, home.alt_m, 3.0);
            break;
        }
        default:
            break;
        }
    }

    void check_rates(float roll, float pitch, float yaw)
    {
        if (touched_ground()) {
            return;
        }
        near(roll, [](const Snapshot &s) { return s.body.rates_body.x; }, 0.1, FAST_US, "roll rate");
        near(pitch, [](const Snapshot &s) { return s.body.rates_body.y; }, 0.1, FAST_US, "pitch rate");
        near(yaw, [](const Snapshot &s) { return s.body.rates_body.z; }, 0.1, FAST_US, "yaw rate");
    }
    void check_velocity(double vn, double ve, double vd)
    {
        near(vn, [](const Snapshot &s) { return s.body.velocity_ned.x; }, 0.6, SLOW_US, "north speed");
        near(ve, [](const Snapshot &s) { return s.body.velocity_ned.y; }, 0.6, SLOW_US, "east speed");
        near(vd, [](const Snapshot &s) { return s.body.velocity_ned.z; }, 0.6, SLOW_US, "down speed");
    }
    // Ground contact jolts the rates and accelerations between two samples: those are
    // compared in the air only.
    bool touched_ground() const
    {
        for (const Snapshot &s : history) {
            if (s.on_ground && s.time_us + SLOW_US >= history.back().time_us) {
                return true;
            }
        }
        return false;
    }
    // mG, mrad/s and cdegC against the IMU's truth.
    void check_imu(int imu, std::array<int16_t, 3> acc, std::array<int16_t, 3> gyro, int16_t temperature)
    {
        if (touched_ground()) {
            return;
        }
        for (int i = 0; i < 3; i++) {
            near(acc[size_t(i)], [=](const Snapshot &s) { return axis(s.imu[imu].accel, i) * MG; }, 150, FAST_US,
                 "accel");
            near(gyro[size_t(i)], [=](const Snapshot &s) { return axis(s.imu[imu].gyro, i) * 1000; }, 100, FAST_US,
                 "gyro");
        }
        near(temperature, [=](const Snapshot &s) { return s.imu[imu].temperature_c * 100; }, 150, SLOW_US,
             "imu temperature");
    }
    void check_battery(uint16_t millivolts, int16_t centiamps)
    {
        near(millivolts * 1e-3, [](const Snapshot &s) { return s.battery_v; }, 0.3, SLOW_US, "battery voltage");
        near(centiamps * 0.01, [](const Snapshot &s) { return s.battery_a; }, 1.5, SLOW_US, "battery current");
    }
    static double axis(const sim::world::Vec3 &v, int i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; }

    Flight &f;
    size_t checked = 0;
    std::vector<Snapshot> history;
};

TEST(VehicleTelemetry, AFlightWithEveryStreamAtTenHertzAgainstTheTruth)
{
    TempDir dir;
    // The pack measured on the board's analog pads, scaled as the host board's divider.
    store_params(dir.path(), {{"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}});
        request_all_streams(f.board, f.board.gcs, 10);
        // The two messages of no stream, by their intervals.
        for (uint32_t id : {MAVLINK_MSG_ID_ATTITUDE_QUATERNION, MAVLINK_MSG_ID_HWSTATUS}) {
            mavlink_command_long_t c{};
            c.target_system = VEHICLE_SYSID;
            c.target_component = 1;
            c.command = 511;  // SET_MESSAGE_INTERVAL
            c.param1 = float(id);
            c.param2 = 100000;
            f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
        }
        TruthChecker check(f);
        check.run(2 * SECOND);
        f.arm();
        check.resync();
        f.sticks(0, 0, 0.75, 0);
        while (f.height_m() < 6.0 && f.board.now() < f.board.started_us + 120 * SECOND) {
            check.step();
        }
        ASSERT_GT(f.height_m(), 6.0);
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        check.resync();

        // Hovering: each message whose data exists at its rate.
        check.seen.clear();
        check.fly(0, 0, 0.5, 5 * SECOND);
        for (uint32_t id : {MAVLINK_MSG_ID_ATTITUDE, MAVLINK_MSG_ID_ATTITUDE_QUATERNION, MAVLINK_MSG_ID_GLOBAL_POSITION_INT,
                            MAVLINK_MSG_ID_LOCAL_POSITION_NED, MAVLINK_MSG_ID_VFR_HUD, MAVLINK_MSG_ID_RAW_IMU,
                            MAVLINK_MSG_ID_SCALED_IMU2, MAVLINK_MSG_ID_SCALED_PRESSURE, MAVLINK_MSG_ID_SCALED_PRESSURE2,
                            MAVLINK_MSG_ID_SYS_STATUS, MAVLINK_MSG_ID_POWER_STATUS, MAVLINK_MSG_ID_MEMINFO,
                            MAVLINK_MSG_ID_BATTERY_STATUS, MAVLINK_MSG_ID_RC_CHANNELS, MAVLINK_MSG_ID_SERVO_OUTPUT_RAW,
                            MAVLINK_MSG_ID_VIBRATION, MAVLINK_MSG_ID_SYSTEM_TIME, MAVLINK_MSG_ID_AHRS,
                            MAVLINK_MSG_ID_AHRS2, MAVLINK_MSG_ID_HWSTATUS, MAVLINK_MSG_ID_GPS_RAW_INT,
                            MAVLINK_MSG_ID_EKF_STATUS_REPORT}) {
            EXPECT_NEAR(double(check.seen[id]), 50, 3) << "message " << id;
        }
        // Without their sources: no rangefinder, RPM sensor, flow sensor or ESC telemetry.
        for (uint32_t id : {MAVLINK_MSG_ID_RANGEFINDER, MAVLINK_MSG_ID_DISTANCE_SENSOR, MAVLINK_MSG_ID_RPM,
                            MAVLINK_MSG_ID_OPTICAL_FLOW, MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4}) {
            EXPECT_EQ(check.seen[id], 0u) << "message " << id;
        }

        // A square, a few seconds each way, then down.
        check.fly(0, -0.5, 0.5, 3 * SECOND);
        check.fly(0.5, 0, 0.5, 3 * SECOND);
        check.fly(0, 0.5, 0.5, 3 * SECOND);
        check.fly(-0.5, 0, 0.5, 3 * SECOND);
        check.fly(0, 0, 0.5, 2 * SECOND);
        f.sticks(0, 0, 0.2, 0);
        while (!f.world().on_ground() && f.board.now() < f.board.started_us + 240 * SECOND) {
            check.step();
        }
        EXPECT_TRUE(f.world().on_ground());
        EXPECT_FALSE(f.world().crash().crashed());
        check.run(SECOND);
        EXPECT_EQ(f.board.gcs.rx_status.rx_drop_count, 0u);
    }));
}

// The vehicle's messages from one port, in order (the other systems' are routed ones).
std::vector<mavlink_message_t> own_frames(const Peer &peer)
{
    std::vector<mavlink_message_t> out;
    for (const mavlink_message_t &m : peer.received) {
        if (m.sysid == VEHICLE_SYSID && m.compid == 1) {
            out.push_back(m);
        }
    }
    return out;
}

mavlink_command_long_t request_message(uint32_t msgid)
{
    mavlink_command_long_t c{};
    c.target_system = VEHICLE_SYSID;
    c.target_component = 1;
    c.command = 512;  // REQUEST_MESSAGE
    c.param1 = float(msgid);
    return c;
}

// AUTOPILOT_VERSION asked for with REQUEST_MESSAGE: the version words, the board, its USB
// identity and unique id, the revision texts and the port's capabilities.
TEST(VehicleTelemetry, AutopilotVersionOnRequest)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        uint8_t uid[18] = {};
        uint8_t uid_len = sizeof(uid);
        board.in_loop([&] { EXPECT_TRUE(hal.util->get_system_id_unformatted(uid, uid_len)); });
        ASSERT_EQ(uid_len, 12);

        auto version = [&]() {
            board.gcs.clear();
            board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, request_message(MAVLINK_MSG_ID_AUTOPILOT_VERSION));
            board.run(200 * MS);
            const auto all = board.gcs.all<mavlink_autopilot_version_t>(MAVLINK_MSG_ID_AUTOPILOT_VERSION);
            EXPECT_EQ(all.size(), 1u);
            return all.empty() ? mavlink_autopilot_version_t{} : all.back();
        };
        const mavlink_autopilot_version_t v = version();
        EXPECT_EQ(v.flight_sw_version, (4u << 24) | (5u << 16) | (7u << 8) | 255u);
        EXPECT_EQ(v.middleware_sw_version, 0u);
        EXPECT_EQ(v.board_version, 90u << 16);
        EXPECT_EQ(v.vendor_id, 0x1209);
        EXPECT_EQ(v.product_id, 0x5256);
        EXPECT_EQ(v.uid, 0u);
        EXPECT_EQ(memcmp(v.uid2, uid, 12), 0);
        for (int i = 12; i < 18; i++) {
            EXPECT_EQ(v.uid2[i], 0) << i;
        }
        const std::string revision(NV::fwversion().fw_hash_str);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.flight_custom_version), 8), revision.substr(0, 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.os_custom_version), 8), revision.substr(0, 8));
        // Parameters as floats, compass calibration, MAVLink 2 on this port, file
        // transfer, fence and rally points; the vehicle's mission and command forms,
        // targets and flight termination; terrain, with the database enabled.
        const uint64_t expected = 2 | 4096 | 8192 | 32 | 16384 | 32768 | 2509 | 512;
        EXPECT_EQ(v.capabilities, expected);

        // BRD_OPTIONS bit 1 turns file transfer off.
        board.set_params({{"BRD_OPTIONS", 2}});
        EXPECT_EQ(version().capabilities, expected & ~uint64_t(32));
    }));
}

// What a port's protocol and the configuration change: RC_CHANNELS_RAW only on a port that
// still sends MAVLink 1 (and no MAVLink 2 capability there), no SERVO_OUTPUT_RAW with every
// output a GPIO, and BATTERY_STATUS for each configured battery in turn.
TEST(VehicleTelemetry, MessagesThatDependOnThePortAndTheConfiguration)
{
    TempDir dir;
    std::map<std::string, float> stored = {{"SERIAL1_PROTOCOL", 1}, {"BATT_MONITOR", 4}, {"BATT2_MONITOR", 4}};
    for (int i = 1; i <= 16; i++) {
        stored["SERVO" + std::to_string(i) + "_FUNCTION"] = -1;
    }
    store_params(dir.path(), stored);
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        request_all_streams(board, board.gcs, 10);
        // The companion speaks MAVLink 1, so that its port keeps sending it.
        mavlink_request_data_stream_t r{};
        r.target_system = VEHICLE_SYSID;
        r.target_component = 1;
        r.req_message_rate = 10;
        r.start_stop = 1;
        board.companion.send_bytes(board.now(), board.companion.frame(MAVLINK_MSG_ID_REQUEST_DATA_STREAM, &r, true));
        board.run(3 * SECOND);

        EXPECT_EQ(board.gcs.all<mavlink_rc_channels_raw_t>(MAVLINK_MSG_ID_RC_CHANNELS_RAW).size(), 0u);
        EXPECT_GT(board.gcs.all<mavlink_rc_channels_t>(MAVLINK_MSG_ID_RC_CHANNELS).size(), 20u);
        EXPECT_GT(board.companion.all<mavlink_rc_channels_raw_t>(MAVLINK_MSG_ID_RC_CHANNELS_RAW).size(), 20u);
        for (const mavlink_message_t &m : own_frames(board.companion)) {
            EXPECT_EQ(m.magic, MAVLINK_V1_STX);
        }
        EXPECT_EQ(board.gcs.all<mavlink_servo_output_raw_t>(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW).size(), 0u);

        std::vector<uint8_t> ids;
        for (const mavlink_battery_status_t &b : board.gcs.all<mavlink_battery_status_t>(MAVLINK_MSG_ID_BATTERY_STATUS)) {
            ids.push_back(b.id);
        }
        ASSERT_GT(ids.size(), 20u);
        for (size_t i = 1; i < ids.size(); i++) {
            EXPECT_NE(ids[i], ids[i - 1]) << i;
            EXPECT_LE(ids[i], 1);
        }
        // BATTERY2, in no stream, on request.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, request_message(MAVLINK_MSG_ID_BATTERY2));
        board.run(200 * MS);
        EXPECT_EQ(board.gcs.all<mavlink_battery2_t>(MAVLINK_MSG_ID_BATTERY2).size(), 1u);

        board.companion.clear();
        const mavlink_command_long_t request = request_message(MAVLINK_MSG_ID_AUTOPILOT_VERSION);
        board.companion.send_bytes(board.now(), board.companion.frame(MAVLINK_MSG_ID_COMMAND_LONG, &request, true));
        board.run(300 * MS);
        const auto versions = board.companion.all<mavlink_autopilot_version_t>(MAVLINK_MSG_ID_AUTOPILOT_VERSION);
        ASSERT_EQ(versions.size(), 1u);
        EXPECT_EQ(versions[0].capabilities & 8192, 0u) << "no MAVLink 2 on a MAVLink 1 port";
        EXPECT_NE(versions[0].capabilities & 2, 0u);
    }));
}

// A 57600-baud radio port with every stream at 50 Hz: the link counts the messages that
// do not fit and leaves them for later; every frame the radio's far side receives parses
// and none is cut (the sequence numbers run on without a gap).
TEST(VehicleTelemetry, ASlowPortFloodedWithStreamsSendsOnlyWholeFrames)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        request_all_streams(board, board.companion, 50);
        board.run(5 * SECOND);
        const std::vector<mavlink_message_t> frames = own_frames(board.companion);
        ASSERT_GT(frames.size(), 500u);
        EXPECT_EQ(board.companion.rx_status.rx_drop_count, 0u);
        for (size_t i = 1; i < frames.size(); i++) {
            EXPECT_EQ(uint8_t(frames[i].seq), uint8_t(frames[i - 1].seq + 1)) << "frame " << i;
        }
        EXPECT_GT(gcs().chan(1)->out_of_space_count(), 0);
        // The port stays busy: about what 57600 baud carries in 5 s.
        size_t bytes = 0;
        for (const mavlink_message_t &m : frames) {
            bytes += m.len + 12u;
        }
        EXPECT_GT(bytes, 5 * 5760 * 8 / 10);
    }));
}

// A downward rangefinder: RANGEFINDER and one DISTANCE_SENSOR for its instance, against the
// distance to the ground below the sensor.
TEST(VehicleTelemetry, RangefinderMessagesFromADownwardSensor)
{
    TempDir dir;
    store_params(dir.path(), DOWNWARD_RANGEFINDER_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        DownwardTfmini sensor;
        f.start(true);
        request_all_streams(f.board, f.board.gcs, 10);
        f.arm();
        ASSERT_TRUE(f.take_off_to(3.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(2 * SECOND);
        f.board.gcs.clear();
        std::vector<double> heights;
        for (int i = 0; i < 200; i++) {
            f.board.run(10 * MS);
            heights.push_back(f.height_m() - DOWNWARD_MOUNT.position.z);
        }
        const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
        const auto distances = f.board.gcs.all<mavlink_distance_sensor_t>(MAVLINK_MSG_ID_DISTANCE_SENSOR);
        EXPECT_NEAR(double(distances.size()), 20, 2);
        for (const mavlink_distance_sensor_t &d : distances) {
            EXPECT_EQ(d.id, 0);
            EXPECT_EQ(d.orientation, 25);
            EXPECT_EQ(d.type, 0);  // laser
            EXPECT_EQ(d.min_distance, 20);
            EXPECT_EQ(d.max_distance, 1200);
            EXPECT_GE(d.current_distance * 0.01, *low - 0.15);
            EXPECT_LE(d.current_distance * 0.01, *high + 0.15);
            EXPECT_LE(d.signal_quality, 100);
        }
        const auto ranges = f.board.gcs.all<mavlink_rangefinder_t>(MAVLINK_MSG_ID_RANGEFINDER);
        EXPECT_NEAR(double(ranges.size()), 20, 2);
        for (const mavlink_rangefinder_t &r : ranges) {
            EXPECT_GE(double(r.distance), *low - 0.15);
            EXPECT_LE(double(r.distance), *high + 0.15);
            EXPECT_EQ(r.voltage, 0.0f);  // not an analog sensor
        }
    }));
}

}  // namespace
