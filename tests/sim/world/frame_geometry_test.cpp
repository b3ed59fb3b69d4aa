/*
 * Checks the table of airframes in two ways: by its numbers, and by flying frames that steer with
 * servos. The static tests walk all frames for wiring and balance, then look some up by class,
 * type and name. The flying tests set the outputs, place the vehicle in the air clear of the
 * ground, run for a fraction of a second and read the body rates. Body axes are x forward, y
 * right, z down, so a positive z rate turns the nose right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "sim/world/frame_geometry.h"
#include "tests/sim/world/world_test_util.h"

namespace sim::world {
namespace {

// These classes steer by rotor thrust alone and must balance at equal thrust. Others, such as the
// tri (7) or the single (8), use a servo or flaps to cancel what is left over.
bool is_matrix_class(int c) { return c <= 5 || c == 12 || c == 14; }

// Layout faults that would make a frame unflyable whatever the mixer does.
TEST(FrameGeometry, EveryMatrixFrameIsBalancedAtEqualThrust) {
  for (const FrameGeometry& f : all_frames()) {
    SCOPED_TRACE(f.name);
    std::set<int> outputs;
    Vec3 centre;
    Vec3 torque;  // at equal thrust, from the arms and from the propellers' drag
    int ccw = 0;
    bool upright = true;
    const double drag_arm = MotorParams{}.torque_per_thrust_m;
    for (const RotorGeometry& r : f.rotors) {
      // insert() reports false for an output already in the set, which would mean two rotors on
      // one channel.
      EXPECT_TRUE(outputs.insert(r.output).second) << "output used twice";
      EXPECT_GE(r.output, 0);
      EXPECT_LT(r.output, 16);
      EXPECT_NEAR(r.axis.norm(), 1.0, 1e-12);
      centre += r.position;
      // Per unit of thrust: the arm's moment plus the drag reaction, which is opposite to the
      // spin. For an upright counter-clockwise rotor -drag_arm * (0, 0, -1) is positive z, so the
      // body is pushed clockwise.
      torque += r.position.cross(r.axis) +
                r.axis * (r.spin == Spin::CounterClockwise ? -drag_arm : drag_arm);
      ccw += r.spin == Spin::CounterClockwise;
      upright = upright && r.axis == Vec3{0, 0, -1};
    }
    // The wiring checks above hold for all frames; the balance checks below only for matrix ones.
    if (!is_matrix_class(f.frame_class)) continue;
    EXPECT_EQ(2 * ccw, static_cast<int>(f.rotors.size()));
    EXPECT_NEAR(torque.x, 0.0, 1e-9);
    EXPECT_NEAR(torque.y, 0.0, 1e-9);
    EXPECT_NEAR(torque.z, 0.0, 1e-9);
    // Rotors that are tilted can balance without being centred, so for them the torque check has
    // to do.
    if (!upright) continue;
    EXPECT_NEAR(centre.x, 0.0, 1e-9);
    EXPECT_NEAR(centre.y, 0.0, 1e-9);
  }
}

TEST(FrameGeometry, QuadXWiring) {
  const FrameGeometry* f = find_frame(1, 1);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->rotors.size(), 4u);
  // Front right, rear left, front left, rear right.
  const double xs[] = {1, -1, 1, -1}, ys[] = {1, -1, -1, 1};
  const Spin spins[] = {Spin::CounterClockwise, Spin::CounterClockwise, Spin::Clockwise,
                        Spin::Clockwise};
  for (int i = 0; i < 4; ++i) {
    // Multiplying by the expected sign turns the check into one comparison: rear left has -1 and
    // -1, so both products are positive only in that quadrant, at least 0.1 out.
    EXPECT_GT(f->rotors[i].position.x * xs[i], 0.1);
    EXPECT_GT(f->rotors[i].position.y * ys[i], 0.1);
    EXPECT_EQ(f->rotors[i].spin, spins[i]);
    EXPECT_EQ(f->rotors[i].output, i);
  }
}

TEST(FrameGeometry, LookupByClassAndType) {
  struct Case {
    int frame_class, frame_type;
    const char* name;  // nullptr: no such frame
  };
  // Several types may share one frame, as 5/0 and 5/7 do, while an unknown type within a known
  // class finds nothing.
  const Case cases[] = {
      {1, 0, "quad-plus"},  {1, 1, "quad-x"},       {1, 19, "quad-y4"},   {1, 7, nullptr},
      {2, 1, "hexa-x"},     {2, 2, nullptr},        {3, 15, "octa-i"},    {4, 18, "octaquad-x-rev"},
      {5, 0, "y6"},         {5, 7, "y6"},           {5, 10, "y6b"},       {5, 11, "y6f"},
      {12, 1, "dodecahexa-x"}, {14, 1, "deca-x"},   {14, 14, "deca-x"},   {14, 2, nullptr},
      {7, 0, "tri"},        {7, 6, "tri-plusrev"},  {8, 3, "single"},     {9, 0, "coax"},
      {10, 1, "tailsitter"}, {0, 0, nullptr},       {6, 0, nullptr},      {15, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame_class << "/" << c.frame_type);
    const FrameGeometry* f = find_frame(c.frame_class, c.frame_type);
    if (!c.name) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, c.name);
    // Compares pointers: both lookups must lead to the same stored frame, not to equal copies.
    EXPECT_EQ(find_frame(c.name), f);
  }
  EXPECT_EQ(find_frame("quad-q"), nullptr);
}

TEST(FrameGeometry, TriTailServoYawsTheNoseRight) {
  auto w = make_world(options_with(steady_quad("tri")));
  set_all_throttles(*w, 0.5);
  w->outputs().set_pulse_us(6, 1900);  // tail servo, full positive
  w->place_in_air({0, 0, -30}, {}, Quat{});
  w->run_for(0.3);
  // Rotor spin torques alone would not give this much; the swung tail does.
  EXPECT_GT(w->state().rates_body.z, 0.5);
}

TEST(FrameGeometry, FlapsOfASingleRotorRollAndYaw) {
  // Opposite deflections of the front and rear flaps roll; equal ones yaw.
  auto roll = make_world(options_with(steady_quad("single")));
  set_all_throttles(*roll, 0.5);
  // Front and rear move 200 us to either side of 1500, so their yaw effects cancel and their roll
  // effects add.
  roll->outputs().set_pulse_us(0, 1700);
  roll->outputs().set_pulse_us(2, 1300);
  roll->place_in_air({0, 0, -30}, {}, Quat{});
  roll->run_for(0.2);
  // The same vehicle with no flap commanded gives the yaw rate that comes from the rotors alone;
  // both flap cases are measured against it.
  const Vec3 spin_only = [] {
    auto w = make_world(options_with(steady_quad("single")));
    set_all_throttles(*w, 0.5);
    w->place_in_air({0, 0, -30}, {}, Quat{});
    w->run_for(0.2);
    return w->state().rates_body;
  }();
  EXPECT_GT(roll->state().rates_body.x, 0.5);
  EXPECT_NEAR(roll->state().rates_body.z, spin_only.z, 0.1);

  auto yaw = make_world(options_with(steady_quad("single")));
  set_all_throttles(*yaw, 0.5);
  // With all four flaps moved alike the sideways forces cancel in pairs, which leaves yaw and no
  // roll.
  for (int flap = 0; flap < 4; ++flap) yaw->outputs().set_pulse_us(flap, 1300);
  yaw->place_in_air({0, 0, -30}, {}, Quat{});
  yaw->run_for(0.2);
  EXPECT_GT(yaw->state().rates_body.z, spin_only.z + 0.5);
  EXPECT_NEAR(yaw->state().rates_body.x, 0.0, 1e-3);
}

}  // namespace
}  // namespace sim::world
