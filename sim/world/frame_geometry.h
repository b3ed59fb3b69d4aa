#pragma once
// The physical layout of every frame the firmware can fly: where each rotor sits,
// which way it turns, where its thrust points, and which output channel drives it.
// Rotor numbering follows each frame's wiring diagram (rotor n on the output
// channel the frame assigns to motor n); the forces and torques come from these
// positions alone, so a wrong mixer in the firmware flies as badly as it would on
// a real airframe.

#include <string>
#include <vector>

#include "sim/world/math3d.h"

namespace sim::world {

// Direction of rotation seen from above (against the thrust direction).
enum class Spin { Clockwise, CounterClockwise };

struct RotorGeometry {
  Vec3 position;             // from the centre of mass, body axes, m
  Vec3 axis{0.0, 0.0, -1.0}; // thrust direction in body axes with the tilt servo centred
  Spin spin = Spin::Clockwise;
  int output = 0;            // output channel (0-based) carrying its ESC signal
  int tilt_output = -1;      // servo channel tilting the rotor, -1 for none
  Vec3 tilt_axis;            // body axis a positive servo deflection turns the rotor about
  double tilt_rad_per_unit = 0.0;  // tilt per unit of servo deflection
};

// A control flap in a rotor's wash: it turns part of the wash sideways.
struct VaneGeometry {
  int output = 0;            // servo channel
  int rotor = 0;             // index of the rotor whose wash it sits in
  Vec3 position;             // body axes, m
  Vec3 force_axis;           // direction of the side force for a positive deflection
  double force_per_thrust = 0.0;  // side force per newton of rotor thrust at unit deflection
};

struct FrameGeometry {
  std::string name;  // e.g. "quad-x"
  int frame_class = 0;
  int frame_type = 0;
  std::vector<RotorGeometry> rotors;
  std::vector<VaneGeometry> vanes;
};

// Every frame the world knows, one entry per distinct layout.
const std::vector<FrameGeometry>& all_frames();
// The layout flown with the firmware's frame class and type; nullptr when the
// firmware has no such frame.
const FrameGeometry* find_frame(int frame_class, int frame_type);
// The layout of a name from all_frames(); nullptr for an unknown name.
const FrameGeometry* find_frame(const std::string& name);

}  // namespace sim::world
