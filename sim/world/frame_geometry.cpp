#include "sim/world/frame_geometry.h"

#include <cmath>

#include "sim/world/motor.h"

namespace sim::world {
namespace {

constexpr Spin CW = Spin::Clockwise;
constexpr Spin CCW = Spin::CounterClockwise;

// Rotor heights above the centre of mass (negative z is up): one plane of rotors,
// or the upper and lower rotors of a stacked pair.
enum class Layer { Single, Upper, Lower };
double layer_z(Layer l) {
  switch (l) {
    case Layer::Upper: return -0.09;
    case Layer::Lower: return -0.02;
    default: return -0.05;
  }
}

// A rotor on an arm at an angle clockwise from the nose (seen from above).
struct Arm {
  double angle_deg;
  Spin spin;
  Layer layer = Layer::Single;
};

// A rotor at a grid spot: x forward and y right in units of the frame's spans.
struct Spot {
  double x, y;
  Spin spin;
  Layer layer = Layer::Single;
};

FrameGeometry radial(const char* name, int cls, int type, double arm_m,
                     std::initializer_list<Arm> arms) {
  FrameGeometry f{name, cls, type, {}, {}};
  int output = 0;
  for (const Arm& a : arms) {
    RotorGeometry r;
    const double angle = deg_to_rad(a.angle_deg);
    r.position = {arm_m * std::cos(angle), arm_m * std::sin(angle), layer_z(a.layer)};
    r.spin = a.spin;
    r.output = output++;
    f.rotors.push_back(r);
  }
  return f;
}

FrameGeometry grid(const char* name, int cls, int type, double x_span_m, double y_span_m,
                   std::initializer_list<Spot> spots) {
  FrameGeometry f{name, cls, type, {}, {}};
  int output = 0;
  for (const Spot& s : spots) {
    RotorGeometry r;
    r.position = {s.x * x_span_m, s.y * y_span_m, layer_z(s.layer)};
    r.spin = s.spin;
    r.output = output++;
    f.rotors.push_back(r);
  }
  return f;
}

// Quad with the rear pair on V-shaped (outward) or A-shaped (inward) tail booms.
FrameGeometry tail_quad(const char* name, int type, bool inward) {
  constexpr double kBoomTilt = deg_to_rad(40.0);
  const double lateral = std::sin(kBoomTilt) * (inward ? -1.0 : 1.0);
  FrameGeometry f = grid(name, 1, type, 0.2, 0.2, {{1, 1, CCW}, {0, 0, CW}, {1, -1, CW}, {0, 0, CW}});
  // Rotor 1 rear right, rotor 3 rear left, close to the centre line, far enough
  // back that at equal thrust their tilted lift and the pitch part of their
  // propellers' drag torque balance the front pair.
  const double drag_arm = MotorParams{}.torque_per_thrust_m;
  const double rear_x = -(0.2 + std::sin(kBoomTilt) * drag_arm) / std::cos(kBoomTilt);
  f.rotors[1].position = {rear_x, 0.05, -0.05};
  f.rotors[1].axis = {0.0, lateral, -std::cos(kBoomTilt)};
  f.rotors[1].spin = inward ? CCW : CW;
  f.rotors[3].position = {rear_x, -0.05, -0.05};
  f.rotors[3].axis = {0.0, -lateral, -std::cos(kBoomTilt)};
  f.rotors[3].spin = inward ? CW : CCW;
  return f;
}

// Four flaps under a central rotor disc: front, right, rear, left on outputs 0..3.
// Equal deflections turn the wash around the vertical axis; opposite deflections
// of a front/rear or right/left pair push it sideways below the centre of mass.
void add_flaps(FrameGeometry& f) {
  constexpr double r = 0.08, z = 0.10, k = 0.3;
  f.vanes = {{0, 0, {r, 0, z}, {0, -1, 0}, k},
             {1, 0, {0, r, z}, {1, 0, 0}, k},
             {2, 0, {-r, 0, z}, {0, 1, 0}, k},
             {3, 0, {0, -r, z}, {-1, 0, 0}, k}};
}

FrameGeometry tri(const char* name, int type, bool reversed) {
  const double s = reversed ? -1.0 : 1.0;
  FrameGeometry f{name, 7, type, {}, {}};
  auto place = [&](double angle_deg, Spin spin, int output) {
    RotorGeometry r;
    const double a = deg_to_rad(angle_deg);
    r.position = {s * 0.25 * std::cos(a), 0.25 * std::sin(a), -0.05};
    r.spin = spin;
    r.output = output;
    return r;
  };
  f.rotors = {place(60, CCW, 0), place(-60, CW, 1), place(180, CCW, 3)};
  // The tail servo on output 6 swings the tail rotor sideways: a positive
  // deflection pushes the tail to the left.
  f.rotors[2].tilt_output = 6;
  f.rotors[2].tilt_axis = {-s, 0.0, 0.0};
  f.rotors[2].tilt_rad_per_unit = deg_to_rad(30.0);
  return f;
}

FrameGeometry single() {
  FrameGeometry f{"single", 8, 0, {}, {}};
  RotorGeometry r;
  r.position = {0.0, 0.0, -0.10};
  r.spin = CCW;
  r.output = 4;
  f.rotors = {r};
  add_flaps(f);
  return f;
}

FrameGeometry coax() {
  FrameGeometry f{"coax", 9, 0, {}, {}};
  RotorGeometry upper, lower;
  upper.position = {0.0, 0.0, -0.14};
  upper.spin = CCW;
  upper.output = 4;
  lower.position = {0.0, 0.0, -0.08};
  lower.spin = CW;
  lower.output = 5;
  f.rotors = {upper, lower};
  add_flaps(f);
  return f;
}

// Hovering tailsitter: two rotors left and right ahead of the centre of mass
// (above it in hover), each on a servo that tilts it fore and aft.
FrameGeometry tailsitter() {
  FrameGeometry f{"tailsitter", 10, 0, {}, {}};
  RotorGeometry right, left;
  right.position = {0.0, 0.25, -0.15};
  right.spin = CW;
  right.output = 0;
  right.tilt_output = 2;
  left.position = {0.0, -0.25, -0.15};
  left.spin = CCW;
  left.output = 1;
  left.tilt_output = 3;
  for (RotorGeometry* r : {&right, &left}) {
    r->tilt_axis = {0.0, 1.0, 0.0};
    r->tilt_rad_per_unit = deg_to_rad(30.0);
  }
  f.rotors = {right, left};
  return f;
}

constexpr Layer U = Layer::Upper;
constexpr Layer L = Layer::Lower;

std::vector<FrameGeometry> build_frames() {
  std::vector<FrameGeometry> f;
  // Quads, 450 mm motor to motor.
  f.push_back(radial("quad-plus", 1, 0, 0.225, {{90, CCW}, {-90, CCW}, {0, CW}, {180, CW}}));
  f.push_back(radial("quad-x", 1, 1, 0.225, {{45, CCW}, {-135, CCW}, {-45, CW}, {135, CW}}));
  f.push_back(radial("quad-v", 1, 2, 0.225, {{45, CCW}, {-135, CCW}, {-45, CW}, {135, CW}}));
  f.push_back(grid("quad-h", 1, 3, 0.15, 0.17,
                   {{1, 1, CW}, {-1, -1, CW}, {1, -1, CCW}, {-1, 1, CCW}}));
  f.push_back(tail_quad("quad-vtail", 4, false));
  f.push_back(tail_quad("quad-atail", 5, true));
  f.push_back(radial("quad-plusrev", 1, 6, 0.225, {{90, CW}, {-90, CW}, {0, CCW}, {180, CCW}}));
  f.push_back(radial("quad-bf-x", 1, 12, 0.225, {{135, CW}, {45, CCW}, {-135, CCW}, {-45, CW}}));
  f.push_back(radial("quad-dji-x", 1, 13, 0.225, {{45, CCW}, {-45, CW}, {-135, CCW}, {135, CW}}));
  f.push_back(radial("quad-cw-x", 1, 14, 0.225, {{45, CCW}, {135, CW}, {-135, CCW}, {-45, CW}}));
  f.push_back(radial("quad-x-rev", 1, 18, 0.225, {{135, CCW}, {45, CW}, {-135, CW}, {-45, CCW}}));
  // Y4: a front pair and a stacked pair on the tail.
  f.push_back(grid("quad-y4", 1, 19, 0.16, 0.20,
                   {{1, 1, CCW}, {-1, 0, CW, U}, {-1, 0, CCW, L}, {1, -1, CW}}));

  f.push_back(radial("hexa-plus", 2, 0, 0.275,
                     {{0, CW}, {180, CCW}, {-120, CW}, {60, CCW}, {-60, CCW}, {120, CW}}));
  f.push_back(radial("hexa-x", 2, 1, 0.275,
                     {{90, CW}, {-90, CCW}, {-30, CW}, {150, CCW}, {30, CCW}, {-150, CW}}));
  // H: three rotors along each of two side bars.
  f.push_back(grid("hexa-h", 2, 3, 0.25, 0.20,
                   {{0, 1, CW}, {0, -1, CCW}, {1, -1, CW}, {-1, 1, CCW}, {1, 1, CCW}, {-1, -1, CW}}));
  f.push_back(radial("hexa-dji-x", 2, 13, 0.275,
                     {{30, CCW}, {-30, CW}, {-90, CCW}, {-150, CW}, {150, CCW}, {90, CW}}));
  f.push_back(radial("hexa-cw-x", 2, 14, 0.275,
                     {{30, CCW}, {90, CW}, {150, CCW}, {-150, CW}, {-90, CCW}, {-30, CW}}));

  f.push_back(radial("octa-plus", 3, 0, 0.35,
                     {{0, CW}, {180, CW}, {45, CCW}, {135, CCW}, {-45, CCW}, {-135, CCW},
                      {-90, CW}, {90, CW}}));
  f.push_back(radial("octa-x", 3, 1, 0.35,
                     {{22.5, CW}, {-157.5, CW}, {67.5, CCW}, {157.5, CCW}, {-22.5, CCW},
                      {-112.5, CCW}, {-67.5, CW}, {112.5, CW}}));
  // V: the two rows of four narrow toward the tail.
  f.push_back(grid("octa-v", 3, 2, 0.30, 0.30,
                   {{0.34, -0.83, CW}, {-0.34, 0.67, CW}, {-0.34, -0.67, CCW}, {-1, 0.5, CCW},
                    {1, -1, CCW}, {0.34, 0.83, CCW}, {1, 1, CW}, {-1, -0.5, CW}}));
  // H: four rotors along each side bar.
  f.push_back(grid("octa-h", 3, 3, 0.30, 0.20,
                   {{1, 1, CW}, {-1, -1, CW}, {1.0 / 3, 1, CCW}, {-1, 1, CCW}, {1, -1, CCW},
                    {-1.0 / 3, -1, CCW}, {1.0 / 3, -1, CW}, {-1.0 / 3, 1, CW}}));
  f.push_back(radial("octa-dji-x", 3, 13, 0.35,
                     {{22.5, CCW}, {-22.5, CW}, {-67.5, CCW}, {-112.5, CW}, {-157.5, CCW},
                      {157.5, CW}, {112.5, CCW}, {67.5, CW}}));
  f.push_back(radial("octa-cw-x", 3, 14, 0.35,
                     {{22.5, CCW}, {67.5, CW}, {112.5, CCW}, {157.5, CW}, {-157.5, CCW},
                      {-112.5, CW}, {-67.5, CCW}, {-22.5, CW}}));
  // I: a front row and a rear row of four.
  f.push_back(grid("octa-i", 3, 15, 0.20, 0.45,
                   {{-1, -1.0 / 3, CW}, {1, 1.0 / 3, CW}, {-1, -1, CCW}, {1, -1.0 / 3, CCW},
                    {-1, 1.0 / 3, CCW}, {1, 1, CCW}, {-1, 1, CW}, {1, -1, CW}}));

  // Octa-quads: a stacked pair on each arm of a 450 mm quad.
  f.push_back(radial("octaquad-plus", 4, 0, 0.225,
                     {{0, CCW, U}, {-90, CW, U}, {180, CCW, U}, {90, CW, U}, {-90, CCW, L},
                      {0, CW, L}, {90, CCW, L}, {180, CW, L}}));
  f.push_back(radial("octaquad-x", 4, 1, 0.225,
                     {{45, CCW, U}, {-45, CW, U}, {-135, CCW, U}, {135, CW, U}, {-45, CCW, L},
                      {45, CW, L}, {135, CCW, L}, {-135, CW, L}}));
  f.push_back(radial("octaquad-v", 4, 2, 0.225,
                     {{45, CCW, U}, {-45, CW, U}, {-135, CCW, U}, {135, CW, U}, {-45, CCW, L},
                      {45, CW, L}, {135, CCW, L}, {-135, CW, L}}));
  f.push_back(radial("octaquad-h", 4, 3, 0.225,
                     {{45, CW, U}, {-45, CCW, U}, {-135, CW, U}, {135, CCW, U}, {-45, CW, L},
                      {45, CCW, L}, {135, CW, L}, {-135, CCW, L}}));
  f.push_back(radial("octaquad-bf-x", 4, 12, 0.225,
                     {{135, CW, U}, {45, CCW, U}, {-135, CCW, U}, {-45, CW, U}, {135, CCW, L},
                      {45, CW, L}, {-135, CW, L}, {-45, CCW, L}}));
  f.push_back(radial("octaquad-cw-x", 4, 14, 0.225,
                     {{45, CCW, U}, {45, CW, L}, {135, CW, U}, {135, CCW, L}, {-135, CCW, U},
                      {-135, CW, L}, {-45, CW, U}, {-45, CCW, L}}));
  f.push_back(radial("octaquad-x-rev", 4, 18, 0.225,
                     {{135, CCW, U}, {45, CW, U}, {-135, CW, U}, {-45, CCW, U}, {135, CW, L},
                      {45, CCW, L}, {-135, CCW, L}, {-45, CW, L}}));

  // Y6: stacked pairs on three arms 120 degrees apart.
  f.push_back(radial("y6", 5, 0, 0.25,
                     {{60, CCW, U}, {-60, CW, U}, {-60, CCW, L}, {180, CW, U}, {60, CW, L},
                      {180, CCW, L}}));
  f.push_back(radial("y6b", 5, 10, 0.25,
                     {{60, CW, U}, {60, CCW, L}, {180, CW, U}, {180, CCW, L}, {-60, CW, U},
                      {-60, CCW, L}}));
  f.push_back(radial("y6f", 5, 11, 0.25,
                     {{180, CCW, U}, {60, CCW, U}, {-60, CCW, U}, {180, CW, L}, {60, CW, L},
                      {-60, CW, L}}));

  f.push_back(radial("dodecahexa-plus", 12, 0, 0.30,
                     {{0, CCW, U}, {0, CW, L}, {60, CW, U}, {60, CCW, L}, {120, CCW, U},
                      {120, CW, L}, {180, CW, U}, {180, CCW, L}, {-120, CCW, U}, {-120, CW, L},
                      {-60, CW, U}, {-60, CCW, L}}));
  f.push_back(radial("dodecahexa-x", 12, 1, 0.30,
                     {{30, CCW, U}, {30, CW, L}, {90, CW, U}, {90, CCW, L}, {150, CCW, U},
                      {150, CW, L}, {-150, CW, U}, {-150, CCW, L}, {-90, CCW, U}, {-90, CW, L},
                      {-30, CW, U}, {-30, CCW, L}}));

  f.push_back(radial("deca-plus", 14, 0, 0.42,
                     {{0, CCW}, {36, CW}, {72, CCW}, {108, CW}, {144, CCW}, {180, CW},
                      {-144, CCW}, {-108, CW}, {-72, CCW}, {-36, CW}}));
  f.push_back(radial("deca-x", 14, 1, 0.42,
                     {{18, CCW}, {54, CW}, {90, CCW}, {126, CW}, {162, CCW}, {-162, CW},
                      {-126, CCW}, {-90, CW}, {-54, CCW}, {-18, CW}}));

  f.push_back(tri("tri", 0, false));
  f.push_back(tri("tri-plusrev", 6, true));
  f.push_back(single());
  f.push_back(coax());
  f.push_back(tailsitter());
  return f;
}

}  // namespace

const std::vector<FrameGeometry>& all_frames() {
  static const std::vector<FrameGeometry> frames = build_frames();
  return frames;
}

const FrameGeometry* find_frame(int frame_class, int frame_type) {
  // Frames flown the same whatever the type, and types sharing another's layout.
  switch (frame_class) {
    case 5:
      if (frame_type != 10 && frame_type != 11) frame_type = 0;
      break;
    case 7:
      if (frame_type != 6) frame_type = 0;
      break;
    case 8:
    case 9:
    case 10:
      frame_type = 0;
      break;
    case 14:
      if (frame_type == 14) frame_type = 1;
      break;
    default:
      break;
  }
  for (const FrameGeometry& f : all_frames())
    if (f.frame_class == frame_class && f.frame_type == frame_type) return &f;
  return nullptr;
}

const FrameGeometry* find_frame(const std::string& name) {
  for (const FrameGeometry& f : all_frames())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace sim::world
