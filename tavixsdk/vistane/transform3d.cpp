/*
 * Does the 3D pose arithmetic of the library: vectors, quaternions and 4 x 4 matrices, and the
 * conversions between them and Euler angles or pose vectors. Values are stored as float, in Eigen
 * for vectors and in the Qt base classes for quaternions and matrices, while angles and Euler
 * matrices are worked out in double and narrowed at the end. Euler input becomes a 3 x 3 matrix
 * first, and quaternions and 4 x 4 matrices are built from that. Matrices act on column vectors,
 * so the right-hand factor of a product applies first. Methods with a `local` flag choose the side
 * of the product by it.
 */
#include "tavixsdk/vistane/transform3d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>
#include <QMatrix3x3>

#include "tavixsdk/utils/floatRepr.h"

namespace tavixsdk::vistane {
namespace {

// Angles are taken in degrees throughout, while the standard trigonometric functions work in
// radians.
constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// The elementary rotations about x, y and z.
std::array<Eigen::Matrix3d, 3> elementaryRotations(double x, double y, double z) {
  const double cx = std::cos(x * kDegToRad), sx = std::sin(x * kDegToRad);
  const double cy = std::cos(y * kDegToRad), sy = std::sin(y * kDegToRad);
  const double cz = std::cos(z * kDegToRad), sz = std::sin(z * kDegToRad);
  Eigen::Matrix3d rx, ry, rz;
  // Eigen's comma initializer fills row by row, so each group of three values is one row. A
  // positive angle turns y towards z here, z towards x in `ry` and x towards y in `rz`.
  rx << 1, 0, 0, 0, cx, -sx, 0, sx, cx;
  ry << cy, 0, sy, 0, 1, 0, -sy, 0, cy;
  rz << cz, -sz, 0, sz, cz, 0, 0, 0, 1;
  return {rx, ry, rz};
}

// Three significant digits, not three decimals: 0.12345 gives "0.123" and 1234.5 gives "1.23e+03".
// NaN is handled first because printf may print a sign with it.
std::string threeDigits(float value) {
  if (std::isnan(value)) return "nan";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g", static_cast<double>(value));
  return buffer;
}

std::string outOfBounds(int i) {
  return "index " + std::to_string(i) + " is out of bounds for axis 0 with size 3";
}

// The component operand's first three values, checked before any use.
std::array<double, 3> firstThree(std::span<const double> w) {
  // The message names the first missing index: two values give "index 2 is out of bounds for axis
  // 0 with size 2". Values after the third are ignored.
  if (w.size() < 3) {
    throw std::out_of_range("index " + std::to_string(w.size()) +
                            " is out of bounds for axis 0 with size " + std::to_string(w.size()));
  }
  return {w[0], w[1], w[2]};
}

std::array<double, 3> valuesOf(const Vector3& v) { return {v.x(), v.y(), v.z()}; }

// Qt's constructor from a float pointer reads row by row, although QMatrix4x4 stores its columns
// one after another. The result goes into the base part of `m`, so no constructor of Matrix4x4 has
// to take the array.
Matrix4x4 fromRowMajor(const std::array<float, 16>& values) {
  Matrix4x4 m;
  static_cast<QMatrix4x4&>(m) = QMatrix4x4(values.data());
  return m;
}

// `copyDataTo` writes row by row, the order that Qt's pointer constructor reads, so the two
// together reproduce the matrix. Using `constData` here instead would transpose it.
std::array<float, 16> rowMajorOf(const QMatrix4x4& matrix) {
  std::array<float, 16> values{};
  matrix.copyDataTo(values.data());
  return values;
}

// Negative indices do not count from the end here, unlike in the one-index access.
void checkCell(int row, int column) {
  if (row < 0 || row > 3 || column < 0 || column > 3) {
    throw std::out_of_range("matrix element (" + std::to_string(row) + ", " +
                            std::to_string(column) + ") is outside 0..3");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Euler angles

Eigen::Matrix3d eulerToMat33(double x, double y, double z) {
  const auto [rx, ry, rz] = elementaryRotations(x, y, z);
  // x applies first, then y, then z, all about the fixed axes. With (90, 0, 90) the z axis goes to
  // -y by the x turn and then to x by the z turn.
  return (rz * ry) * rx;
}

// Undoes the z * y * x product of `eulerToMat33`, whose bottom row is (-sin y, cos y sin x, cos y
// cos x). Returns degrees; several triples describe one rotation, so the result can differ from
// the angles that built the matrix.
Eigen::Vector3d rotationToEuler(const Eigen::Matrix3d& m) {
  double x = 0, y = 0, z = 0;
  const double s = m(2, 0);
  // Within about 0.81 degrees of y = -90 or 90, cos y is almost zero and x and z turn about the
  // same line, so they can't be told apart. x stays 0 and z takes the whole turn: x + z at -90, z
  // - x at 90. For example (30, 90, 50) comes back as (0, 90, 20).
  if (s > 0.9999) {
    y = -std::numbers::pi / 2;
    z = std::atan2(-m(0, 1), -m(0, 2));
  } else if (s < -0.9999) {
    y = std::numbers::pi / 2;
    z = std::atan2(-m(0, 1), m(0, 2));
  } else {
    x = std::atan2(m(2, 1), m(2, 2));
    // The square root is |cos y| and never negative, so y stays within -90..90 in this branch.
    y = std::atan2(-m(2, 0), std::sqrt(m(2, 1) * m(2, 1) + m(2, 2) * m(2, 2)));
    z = std::atan2(m(1, 0), m(0, 0));
  }
  const Eigen::Vector3d angle(x * kRadToDeg, y * kRadToDeg, z * kRadToDeg);
  // The second triple for the same rotation: x and z half a turn further and y mirrored to 180 -
  // y. The three lines below bring it back into -180..180, so x = -10 gives -190 and then 170.
  Eigen::Vector3d eq(angle[0] - 180, 180 - angle[1], angle[2] - 180);
  if (eq[0] < -180) eq[0] += 360;
  if (eq[1] > 180) eq[1] -= 360;
  if (eq[2] < -180) eq[2] += 360;
  // The triple with the smaller norm wins, and a tie keeps the first. (180, 0, 180) has a norm of
  // about 255, so the equal rotation (0, 180, 0) is returned.
  return eq.norm() < angle.norm() ? eq : angle;
}

// ---------------------------------------------------------------------------
// Vector3

Vector3::Vector3(double x, double y, double z)
    : _data(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)) {}

Vector3::Vector3(std::span<const double> data) {
  // Only a shortage throws; values after the third are ignored.
  if (data.size() < 3) {
    throw std::invalid_argument("Vector3 needs three values, not " + std::to_string(data.size()));
  }
  _data = Eigen::Vector3f(static_cast<float>(data[0]), static_cast<float>(data[1]),
                          static_cast<float>(data[2]));
}

Vector3::Vector3(const QVector3D& data) : _data(data.x(), data.y(), data.z()) {}

float Vector3::norm() const { return _data.norm(); }

// Changes the vector in place and returns it, unlike `Quaternion::normalize`, which returns a
// copy. (3, 0, 4) with length 10 has norm 5, is multiplied by 2 and becomes (6, 0, 8). The norm
// must not be zero; a negative length reverses the direction.
Vector3& Vector3::normalize(double length) {
  _data *= static_cast<float>(length / static_cast<double>(norm()));
  return *this;
}

// `theta` turns in the xy plane from x towards y, and `phi` is measured down from the z axis. r =
// 2, theta = 90, phi = 90 gives (0, 2, 0) up to rounding.
Vector3 Vector3::fromPolar(double r, double theta, double phi) {
  const double t = theta * kDegToRad;
  const double p = phi * kDegToRad;
  return Vector3(r * std::sin(p) * std::cos(t), r * std::sin(p) * std::sin(t), r * std::cos(p));
}

std::tuple<float, double, double> Vector3::toPolar() const {
  const float r = norm();
  const double theta = std::acos(static_cast<double>(_data[0] / r)) * kRadToDeg;
  const double phi = std::acos(static_cast<double>(_data[2] / r)) * kRadToDeg;
  return {r, theta, phi};
}

// Accepts -3..2, where -1 is z and -3 is x. An index above 2 has a message of its own; one below
// -3 shares the text of `setItem`.
float Vector3::operator[](int i) const {
  if (i > 2) throw std::out_of_range("Point has no index " + std::to_string(i));
  if (i < -3) throw std::out_of_range(outOfBounds(i));
  return _data[i < 0 ? i + 3 : i];
}

void Vector3::setItem(int i, double value) {
  if (i > 2 || i < -3) throw std::out_of_range(outOfBounds(i));
  _data[i < 0 ? i + 3 : i] = static_cast<float>(value);
}

Vector3 Vector3::operator-() const { return Vector3(-_data[0], -_data[1], -_data[2]); }

Vector3& Vector3::operator+=(const Vector3& other) {
  _data += other._data;
  return *this;
}

Vector3& Vector3::operator-=(const Vector3& other) {
  _data -= other._data;
  return *this;
}

Vector3& Vector3::operator*=(double s) {
  _data *= static_cast<float>(s);
  return *this;
}

Vector3& Vector3::operator*=(const Vector3& w) {
  // The array from `valuesOf` is a temporary that lives to the end of this statement, so the span
  // is valid for the whole call. It must not be kept beyond it.
  return *this *= std::span<const double>(valuesOf(w));
}

Vector3& Vector3::operator*=(std::span<const double> w) {
  // Copied and checked before the loop, so an operand that is too short throws with the vector
  // unchanged.
  const auto f = firstThree(w);
  // Each product is formed in double and rounded once, whereas the scalar overload narrows its
  // factor to float first.
  for (int i = 0; i < 3; ++i)
    _data[i] = static_cast<float>(_data[i] * f[static_cast<std::size_t>(i)]);
  return *this;
}

Vector3& Vector3::operator/=(double s) {
  _data /= static_cast<float>(s);
  return *this;
}

Vector3& Vector3::operator/=(const Vector3& w) {
  return *this /= std::span<const double>(valuesOf(w));
}

Vector3& Vector3::operator/=(std::span<const double> w) {
  const auto f = firstThree(w);
  // Division follows the floating-point rules: a zero divisor gives infinity or NaN and no
  // exception.
  for (int i = 0; i < 3; ++i)
    _data[i] = static_cast<float>(_data[i] / f[static_cast<std::size_t>(i)]);
  return *this;
}

std::string Vector3::repr() const {
  return "Vec3(" + threeDigits(_data[0]) + ", " + threeDigits(_data[1]) + ", " +
         threeDigits(_data[2]) + ")";
}

// The binary forms work on a copy of the left operand through the compound operators, so they
// share their rounding and their size checks.
Vector3 operator+(const Vector3& v, const Vector3& w) { return Vector3(v) += w; }
Vector3 operator-(const Vector3& v, const Vector3& w) { return Vector3(v) -= w; }
Vector3 operator*(const Vector3& v, double s) { return Vector3(v) *= s; }
Vector3 operator*(double s, const Vector3& v) { return v * s; }
Vector3 operator*(const Vector3& v, const Vector3& w) { return Vector3(v) *= w; }
Vector3 operator*(const Vector3& v, std::span<const double> w) { return Vector3(v) *= w; }
Vector3 operator*(std::span<const double> w, const Vector3& v) { return v * w; }
Vector3 operator/(const Vector3& v, double s) { return Vector3(v) /= s; }
Vector3 operator/(const Vector3& v, const Vector3& w) { return Vector3(v) /= w; }
Vector3 operator/(const Vector3& v, std::span<const double> w) { return Vector3(v) /= w; }

std::ostream& operator<<(std::ostream& out, const Vector3& v) { return out << v.repr(); }

QVector3D toQVector3D(std::span<const double> v) {
  // Exactly three values are required, unlike the Vector3 constructor, which ignores extra ones.
  if (v.size() != 3) throw std::invalid_argument("a 3D point needs three values");
  return QVector3D(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

QVector3D toQVector3D(const Vector3& v) { return QVector3D(v.x(), v.y(), v.z()); }

// ---------------------------------------------------------------------------
// Quaternion

Quaternion::Quaternion(std::span<const double> array) {
  // The order is w, x, y, z, with the scalar first. An empty span keeps what Qt's default
  // constructor made, the identity (1, 0, 0, 0).
  if (array.size() == 4) {
    *this = Quaternion(QQuaternion(static_cast<float>(array[0]), static_cast<float>(array[1]),
                                   static_cast<float>(array[2]), static_cast<float>(array[3])));
  } else if (!array.empty()) {
    throw std::invalid_argument("Quaternion takes 0 or 4 values, not " +
                                std::to_string(array.size()));
  }
}

Quaternion Quaternion::conjugate() const { return Quaternion(conjugated()); }
// For a unit quaternion this equals the conjugate; otherwise it also divides by the squared
// length. Qt returns a null quaternion for a null one.
Quaternion Quaternion::inverse() const { return Quaternion(inverted()); }
Quaternion Quaternion::normalize() const { return Quaternion(normalized()); }

Eigen::Matrix3d Quaternion::toRotationMatrix() const {
  // Qt does not normalize here: a quaternion that is not of unit length leaves scaling in the
  // matrix. Cells are then copied by row and column, so the storage orders of Qt and Eigen don't
  // matter.
  const QMatrix3x3 rotation = QQuaternion::toRotationMatrix();
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = rotation(r, c);
  }
  return out;
}

Matrix4x4 Quaternion::toMatrix4x4() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = toRotationMatrix();
  return Matrix4x4(m);
}

Eigen::Vector3d Quaternion::toEulerAngles() const { return mat33ToEuler(toRotationMatrix()); }

Quaternion Quaternion::slerp(const QQuaternion& other, double t) const {
  // Qt takes the shorter arc and returns the end values for `t` at or below 0 and at or above 1.
  // Halfway from no turn to 90 degrees about z is 45 degrees about z.
  return Quaternion(QQuaternion::slerp(*this, other, static_cast<float>(t)));
}

// For unit quaternions, a value near 1 or near -1 means nearly the same rotation, since q and -q
// turn alike.
double Quaternion::dot(const QQuaternion& other) const {
  return static_cast<double>(QQuaternion::dotProduct(*this, other));
}

std::string Quaternion::repr() const {
  return "Quaternion(w: " + utils::floatRepr(scalar()) + ", x: " + utils::floatRepr(x()) +
         ", y: " + utils::floatRepr(y()) + ", z: " + utils::floatRepr(z()) + ")";
}

Quaternion Quaternion::fromEulerAngles(double x, double y, double z) {
  return fromMatrix3x3(eulerToMat33(x, y, z));
}

Quaternion Quaternion::fromEulerAnglesOrder(double x, double y, double z,
                                            std::span<const int> order) {
  // The entries pick from the x, y and z rotations (0, 1, 2, or -3..-1 from the end), and only the
  // first three are read. An axis may repeat.
  if (order.size() < 3) throw std::out_of_range("list index out of range");
  const auto rotations = elementaryRotations(x, y, z);
  auto pick = [&](int entry) -> const Eigen::Matrix3d& {
    if (entry < -3 || entry > 2) throw std::out_of_range("list index out of range");
    return rotations[static_cast<std::size_t>(entry < 0 ? entry + 3 : entry)];
  };
  // The last entry applies first, so the order {2, 1, 0} gives the same rotation as
  // `fromEulerAngles`. Each angle stays with its own axis whatever the order.
  const Eigen::Matrix3d m = (pick(order[0]) * pick(order[1])) * pick(order[2]);
  return fromMatrix3x3(m);
}

Quaternion Quaternion::fromAxisAndAngle(double x, double y, double z, double angle) {
  // Qt takes the angle in degrees and normalizes the axis: (0, 0, 2) with 90 gives w and z of
  // about 0.707.
  return Quaternion(QQuaternion::fromAxisAndAngle(static_cast<float>(x), static_cast<float>(y),
                                                  static_cast<float>(z),
                                                  static_cast<float>(angle)));
}

Quaternion Quaternion::fromMatrix3x3(const Eigen::Matrix3d& matrix) {
  std::array<float, 9> values{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      values[static_cast<std::size_t>(3 * r + c)] = static_cast<float>(matrix(r, c));
  }
  return Quaternion(QQuaternion::fromRotationMatrix(QMatrix3x3(values.data())));
}

Quaternion Quaternion::fromMatrix4x4(const Matrix4x4& matrix) {
  // Only the upper left 3 x 3 part counts; the translation is ignored and scaling is not removed.
  return fromMatrix3x3(matrix.matrix33());
}

std::ostream& operator<<(std::ostream& out, const Quaternion& q) { return out << q.repr(); }

// ---------------------------------------------------------------------------
// Matrix4x4: storage and element access

Matrix4x4::Matrix4x4(const QMatrix4x4& matrix) : QMatrix4x4(rowMajorOf(matrix).data()) {}

Matrix4x4::Matrix4x4(std::span<const double> array) {
  // The 16 values are read row by row, so the translation is at 3, 7 and 11. An empty span keeps
  // Qt's default, the identity.
  if (array.size() == 16) {
    std::array<float, 16> values{};
    std::transform(array.begin(), array.end(), values.begin(),
                   [](double v) { return static_cast<float>(v); });
    QMatrix4x4::operator=(QMatrix4x4(values.data()));
  } else if (!array.empty()) {
    throw std::invalid_argument("Matrix4x4 takes 0 or 16 values, not " +
                                std::to_string(array.size()));
  }
}

// Indexes the storage, which runs down the columns: 12, 13 and 14 are the translation, and -1 is
// the bottom right cell. This is not the order of `array` or of the 16-value constructor.
double Matrix4x4::operator[](int index) const {
  if (index < -16 || index > 15) throw std::out_of_range("list index out of range");
  return constData()[index < 0 ? index + 16 : index];
}

std::vector<double> Matrix4x4::slice(std::optional<int> start, std::optional<int> stop,
                                     std::optional<int> step) const {
  constexpr int n = 16;
  const int s = step.value_or(1);
  if (s == 0) throw std::invalid_argument("slice step cannot be zero");
  // Python's rules for slice bounds: negative counts from the end, then the
  // bound is kept inside the sequence.
  const int lower = s > 0 ? 0 : -1;
  // A negative step walks from 15 down and needs a stop of -1 to include element 0, so both limits
  // move down by one. With only step = -1 given, the walk runs from 15 to 0.
  const int upper = s > 0 ? n : n - 1;
  auto bound = [&](std::optional<int> value, int fallback) {
    if (!value) return fallback;
    int v = *value;
    if (v < 0) return std::max(v + n, lower);
    return std::min(v, upper);
  };
  // Missing bounds depend on the direction: a forward walk starts at the lower limit, a backward
  // one at the upper.
  const int first = bound(start, s > 0 ? lower : upper);
  const int last = bound(stop, s > 0 ? upper : lower);
  std::vector<double> out;
  // The limits above keep every index that is read within 0..15. Elements come in storage order:
  // slice(12, 15) is the translation, and an empty range gives an empty vector.
  for (int i = first; s > 0 ? i < last : i > last; i += s) out.push_back(constData()[i]);
  return out;
}

double Matrix4x4::operator()(int row, int column) const {
  // Qt checks these indices only by an assertion, which release builds drop.
  checkCell(row, column);
  return QMatrix4x4::operator()(row, column);
}

void Matrix4x4::setItem(int row, int column, double value) {
  if (row < 0 || row > 3) {
    throw std::out_of_range("matrix row " + std::to_string(row) + " is outside 0..3");
  }
  // The row is read, changed in one place and written back with `setRow`, after which Qt treats
  // the matrix as a general one. A column outside 0..3 returns before the write, so nothing
  // changes.
  QVector4D values = this->row(row);
  const auto v = static_cast<float>(value);
  switch (column) {
    case 0:
      values.setX(v);
      break;
    case 1:
      values.setY(v);
      break;
    case 2:
      values.setZ(v);
      break;
    case 3:
      values.setW(v);
      break;
    default:
      return;
  }
  setRow(row, values);
}

Eigen::Matrix3d Matrix4x4::matrix33() const { return matrix44().topLeftCorner<3, 3>(); }

Eigen::Matrix4d Matrix4x4::matrix44() const {
  Eigen::Matrix4d out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out(r, c) = QMatrix4x4::operator()(r, c);
  }
  return out;
}

std::array<double, 16> Matrix4x4::array() const {
  std::array<double, 16> out{};
  // Row by row: k = 7 is row 1, column 3, the y translation. The result can be passed back to the
  // 16-value constructor.
  for (int k = 0; k < 16; ++k)
    out[static_cast<std::size_t>(k)] = QMatrix4x4::operator()(k / 4, k % 4);
  return out;
}

Eigen::Vector3d Matrix4x4::xyz() const {
  // The last column is taken as it is, with no division by its fourth value.
  const QVector4D c = column(3);
  return Eigen::Vector3d(c.x(), c.y(), c.z());
}

// Column by column, the layout OpenGL expects when no transposition is requested; `array` gives
// the rows instead.
std::array<float, 16> Matrix4x4::glData() const {
  std::array<float, 16> out{};
  std::copy_n(constData(), 16, out.begin());
  return out;
}

double Matrix4x4::dist(const QMatrix4x4& m1, const QMatrix4x4& m2) {
  // The difference has four components. When both matrices have 1 in the bottom right cell, as
  // poses do, the fourth cancels and this is the distance between the positions; rotation plays no
  // part.
  return static_cast<double>((m1.column(3) - m2.column(3)).length());
}

std::string Matrix4x4::repr() const {
  std::string out = "Matrix4x4(\n[";
  for (int r = 0; r < 4; ++r) {
    out += r == 0 ? "[" : " [";
    for (int c = 0; c < 4; ++c) {
      if (c > 0) out += " ";
      out += fmt::format("{:.3f}", static_cast<double>(QMatrix4x4::operator()(r, c)));
    }
    out += r == 3 ? "]]" : "]\n";
  }
  return out + "\n)";
}

std::ostream& operator<<(std::ostream& out, const Matrix4x4& m) { return out << m.repr(); }

// ---------------------------------------------------------------------------
// Matrix4x4: composition

Matrix4x4& Matrix4x4::rotate(const QQuaternion& q, bool local) {
  // Local multiplies on the right and turns about the matrix's own axes, so the position stays.
  // Otherwise the rotation goes on the left and also swings the position about the origin: at (1,
  // 0, 0), 90 degrees about z leads to (0, 1, 0).
  if (local) {
    QMatrix4x4::rotate(q);
  } else {
    setData(Quaternion(q).toMatrix4x4() * *this);
  }
  return *this;
}

Matrix4x4& Matrix4x4::rotate(double angle, double x, double y, double z, bool local) {
  if (local) {
    // Qt turns a rotation about the zero axis into a scaling by cos(angle).
    if (x == 0 && y == 0 && z == 0) return *this;
    QMatrix4x4::rotate(static_cast<float>(angle), static_cast<float>(x), static_cast<float>(y),
                       static_cast<float>(z));
  } else {
    // A zero axis changes nothing here either, because `fromAxisAndAngle` then returns the
    // identity.
    setData(fromAxisAndAngle(x, y, z, angle) * *this);
  }
  return *this;
}

Matrix4x4& Matrix4x4::translate(double x, double y, double z, bool local) {
  // Local moves along the matrix's own axes, with their rotation and scaling. For a pure scaling
  // by 2, a step of (1, 0, 0) moves the position by 2 locally and by 1 otherwise.
  if (local) {
    QMatrix4x4::translate(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  } else {
    setData(fromTranslation(x, y, z) * *this);
  }
  return *this;
}

Matrix4x4& Matrix4x4::scale(double x, double y, double z, bool local) {
  // Local scales the three axis columns and leaves the position alone. Otherwise the position is
  // scaled too: (1, 2, 3) with factor 2 goes to (2, 4, 6).
  if (local) {
    QMatrix4x4::scale(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  } else {
    setData(fromScale(x, y, z) * *this);
  }
  return *this;
}

// Replaces the position instead of adding to it, and sets the bottom right cell to 1. The other
// columns stay.
Matrix4x4& Matrix4x4::moveto(double x, double y, double z) {
  setColumn(3,
            QVector4D(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f));
  return *this;
}

void Matrix4x4::setData(const QMatrix4x4& matrix) {
  // Goes through `setRow` so that Qt drops what it noted about the old matrix's kind; its
  // shortcuts for pure translations or scalings would otherwise be applied to the new values.
  for (int i = 0; i < 4; ++i) setRow(i, matrix.row(i));
}

Matrix4x4 Matrix4x4::applyTransform(const Matrix4x4& matrix, bool local) const {
  return local ? *this * matrix : matrix * *this;
}

Matrix4x4 Matrix4x4::inverse() const {
  bool invertible = false;
  const QMatrix4x4 result = inverted(&invertible);
  // Qt returns the identity for a singular matrix, so without this check it would pass for a real
  // inverse. `fromScale(1, 1, 0)` is such a matrix.
  if (!invertible) throw std::invalid_argument("matrix is not invertible");
  return Matrix4x4(result);
}

Matrix4x4 Matrix4x4::transpose() const { return Matrix4x4(transposed()); }

Matrix4x4 Matrix4x4::interp(const Matrix4x4& other, double t) const {
  const QQuaternion q = QQuaternion::slerp(quat(), other.quat(), static_cast<float>(t));
  // The position is not limited to the two ends, while Qt's slerp is: with t = 1.5 the position
  // runs past `other` and the rotation stops at it. The result is built from these two parts
  // alone, so scaling is not blended.
  const Eigen::Vector3d p = xyz() * (1 - t) + other.xyz() * t;
  Matrix4x4 result;
  result.rotate(q);
  return result.moveto(p[0], p[1], p[2]);
}

// ---------------------------------------------------------------------------
// Matrix4x4: factories and pose vectors

Matrix4x4 Matrix4x4::fromRotTrans(const Eigen::Matrix3d& R,
                                  const std::optional<Eigen::Vector3d>& t) {
  // Without a translation the position is the origin. `R` is copied as it is, with no check that
  // it is a rotation.
  const Eigen::Vector3d translation = t.value_or(Eigen::Vector3d::Zero());
  std::array<float, 16> values{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      values[static_cast<std::size_t>(4 * r + c)] = static_cast<float>(R(r, c));
    // Row-major places 3, 7 and 11 hold the translation. The rest of the bottom row keeps its
    // initial zeros, and place 15 is set to 1 below.
    values[static_cast<std::size_t>(4 * r + 3)] = static_cast<float>(translation[r]);
  }
  values[15] = 1.0f;
  return fromRowMajor(values);
}

Matrix4x4 Matrix4x4::fromRotTrans(const Eigen::Matrix3d& R, double t) {
  // One number moves all three axes alike: t = 2 gives (2, 2, 2).
  return fromRotTrans(R, Eigen::Vector3d::Constant(t));
}

Matrix4x4 Matrix4x4::fromEulerAngles(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = eulerToMat33(x, y, z);
  return Matrix4x4(m);
}

Matrix4x4 Matrix4x4::fromTranslation(double x, double y, double z) {
  return Matrix4x4().moveto(x, y, z);
}

Matrix4x4 Matrix4x4::fromScale(double x, double y, double z) {
  Matrix4x4 m;
  // The qualified name calls Qt's method. The class's own `scale` calls this factory when `local`
  // is false, so the plain name could lead back here.
  m.QMatrix4x4::scale(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  return m;
}

Matrix4x4 Matrix4x4::fromAxisAndAngle(double x, double y, double z, double angle) {
  Matrix4x4 m;
  // A zero axis has no direction to turn about, so the identity is returned before Qt sees it.
  if (angle == 0 || (x == 0 && y == 0 && z == 0)) return m;
  m.QMatrix4x4::rotate(static_cast<float>(angle), static_cast<float>(x), static_cast<float>(y),
                       static_cast<float>(z));
  return m;
}

Matrix4x4 Matrix4x4::fromQuaternion(const QQuaternion& q) {
  Matrix4x4 m;
  m.QMatrix4x4::rotate(q);
  return m;
}

Matrix4x4 Matrix4x4::fromVector6d(double x, double y, double z, double a, double b, double c) {
  // `moveto` returns a reference to the temporary matrix; returning by value copies it before the
  // temporary ends. A reference as return type would dangle.
  return fromEulerAngles(a, b, c).moveto(x, y, z);
}

Matrix4x4 Matrix4x4::fromVector7d(double x, double y, double z, double qw, double qx, double qy,
                                  double qz) {
  // The scalar comes first, as the Quaternion constructor expects and as `toVector7d` writes it.
  const std::array<double, 4> q{qw, qx, qy, qz};
  return fromQuaternion(Quaternion(q)).moveto(x, y, z);
}

Quaternion Matrix4x4::toQuaternion() const { return Quaternion::fromMatrix4x4(*this); }

Eigen::Vector3d Matrix4x4::toEulerAngles() const { return mat33ToEuler(matrix33()); }

Eigen::Vector3d Matrix4x4::toTranslation() const { return xyz(); }

Matrix4x4::Vector6d Matrix4x4::toVector6d() const {
  Vector6d out;
  // Position first, then the angles, the order in which `fromVector6d` takes them.
  out << toTranslation(), toEulerAngles();
  return out;
}

Matrix4x4::Vector7d Matrix4x4::toVector7d() const {
  const Quaternion q = toQuaternion();
  Vector7d out;
  // q and -q are the same rotation, so the last four values may have the opposite signs of those
  // given to `fromVector7d`.
  out << toTranslation(), q.scalar(), q.x(), q.y(), q.z();
  return out;
}

// ---------------------------------------------------------------------------
// Matrix4x4: projection and view

Matrix4x4 Matrix4x4::perspective(double angle, double aspect, double nearPlane, double farPlane) {
  Matrix4x4 m;
  // `angle` is the vertical field of view in degrees. Qt multiplies the projection into the
  // matrix, so starting from the identity yields the projection itself.
  m.QMatrix4x4::perspective(static_cast<float>(angle), static_cast<float>(aspect),
                            static_cast<float>(nearPlane), static_cast<float>(farPlane));
  return m;
}

Matrix4x4 Matrix4x4::ortho(double left, double right, double bottom, double top, double nearPlane,
                           double farPlane) {
  Matrix4x4 m;
  m.QMatrix4x4::ortho(static_cast<float>(left), static_cast<float>(right),
                      static_cast<float>(bottom), static_cast<float>(top),
                      static_cast<float>(nearPlane), static_cast<float>(farPlane));
  return m;
}

Matrix4x4 Matrix4x4::lookAt(const QVector3D& eye, const QVector3D& center, const QVector3D& up) {
  Matrix4x4 m;
  // The result maps world to camera coordinates: `eye` goes to the origin and `center` onto the
  // negative z axis. Qt leaves the identity when the two coincide.
  m.QMatrix4x4::lookAt(eye, center, up);
  return m;
}

// ---------------------------------------------------------------------------
// Products

Matrix4x4::Points transformPoints(const Matrix4x4& m, const Matrix4x4::Points& points) {
  // Each row is one point. Three components get a fourth of 1, so the translation applies; with
  // four, the given fourth value is used.
  const Eigen::Index k = points.cols();
  if (k != 3 && k != 4) {
    throw std::invalid_argument("points have 3 or 4 components, not " + std::to_string(k));
  }
  Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor> homogeneous(points.rows(), 4);
  homogeneous.leftCols(k) = points;
  if (k == 3) homogeneous.col(3).setOnes();
  // The points are rows, so the matrix is transposed and multiplied from the right: (M p)^T = p^T
  // M^T. All points move in one product.
  Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor> moved =
      homogeneous * m.matrix44().transpose();
  for (Eigen::Index i = 0; i < moved.rows(); ++i) {
    // Divides by the fourth component, as a projection needs: (4, 2, 6, 2) becomes (2, 1, 3, 1).
    // The divisor is kept at 1e-08 or more, so a zero there does not divide by zero.
    moved.row(i) /= std::max(moved(i, 3), 1e-08);
    // Set outright because a row whose divisor was raised to the limit would not come out as 1.
    moved(i, 3) = 1.0;
  }
  return moved.leftCols(k);
}

Matrix4x4 operator*(const Matrix4x4& m, const Matrix4x4& other) {
  // The casts select Qt's product. Without them the expression would call this very operator
  // again, without end.
  return Matrix4x4(static_cast<const QMatrix4x4&>(m) * static_cast<const QMatrix4x4&>(other));
}

Matrix4x4 operator*(const Matrix4x4& m, const Quaternion& q) {
  Matrix4x4 result(m);
  result.rotate(q);
  return result;
}

Eigen::Vector3d operator*(const Matrix4x4& m, const Vector3& point) {
  return m * Eigen::Vector3d(point.x(), point.y(), point.z());
}

std::vector<double> operator*(const Matrix4x4& m, std::span<const double> point) {
  Eigen::VectorXd values(static_cast<Eigen::Index>(point.size()));
  for (std::size_t i = 0; i < point.size(); ++i) {
    // Narrowed to float first, the precision in which Vector3 and the matrix hold their values:
    // 0.1 enters as about 0.1000000015.
    values(static_cast<Eigen::Index>(i)) = static_cast<float>(point[i]);
  }
  const Eigen::VectorXd moved = m * values;
  return std::vector<double>(moved.begin(), moved.end());
}

Quaternion operator*(const Quaternion& q, const Quaternion& other) {
  // `other` applies first, as with matrices. The casts select Qt's product here too, not this
  // operator.
  return Quaternion(static_cast<const QQuaternion&>(q) * static_cast<const QQuaternion&>(other));
}

QVector3D operator*(const Quaternion& q, const QVector3D& v) {
  return static_cast<const QQuaternion&>(q) * v;
}

Matrix4x4 operator*(const Quaternion& q, const Matrix4x4& m) { return q.toMatrix4x4() * m; }

Eigen::Vector3d operator*(const Quaternion& q, const Vector3& point) {
  return q.toMatrix4x4() * point;
}

std::vector<double> operator*(const Quaternion& q, std::span<const double> point) {
  // Goes through the matrix product for spans, so the narrowing to float and the treatment of the
  // point's size are the same as there.
  return q.toMatrix4x4() * point;
}

}  // namespace tavixsdk::vistane
