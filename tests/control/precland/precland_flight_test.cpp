// Precision landing flown by the quad X in the simulated world: a beacon on the ground
// 2 m from where the vehicle takes off, seen by the IR beacon camera on the external I2C
// bus, or by a companion computer whose LANDING_TARGET frames (angles with a distance,
// or a position) a test peer makes from the world's truth. The stand-in for Land
// descends through the position controller toward the estimated target and follows the
// state machine's advice; the rangefinder's height is the world's. With the beacon
// hidden from the camera mid-descent, STRICT 0 goes on down, 1 and 2 wait, climb back
// for a retry, then hold.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>

#include "control/precland/precland.h"
#include "control/precland/precland_state_machine.h"
#include "tests/control/support/group_param.h"
#include "board/hal/system.h"
#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"
#include "sim/board/board_sensors.h"
#include "sim/devices/irlock/irlock_camera.h"
#include "tests/gcs/mavlink_peer.h"

namespace flight_test {
namespace {

using Advice = SK_PrecLand_StateMachine::LandingAdvice;
using Choice = SK_PrecLand_StateMachine::FailsafeChoice;

constexpr float START_HEIGHT_M = 7.0f;
constexpr float DESCENT_CMS = 50.0f;
// The beacon, m north-east-down of the start.
const sim::world::Vec3 BEACON{0.0, 2.0, 0.0};
// Where the beacon is hidden on the way down, m.
constexpr double HIDE_HEIGHT_M = 6.0;

void expect_clean_flight_end(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

enum class Sensor { ANGLES, POSITION, IR_CAMERA };

// The companion computer: the beacon as its camera sees it, 20 times a second, framed
// and parsed as a ground station's message.
class Companion {
public:
    explicit Companion(bool as_position) : _as_position(as_position) {}
    void pass(Rig &rig, SK_PrecLand &precland)
    {
        if (_pass++ % 20 != 0) {
            return;
        }
        const sim::world::BodyState &s = rig.world().state();
        const sim::world::Vec3 v = s.attitude.rotate_inverse(BEACON - s.position_ned);
        mavlink_landing_target_t t{};
        t.distance = float(v.norm());
        if (_as_position) {
            t.position_valid = 1;
            t.frame = 12;
            t.x = float(v.x);
            t.y = float(v.y);
            t.z = float(v.z);
        } else {
            t.angle_x = float(atan2(v.y, v.z));
            t.angle_y = float(-atan2(v.x, v.z));
        }
        const std::vector<uint8_t> bytes = _peer.frame(MAVLINK_MSG_ID_LANDING_TARGET, &t);
        _peer.parse(bytes.data(), bytes.size(), 0);
        mavlink_landing_target_t received;
        mavlink_msg_landing_target_decode(&_peer.received.back(), &received);
        precland.handle_msg(received, NV_HAL::millis());
    }

private:
    gcs_test::MavlinkPeer _peer{255, 190};
    bool _as_position;
    uint32_t _pass = 0;
};

// The stand-in for Land: toward the target while it is held, straight down otherwise,
// waiting above it while more than PLND_XY_DIST_MAX off; the state machine's retry and
// failsafe advice followed.
struct Landing {
    Rig &rig;
    SK_PrecLand &precland;
    SK_PrecLand_StateMachine machine;
    Vector2f hold_cm;
    float hold_z_cm = 0.0f;
    bool holding = false;
    sim::world::Vec3 touchdown;
    Advice last_advice = Advice::ADVICE_DESCEND;

    Landing(Rig &r, SK_PrecLand &p) : rig(r), precland(p) {}

    void start()
    {
        machine.init();
        const Vector3f t = rig.position.get_pos_target_cm();
        hold_cm = Vector2f(t.x, t.y);
    }
    void pass()
    {
        rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
        rig.attitude.set_throttle_mix_max(1.0f);
        Vector3f retry_m;
        last_advice = machine.update(retry_m);
        float climb_cms = -DESCENT_CMS;
        bool hold_height = false;
        switch (last_advice) {
        case Advice::ADVICE_DESCEND:
        case Advice::ADVICE_ERROR: {
            Vector2f target;
            if (precland.get_target_position_cm(target)) {
                hold_cm = target;
                const Vector2f here(rig.inav.get_position_xy_cm());
                if ((target - here).length() > precland.get_max_xy_error_before_descending_cm()) {
                    climb_cms = 0.0f;
                }
            }
            break;
        }
        case Advice::ADVICE_RETRY:
            hold_cm = Vector2f(retry_m.x, retry_m.y) * 100.0f;
            hold_z_cm = -retry_m.z * 100.0f;
            hold_height = true;
            break;
        case Advice::ADVICE_FAILSAFE:
            if (machine.get_failsafe_actions() == Choice::HOLD_POSITION) {
                climb_cms = 0.0f;
            }
            break;
        }
        holding = climb_cms == 0.0f || hold_height;
        Vector2f vel;
        rig.position.input_pos_vel_accel_xy(hold_cm, vel, Vector2f());
        if (hold_height) {
            float vz = 0.0f;
            rig.position.input_pos_vel_accel_z(hold_z_cm, vz, 0.0f);
        } else {
            rig.position.land_at_climb_rate_cm(climb_cms, false);
        }
        rig.position.update_xy_controller();
        rig.position.update_z_controller();
        rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), 0.0f, 0.0f);
    }
};

// Precision landing on the sensor, updated every pass with the world's height.
struct Flight {
    Rig &rig;
    SK_PrecLand precland;
    std::unique_ptr<Companion> companion;
    std::unique_ptr<sim::devices::IrlockCamera> camera;
    Landing landing{rig, precland};

