#pragma once

// The toolkit's 3D maths: Euler angles, Vector3, Quaternion and Matrix4x4,
// through which every scene item, camera and light is placed in space.
//
// Conventions shared by everything here:
// - Angles are in degrees at every interface.
// - Euler angles are [x, y, z], the rotations about X, Y and Z, combined as
//   R = Rz(z) * Ry(y) * Rx(x) ("zyx"); rotations are right-handed.
// - Points are column vectors (p' = M * p); elements are addressed
//   (row, column). A `local` flag applies a change in the matrix's own frame
//   (M * T) or, when false, in its parent frame (T * M).
// - Quaternion and Matrix4x4 store Qt's 32-bit floats; arrays handed out are
//   fresh 64-bit copies, never views of the storage.
// - Overloads are chosen at compile time: operand kinds that a product does
//   not accept (numbers, plain Qt matrices and quaternions) do not compile.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>
#include <QVector4D>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

class Matrix4x4;

// ---------------------------------------------------------------------------
// Euler angles

/// The rotation matrix R = Rz(z) * Ry(y) * Rx(x) of three angles in degrees.
TAVIX_EXPORT Eigen::Matrix3d eulerToMat33(double x, double y, double z);

/// mat33ToEuler of a 3 x 3 matrix, the form the template below reduces to.
TAVIX_EXPORT Eigen::Vector3d rotationToEuler(const Eigen::Matrix3d& m);

namespace detail {
/// The values of an Eigen array read row by row of its own shape, whatever
/// its storage order.
template <typename Derived>
std::vector<double> rowMajorValues(const Eigen::DenseBase<Derived>& array) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(array.size()));
  for (Eigen::Index r = 0; r < array.rows(); ++r) {
    for (Eigen::Index c = 0; c < array.cols(); ++c)
      values.push_back(static_cast<double>(array(r, c)));
  }
  return values;
}
}  // namespace detail

/// The angles [x, y, z] in degrees of the upper-left 3 x 3 block of `mat33`
/// (a 4 x 4 transform's translation is ignored). Within about 0.81 degrees of
/// y = +-90 (|m(2,0)| > 0.9999) the result snaps to y = +-90, x = 0, with the
/// whole turn about the vertical in z. Of the two equivalent triples, the one
/// with the smaller norm is returned (the first on a tie), so y may exceed 90
/// in magnitude. The block is not checked to be a rotation.
/// \throws std::invalid_argument for a matrix smaller than 3 x 3.
template <typename Derived>
Eigen::Vector3d mat33ToEuler(const Eigen::MatrixBase<Derived>& mat33) {
  if (mat33.rows() < 3 || mat33.cols() < 3) {
    throw std::invalid_argument("mat33ToEuler needs a matrix of at least 3 x 3");
  }
  return rotationToEuler(mat33.template topLeftCorner<3, 3>().template cast<double>());
}

// ---------------------------------------------------------------------------
// Vector3

/// A mutable three-component vector of 32-bit floats: a point, a size, a
/// direction or a colour triple. No comparison operators: compare components.
class TAVIX_EXPORT Vector3 {
 public:
  /// (0, 0, 0).
  Vector3() = default;
  /// Missing trailing components are 0: Vector3(1, 2) is (1, 2, 0).
  explicit Vector3(double x, double y = 0.0, double z = 0.0);
  /// The first three values of `data`.
  /// \throws std::invalid_argument for fewer than three values.
  explicit Vector3(std::span<const double> data);
  /// The first three values of `data` read in row-major order (a 3 x 3
  /// matrix gives its first row).
  template <typename Derived>
  explicit Vector3(const Eigen::DenseBase<Derived>& data) : Vector3(detail::rowMajorValues(data)) {}
  explicit Vector3(const QVector3D& data);

  Vector3 copy() const { return *this; }

  /// The stored components themselves: writing into them changes the vector.
  Eigen::Vector3f& xyz() { return _data; }
  const Eigen::Vector3f& xyz() const { return _data; }

  float x() const { return _data[0]; }
  float y() const { return _data[1]; }
  float z() const { return _data[2]; }
  void setX(double val) { _data[0] = static_cast<float>(val); }
  void setY(double val) { _data[1] = static_cast<float>(val); }
  void setZ(double val) { _data[2] = static_cast<float>(val); }

  /// The Euclidean length, from the 32-bit components.
  float norm() const;

  /// Rescales in place to `length`; returns this vector. A zero vector
  /// becomes (nan, nan, nan).
  Vector3& normalize(double length = 1.0);

