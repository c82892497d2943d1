/*
 * Checks conversions between Euler angles in degrees, rotation matrices and quaternions, and the
 * arithmetic of Quaternion. Many tests go one way and back, or compare two routes to the same
 * rotation. Quaternion components are single precision, so computed results are compared with a
 * tolerance and exactly representable ones without. A quaternion and its negative turn a vector
 * alike, which is why several checks take the absolute value of a dot product near 1.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tavixsdk/vistane/transform3d.h"
#include "tests/support/support.h"
#include "tests/vistane/operand_concepts.h"

namespace tavixsdk::vistane {
namespace {

using test::Addable;
using test::Dividable;
using test::Multipliable;

// A tolerance of 0 demands equal values, which some callers use to show that extra input had no
// effect.
void expectNear(const Eigen::Vector3d& got, const Eigen::Vector3d& expected, double tol,
                const char* what = "") {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], tol) << what << " [" << i << "]";
}

TEST(EulerAngles, MatrixOfAnglesIsZyx) {
  EXPECT_TRUE(eulerToMat33(0, 0, 0).isIdentity(0));
  Eigen::Matrix3d expected;
  expected << 0.813798, -0.440970, 0.378522, 0.469846, 0.882564, 0.018028, -0.342020, 0.163176,
      0.925417;
  EXPECT_TRUE(eulerToMat33(10, 20, 30).isApprox(expected, 1e-6)) << eulerToMat33(10, 20, 30);
  // The rotation about x acts first: (0, 1, 0) turned 90 about x, then 90
  // about z.
  const Eigen::Vector3d v = eulerToMat33(90, 0, 90) * Eigen::Vector3d(0, 1, 0);
  // The order shows in the result: x first gives (0, 0, 1), which the turn about z leaves alone.
  // With z first the vector would end at (-1, 0, 0).
  expectNear(v, Eigen::Vector3d(0, 0, 1), 1e-12);
}

TEST(EulerAngles, AnglesOfMatrix) {
  struct Case {
    Eigen::Vector3d built;
    Eigen::Vector3d expected;
  };
  // At y = 90 only the difference of z and x matters, 40 - 30 = 10; at y = -90 it is their sum,
  // 70. An angle of 89.5 already counts as locked, since its sine of about 0.99996 is above the
  // 0.9999 limit.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{10, 20, 30}, {10, 20, 30}},
      // The equivalent triple is smaller.
      {{170, 80, 170}, {-10, 100, -10}},
      {{180, 0, 180}, {0, 180, 0}},
      // Gimbal lock: y snaps to +-90, x to 0, the turn goes into z.
      {{30, 90, 40}, {0, 90, 10}},
      {{30, -90, 40}, {0, -90, 70}},
      {{30, 89.5, 40}, {0, 90, 10.0011}},
  };
  for (const auto& c : cases) {
    const Eigen::Vector3d got = mat33ToEuler(eulerToMat33(c.built[0], c.built[1], c.built[2]));
    expectNear(got, c.expected, 1e-3);
  }
}

TEST(EulerAngles, ThresholdsAreStrictAndOnlyTheBlockCounts) {
  // m(2,0) exactly +-0.9999 takes the general branch: x stays as computed.
  for (const double s : {0.9999, -0.9999}) {
    // Not a real rotation: only a few entries are set, which allows m(2,0) to hit the limit
    // exactly. With m(2,2) at 0 and m(2,1) positive, x comes out as 90, whereas the gimbal branch
    // would have set it to 0.
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(2, 0) = s;
    m(2, 1) = std::sqrt(1 - s * s);
    m(0, 0) = 1;
    const Eigen::Vector3d a = mat33ToEuler(m);
    EXPECT_NEAR(a[0], 90, 1e-9) << s;
    // The sign of y depends on the sign of s, so only its size is compared, about 89.19 degrees.
    EXPECT_NEAR(std::abs(a[1]), std::asin(0.9999) * 180 / M_PI, 1e-6) << s;
  }
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = eulerToMat33(10, 20, 30);
  // A translation in the last column must not change the angles, hence the tolerance of 0 in the
  // next check.
  t.col(3) << 5, 6, 7, 1;
  expectNear(mat33ToEuler(t), mat33ToEuler(eulerToMat33(10, 20, 30)), 0);
  const Eigen::Matrix3f single = eulerToMat33(10, 20, 30).cast<float>();
  expectNear(mat33ToEuler(single), Eigen::Vector3d(10, 20, 30), 1e-4);
  EXPECT_THROW(mat33ToEuler(Eigen::MatrixXd(2, 2)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Quaternion

void expectQuat(const QQuaternion& q, double w, double x, double y, double z, double tol = 0) {
  // The components are floats compared with doubles, so the default tolerance of 0 suits values
  // such as 0.5 or 2 but not 0.1.
  EXPECT_NEAR(q.scalar(), w, tol);
  EXPECT_NEAR(q.x(), x, tol);
  EXPECT_NEAR(q.y(), y, tol);
  EXPECT_NEAR(q.z(), z, tol);
}

TEST(Quaternion, Construction) {
  const Quaternion identity;
  expectQuat(identity, 1, 0, 0, 0);
  EXPECT_EQ(identity.repr(), "Quaternion(w: 1.0, x: 0.0, y: 0.0, z: 0.0)");

  // Eigen stores this matrix by columns, so copying its raw memory would give 1, 3, 2, 4.
  expectQuat(Quaternion(Eigen::Matrix2d{{1, 2}, {3, 4}}), 1, 2, 3, 4);  // row-major
  // The value is narrowed to float when stored, and the text shows that float widened back to
  // double.
  const Quaternion small(std::vector<double>{0.1, 0, 0, 0});
  EXPECT_EQ(small.repr(), "Quaternion(w: 0.10000000149011612, x: 0.0, y: 0.0, z: 0.0)");
  expectQuat(Quaternion(std::vector<double>{}), 1, 0, 0, 0);
  expectQuat(Quaternion(Eigen::VectorXd(0)), 1, 0, 0, 0);
  EXPECT_THROW_MSG(Quaternion(std::vector<double>{1, 2, 3}), std::invalid_argument,
                   "Quaternion takes 0 or 4 values, not 3");
  static_assert(!std::is_constructible_v<Quaternion, double, double, double, double>);
  static_assert(!std::is_constructible_v<Quaternion, double>);
  static_assert(!std::is_constructible_v<Quaternion, Vector3>);

  Quaternion original(std::vector<double>{1, 2, 3, 4});
  Quaternion copy = original.copy();
  // The cast selects construction from a plain Qt quaternion instead of the copy constructor. The
  // setters below then show that neither copy shares state with the original.
  Quaternion from_qt(static_cast<const QQuaternion&>(original));
  copy.setX(9);
  from_qt.setY(9);
  expectQuat(original, 1, 2, 3, 4);
}

TEST(Quaternion, ValueOperationsLeaveTheReceiver) {
  const Quaternion q(std::vector<double>{2, 0, 0, 0});
  expectQuat(q.normalize(), 1, 0, 0, 0);
  // The inverse is the conjugate divided by the squared length, 2 / 4 = 0.5, so it equals the
  // conjugate only for unit quaternions.
  expectQuat(q.inverse(), 0.5, 0, 0, 0);
  expectQuat(q.conjugate(), 2, 0, 0, 0);
  expectQuat(q, 2, 0, 0, 0);
  expectQuat(Quaternion(std::vector<double>{1, 2, 3, 4}).conjugate(), 1, -2, -3, -4);
  EXPECT_NEAR(Quaternion::fromEulerAngles(10, 20, 30).dot(Quaternion::fromEulerAngles(10, 20, 30)),
              1, 1e-6);
}

TEST(Quaternion, AxisAndAngle) {
  expectQuat(Quaternion::fromAxisAndAngle(), 1, 0, 0, 0);
  const QVector3D turned = Quaternion::fromAxisAndAngle(0, 0, 1, 90) * QVector3D(1, 0, 0);
  EXPECT_NEAR(turned.x(), 0, 1e-6);
  EXPECT_NEAR(turned.y(), 1, 1e-6);
  EXPECT_NEAR(turned.z(), 0, 1e-6);
}

TEST(Quaternion, EulerAndMatrixRoundTrips) {
  expectNear(Quaternion::fromEulerAngles(10, 20, 30).toEulerAngles(), {10, 20, 30}, 1e-4);
  const Quaternion q = Quaternion::fromEulerAngles(-40, 15, 120);
  const Quaternion back = Quaternion::fromMatrix3x3(q.toRotationMatrix());
  EXPECT_NEAR(std::abs(back.dot(q)), 1, 1e-6);  // q or -q
  EXPECT_TRUE(q.toRotationMatrix().isApprox(eulerToMat33(-40, 15, 120), 1e-6));

  const Matrix4x4 m = q.toMatrix4x4();
  expectNear(m.xyz(), {0, 0, 0}, 0);
  EXPECT_EQ(m.matrix44().row(3), Eigen::RowVector4d(0, 0, 0, 1));
  // The matrix is copied before moveto so that m keeps its zero translation; the translation added
  // to the copy must not affect the rotation read back.
  EXPECT_NEAR(std::abs(Quaternion::fromMatrix4x4(Matrix4x4(m).moveto(4, 5, 6)).dot(q)), 1, 1e-6);
}

TEST(Quaternion, EulerAnglesInAnyOrder) {
  // Entries of the order are indices into the three angles and may repeat: index 0 three times
  // turns 30 degrees about x three times, 90 in all.
  const auto rx = Quaternion::fromEulerAnglesOrder(30, 0, 0, std::vector<int>{0, 0, 0});
  EXPECT_TRUE(rx.toRotationMatrix().isApprox(eulerToMat33(90, 0, 0), 1e-6));  // Rx three times

  const Quaternion zyx = Quaternion::fromEulerAngles(10, 20, 30);
  // Negative indices count from the end, so -1, -2, -3 mean 2, 1, 0, and entries after the third
  // are ignored.
  const std::vector<std::vector<int>> same{{2, 1, 0}, {-1, -2, -3}, {2, 1, 0, 7}};
  for (const auto& order : same) {
    EXPECT_NEAR(std::abs(Quaternion::fromEulerAnglesOrder(10, 20, 30, order).dot(zyx)), 1, 1e-6);
  }
  EXPECT_NEAR(std::abs(Quaternion::fromEulerAnglesOrder(10, 20, 30).dot(zyx)), 1, 1e-6);

  const Eigen::Matrix3d xyz =
      Quaternion::fromEulerAnglesOrder(10, 20, 30, std::vector<int>{0, 1, 2}).toRotationMatrix();
  // The matrices are multiplied in the listed order, so the last axis named is the first to act on
  // a vector.
  const Eigen::Matrix3d expected =
      eulerToMat33(10, 0, 0) * eulerToMat33(0, 20, 0) * eulerToMat33(0, 0, 30);
  EXPECT_TRUE(xyz.isApprox(expected, 1e-6));

  // Three entries are required, each from -3 to 2; the two cases below are just outside at either
  // end.
  EXPECT_THROW_MSG(Quaternion::fromEulerAnglesOrder(1, 2, 3, std::vector<int>{2, 1}),
                   std::out_of_range, "list index out of range");
  EXPECT_THROW(Quaternion::fromEulerAnglesOrder(1, 2, 3, std::vector<int>{2, 1, 3}),
               std::out_of_range);
  EXPECT_THROW(Quaternion::fromEulerAnglesOrder(1, 2, 3, std::vector<int>{-4, 1, 0}),
               std::out_of_range);
  EXPECT_EQ(kZyxOrder, (std::array<int, 3>{2, 1, 0}));
}

TEST(Quaternion, Products) {
  const Quaternion a = Quaternion::fromAxisAndAngle(0, 0, 1, 90);
  const Quaternion b = Quaternion::fromAxisAndAngle(1, 0, 0, 90);
  const Quaternion ab = a * b;
  const Quaternion ba = b * a;
  // The products are (0.5, 0.5, 0.5, 0.5) and (0.5, 0.5, -0.5, 0.5), whose dot product is 0.5. For
  // equal rotations it would be 1 or -1.
  EXPECT_LT(std::abs(ab.dot(ba)), 0.9);  // not commutative
  // Applied to a vector, b turns first.
  const QVector3D v = ab * QVector3D(0, 1, 0);
  // b turns (0, 1, 0) to (0, 0, 1), and a leaves that alone because it turns about z.
  EXPECT_NEAR(v.x(), 0, 1e-6);
  EXPECT_NEAR(v.z(), 1, 1e-6);
  expectQuat(a * a.inverse(), 1, 0, 0, 0, 1e-6);

  const Eigen::Vector3d p = a * Vector3(1, 0, 0);
  EXPECT_NEAR(p[1], 1, 1e-6);
  const std::vector<double> listed = a * std::vector<double>{1, 0, 0};
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_NEAR(listed[1], 1, 1e-6);
  const Matrix4x4 m = Matrix4x4::fromTranslation(1, 2, 3);
  // Multiplying by a matrix gives the same result as converting the quaternion to a matrix first.
  EXPECT_TRUE((a * m).matrix44().isApprox((a.toMatrix4x4() * m).matrix44()));

  static_assert(!Multipliable<Quaternion, double>);
  static_assert(!Multipliable<Quaternion, float>);
  // A plain Qt quaternion is refused as right operand even though a Quaternion can be viewed as
  // one.
  static_assert(!Multipliable<Quaternion, QQuaternion>);
  static_assert(std::is_same_v<decltype(a * Vector3()), Eigen::Vector3d>);
}

TEST(Quaternion, SlerpHoldsAtTheEnds) {
  const Quaternion from;
  const Quaternion to = Quaternion::fromAxisAndAngle(0, 0, 1, 90);
  const Quaternion mid = from.slerp(to, 0.5);
  EXPECT_NEAR(std::abs(mid.dot(Quaternion::fromAxisAndAngle(0, 0, 1, 45))), 1, 1e-6);
  // The parameter is held to the range 0 to 1: -1 gives the start and 2 gives the end, with no
  // turning beyond either.
  expectQuat(from.slerp(to, -1), 1, 0, 0, 0);
  EXPECT_NEAR(from.slerp(to, 2).dot(to), 1, 1e-6);
}

}  // namespace
}  // namespace tavixsdk::vistane
