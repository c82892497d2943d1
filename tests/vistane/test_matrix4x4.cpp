/*
 * Tests Matrix4x4, which keeps 32-bit floats in Qt's QMatrix4x4 but talks to callers mostly in
 * doubles. The point to watch is the order: constructors, array() and matrix44() work by row,
 * whereas operator[], slice() and glData() follow the stored column order. Composition methods
 * change the matrix in place and return it for chaining, with a flag that selects the local or the
 * parent frame. The factories and matrix products give new matrices. A tolerance of 0 marks
 * results that must be exact; looser ones allow for float rounding.
 */
#include <cmath>
#include <sstream>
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

using Rows = Eigen::Matrix4d;

// All sixteen entries differ, so a transposed or misplaced read shows, and they are small integers
// that floats hold exactly.
Matrix4x4 counting() {
  return Matrix4x4(Rows{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
}

// With the default tolerance of 0, EXPECT_NEAR demands equality.
void expectMatrix(const Matrix4x4& m, const Rows& expected, double tol = 0) {
  const Rows got = m.matrix44();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(got(r, c), expected(r, c), tol) << "(" << r << ", " << c << ")";
  }
}

void expectVec(const Eigen::VectorXd& got, std::vector<double> expected, double tol = 0) {
  // ASSERT leaves the helper on a length mismatch, before the loop could index past the end of the
  // shorter vector.
  ASSERT_EQ(got.size(), static_cast<Eigen::Index>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got(static_cast<Eigen::Index>(i)), expected[i], tol) << i;
}

// ---------------------------------------------------------------------------
// Storage and element access

TEST(Matrix4x4, IdentityAndTextForm) {
  const Matrix4x4 m;
  EXPECT_TRUE(m.matrix44().isIdentity(0));
  EXPECT_EQ(m.repr(),
            "Matrix4x4(\n[[1.000 0.000 0.000 0.000]\n [0.000 1.000 0.000 0.000]\n"
            " [0.000 0.000 1.000 0.000]\n [0.000 0.000 0.000 1.000]]\n)");
  std::ostringstream out;
  // The middle value rounds to zero at three decimals but keeps its minus sign, as the expected
  // text shows.
  out << Matrix4x4::fromTranslation(-0.5, -0.0001, 12.3456);
  EXPECT_EQ(out.str(),
            "Matrix4x4(\n[[1.000 0.000 0.000 -0.500]\n [0.000 1.000 0.000 -0.000]\n"
            " [0.000 0.000 1.000 12.346]\n [0.000 0.000 0.000 1.000]]\n)");
}

TEST(Matrix4x4, OrderConventions) {
  const Matrix4x4 m = counting();
  EXPECT_EQ(m(0, 1), 2);
  EXPECT_EQ(m[1], 5);  // stored order: row 1 of column 0
  EXPECT_EQ(m[4], 2);
  EXPECT_EQ(m[-1], 16);
  EXPECT_EQ(m[-16], 1);
  EXPECT_EQ(m.slice(0, 4), (std::vector<double>{1, 5, 9, 13}));
  // A negative step starts at the last element: stored positions 15, 10, 5 and 0 are the diagonal,
  // read backwards.
  EXPECT_EQ(m.slice(std::nullopt, std::nullopt, -5), (std::vector<double>{16, 11, 6, 1}));
  // Start -3 means 13, and the stop of 100 is clamped to 16 instead of throwing, unlike a single
  // index out of range.
  EXPECT_EQ(m.slice(-3, 100), (std::vector<double>{8, 12, 16}));
  EXPECT_EQ(Matrix4x4::size(), 16);
  const auto array = m.array();
  for (int k = 0; k < 16; ++k) EXPECT_EQ(array[static_cast<std::size_t>(k)], k + 1);
  // OpenGL expects matrices column by column in 32-bit floats, so this array can be uploaded
  // without a transpose.
  const auto gl = m.glData();
  const std::array<float, 16> column_major{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
  EXPECT_EQ(gl, column_major);
  expectVec(m.xyz(), {4, 8, 12});
  EXPECT_EQ(m.matrix33(), (Eigen::Matrix3d{{1, 2, 3}, {5, 6, 7}, {9, 10, 11}}));

  // Valid indices run from -16 to 15. The two-argument form accepts 0 to 3 and does not count from
  // the end, so column -1 throws.
  EXPECT_THROW_MSG(m[16], std::out_of_range, "list index out of range");
  EXPECT_THROW(m[-17], std::out_of_range);
  EXPECT_THROW(m(4, 0), std::out_of_range);
  EXPECT_THROW(m(0, -1), std::out_of_range);
  EXPECT_THROW_MSG(m.slice(0, 4, 0), std::invalid_argument, "slice step cannot be zero");
}

TEST(Matrix4x4, ConstructionReadsRowMajor) {
  std::vector<double> flat(16);
  for (int k = 0; k < 16; ++k) flat[static_cast<std::size_t>(k)] = k + 1;
  const Rows expected = counting().matrix44();
  expectMatrix(Matrix4x4(flat), expected);
  expectMatrix(
      Matrix4x4(std::array<double, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
      expected);
  // Any 16-value shape is read row by row through its coefficients. The 4 x 4 matrix above is
  // stored by column in Eigen, so copying raw memory would transpose one of the two.
  Eigen::Matrix<double, 2, 8, Eigen::RowMajor> two_by_eight;
  for (int k = 0; k < 16; ++k) two_by_eight(k / 8, k % 8) = k + 1;
  expectMatrix(Matrix4x4(two_by_eight), expected);
  expectMatrix(Matrix4x4(expected.transpose()), expected.transpose());
  // An empty list gives the identity, like the default constructor.
  EXPECT_TRUE(Matrix4x4(std::vector<double>{}).matrix44().isIdentity(0));
  EXPECT_THROW_MSG(Matrix4x4(std::vector<double>(9, 1.0)), std::invalid_argument,
                   "Matrix4x4 takes 0 or 16 values, not 9");
  // A lone number or a quaternion must not turn into a matrix implicitly or explicitly;
  // fromScale() and fromQuaternion() say what is meant.
  static_assert(!std::is_constructible_v<Matrix4x4, double>);
  static_assert(!std::is_constructible_v<Matrix4x4, Quaternion>);
  // The value passes through a 32-bit float and is widened again, so 0.1 comes back as the nearest
  // float.
  EXPECT_EQ(Matrix4x4(std::vector<double>(16, 0.1)).array()[0], 0.10000000149011612);
}

TEST(Matrix4x4, WritesAndCopies) {
  Matrix4x4 m = counting();
  m.setItem(2, 3, 7.5);
  Rows expected = counting().matrix44();
  expected(2, 3) = 7.5;
  expectMatrix(m, expected);
  // Writing differs from reading here: a bad column is ignored by setItem(), though operator()
  // throws for it, while a bad row throws in both.
  m.setItem(1, 4, 99);  // a column outside 0..3 changes nothing
  m.setItem(1, -1, 99);
  expectMatrix(m, expected);
  EXPECT_THROW(m.setItem(4, 0, 1), std::out_of_range);

  const Matrix4x4 copy = m.copy();
  // The cast selects the constructor taking a plain QMatrix4x4 instead of the copy constructor.
  const Matrix4x4 from_qt(static_cast<const QMatrix4x4&>(m));
  // Changed only after both copies exist, so a copy that shared storage would show the -1.
  m.setItem(0, 0, -1);
  EXPECT_EQ(copy(0, 0), 1);
  EXPECT_EQ(from_qt(0, 0), 1);

  Eigen::Matrix4d out = copy.matrix44();
  // matrix44() returns a separate matrix; writing to it must not reach the source.
  out(0, 0) = 50;
  EXPECT_EQ(copy(0, 0), 1);

  Matrix4x4 target;
  QMatrix4x4 source = counting();
  target.setData(source);
  source(0, 0) = 42;
  expectMatrix(target, counting().matrix44());

  const Matrix4x4 t = counting().transpose();
  expectMatrix(t, counting().matrix44().transpose());
}

// ---------------------------------------------------------------------------
// Factories and pose vectors

TEST(Matrix4x4, Factories) {
  EXPECT_TRUE(Matrix4x4::fromTranslation().matrix44().isIdentity(0));
  EXPECT_TRUE(Matrix4x4::fromScale().matrix44().isIdentity(0));
  EXPECT_TRUE(Matrix4x4::fromAxisAndAngle().matrix44().isIdentity(0));
  // Omitted factors default to 1, so one argument scales x alone and is not a uniform scale.
  expectMatrix(Matrix4x4::fromScale(2), Eigen::Vector4d(2, 1, 1, 1).asDiagonal().toDenseMatrix());
  // An axis of zero length has no direction, and the result is the identity whatever the angle.
  EXPECT_TRUE(Matrix4x4::fromAxisAndAngle(0, 0, 0, 90).matrix44().isIdentity(0));
  EXPECT_TRUE(Matrix4x4::fromAxisAndAngle(1, 0, 0, 0).matrix44().isIdentity(0));

  // 90 degree turns are exact, and only the axis direction counts.
  const Matrix4x4 quarter = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
  expectVec(quarter * Vector3(1, 0, 0), {0, 1, 0});
  expectMatrix(Matrix4x4::fromAxisAndAngle(0, 0, 2, 90), quarter.matrix44());

  // The fourth value turns about x, taking y to z, and the sixth turns about z, taking x to y.
  // Both angles are in degrees.
  const Matrix4x4 pitch = Matrix4x4::fromVector6d(0, 0, 0, 90, 0, 0);
  expectVec(pitch * Vector3(0, 1, 0), {0, 0, 1}, 1e-7);
  const Matrix4x4 roll = Matrix4x4::fromVector6d(0, 0, 0, 0, 0, 90);
  expectVec(roll * Vector3(1, 0, 0), {0, 1, 0}, 1e-7);

  const Eigen::Matrix3d R = eulerToMat33(10, 20, 30);
  const Matrix4x4 rt = Matrix4x4::fromRotTrans(R);
  expectVec(rt.xyz(), {0, 0, 0});
  EXPECT_TRUE(rt.matrix33().isApprox(R, 1e-6));
  // A single number fills all three translation components.
  expectVec(Matrix4x4::fromRotTrans(R, 5).xyz(), {5, 5, 5});
  expectVec(Matrix4x4::fromRotTrans(2 * R, Eigen::Vector3d(1, 2, 3)).xyz(), {1, 2, 3});
  EXPECT_EQ(Matrix4x4::fromRotTrans(R, 5).matrix44().row(3), Eigen::RowVector4d(0, 0, 0, 1));
  EXPECT_NEAR(Matrix4x4::fromRotTrans(2 * R).matrix33()(2, 2), 2 * R(2, 2), 1e-6);  // scale stays

  const Quaternion q = Quaternion::fromAxisAndAngle(0, 1, 0, 30);
  EXPECT_TRUE(Matrix4x4::fromQuaternion(q).matrix33().isApprox(q.toRotationMatrix(), 1e-6));
}

TEST(Matrix4x4, PoseRoundTrips) {
  expectVec(Matrix4x4::fromVector6d(1, 2, 3, 0, 0, 0).toVector6d(), {1, 2, 3, 0, 0, 0});
  // The quaternion part puts its scalar first, so no rotation reads 1, 0, 0, 0.
  expectVec(Matrix4x4().toVector7d(), {0, 0, 0, 1, 0, 0, 0});
  EXPECT_TRUE(Matrix4x4::fromVector7d(0, 0, 0, 1, 0, 0, 0).matrix44().isIdentity(0));

  const Matrix4x4 pose = Matrix4x4::fromVector6d(0.5, -2, 3, 10, -20, 130);
  const Matrix4x4::Vector6d six = pose.toVector6d();
  // Angles come back in degrees, where float rounding weighs more than in the matrix entries;
  // hence 1e-4 here and 1e-6 for the rebuilt matrices.
  expectVec(six, {0.5, -2, 3, 10, -20, 130}, 1e-4);
  const Matrix4x4 rebuilt6 =
      Matrix4x4::fromVector6d(six[0], six[1], six[2], six[3], six[4], six[5]);
  expectMatrix(rebuilt6, pose.matrix44(), 1e-6);

  const Matrix4x4::Vector7d seven = pose.toVector7d();
  const Matrix4x4 rebuilt7 =
      Matrix4x4::fromVector7d(seven[0], seven[1], seven[2], seven[3], seven[4], seven[5], seven[6]);
  expectMatrix(rebuilt7, pose.matrix44(), 1e-6);
  EXPECT_NEAR(Eigen::Vector4d(seven.tail<4>()).norm(), 1, 1e-6);

  // 6 -> 7 -> matrix -> 6.
  const Matrix4x4 via7 =
      Matrix4x4::fromVector7d(seven[0], seven[1], seven[2], seven[3], seven[4], seven[5], seven[6]);
  expectVec(via7.toVector6d(), {0.5, -2, 3, 10, -20, 130}, 1e-4);

  expectVec(pose.euler(), {10, -20, 130}, 1e-4);
  EXPECT_EQ(pose.euler(), pose.toEulerAngles());
  // Compares the two accessors through dot products: identical quaternions give the same value on
  // both sides.
  EXPECT_EQ(pose.quat().dot(pose.toQuaternion()), pose.toQuaternion().dot(pose.toQuaternion()));

  Matrix4x4 projective = Matrix4x4::fromTranslation(1, 2, 3);
  projective.setItem(3, 3, 2);
  expectVec(projective.toTranslation(), {1, 2, 3});  // not divided by (3, 3)
}

// ---------------------------------------------------------------------------
// Composition

TEST(Matrix4x4, LocalAndParentFrames) {
  Matrix4x4 turned = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
  // The local frame multiplies on the right, so the step along x is first turned by 90 degrees and
  // ends at (0, 1, 0). With false it multiplies on the left and the step stays (1, 0, 0).
  Matrix4x4& same = turned.translate(1, 0, 0);
  EXPECT_EQ(&same, &turned);
  expectVec(turned.xyz(), {0, 1, 0});
  Matrix4x4 turned2 = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
  expectVec(turned2.translate(1, 0, 0, false).xyz(), {1, 0, 0});

  struct Case {
    std::function<void(Matrix4x4&)> change;
    std::vector<double> translation;
  };
  // Each change starts at (5, 0, 0). Local turns and scales leave the origin where it is, whereas
  // in the parent frame the turn swings it to (0, 5, 0) and the scale doubles it to (10, 0, 0).
  // Calling moveto twice gives the same place, as it sets the position and does not add to it.
  const Case cases[] = {
      {[](Matrix4x4& m) { m.rotate(90, 0, 0, 1); }, {5, 0, 0}},
      {[](Matrix4x4& m) { m.rotate(90, 0, 0, 1, false); }, {0, 5, 0}},
      {[](Matrix4x4& m) { m.rotate(Quaternion::fromAxisAndAngle(0, 0, 1, 90), false); }, {0, 5, 0}},
      {[](Matrix4x4& m) { m.scale(2, 2, 2); }, {5, 0, 0}},
      {[](Matrix4x4& m) { m.scale(2, 2, 2, false); }, {10, 0, 0}},
      {[](Matrix4x4& m) { m.moveto(1, 2, 3).moveto(1, 2, 3); }, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    Matrix4x4 m = Matrix4x4::fromTranslation(5, 0, 0);
    c.change(m);
    expectVec(m.xyz(), c.translation, 1e-6);
  }
}

TEST(Matrix4x4, RotateForms) {
  Matrix4x4 by_int, by_double, by_quat;
  // An int angle has to resolve to the same rotation as a double, with no difference at all; the
  // quaternion route rounds along the way and gets a tolerance.
  by_int.rotate(90, 0, 0, 1);
  by_double.rotate(90.0, 0, 0, 1);
  by_quat.rotate(Quaternion::fromAxisAndAngle(0, 0, 1, 90));
  expectMatrix(by_int, by_double.matrix44());
  expectMatrix(by_quat, by_double.matrix44(), 1e-6);
  expectMatrix(by_int, Matrix4x4::fromAxisAndAngle(0, 0, 1, 90).matrix44());
}

// Qt's rotation about the zero axis scales the matrix by cos(angle); the
// toolkit leaves it unchanged in both frames, as fromAxisAndAngle does.
TEST(Matrix4x4, RotateAboutZeroAxisLeavesMatrix) {
  QMatrix4x4 qt;
  qt.rotate(60.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_NEAR(qt(0, 0), 0.5, 1e-6);  // what a plain hand-over would do

  // A start other than the identity would also reveal a factor that changed the translation.
  const Matrix4x4 start = Matrix4x4::fromTranslation(1, 2, 3);
  for (bool local : {true, false}) {
    Matrix4x4 m = start;
    m.rotate(60, 0, 0, 0, local);
    expectMatrix(m, start.matrix44());
  }
}

TEST(Matrix4x4, MovetoKeepsTheRest) {
  Matrix4x4 m = counting();
  m.moveto(0.5, 0.25, 0.125);
  Rows expected = counting().matrix44();
  // The whole last column is written, including the bottom entry, which goes from 16 to 1; the
  // other twelve entries stay. The fractions are powers of two, so they are exact in floats.
  expected.col(3) << 0.5, 0.25, 0.125, 1;
  expectMatrix(m, expected);
}

TEST(Matrix4x4, ProductsAndApplyTransform) {
  const Matrix4x4 M = Matrix4x4::fromAxisAndAngle(1, 0, 0, 30).translate(1, 2, 3);
  const Matrix4x4 N = Matrix4x4::fromScale(1, 2, 3).rotate(45, 0, 1, 0);
  expectMatrix(M * N, M.matrix44() * N.matrix44(), 1e-6);
  // Without the flag N is applied after M, giving N * M; with true it acts in M's local frame,
  // giving M * N.
  expectMatrix(M.applyTransform(N), (N.matrix44() * M.matrix44()), 1e-6);
  expectMatrix(M.applyTransform(N, true), (M.matrix44() * N.matrix44()), 1e-6);

  const Quaternion q = Quaternion::fromEulerAngles(5, 10, 15);
  expectMatrix(M * q, (M * q.toMatrix4x4()).matrix44(), 1e-6);
  expectMatrix(q * M, (q.toMatrix4x4() * M).matrix44(), 1e-6);

  // Products with a number or with plain Qt types must not compile. A QMatrix4x4 has to be wrapped
  // in a Matrix4x4 first.
  static_assert(!Multipliable<Matrix4x4, int>);
  static_assert(!Multipliable<Matrix4x4, QMatrix4x4>);
  static_assert(!Multipliable<Matrix4x4, QQuaternion>);
  static_assert(!Multipliable<Matrix4x4, QVector3D>);
}

Eigen::VectorXd asVector(const std::vector<double>& v) {
  // The map only views the list, but returning VectorXd copies the values, so the result may
  // outlive a temporary argument.
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(Matrix4x4, TransformsPoints) {
  const Matrix4x4 m = Matrix4x4::fromTranslation(1, 0, 0);
  expectVec(asVector(m * std::vector<double>{1, 2, 3}), {2, 2, 3});
  expectVec(asVector(m * std::array<double, 3>{1, 2, 3}), {2, 2, 3});
  expectVec(m * Eigen::Vector3d(1, 2, 3), {2, 2, 3});
  expectVec(m * Vector3(1, 2, 3), {2, 2, 3});
  static_assert(std::is_same_v<decltype(m * Eigen::Vector3d()), Eigen::Vector3d>);
  // A toolkit Vector3 comes back as an Eigen vector in doubles, not as a Vector3.
  static_assert(std::is_same_v<decltype(m * Vector3()), Eigen::Vector3d>);

  // One point per row, so the result keeps the row count, and an empty set of points gives an
  // empty result.
  Matrix4x4::Points rows(2, 3);
  rows << 0, 0, 0, 1, 2, 3;
  const Matrix4x4::Points moved = m * rows;
  ASSERT_EQ(moved.rows(), 2);
  ASSERT_EQ(moved.cols(), 3);
  expectVec(moved.row(1).transpose(), {2, 2, 3});
  EXPECT_EQ((m * Matrix4x4::Points(0, 3)).rows(), 0);

  // Homogeneous points come back with w = 1.
  expectVec(Matrix4x4() * Eigen::Vector4d(1, 2, 3, 2), {0.5, 1, 1.5, 1});
  // A direction (w = 0) ignores the translation and is divided by 1e-8.
  expectVec(m * Eigen::Vector4d(1, 0, 0, 0), {1e8, 0, 0, 1}, 1e-6);
  // Lists are taken as 32-bit floats first.
  EXPECT_EQ((Matrix4x4() * std::vector<double>{0.1, 0, 0})[0], 0.10000000149011612);

  // These sizes are known only at run time, so the mismatch throws instead of failing to compile.
  EXPECT_THROW((m * std::vector<double>{1, 2}), std::invalid_argument);
  EXPECT_THROW(m * Eigen::MatrixXd(3, 5), std::invalid_argument);
  EXPECT_THROW(m * Eigen::VectorXd(5), std::invalid_argument);
}

TEST(Matrix4x4, Inverse) {
  // Factors that are powers of two have exact inverses, so no tolerance is needed.
  expectMatrix(Matrix4x4::fromScale(2, 4, 8).inverse(),
               Eigen::Vector4d(0.5, 0.25, 0.125, 1).asDiagonal().toDenseMatrix());
  const Matrix4x4 pose = Matrix4x4::fromVector6d(1, 2, 3, 10, 20, 30);
  EXPECT_TRUE((pose * pose.inverse()).matrix44().isIdentity(1e-6));
  // Two ways to be singular: a zero scale factor, and four identical rows.
  EXPECT_THROW_MSG(Matrix4x4::fromScale(1, 0, 1).inverse(), std::invalid_argument,
                   "matrix is not invertible");
  EXPECT_THROW_MSG(Matrix4x4(std::vector<double>(16, 1.0)).inverse(), std::invalid_argument,
                   "matrix is not invertible");
}

TEST(Matrix4x4, Interp) {
  const Matrix4x4 identity;
  expectMatrix(identity.interp(Matrix4x4::fromAxisAndAngle(0, 0, 1, 90), 0.5),
               Matrix4x4::fromAxisAndAngle(0, 0, 1, 45).matrix44(), 1e-6);
  expectVec(identity.interp(Matrix4x4::fromTranslation(2, 0, 0), 0.25).xyz(), {0.5, 0, 0});
  // Past the end the rotation holds, the translation does not.
  const Matrix4x4 beyond = identity.interp(Matrix4x4::fromVector6d(2, 0, 0, 0, 0, 90), 2);
  expectVec(beyond.xyz(), {4, 0, 0}, 1e-6);
  // moveto() changes its object, so the const result is copied first; clearing the translation
  // leaves the rotation alone to compare.
  expectMatrix(Matrix4x4(beyond).moveto(0, 0, 0),
               Matrix4x4::fromAxisAndAngle(0, 0, 1, 90).matrix44(), 1e-6);
  // Scale is dropped.
  const Matrix4x4 scaled = Matrix4x4::fromScale(3, 3, 3).interp(Matrix4x4::fromScale(3, 3, 3), 0.5);
  EXPECT_TRUE(scaled.matrix44().isIdentity(1e-6));
}

TEST(Matrix4x4, Dist) {
  // Only the translations count: they differ by (3, 4, 0), which has length 5, and the 30 degree
  // turn adds nothing.
  EXPECT_NEAR(Matrix4x4::dist(Matrix4x4::fromTranslation(1, 2, 3),
                              Matrix4x4::fromVector6d(4, 6, 3, 30, 0, 0)),
              5, 1e-6);
}

// ---------------------------------------------------------------------------
// Projection and view

TEST(Matrix4x4, Perspective) {
  // With near 1 and far 3 the depth entries are (3 + 1) / (1 - 3) = -2 and 2 * 3 * 1 / (1 - 3) =
  // -3. The view looks along -z, so z = -1 maps to -1 and z = -3 to (6 - 3) / 3 = 1.
  const Matrix4x4 p = Matrix4x4::perspective(90, 1, 1, 3);
  expectMatrix(p, Rows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -2, -3}, {0, 0, -1, 0}}, 1e-6);
  expectVec(p * Eigen::Vector3d(0, 0, -1), {0, 0, -1}, 1e-6);
  expectVec(p * Eigen::Vector3d(0, 0, -3), {0, 0, 1}, 1e-6);
  // A point behind the eye (w < 0) is divided by 1e-8 and keeps its signs.
  const Eigen::Vector3d behind = p * Eigen::Vector3d(1, 1, 1);
  EXPECT_GT(behind[0], 1e7);
  EXPECT_GT(behind[1], 1e7);

  // f = cot(30 deg) for a 60 degree view; hand-computed entries.
  const double f = 1 / std::tan(30 * M_PI / 180);
  expectMatrix(Matrix4x4::perspective(60, 1.5, 0.1, 100),
               Rows{{f / 1.5, 0, 0, 0},
                    {0, f, 0, 0},
                    {0, 0, -100.1 / 99.9, -2 * 100 * 0.1 / 99.9},
                    {0, 0, -1, 0}},
               1e-5);
  // Equal planes, a zero aspect ratio or a zero angle would each divide by zero; the result is the
  // identity and no exception.
  for (const auto& degenerate :
       {Matrix4x4::perspective(60, 1.5, 1, 1), Matrix4x4::perspective(60, 0, 1, 100),
        Matrix4x4::perspective(0, 1.5, 1, 100)}) {
    EXPECT_TRUE(degenerate.matrix44().isIdentity(0));
  }
  Matrix4x4 existing = Matrix4x4::fromTranslation(1, 1, 1);
  // Called through an object, it still builds a new matrix and leaves that object alone.
  const Matrix4x4 fresh = existing.perspective(90, 1, 1, 3);
  expectVec(existing.xyz(), {1, 1, 1});
  expectMatrix(fresh, p.matrix44());
}

TEST(Matrix4x4, Ortho) {
  // Even the unit box flips z, because near and far are distances along -z.
  expectMatrix(Matrix4x4::ortho(-1, 1, -1, 1, -1, 1),
               Eigen::Vector4d(1, 1, -1, 1).asDiagonal().toDenseMatrix());
  const Matrix4x4 o = Matrix4x4::ortho(0, 4, 0, 2, 0, 10);
  // The far corner goes to 2 * 4 / 4 - 1 = 1 in x, 2 * 2 / 2 - 1 = 1 in y, and the far depth 10 to
  // 1. The origin lies on the near plane and maps to -1 on all axes.
  expectVec(o * Eigen::Vector3d(4, 2, -10), {1, 1, 1}, 1e-6);
  expectVec(o * Eigen::Vector3d(0, 0, 0), {-1, -1, -1}, 1e-6);
  // Left equal to right gives a box of zero width, answered with the identity.
  EXPECT_TRUE(Matrix4x4::ortho(1, 1, 0, 2, 0, 10).matrix44().isIdentity(0));
}

TEST(Matrix4x4, LookAt) {
  const Matrix4x4 view = Matrix4x4::lookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  expectMatrix(view, Rows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -5}, {0, 0, 0, 1}}, 1e-6);
  expectVec(view * Eigen::Vector3d(0, 0, 5), {0, 0, 0}, 1e-6);
  // Only the direction of the up vector matters, not its length.
  expectMatrix(Matrix4x4::lookAt({0, 0, 5}, {0, 0, 0}, {0, 2, 0}), view.matrix44(), 1e-6);
  // With the eye on the target there is no viewing direction, so the identity is returned.
  EXPECT_TRUE(Matrix4x4::lookAt({1, 2, 3}, {1, 2, 3}, {0, 1, 0}).matrix44().isIdentity(0));

  // Every way of giving three numbers.
  expectMatrix(
      Matrix4x4::lookAt(Vector3(0, 0, 5), Eigen::Vector3d(0, 0, 0), std::vector<double>{0, 1, 0}),
      view.matrix44());
  // A list of two numbers is not a point and throws at run time.
  EXPECT_THROW((Matrix4x4::lookAt(std::vector<double>{0, 5}, Vector3(), Vector3(0, 1, 0))),
               std::invalid_argument);

  // An oblique view: the eye goes to the origin and the target onto -z.
  const Matrix4x4 oblique = Matrix4x4::lookAt(Vector3(3, 4, 0), Vector3(), Vector3(0, 0, 1));
  expectVec(oblique * Eigen::Vector3d(3, 4, 0), {0, 0, 0}, 1e-5);
  // The eye is sqrt(9 + 16) = 5 away from the target, which therefore lands 5 units down the -z
  // axis.
  expectVec(oblique * Eigen::Vector3d(0, 0, 0), {0, 0, -5}, 1e-5);
}

}  // namespace
}  // namespace tavixsdk::vistane
