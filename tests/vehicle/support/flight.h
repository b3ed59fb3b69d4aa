// A flight of the whole vehicle on the host board against the world's truth: the pilot's
// transmitter with the flight-mode switch on channel 5, arming by the sticks, and the
// truth of attitude, rates, height and speed.
#pragma once

#include <math.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/hal/util.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/arming.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace vehicle_test {

struct Euler {
    double roll_deg, pitch_deg, yaw_deg;
};

inline Euler euler_of(const sim::world::Quat &q)
{
    const double roll = atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y));
    const double pitch = asin(fmax(-1.0, fmin(1.0, 2 * (q.w * q.y - q.z * q.x))));
    const double yaw = atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
    return {roll * 180 / M_PI, pitch * 180 / M_PI, yaw * 180 / M_PI};
}

// The pulse of each position of the six-position switch.
constexpr uint16_t MODE_SWITCH_US[6] = {1100, 1295, 1425, 1555, 1685, 1815};
// The switch's positions as the flights set the modes up (FLTMODE1..4).
enum SwitchPosition { STABILIZE_POS = 0, ACRO_POS = 1, ALTHOLD_POS = 2, DRIFT_POS = 3 };
// With the throttle the world's quad hovers at, so that mid-stick hovers in Stabilize.
const std::map<std::string, float> FLIGHT_MODES = {
    {"FLTMODE1", 0}, {"FLTMODE2", 1}, {"FLTMODE3", 2}, {"FLTMODE4", 11}, {"MOT_THST_HOVER", 0.43f}};

// Whether the board's ground station has heard exactly `text`.
inline bool heard(const VehicleBoard &board, const std::string &text)
{
    return heard(board.gcs, text);
}

// Stores parameters in a boot of their own, for the next boots: the IMUs' ids as a
// calibration stores them (the pre-arm checks need them), then `values`.
inline void store_params(const std::string &folder, const std::map<std::string, float> &values = {})
{
    store_imu_ids(folder, values);
}

class Flight {
public:
    struct Rates {
        double roll_dps, pitch_dps, yaw_dps;
    };

    // The ground station sends its heartbeats, so that it hears the vehicle's texts.
    explicit Flight(const std::string &folder, const VehicleBoardOptions &options = {}) : board(folder, options)
    {
        board.peer_heartbeats = true;
    }

    sim::world::World &world() { return board.attached->world_now(); }
    sim::world::Transmitter &tx() { return board.world.transmitter(); }
    Euler attitude() { return euler_of(world().state().attitude); }
    // Height of the centre of mass above the home ground point, m.
    double height_m() { return -world().state().position_ned.z; }
    double climb_mps() { return -world().state().velocity_ned.z; }
    double ground_speed_mps()
    {
        const sim::world::Vec3 &v = world().state().velocity_ned;
        return sqrt(v.x * v.x + v.y * v.y);
    }
    Rates rates_dps()
    {
        const sim::world::Vec3 &r = world().state().rates_body;
        return {r.x * 180 / M_PI, r.y * 180 / M_PI, r.z * 180 / M_PI};
    }

    // Boots with the flights' modes on the switch.
    void boot()
    {
        board.start();
        board.set_params(FLIGHT_MODES);
        if (board.card == nullptr) {
            // Without a card there is nowhere to log: arming would find no log started.
            constexpr uint32_t every_check = (NV_Arming::CHECK_VISODOM << 1) - 1;
            board.set_params({{"ARMING_CHECK", float(every_check & ~(NV_Arming::CHECK_ALL | NV_Arming::CHECK_LOGGING))}});
        }
    }

    // Boots; then waits for the estimator's height (and, with `position`, its position).
    void start(bool position = false)
    {
        boot();
        ASSERT_TRUE(board.run_until([&] { return raviri.ekf_alt_ok(); }, 30 * SECOND));
        if (position) {
            ASSERT_TRUE(board.run_until([&] { return raviri.position_ok(); }, 60 * SECOND));
        }
    }

    // Arms as the pilot does, holding the yaw stick right at zero throttle for 2 s, once
    // the pre-arm checks pass (on a board whose calibration `store_params` stored); then
    // centres the sticks. Without a card arming waits a second for a log to open.
    void arm()
    {
        ASSERT_TRUE(board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND)) << all_heard(board.gcs);
        sticks(0, 0, 0, 1);
        const bool armed = board.run_until([] { return raviri.motors->armed(); }, 4 * SECOND);
        sticks(0, 0, 0, 0);
        board.run(100 * MS);
        ASSERT_TRUE(armed) << all_heard(board.gcs);
    }

    // Sticks -1..1, throttle 0..1.
    void sticks(double roll, double pitch, double throttle, double yaw) { tx().set_sticks(roll, pitch, throttle, yaw); }

    // Moves the mode switch; true once the vehicle is in `mode`.
    bool switch_to(SwitchPosition position, Mode::Number mode)
    {
        tx().set_channel(5, MODE_SWITCH_US[position]);
        return board.run_until([&] { return raviri.flightmode->mode_number() == mode; }, SECOND);
    }

    // In Stabilize from the ground: climbs until `height` (m), then mid-stick.
    bool take_off_to(double height)
    {
        sticks(0, 0, 0.75, 0);
        const bool reached = board.run_until([&] { return height_m() > height; }, 15 * SECOND);
        sticks(0, 0, 0.5, 0);
        return reached;
    }

    VehicleBoard board;
};

// Runs `body` in a fresh process on a board with an SD card whose log covers the whole
// boot (LOG_DISARMED stored beside the calibration); true when it ran without a failure.
// The card is formatted with the host's tools: a test checks for them first.
inline bool fly_with_log(const std::string &folder, const std::function<void(Flight &)> &body)
{
    store_params(folder, {{"LOG_DISARMED", 1}});
    return sim::board::testing::in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;
        Flight f(folder, options);
        body(f);
    });
}

}  // namespace vehicle_test