    Flight(Rig &r, Sensor sensor, const std::function<void(SK_PrecLand &)> &configure = {}) : rig(r)
    {
        control_test::group_param<NV_Int8>(precland, "ENABLED").set(1);
        if (sensor == Sensor::IR_CAMERA) {
            camera = std::make_unique<sim::devices::IrlockCamera>(sim::board::i2c_controller(1));
            camera->place_beacon(BEACON);
            control_test::group_param<NV_Int8>(precland, "TYPE").set(2);
        } else {
            companion = std::make_unique<Companion>(sensor == Sensor::POSITION);
            control_test::group_param<NV_Int8>(precland, "TYPE").set(1);
        }
        if (configure) {
            configure(precland);
        }
        precland.init(400);
    }
    void hide(bool hidden)
    {
        visible = !hidden;
        if (camera != nullptr) {
            camera->place_beacon(hidden ? std::nullopt : std::optional<sim::world::Vec3>(BEACON));
        }
    }
    void sense()
    {
        if (visible && companion != nullptr) {
            companion->pass(rig, precland);
        }
        const double height_m = rig.position_neu().z;
        precland.update(int32_t(lround(height_m * 100.0)), true);
    }
    // Hovers at the start until the target is held, then lands; the world's point of
    // touchdown.
    void take_off_and_find()
    {
        rig.take_off(START_HEIGHT_M);
        auto hover = rig.mode;
        rig.mode = [&, hover] {
            sense();
            hover();
        };
        EXPECT_TRUE(rig.run_until([&] { return precland.target_acquired(); }, 5000));
        landing.start();
    }
    bool land(uint32_t max_ms, const std::function<void()> &each = {})
    {
        rig.mode = [&] {
            sense();
            landing.pass();
            if (each) {
                each();
            }
        };
        const bool down = rig.run_until([&] { return rig.world().on_ground(); }, max_ms);
        landing.touchdown = rig.position_neu();
        rig.disarm();
        rig.mode = {};
        rig.run_ms(500);
        return down;
    }
    double miss_m() const { return hypot(landing.touchdown.x - BEACON.x, landing.touchdown.y - BEACON.y); }
    bool visible = true;
};

// The board with the IR camera's bus on its pins.
Options camera_board()
{
    Options options;
    options.external_i2c = true;
    return options;
}

void expect_precise_landing(Sensor sensor)
{
    on_board(sensor == Sensor::IR_CAMERA ? camera_board() : Options{}, [sensor](Rig &rig) {
        Flight flight(rig, sensor);
        flight.take_off_and_find();
        EXPECT_TRUE(flight.land(40000));
        report("touched down from the beacon (m)", flight.miss_m());
        EXPECT_LT(flight.miss_m(), 0.3);
        const logreader::Log log = rig.log();
        size_t records = 0;
        size_t acquired = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name == "PL") {
                records++;
                acquired += r["TAcq"].u;
                EXPECT_EQ(r["Est"].u, 1u);
            }
        }
        report("PL records", double(records));
        EXPECT_GT(records, 100u);
        EXPECT_GT(acquired, records / 2);
        expect_clean_flight_end(rig);
    });
}

