// The mixers of every frame against the world: the matrix mixer's factors against the
// frames' wiring diagrams, then each frame's mixer driving the world's own airframe (its
// rotors' places, spin directions and thrust axes, its tail servo, tilts and flaps), where
// a pure roll, pitch, yaw or collective demand must turn or lift the vehicle on that axis
// alone, and the motor test must walk the rotors clockwise from the nose.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/control/motors/frame_tables.h"
#include "tests/control/motors/motors_rig.h"

namespace {

using namespace motors_test;
using sim::world::Quat;
using sim::world::Vec3;

// --- The matrix mixer's tables -----------------------------------------------------------

void expect_frame(Rig &rig, const GoldenFrame &f)
{
    NV_MotorsMatrix &m = *rig.matrix;
    SCOPED_TRACE(testing::Message() << f.frame_string << "/" << f.type_string);
    EXPECT_TRUE(m.initialised_ok());
    EXPECT_STREQ(m.get_frame_string(), f.frame_string);
    EXPECT_STREQ(m.get_type_string(), f.type_string);
    EXPECT_EQ(m.get_mav_type(), f.mav_type);
    char text[50];
    m.get_frame_and_type_string(text, sizeof(text));
    EXPECT_EQ(std::string(text), std::string("Frame: ") + f.frame_string + "/" + f.type_string);

    const std::vector<Factors> golden = normalised(f);
    for (uint8_t i = 0; i < NV_Motors::MAX_NUM_MOTORS; i++) {
        SCOPED_TRACE(testing::Message() << "motor " << int(i));
        ASSERT_EQ(m.is_motor_enabled(i), i < golden.size());
        if (i >= golden.size()) {
            continue;
        }
        EXPECT_NEAR(m.get_roll_factor(i), golden[i].roll, 1e-6);
        EXPECT_NEAR(m.get_pitch_factor(i), golden[i].pitch, 1e-6);
        EXPECT_NEAR(m.get_yaw_factor(i), golden[i].yaw, 1e-6);
        EXPECT_EQ(m.get_throttle_factor(i), 1.0f);
        EXPECT_EQ(m.get_test_order(i), f.motors[i].order);
    }
}

const GoldenFrame &golden(int frame_class, int frame_type)
{
    for (const GoldenFrame &f : golden_frames()) {
        if (f.frame_class == frame_class && f.frame_type == frame_type) {
            return f;
        }
    }
    static const GoldenFrame none{};
    ADD_FAILURE() << "no frame " << frame_class << "/" << frame_type;
    return none;
}

TEST(MatrixFrames, FactorsFollowTheWiringDiagrams)
{
    on_board({{"FRAME_CLASS", 1}, {"FRAME_TYPE", 1}}, [](Rig &rig) {
        ASSERT_NE(rig.matrix, nullptr);
        NV_MotorsMatrix &m = *rig.matrix;
        expect_frame(rig, golden(1, 1));
        // Quad X: every factor ±0.5; motor 0 (front right) rolls -0.5 and pitches +0.5.
        EXPECT_FLOAT_EQ(m.get_roll_factor(0), -0.5f);
        EXPECT_FLOAT_EQ(m.get_pitch_factor(0), 0.5f);

        for (const GoldenFrame &f : golden_frames()) {
            m.set_frame_class_and_type(NV_Motors::motor_frame_class(f.frame_class),
                                       NV_Motors::motor_frame_type(f.frame_type));
            expect_frame(rig, f);
        }
        // Types that build another type's table.
        struct Alias {
            int frame_class, frame_type, same_as;
        };
        for (const Alias &a : {Alias{5, 5, 0}, Alias{5, 1, 0}, Alias{14, 14, 1}}) {
            m.set_frame_class_and_type(NV_Motors::motor_frame_class(a.frame_class),
                                       NV_Motors::motor_frame_type(a.frame_type));
            expect_frame(rig, golden(a.frame_class, a.same_as));
        }

        // Unsupported: no motors, the frame text says so and the type text stays.
        struct Unsupported {
            int frame_class, frame_type;
            uint8_t mav_type;
        };
        const Unsupported unsupported[] = {{2, 2, 13}, {0, 1, 0},  {6, 1, 0},  {7, 1, 0},   {11, 1, 0},
                                           {13, 1, 0}, {3, 12, 14}, {4, 13, 14}, {12, 3, 29}, {14, 2, 35}};
        for (const Unsupported &u : unsupported) {
            SCOPED_TRACE(testing::Message() << "class " << u.frame_class << " type " << u.frame_type);
            m.set_frame_class_and_type(NV_Motors::motor_frame_class(1), NV_Motors::motor_frame_type(1));
            m.set_frame_class_and_type(NV_Motors::motor_frame_class(u.frame_class),
                                       NV_Motors::motor_frame_type(u.frame_type));
            EXPECT_FALSE(m.initialised_ok());
            EXPECT_STREQ(m.get_frame_string(), "UNSUPPORTED");
            EXPECT_STREQ(m.get_type_string(), "X");
            EXPECT_EQ(m.get_mav_type(), u.mav_type);
            for (uint8_t i = 0; i < NV_Motors::MAX_NUM_MOTORS; i++) {
                EXPECT_FALSE(m.is_motor_enabled(i));
            }
        }
        // Class 15 has no table: it takes the motors away even from a frame set up before.
        m.set_frame_class_and_type(NV_Motors::motor_frame_class(1), NV_Motors::motor_frame_type(1));
        m.set_frame_class_and_type(NV_Motors::MOTOR_FRAME_NO_TABLE, NV_Motors::motor_frame_type(1));
        EXPECT_FALSE(m.initialised_ok());
        EXPECT_FALSE(m.is_motor_enabled(0));
        EXPECT_STREQ(m.get_frame_string(), "");

        // While armed the table stays.
        m.set_frame_class_and_type(NV_Motors::motor_frame_class(1), NV_Motors::motor_frame_type(1));
        rig.arm();
        m.set_frame_class_and_type(NV_Motors::motor_frame_class(2), NV_Motors::motor_frame_type(1));
        EXPECT_STREQ(m.get_frame_string(), "QUAD");
    });
}

// --- Every frame against the world -------------------------------------------------------

struct Response {
    Vec3 angular_accel;  // body axes, rad/s²
    double vertical_accel;  // m/s², down positive
};

constexpr float HOVER = 0.42f;
constexpr float STEP = 0.1f;

// The vehicle's response to a demand: on the test stand while the rotors and servos
// settle to it, then free in the air, level and still, for one pass.
Response respond(Rig &rig, const Demand &demand)
{
    rig.demand = demand;
    rig.world().hold(Quat());
    rig.run_ms(150);
    rig.world().place_in_air({0, 0, -20}, {}, Quat());
    rig.passes(1);
    const sim::world::BodyState &s = rig.world().state();
    return {s.angular_accel_body, s.accel_ned.z};
}

double axis(const Vec3 &v, int i)
{
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

// The test positions the motor test drives: the world's rotors (by index) whose ESC
// reads a raised throttle, for each position from 1 on.
std::vector<std::vector<int>> motor_test_walk(Rig &rig, int positions)
{
    std::vector<std::vector<int>> driven;
    rig.spool = Spool::SHUT_DOWN;
    rig.world().hold(Quat());
    for (int seq = 1; seq <= positions; seq++) {
        rig.instead_of_output = [&] {
            rig.motors.output_min();
            rig.motors.output_test_seq(uint8_t(seq), 1300);
        };
        rig.run_ms(20);
        std::vector<int> rotors;
        sim::world::World &w = rig.world();
        for (int r = 0; r < w.rotor_count(); r++) {
            if (std::fabs(w.outputs().esc_throttle(w.vehicle().frame.rotors[r].output) - 0.3) < 0.01) {
                rotors.push_back(r);
            }
        }
        driven.push_back(rotors);
    }
    rig.instead_of_output = {};
    return driven;
}

// Bearing of a rotor clockwise from the nose, 0..360 degrees.
double bearing(const sim::world::RotorGeometry &r)
{
    const double b = std::atan2(r.position.y, r.position.x) * 180.0 / M_PI;
    return b < -1e-6 ? b + 360.0 : b;
}

void expect_motor_test_walk(Rig &rig, const sim::world::FrameGeometry &frame);

// The frame text and MAVLink type of the frames with their own mixer (the matrix frames'
// are the tables' test).
void expect_own_frame_text(Rig &rig, int frame_class)
{
    struct Own {
        int frame_class;
        const char *text;
        uint8_t mav_type;
    };
    static const Own own[] = {{7, "Frame: TRI", 15}, {8, "Frame: SINGLE", 3}, {9, "Frame: COAX", 3},
                              {10, "Frame: TAILSITTER", 19}};
    for (const Own &o : own) {
        if (o.frame_class == frame_class) {
            char text[50];
            rig.motors.get_frame_and_type_string(text, sizeof(text));
            EXPECT_STREQ(text, o.text);
            EXPECT_EQ(rig.motors.get_mav_type(), o.mav_type);
        }
    }
}

// The couplings a frame's layout makes by itself, with their sign: on these a yaw demand
// rolls the vehicle too (and the roll loop takes it out). The V quad's weaker front yaw,
// the Y4's front pair and the H hexa's and V octa's spin layouts leave a roll part in
// their yaw tables; the A-tail's inward rotors beside the centre line and the tri's
// swung tail push sideways above the centre of mass. Every other cross term is small.
int coupling(const std::string &frame, int demand, int response)
{
    struct Coupling {
        const char *frame;
        int sign;
    };
    static const Coupling yaw_rolls[] = {{"quad-v", 1},  {"quad-y4", -1}, {"hexa-h", -1},
                                         {"octa-v", 1},  {"quad-atail", -1}, {"tri", -1}, {"tri-plusrev", 1}};
    if (demand != 2 || response != 0) {
        return 0;
    }
    for (const Coupling &c : yaw_rolls) {
        if (frame == c.frame) {
            return c.sign;
        }
    }
    return 0;
}

void fly_frame(const sim::world::FrameGeometry &frame)
{
    SCOPED_TRACE(frame.name);
    const Params params = {{"FRAME_CLASS", float(frame.frame_class)}, {"FRAME_TYPE", float(frame.frame_type)}};
    Options options;
    options.frame = frame.name;
    on_board(params, [&](Rig &rig) {
        ASSERT_TRUE(rig.motors.initialised_ok());
        expect_own_frame_text(rig, frame.frame_class);
        rig.world().hold(Quat());
        rig.arm();
        rig.spool = Spool::THROTTLE_UNLIMITED;
        rig.demand.throttle = HOVER;
        rig.run_ms(1500);
        ASSERT_EQ(rig.motors.get_spool_state(), State::THROTTLE_UNLIMITED);

        const Response base = respond(rig, {0, 0, 0, HOVER});
        const Response axes[3] = {respond(rig, {STEP, 0, 0, HOVER}), respond(rig, {0, STEP, 0, HOVER}),
                                  respond(rig, {0, 0, STEP, HOVER})};
        const Response collective = respond(rig, {0, 0, 0, HOVER + STEP});
        const char *names[3] = {"roll", "pitch", "yaw"};

        const double lift = collective.vertical_accel - base.vertical_accel;
        EXPECT_LT(lift, -0.5) << "more collective climbs";
        double weakest = 1e9;
        for (int a = 0; a < 3; a++) {
            const Vec3 d = axes[a].angular_accel - base.angular_accel;
            const double on_axis = axis(d, a);
            weakest = std::fmin(weakest, on_axis);
            EXPECT_GT(on_axis, 0.1) << names[a] << " turns the vehicle the commanded way";
            for (int other = 0; other < 3; other++) {
                if (other == a) {
                    continue;
                }
                const int sign = coupling(frame.name, a, other);
                if (sign != 0) {
                    EXPECT_GT(sign * axis(d, other), 0.0) << names[a] << " on " << names[other];
                } else {
                    EXPECT_LT(std::fabs(axis(d, other)), 0.25 * on_axis) << names[a] << " on " << names[other];
                }
            }
            EXPECT_LT(std::fabs(axes[a].vertical_accel - base.vertical_accel), 0.25 * std::fabs(lift))
                << names[a] << " keeps the lift";
        }
        const Vec3 turn = collective.angular_accel - base.angular_accel;
        for (int a = 0; a < 3; a++) {
            EXPECT_LT(std::fabs(axis(turn, a)), 0.25 * weakest) << "collective on " << names[a];
        }

        expect_motor_test_walk(rig, frame);
    }, options);
}

// The frames with their own mixer: which world rotors each test position drives.
const std::vector<std::vector<int>> *own_mixer_walk(int frame_class)
{
    static const std::vector<std::vector<int>> tri = {{0}, {2}, {}, {1}};  // right, rear, tail servo, left
    static const std::vector<std::vector<int>> single = {{}, {}, {}, {}, {0}, {}};  // flaps, then the motor
    static const std::vector<std::vector<int>> coax = {{}, {}, {}, {}, {0}, {1}};
    static const std::vector<std::vector<int>> tailsitter = {{0}, {}, {1}, {}};  // right, its tilt, left, its tilt
    switch (frame_class) {
    case 7:
        return &tri;
    case 8:
        return &single;
    case 9:
        return &coax;
    case 10:
        return &tailsitter;
    default:
        return nullptr;
    }
}

void expect_motor_test_walk(Rig &rig, const sim::world::FrameGeometry &frame)
{
    const std::vector<std::vector<int>> *expected = own_mixer_walk(frame.frame_class);
    const int positions = expected != nullptr ? int(expected->size()) : int(frame.rotors.size());
    const std::vector<std::vector<int>> driven = motor_test_walk(rig, positions);
    if (expected != nullptr) {
        EXPECT_EQ(driven, *expected);
        return;
    }
    // The matrix frames: one rotor per position, clockwise from the nose. Rotors close
    // together (stacked pairs, the V- and A-tail's rear pair beside the centre line) may
    // come in either order.
    constexpr double SAME_PLACE_DEG = 25.0;
    double previous = -1.0;
    for (int seq = 0; seq < positions; seq++) {
        ASSERT_EQ(driven[seq].size(), 1u) << "position " << seq + 1;
        const double b = bearing(frame.rotors[driven[seq][0]]);
        EXPECT_GE(b, previous - SAME_PLACE_DEG) << "position " << seq + 1;
        if (seq == 0) {
            EXPECT_LE(b, 360.0 / positions + 1e-6) << "the first is at the front";
        }
        previous = b;
    }
}

class EveryFrame : public testing::TestWithParam<std::string> {};

TEST_P(EveryFrame, DemandsTurnAndLiftTheWorldsAirframe)
{
    fly_frame(*sim::world::find_frame(GetParam()));
}

std::vector<std::string> frame_names()
{
    std::vector<std::string> names;
    for (const sim::world::FrameGeometry &f : sim::world::all_frames()) {
        names.push_back(f.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(World, EveryFrame, testing::ValuesIn(frame_names()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

}  // namespace