  /// x = r sin(phi) cos(theta), y = r sin(phi) sin(theta), z = r cos(phi):
  /// `theta` the azimuth from +x towards +y, `phi` the angle from +z.
  static Vector3 fromPolar(double r, double theta, double phi);

  /// (r, theta, phi) with theta the angle to the +x axis (not the azimuth
  /// fromPolar takes) and phi the angle to the +z axis, both 0..180. The zero
  /// vector gives (0, nan, nan).
  std::tuple<float, double, double> toPolar() const;

  static constexpr std::size_t size() { return 3; }
  const float* begin() const { return _data.data(); }
  const float* end() const { return _data.data() + 3; }

  /// Component i; -1, -2, -3 count from the end.
  /// \throws std::out_of_range "Point has no index <i>" for i > 2, and
  /// "index <i> is out of bounds for axis 0 with size 3" for i < -3.
  float operator[](int i) const;
  /// Sets component i (-3..2) to `value`.
  /// \throws std::out_of_range "index <i> is out of bounds for axis 0 with
  /// size 3" outside -3..2.
  void setItem(int i, double value);

  Vector3 operator-() const;
  Vector3& operator+=(const Vector3& other);
  Vector3& operator-=(const Vector3& other);
  /// Multiplies every component by `s`, or component-wise by the first three
  /// values of a sequence; the same for /=. Sequences with fewer than three
  /// values are refused (std::out_of_range) before anything changes.
  Vector3& operator*=(double s);
  Vector3& operator*=(const Vector3& w);
  Vector3& operator*=(std::span<const double> w);
  Vector3& operator/=(double s);
  Vector3& operator/=(const Vector3& w);
  Vector3& operator/=(std::span<const double> w);

  /// "Vec3(1, 2.5, 1.23e+03)": each component with three significant digits.
  std::string repr() const;

 private:
  Eigen::Vector3f _data = Eigen::Vector3f::Zero();
};

TAVIX_EXPORT Vector3 operator+(const Vector3& v, const Vector3& w);
TAVIX_EXPORT Vector3 operator-(const Vector3& v, const Vector3& w);
/// Products are component-wise (neither dot nor cross product).
TAVIX_EXPORT Vector3 operator*(const Vector3& v, double s);
TAVIX_EXPORT Vector3 operator*(double s, const Vector3& v);
TAVIX_EXPORT Vector3 operator*(const Vector3& v, const Vector3& w);
TAVIX_EXPORT Vector3 operator*(const Vector3& v, std::span<const double> w);
TAVIX_EXPORT Vector3 operator*(std::span<const double> w, const Vector3& v);
/// Quotients divide v's components; a zero divisor gives inf or nan.
TAVIX_EXPORT Vector3 operator/(const Vector3& v, double s);
TAVIX_EXPORT Vector3 operator/(const Vector3& v, const Vector3& w);
TAVIX_EXPORT Vector3 operator/(const Vector3& v, std::span<const double> w);
TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const Vector3& v);

/// Three numbers as Qt's vector.
/// \throws std::invalid_argument for a sequence of other than three values.
TAVIX_EXPORT QVector3D toQVector3D(std::span<const double> v);
TAVIX_EXPORT QVector3D toQVector3D(const Vector3& v);
inline QVector3D toQVector3D(const QVector3D& v) { return v; }
template <typename Derived>
QVector3D toQVector3D(const Eigen::MatrixBase<Derived>& v) {
  if (v.size() != 3) throw std::invalid_argument("a 3D point needs three values");
  return QVector3D(static_cast<float>(v(0)), static_cast<float>(v(1)), static_cast<float>(v(2)));
}

// ---------------------------------------------------------------------------
// Quaternion

/// The default order of fromEulerAnglesOrder: Rz * Ry * Rx.
inline constexpr std::array<int, 3> kZyxOrder{2, 1, 0};

/// The toolkit's rotation value: Qt's quaternion (w, x, y, z) with
/// conversions to and from Euler angles, axis and angle, rotation matrices
/// and transforms. No operation changes the quaternion it is called on.
/// Qt's own operations that this class does not redefine stay available.
class TAVIX_EXPORT Quaternion : public QQuaternion {
 public:
  /// The identity (1, 0, 0, 0).
  Quaternion() = default;
  explicit Quaternion(const QQuaternion& quat) : QQuaternion(quat) {}
  /// Four values w, x, y, z; no values give the identity.
  /// \throws std::invalid_argument for any other count.
  explicit Quaternion(std::span<const double> array);
  /// The values of `array` read in row-major order, as above.
  template <typename Derived>
  explicit Quaternion(const Eigen::DenseBase<Derived>& array)
      : Quaternion(detail::rowMajorValues(array)) {}

