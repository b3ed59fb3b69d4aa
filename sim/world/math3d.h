/*
 * Supplies the vector, matrix and quaternion arithmetic that the world's geometry and physics are
 * written in. All three are plain values: operators return new objects, apart from the compound
 * assignments on vectors, and defaults are the zero vector, the zero matrix and the identity
 * rotation. Quaternions are assumed to have unit length when they rotate vectors or yield angles,
 * and that is not checked, so code that accumulates products should renormalise. Angles are in
 * radians unless a conversion helper is used.
 */
#pragma once
// Double-precision vectors, matrices and quaternions for the simulated world.
// Frames: the earth frame is north-east-down (NED), the body frame is
// forward-right-down (FRD); a quaternion rotates body vectors into earth.

#include <cmath>

namespace sim::world {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;

  constexpr Vec3() = default;
  constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

  constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  constexpr Vec3 operator-() const { return {-x, -y, -z}; }
  constexpr Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  constexpr Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
  Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
  Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  Vec3& operator*=(double s) { x *= s; y *= s; z *= s; return *this; }
  // Exact comparison without tolerance; a vector holding a NaN is unequal even to itself.
  constexpr bool operator==(const Vec3& o) const { return x == o.x && y == o.y && z == o.z; }
  constexpr bool operator!=(const Vec3& o) const { return !(*this == o); }

  constexpr double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
  // Right-handed, so x cross y gives z: forward cross right is down in body axes, and north cross
  // east is down in earth axes.
  constexpr Vec3 cross(const Vec3& o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  double norm() const { return std::sqrt(dot(*this)); }
  // A zero vector stays zero instead of becoming NaN, so callers may get a result whose length is
  // not 1.
  Vec3 normalized() const {
    const double n = norm();
    return n > 0.0 ? *this / n : Vec3{};
  }
  // Element-wise product, for per-axis coefficients.
  constexpr Vec3 scaled(const Vec3& o) const { return {x * o.x, y * o.y, z * o.z}; }
};

inline constexpr Vec3 operator*(double s, const Vec3& v) { return v * s; }

// Stored row first, m[row][column], and multiplied with column vectors on the right.
struct Mat3 {
  double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};

  static constexpr Mat3 diagonal(double a, double b, double c) {
    Mat3 r;
    r.m[0][0] = a;
    r.m[1][1] = b;
    r.m[2][2] = c;
    return r;
  }
  constexpr Vec3 operator*(const Vec3& v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  Mat3 operator+(const Mat3& o) const {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][j] + o.m[i][j];
    return r;
  }
  Mat3 inverse() const;
};

// Inverse of a 3x3 matrix by cofactors; the inertia tensors here are never singular.
inline Mat3 Mat3::inverse() const {
  // Each cofactor is written straight to its transposed place, so no separate transpose follows.
  // For diagonal(2, 4, 5), c.m[0][0] is 20 and det is 40, giving 0.5.
  Mat3 c;
  c.m[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  c.m[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
  c.m[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  c.m[1][0] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  c.m[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
  c.m[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
  c.m[2][0] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  c.m[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
  c.m[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  // Expands along the first row of m, which pairs with the first column of c because c is already
  // transposed.
  const double det = m[0][0] * c.m[0][0] + m[0][1] * c.m[1][0] + m[0][2] * c.m[2][0];
  for (auto& row : c.m)
    for (double& e : row) e /= det;
  return c;
}

struct Quat {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;

  constexpr Quat() = default;
  constexpr Quat(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}

  // Body-to-earth rotation from roll, pitch, yaw (rad; yaw about down, then pitch, then roll).
  static Quat from_euler(double roll, double pitch, double yaw) {
    // Half angles, because a quaternion acts twice in a rotation. A yaw of 90 degrees gives w = z
    // = 0.707, which turns the nose vector (1, 0, 0) to (0, 1, 0), east.
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy,
            cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy};
  }
  // Rotation by the angle |v| about the axis v (rad).
  static Quat from_rotation_vector(const Vec3& v) {
    const double angle = v.norm();
    // For tiny angles sin(angle / 2) / angle tends to 1/2, so that limit is used directly; a zero
    // vector would otherwise divide zero by zero.
    if (angle < 1e-12) return Quat{1.0, v.x / 2, v.y / 2, v.z / 2}.normalized();
    const double s = std::sin(angle / 2) / angle;
    return {std::cos(angle / 2), v.x * s, v.y * s, v.z * s};
  }

  // The right operand is applied first: (a * b).rotate(v) equals a.rotate(b.rotate(v)). Swapping
  // the operands changes the result in general.
  constexpr Quat operator*(const Quat& o) const {
    return {w * o.w - x * o.x - y * o.y - z * o.z, w * o.x + x * o.w + y * o.z - z * o.y,
            w * o.y - x * o.z + y * o.w + z * o.x, w * o.z + x * o.y - y * o.x + z * o.w};
  }
  // Equals the inverse rotation for unit quaternions only, which rotate_inverse relies on.
  constexpr Quat conjugate() const { return {w, -x, -y, -z}; }
  // Needs a nonzero quaternion, since unlike the vector version it has no special case for zero
  // length.
  Quat normalized() const {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    return {w / n, x / n, y / n, z / n};
  }
  // Body vector to earth.
  Vec3 rotate(const Vec3& v) const {
    // Expands q * v * conjugate(q) into two cross products, which avoids building a matrix or two
    // full quaternion products.
    const Vec3 u{x, y, z};
    const Vec3 t = u.cross(v) * 2.0;
    return v + t * w + u.cross(t);
  }
  // Earth vector to body.
  Vec3 rotate_inverse(const Vec3& v) const { return conjugate().rotate(v); }

  double roll() const { return std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)); }
  double pitch() const {
    const double s = 2 * (w * y - z * x);
    // Rounding can push s just past 1 near vertical, where asin would return NaN, hence the clamp.
    return std::asin(s > 1 ? 1 : (s < -1 ? -1 : s));
  }
  double yaw() const { return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)); }
  // Angle between the body down axis and earth down (rad).
  double tilt() const {
    // This is the earth-down component of the body's down axis, so yaw has no influence. A pure
    // roll of 60 degrees has x = 0.5, c = 0.5 and a tilt of 60 degrees; upside down gives pi.
    const double c = 1 - 2 * (x * x + y * y);
    return std::acos(c > 1 ? 1 : (c < -1 ? -1 : c));
  }
};

constexpr double kPi = 3.14159265358979323846;
constexpr double deg_to_rad(double d) { return d * kPi / 180.0; }
constexpr double rad_to_deg(double r) { return r * 180.0 / kPi; }

}  // namespace sim::world
