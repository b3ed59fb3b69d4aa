/*
 * Feeds the input side of the simulator directly, without building a world: output signals decoded
 * to throttle and servo position, a single motor stepped by hand, transmitter channels, and the
 * home string parser. Objects are reused from check to check within a test, so the later
 * expectations also show that a new input replaces the previous one, or leaves it untouched when
 * it is rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/world/actuator_inputs.h"
#include "sim/world/motor.h"
#include "sim/world/transmitter.h"
#include "sim/world/world_options.h"

namespace sim::world {
namespace {

TEST(ActuatorInputs, EscReadsPwmOneshotAndDshotAndStopsOnAnythingElse) {
  struct Case {
    bool dshot;
    double value;
    double throttle;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {false, 1000, 0.0}, {false, 1500, 0.5}, {false, 2000, 1.0}, {false, 2100, 1.0},
      {false, 950, 0.0},  {false, 125, 0.0},  {false, 187.5, 0.5}, {false, 250, 1.0},
      {false, 500, 0.0},  {false, 2500, 0.0}, {false, 0, 0.0},    {false, nan, 0.0},
      {true, 0, 0.0},     {true, 20, 0.0},    {true, 47, 0.0},    {true, 48, 0.0},
      {true, 1047, 0.5}, {true, 2047, 1.0}, {true, 2048, 0.0},  {true, 65535, 0.0},
  };
  ActuatorInputs in;
  EXPECT_EQ(in.esc_throttle(0), 0.0);  // nothing sent yet
  // All rows go to channel 3 without clearing it, so each value must also displace the one before,
  // including the change from pulses to DShot.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.dshot ? "dshot " : "pulse ") << c.value);
    if (c.dshot) in.set_dshot(3, static_cast<uint16_t>(c.value));
    else in.set_pulse_us(3, c.value);
    // On a linear scale from 48 to 2047, DShot 1047 is 999/1999 = 0.49975, which the tolerance
    // accepts as half.
    EXPECT_NEAR(in.esc_throttle(3), c.throttle, 1e-3);
  }
  in.clear(3);
  EXPECT_EQ(in.esc_throttle(3), 0.0);
  // Channels outside the board's outputs are ignored.
  in.set_pulse_us(-1, 1500);
  in.set_pulse_us(ActuatorInputs::kChannels, 1500);
  EXPECT_EQ(in.esc_throttle(ActuatorInputs::kChannels), 0.0);
}

TEST(ActuatorInputs, ServoFollowsPulsesAndHoldsWithoutThem) {
  ActuatorInputs in;
  double p = 7.0;
  EXPECT_FALSE(in.servo_position(6, p));
  in.set_pulse_us(6, 1900);
  ASSERT_TRUE(in.servo_position(6, p));
  EXPECT_DOUBLE_EQ(p, 1.0);
  // Unlike the throttle, which stays at 1.0 for 2100 us, a servo position may pass 1.0.
  in.set_pulse_us(6, 2150);
  ASSERT_TRUE(in.servo_position(6, p));
  EXPECT_DOUBLE_EQ(p, 1.25);
  // A DShot value replaces the pulse on its channel and gives a servo no position.
  in.set_dshot(6, 1000);
  EXPECT_FALSE(in.servo_position(6, p));
}

TEST(Motor, LagsUpFasterThanDownAndFollowsItsThrustCurve) {
  MotorParams params;
  Motor m(params);
  const double dt = 0.0005;
  int steps = 0;
  // Counts the steps in one spin-up time constant; the 1e-12 keeps rounding from adding a step.
  // Matching 1 - 1/e to 1e-9 needs an exact exponential update, as an Euler step would miss by far
  // more.
  for (; steps * dt < params.spin_up_tau_s - 1e-12; ++steps) m.step(1.0, 1.0, dt);
  EXPECT_NEAR(m.speed(), 1.0 - std::exp(-1.0), 1e-9);
  m.settle(1.0, 1.0);
  for (int i = 0; i < steps; ++i) m.step(0.0, 1.0, dt);
  EXPECT_NEAR(m.speed(), std::exp(-params.spin_up_tau_s / params.spin_down_tau_s), 1e-9);

  // Full throttle gives the rated thrust; thrust grows faster than throttle.
  m.settle(1.0, 1.0);
  EXPECT_NEAR(m.thrust_n(1.225), params.max_thrust_n, 1e-9);
  EXPECT_NEAR(m.torque_nm(1.225), params.max_thrust_n * params.torque_per_thrust_m, 1e-9);
  m.settle(0.5, 1.0);
  // Half throttle lies between a linear curve (0.5) and a purely quadratic one (0.25).
  EXPECT_LT(m.thrust_n(1.225), 0.5 * params.max_thrust_n);
  EXPECT_GT(m.thrust_n(1.225), 0.25 * params.max_thrust_n);
  // Thinner air and a flatter battery both give less.
  const double at_sea_level = m.thrust_n(1.225);
  EXPECT_LT(m.thrust_n(1.0), at_sea_level);
  m.settle(0.5, 0.9);
  EXPECT_LT(m.thrust_n(1.225), at_sea_level);
  m.settle(params.start_throttle, 1.0);
  EXPECT_EQ(m.thrust_n(1.225), 0.0);
  // A dead motor stops and draws nothing.
  m.settle(1.0, 1.0);
  m.set_health(0.0);
  // One 0.5 ms step at full command must give exactly zero, not a decay through the lag.
  m.step(1.0, 1.0, dt);
  EXPECT_EQ(m.thrust_n(1.225), 0.0);
  EXPECT_EQ(m.electrical_power_w(1.225), 0.0);
}

TEST(Transmitter, StartsCentredWithThrottleLowAndClampsInput) {
  Transmitter tx;
  EXPECT_EQ(tx.channel(1), 1500);
  EXPECT_EQ(tx.channel(2), 1500);
  EXPECT_EQ(tx.channel(3), 1000);
  EXPECT_EQ(tx.channel(4), 1500);
  EXPECT_EQ(tx.channel(5), 1000);
  tx.set_sticks(1.0, -0.5, 0.5, 7.0);
  EXPECT_EQ(tx.channel(1), 2000);
  EXPECT_EQ(tx.channel(2), 1250);
  EXPECT_EQ(tx.channel(3), 1500);
  EXPECT_EQ(tx.channel(4), 2000);
  // NaN ends at the low limit, 1000, not at the centre.
  tx.set_sticks(std::nan(""), 0, -1, 0);
  EXPECT_EQ(tx.channel(1), 1000);
  EXPECT_EQ(tx.channel(3), 1000);
  tx.set_switch(6, 1);
  tx.set_switch(7, 2);
  EXPECT_EQ(tx.channel(6), 1500);
  EXPECT_EQ(tx.channel(7), 2000);
  // A channel set directly is limited at 2200, beyond the 2000 that a full stick reaches.
  tx.set_channel(8, 3000);
  EXPECT_EQ(tx.channel(8), 2200);
  tx.set_channel(0, 1200);
  tx.set_channel(17, 1200);
  EXPECT_EQ(tx.channel(17), 0);
  // The third entry sends the third stick, throttle, to channel 1.
  Transmitter::StickMap taer{2, 3, 1, 4};
  tx.set_stick_map(taer);
  tx.set_sticks(0, 0, 1.0, 0);
  EXPECT_EQ(tx.channel(1), 2000);
}

TEST(WorldOptions, ParsesHomeAndRejectsAnythingElse) {
  Home h;
  ASSERT_TRUE(parse_home("-35.25,149.1,584,353", h));
  EXPECT_DOUBLE_EQ(h.lat_deg, -35.25);
  EXPECT_DOUBLE_EQ(h.lon_deg, 149.1);
  EXPECT_DOUBLE_EQ(h.alt_m, 584);
  EXPECT_DOUBLE_EQ(h.heading_deg, 353);
  ASSERT_TRUE(parse_home("10,20,30", h));
  EXPECT_DOUBLE_EQ(h.heading_deg, 353);  // kept
  ASSERT_TRUE(parse_home("10,20,30,-90", h));
  EXPECT_DOUBLE_EQ(h.heading_deg, 270);
  const Home before = h;
  for (const char* bad : {"", "10", "10,20", "10,20,30,40,50", "10,,30", "10,20,30,", "a,b,c",
                          "91,0,0", "0,181,0", "0,0,nan", "0,0,1e9", "1 2 3", "10,20,30x", "0,0,0,400",
                          "0,0,0,-361", "0,0,0,1e9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_home(bad, h));
  }
  // A parser that stored fields as it read them would fail here: "0,181,0" would already have
  // changed the latitude from 10 to 0.
  EXPECT_EQ(h.lat_deg, before.lat_deg);
  EXPECT_EQ(h.heading_deg, before.heading_deg);
}

}  // namespace
}  // namespace sim::world