  Quaternion copy() const { return *this; }
  /// (w, -x, -y, -z).
  Quaternion conjugate() const;
  /// The conjugate divided by the squared length.
  Quaternion inverse() const;
  /// The quaternion of length 1; the receiver keeps its value.
  Quaternion normalize() const;
  /// The 3 x 3 rotation matrix, element (i, j) = row i, column j.
  Eigen::Matrix3d toRotationMatrix() const;
  /// The rotation as a transform with zero translation.
  Matrix4x4 toMatrix4x4() const;
  /// The angles [x, y, z] in degrees (see mat33ToEuler).
  Eigen::Vector3d toEulerAngles() const;
  /// Qt's spherical interpolation along the shorter arc: t <= 0 gives this
  /// rotation, t >= 1 `other`.
  Quaternion slerp(const QQuaternion& other, double t) const;
  double dot(const QQuaternion& other) const;
  /// "Quaternion(w: 1.0, x: 0.0, y: 0.0, z: 0.0)", components in their
  /// shortest round-trip form after widening to 64 bits.
  std::string repr() const;

  /// R = Rz(z) * Ry(y) * Rx(x).
  static Quaternion fromEulerAngles(double x, double y, double z);
  /// The product of the elementary rotations picked by the first three
  /// entries of `order` (0 = Rx, 1 = Ry, 2 = Rz; -1, -2, -3 count from the
  /// end), left to right; later entries are ignored.
  /// \throws std::out_of_range "list index out of range" for fewer than three
  /// entries or an entry outside -3..2.
  static Quaternion fromEulerAnglesOrder(double x, double y, double z,
                                         std::span<const int> order = kZyxOrder);
  /// The rotation by `angle` about the axis (x, y, z); only its direction
  /// counts.
  static Quaternion fromAxisAndAngle(double x = 0.0, double y = 0.0, double z = 0.0,
                                     double angle = 0.0);
  static Quaternion fromMatrix3x3(const Eigen::Matrix3d& matrix);
  /// The rotation of the upper-left 3 x 3 block; the translation is ignored.
  static Quaternion fromMatrix4x4(const Matrix4x4& matrix);
};

TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const Quaternion& q);

// ---------------------------------------------------------------------------
// Matrix4x4

/// The toolkit's 4 x 4 transform: Qt's matrix of 32-bit floats (stored column
/// by column) with row-major array conversions, element access, factories,
/// pose vectors, composition in the own or the parent frame, point
/// transforms, and projection and view matrices. The translation lies in rows
/// 0 to 2 of column 3.
///
/// Qt's operations that this class does not redefine stay available; it
/// redefines element access, rotate, translate, scale, the product and the
/// projection and view builders, which become class operations.
class TAVIX_EXPORT Matrix4x4 : public QMatrix4x4 {
 public:
  /// Rows of points: N x 3 or N x 4, 64-bit.
  using Points = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  /// A 6-element pose [x, y, z, pitch, yaw, roll]: translation and the Euler
  /// angles about x, y and z in degrees.
  using Vector6d = Eigen::Matrix<double, 6, 1>;
  /// A 7-element pose [x, y, z, qw, qx, qy, qz]: translation and the
  /// quaternion, scalar first.
  using Vector7d = Eigen::Matrix<double, 7, 1>;

  /// The identity.
  Matrix4x4() = default;
  /// An independent copy of a Qt matrix.
  explicit Matrix4x4(const QMatrix4x4& matrix);
  /// Sixteen values in row-major order (value k is element (k / 4, k % 4));
  /// no values give the identity.
  /// \throws std::invalid_argument for any other count.
  explicit Matrix4x4(std::span<const double> array);
  /// The values of `array` read row by row of its own shape (a 4 x 4, 2 x 8
  /// or 16 x 1 array); 16 values or none, as above.
  template <typename Derived>
  explicit Matrix4x4(const Eigen::DenseBase<Derived>& array)
      : Matrix4x4(detail::rowMajorValues(array)) {}

  Matrix4x4 copy() const { return *this; }

  static constexpr int size() { return 16; }
  /// Element `index` in the stored, column-major order (index 1 is row 1 of
  /// column 0; 12, 13, 14 are the translation); negative indices count from
  /// the end.
  /// \throws std::out_of_range "list index out of range" outside -16..15.
  double operator[](int index) const;
  /// The stored values selected as by a Python slice start:stop:step.
  /// \throws std::invalid_argument "slice step cannot be zero".
  std::vector<double> slice(std::optional<int> start, std::optional<int> stop,
                            std::optional<int> step = std::nullopt) const;
  /// The element in `row` and `column`.
  /// \throws std::out_of_range outside 0..3.
  double operator()(int row, int column) const;
  /// Writes one element. A column outside 0..3 changes nothing.
  /// \throws std::out_of_range for a row outside 0..3.
  void setItem(int row, int column, double value);