TEST(PrecLandFlight, LandsOnTheBeaconByTheIrCamera)
{
    expect_precise_landing(Sensor::IR_CAMERA);
}

TEST(PrecLandFlight, LandsOnTheBeaconByLandingTargetAngles)
{
    expect_precise_landing(Sensor::ANGLES);
}

TEST(PrecLandFlight, LandsOnTheBeaconByLandingTargetPositions)
{
    expect_precise_landing(Sensor::POSITION);
}

// The IR camera's beacon hidden 6 m up: what each STRICT does until touchdown or
// `watch_ms`.
struct LostResult {
    double lowest_before_retry_m = 1e9;
    double highest_after_loss_m = 0.0;
    bool retried = false;
    double hold_s = 0.0;  // time held in the failsafe
    bool landed = false;
};

LostResult fly_hidden(Rig &rig, int8_t strict, uint32_t watch_ms)
{
    LostResult result;
    Flight flight(rig, Sensor::IR_CAMERA, [strict](SK_PrecLand &p) { control_test::group_param<NV_Int8>(p, "STRICT").set(strict); });
    flight.take_off_and_find();
    bool hidden = false;
    double loss_height = 0.0;
    result.landed = flight.land(watch_ms, [&] {
        const double h = rig.position_neu().z;
        if (!hidden && h < HIDE_HEIGHT_M) {
            flight.hide(true);
            hidden = true;
            loss_height = h;
        }
        if (!hidden) {
            return;
        }
        if (flight.landing.last_advice == Advice::ADVICE_RETRY) {
            result.retried = true;
        }
        if (!result.retried) {
            result.lowest_before_retry_m = std::min(result.lowest_before_retry_m, h);
        }
        result.highest_after_loss_m = std::max(result.highest_after_loss_m, h - loss_height);
        if (flight.landing.last_advice == Advice::ADVICE_FAILSAFE && flight.landing.holding) {
            result.hold_s += PASS_US * 1e-6;
        }
    });
    report("lowest before a retry (m)", result.lowest_before_retry_m);
    report("highest above the loss (m)", result.highest_after_loss_m);
    report("held in the failsafe (s)", result.hold_s);
    return result;
}

TEST(PrecLandFlight, AHiddenBeaconWithStrictZeroLandsAtOnce)
{
    on_board(camera_board(), [](Rig &rig) {
        const LostResult r = fly_hidden(rig, 0, 30000);
        EXPECT_TRUE(r.landed);
        EXPECT_FALSE(r.retried);
        EXPECT_EQ(r.hold_s, 0.0);
        expect_clean_flight_end(rig);
    });
}

TEST(PrecLandFlight, AHiddenBeaconIsRetriedThenHeld)
{
    for (const int8_t strict : {1, 2}) {
        on_board(camera_board(), [strict](Rig &rig) {
            // STRICT 2 holds for ever: watched for 20 s of it.
            const LostResult r = fly_hidden(rig, strict, strict == 1 ? 60000 : 45000);
            EXPECT_TRUE(r.retried) << int(strict);
            // Climbed back to 1.5 m above where the beacon was last seen.
            EXPECT_GT(r.highest_after_loss_m, 1.2) << int(strict);
            EXPECT_LT(r.highest_after_loss_m, 1.9) << int(strict);
            if (strict == 1) {
                EXPECT_TRUE(r.landed);
                EXPECT_NEAR(r.hold_s, 7.0, 0.1);
            } else {
                EXPECT_FALSE(r.landed);
                EXPECT_GT(r.hold_s, 15.0);
            }
            expect_clean_flight_end(rig);
        });
    }
}

}  // namespace
}  // namespace flight_test