  /// The upper-left 3 x 3 block.
  Eigen::Matrix3d matrix33() const;
  Eigen::Matrix4d matrix44() const;
  /// The 16 values in row-major order.
  std::array<double, 16> array() const;
  /// The translation, rows 0 to 2 of column 3.
  Eigen::Vector3d xyz() const;
  Quaternion quat() const { return toQuaternion(); }
  Eigen::Vector3d euler() const { return toEulerAngles(); }
  /// The stored values in column-major order, as GL matrix uniforms take
  /// them (no transposition).
  std::array<float, 16> glData() const;

  /// The length of column 3 of m1 minus column 3 of m2 (4 components), for
  /// two affine transforms the distance between their translations.
  static double dist(const QMatrix4x4& m1, const QMatrix4x4& m2);

  /// "Matrix4x4(\n[[1.000 0.000 0.000 0.000]\n [...]]\n)", three decimals.
  std::string repr() const;

  /// Rotates by the unit quaternion `q`; returns this matrix.
  Matrix4x4& rotate(const QQuaternion& q, bool local = true);
  /// Rotates by `angle` about the axis (x, y, z) through the origin; only
  /// the direction of the axis counts. A zero angle or a zero axis leaves the
  /// matrix unchanged. Returns this matrix.
  Matrix4x4& rotate(double angle, double x, double y, double z, bool local = true);
  Matrix4x4& translate(double x, double y, double z, bool local = true);
  Matrix4x4& scale(double x, double y, double z, bool local = true);
  /// Sets the translation to (x, y, z) and element (3, 3) to 1; the rest
  /// stays.
  Matrix4x4& moveto(double x, double y, double z);
  /// Copies all 16 values of `matrix` into this matrix.
  void setData(const QMatrix4x4& matrix);
  /// `local`: this * matrix; otherwise matrix * this. A new matrix.
  Matrix4x4 applyTransform(const Matrix4x4& matrix, bool local = false) const;

  /// The rotation block R (copied as it is, scale or shear included) with
  /// translation t (zero when absent).
  static Matrix4x4 fromRotTrans(const Eigen::Matrix3d& R,
                                const std::optional<Eigen::Vector3d>& t = std::nullopt);
  /// The rotation block R with the same value in all three translation
  /// entries.
  static Matrix4x4 fromRotTrans(const Eigen::Matrix3d& R, double t);
  static Matrix4x4 fromEulerAngles(double x, double y, double z);
  static Matrix4x4 fromTranslation(double x = 0.0, double y = 0.0, double z = 0.0);
  static Matrix4x4 fromScale(double x = 1.0, double y = 1.0, double z = 1.0);
  /// The rotation by `angle` about the axis (x, y, z); the identity for a
  /// zero angle or a zero axis. Axis first, angle last.
  static Matrix4x4 fromAxisAndAngle(double x = 0.0, double y = 0.0, double z = 0.0,
                                    double angle = 0.0);
  /// The rotation of `q`, used as given (callers pass a unit quaternion).
  static Matrix4x4 fromQuaternion(const QQuaternion& q);
  /// The pose [x, y, z, a, b, c], a, b, c the angles about x, y, z.
  static Matrix4x4 fromVector6d(double x, double y, double z, double a, double b, double c);
  /// The pose [x, y, z, qw, qx, qy, qz].
  static Matrix4x4 fromVector7d(double x, double y, double z, double qw, double qx, double qy,
                                double qz);

  /// \throws std::invalid_argument "matrix is not invertible".
  Matrix4x4 inverse() const;
  Matrix4x4 transpose() const;
  Quaternion toQuaternion() const;
  /// The angles of the upper-left block as it is (no scale divided out).
  Eigen::Vector3d toEulerAngles() const;
  /// Rows 0 to 2 of column 3, not divided by element (3, 3).
  Eigen::Vector3d toTranslation() const;
  Vector6d toVector6d() const;
  Vector7d toVector7d() const;

  /// The pose between this one (t = 0) and `other` (t = 1): Qt's slerp of
  /// the rotations (held at the ends for t outside 0..1) and the linear
  /// blend of the translations (not clamped). Scale and shear are dropped.
  Matrix4x4 interp(const Matrix4x4& other, double t) const;

  /// gluPerspective's matrix: vertical field of view in degrees, width /
  /// height. The identity when nearPlane == farPlane, aspect == 0 or the
  /// angle is 0.
  static Matrix4x4 perspective(double angle, double aspect, double nearPlane, double farPlane);
  /// glOrtho's matrix; the identity for an empty extent in x, y or depth.
  static Matrix4x4 ortho(double left, double right, double bottom, double top, double nearPlane,
                         double farPlane);
  /// gluLookAt's view matrix; the identity when eye and center coincide.
  /// Each argument is three numbers: a Vector3, a QVector3D, an Eigen
  /// vector or a sequence of three.
  static Matrix4x4 lookAt(const QVector3D& eye, const QVector3D& center, const QVector3D& up);
  template <typename E, typename C, typename U>
  static Matrix4x4 lookAt(const E& eye, const C& center, const U& up) {
    return lookAt(toQVector3D(eye), toQVector3D(center), toQVector3D(up));
  }
};

TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const Matrix4x4& m);

// ---------------------------------------------------------------------------
// Products

/// Each row p of `points` (3 or 4 components) becomes M * p, divided by
/// max(w, 1e-8); 3-component rows get w = 1 first and lose it after.
/// \throws std::invalid_argument for rows of another length.
TAVIX_EXPORT Matrix4x4::Points transformPoints(const Matrix4x4& m, const Matrix4x4::Points& points);

/// m * other: the matrix product, in 32-bit floats.
TAVIX_EXPORT Matrix4x4 operator*(const Matrix4x4& m, const Matrix4x4& other);
/// m rotated by q in its own frame; m is unchanged.
TAVIX_EXPORT Matrix4x4 operator*(const Matrix4x4& m, const Quaternion& q);
/// The point transformed (64-bit; a Vector3 comes back as an array).
TAVIX_EXPORT Eigen::Vector3d operator*(const Matrix4x4& m, const Vector3& point);
/// One point of 3 or 4 values, taken as 32-bit floats first; the result has
/// as many values.
TAVIX_EXPORT std::vector<double> operator*(const Matrix4x4& m, std::span<const double> point);

/// Points as an Eigen array: a vector is one point (3 or 4 values), a matrix
/// holds one point per row. The result has the input's shape; homogeneous
/// results have w = 1. A direction (w = 0) or a point behind a perspective
/// eye (w < 0) is divided by 1e-8.
template <typename Derived>
auto operator*(const Matrix4x4& m, const Eigen::MatrixBase<Derived>& points) {
  if constexpr (Derived::IsVectorAtCompileTime) {
    constexpr int n = Derived::SizeAtCompileTime;
    static_assert(n == Eigen::Dynamic || n == 3 || n == 4, "a point has 3 or 4 values");
    Matrix4x4::Points row(1, points.size());
    for (Eigen::Index i = 0; i < points.size(); ++i) row(0, i) = static_cast<double>(points(i));
    const Matrix4x4::Points moved = transformPoints(m, row);
    Eigen::Matrix<double, n, 1> out;
    out.resize(points.size());
    for (Eigen::Index i = 0; i < points.size(); ++i) out(i) = moved(0, i);
    return out;
  } else {
    return transformPoints(m, points.template cast<double>());
  }
}

/// The Hamilton product: applied to vectors, `other` turns first.
TAVIX_EXPORT Quaternion operator*(const Quaternion& q, const Quaternion& other);
/// The vector turned by q.
TAVIX_EXPORT QVector3D operator*(const Quaternion& q, const QVector3D& v);
/// q's rotation matrix times `m`.
TAVIX_EXPORT Matrix4x4 operator*(const Quaternion& q, const Matrix4x4& m);
TAVIX_EXPORT Eigen::Vector3d operator*(const Quaternion& q, const Vector3& point);
TAVIX_EXPORT std::vector<double> operator*(const Quaternion& q, std::span<const double> point);
template <typename Derived>
auto operator*(const Quaternion& q, const Eigen::MatrixBase<Derived>& points) {
  return q.toMatrix4x4() * points;
}

// Operands the products refuse. Qt would take them through the base classes
// (scaling by a number, a plain Qt product); they are not the toolkit's
// products.
template <typename S>
requires std::is_arithmetic_v<S>
void operator*(const Matrix4x4&, S) = delete;
void operator*(const Matrix4x4&, const QMatrix4x4&) = delete;
void operator*(const Matrix4x4&, const QQuaternion&) = delete;
void operator*(const Matrix4x4&, const QVector3D&) = delete;
void operator*(const Matrix4x4&, const QVector4D&) = delete;
template <typename S>
requires std::is_arithmetic_v<S>
void operator*(const Quaternion&, S) = delete;
void operator*(const Quaternion&, const QQuaternion&) = delete;

}  // namespace tavixsdk::vistane
