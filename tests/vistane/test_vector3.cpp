/*
 * Checks Vector3 as a value type: construction, operators, indexing, length, polar form and text.
 * Most tests flatten the vector with components() and compare exactly, which works because the
 * chosen inputs and results are exact in float; tolerances appear where roots or trigonometry
 * round. Several tests fix edge behaviour that callers can see, such as NaN from a zero vector and
 * the exact exception texts.
 */
#include <cmath>
#include <limits>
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

using V = std::vector<float>;
V components(const Vector3& v) { return V(v.begin(), v.end()); }

TEST(Vector3, ConstructionForms) {
  EXPECT_EQ(components(Vector3()), (V{0, 0, 0}));
  EXPECT_EQ(components(Vector3(1, 2)), (V{1, 2, 0}));
  EXPECT_EQ(components(Vector3(0, 2)), (V{0, 2, 0}));
  // Surplus values are dropped, while a list that is too short is refused, as the two-value case
  // below shows.
  EXPECT_EQ(components(Vector3(std::vector<double>{1, 2, 3, 4})), (V{1, 2, 3}));
  // Matrix values are taken row by row. Eigen stores this matrix by columns by default, so reading
  // its memory directly would give 1, 3, 2 instead of 1, 2, 3.
  EXPECT_EQ(components(Vector3(Eigen::Matrix2d{{1, 2}, {3, 4}})), (V{1, 2, 3}));
  EXPECT_EQ(components(Vector3(Eigen::Matrix3d{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})), (V{1, 2, 3}));
  EXPECT_EQ(components(Vector3(QVector3D(4, 5, 6))), (V{4, 5, 6}));
  EXPECT_THROW_MSG(Vector3(std::vector<double>{1, 2}), std::invalid_argument,
                   "Vector3 needs three values, not 2");
  EXPECT_EQ(Vector3().repr(), "Vec3(0, 0, 0)");
  EXPECT_EQ(Vector3(1).x(), 1.0f);
  EXPECT_EQ(Vector3::size(), 3u);
}

TEST(Vector3, CopiesAreIndependentXyzIsShared) {
  Vector3 v(1, 2, 3);
  Vector3 copy = v.copy();
  copy.setX(9);
  EXPECT_EQ(v.x(), 1);
  // xyz() exposes the vector's own storage, so a write through it changes v.
  v.xyz()[0] = 7;
  EXPECT_EQ(v.x(), 7);
  v.setY(2.5);
  v.setZ(-1);
  EXPECT_EQ(components(v), (V{7, 2.5, -1}));
}

TEST(Vector3, Arithmetic) {
  const Vector3 v(1, 2, 3);
  const std::vector<double> list{1, 2, 3};
  EXPECT_EQ(components(v * 2), (V{2, 4, 6}));
  EXPECT_EQ(components(2 * v), (V{2, 4, 6}));
  EXPECT_EQ(components(v * list), (V{1, 4, 9}));
  EXPECT_EQ(components(list * v), (V{1, 4, 9}));
  EXPECT_EQ(components(v * v), (V{1, 4, 9}));
  EXPECT_EQ(components(v), (V{1, 2, 3}));
  EXPECT_EQ(components(v + Vector3(1, 1, 1)), (V{2, 3, 4}));
  EXPECT_EQ(components(v - Vector3(1, 1, 1)), (V{0, 1, 2}));
  EXPECT_EQ(components(-v), (V{-1, -2, -3}));
  EXPECT_EQ(components(Vector3(2, 4, 6) / 2), (V{1, 2, 3}));
  EXPECT_EQ(components(Vector3(2, 4, 6) / std::vector<double>{2, 4, 3}), (V{1, 1, 2}));

  // Division by zero follows IEEE rules and does not throw: 1/0 is inf, 0/0 is NaN and -1/0 is
  // -inf.
  const Vector3 quotient = Vector3(1, 0, -1) / 0.0;
  EXPECT_EQ(quotient.x(), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(quotient.y()));
  EXPECT_EQ(quotient.z(), -std::numeric_limits<float>::infinity());

  // Sums take only vectors.
  static_assert(!Addable<Vector3, double>);
  // Lists work as factors and divisors but not as summands, and a list can't be divided by a
  // vector.
  static_assert(!Addable<Vector3, std::vector<double>>);
  static_assert(!Dividable<std::vector<double>, Vector3>);
}

TEST(Vector3, InPlaceOperators) {
  Vector3 v(1, 2, 3);
  Vector3& same = (v *= 2);
  EXPECT_EQ(&same, &v);
  v += Vector3(1, 1, 1);
  v -= Vector3(0, 0, 1);
  // (1, 2, 3) doubles to (2, 4, 6), becomes (3, 5, 7) after the sum and (3, 5, 6) after the
  // difference.
  EXPECT_EQ(components(v), (V{3, 5, 6}));
  v /= std::vector<double>{3, 5, 6};
  EXPECT_EQ(components(v), (V{1, 1, 1}));
  v *= Vector3(2, 3, 4);
  v /= 2;
  EXPECT_EQ(components(v), (V{1, 1.5, 2}));
  // A short operand is refused before anything changes.
  EXPECT_THROW_MSG((v *= std::vector<double>{2, 3}), std::out_of_range,
                   "index 2 is out of bounds for axis 0 with size 2");
  EXPECT_EQ(components(v), (V{1, 1.5, 2}));
}

TEST(Vector3, Indexing) {
  Vector3 v(1, 2, 3);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[-1], 3);
  EXPECT_EQ(v[-3], 1);
  // Negative indexes count from the end, so -1 is z and -3 is x. Reading past the top has its own
  // message; reading below -3 and writing out of range share the other wording.
  EXPECT_THROW_MSG(v[3], std::out_of_range, "Point has no index 3");
  EXPECT_THROW_MSG(v[-4], std::out_of_range, "index -4 is out of bounds for axis 0 with size 3");
  v.setItem(-1, 9);
  v.setItem(0, 5);
  EXPECT_EQ(components(v), (V{5, 2, 9}));
  EXPECT_THROW_MSG(v.setItem(3, 1), std::out_of_range,
                   "index 3 is out of bounds for axis 0 with size 3");
}

TEST(Vector3, NormAndNormalize) {
  Vector3 v(3, 0, 4);
  EXPECT_EQ(v.norm(), 5.0f);
  Vector3& same = v.normalize();
  EXPECT_EQ(&same, &v);
  EXPECT_NEAR(v.x(), 0.6, 1e-7);
  EXPECT_NEAR(v.z(), 0.8, 1e-7);
  Vector3 w(3, 0, 4);
  // The argument is the wanted length: the factor is 2/5, so 3 becomes 1.2 and 4 becomes 1.6.
  w.normalize(2);
  EXPECT_NEAR(w.x(), 1.2, 1e-6);
  EXPECT_NEAR(w.z(), 1.6, 1e-6);
  Vector3 zero;
  // Length 0 is not special-cased, so the components come out as NaN.
  zero.normalize();
  for (float c : zero) EXPECT_TRUE(std::isnan(c));
  Vector3 u(1, 2, 3);
  EXPECT_EQ(components(u.normalize(0)), (V{0, 0, 0}));
}

TEST(Vector3, Polar) {
  // The arguments are r, theta and phi in degrees, with phi measured from the z axis and theta
  // turning from x towards y.
  const Vector3 a = Vector3::fromPolar(1, 0, 90);
  EXPECT_EQ(a.x(), 1);
  EXPECT_EQ(a.y(), 0);
  EXPECT_NE(a.z(), 0);  // cos(pi / 2) is not exactly 0
  EXPECT_NEAR(a.z(), 6.1e-17, 1e-18);
  const Vector3 b = Vector3::fromPolar(2, 90, 0);
  EXPECT_NEAR(b.x(), 0, 1e-15);
  EXPECT_EQ(b.z(), 2);
  const Vector3 c = Vector3::fromPolar(2, 45, 90);
  EXPECT_NEAR(c.x(), 1.41421, 1e-5);
  EXPECT_NEAR(c.y(), 1.41421, 1e-5);

  struct Case {
    Vector3 v;
    double r, theta, phi;
  };
  // The expected theta is the angle to the x axis: for (3, 0, 4) it is acos(3/5) = 53.1301, and
  // phi is acos(4/5) = 36.8699. The sign of y does not show in either angle, as the last case has
  // 90 and 90.
  const Case cases[] = {{Vector3(0, 0, 2), 2, 90, 0},
                        {Vector3(1, 0, 0), 1, 0, 90},
                        {Vector3(3, 0, 4), 5, 53.1301, 36.8699},
                        {Vector3(0, -1, 0), 1, 90, 90}};
  for (const auto& c2 : cases) {
    const auto [r, theta, phi] = c2.v.toPolar();
    EXPECT_NEAR(r, c2.r, 1e-6);
    EXPECT_NEAR(theta, c2.theta, 1e-4);
    EXPECT_NEAR(phi, c2.phi, 1e-4);
  }
  // With r = 0 the angles are undefined and come back as NaN.
  const auto [r, theta, phi] = Vector3().toPolar();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(std::isnan(theta));
  EXPECT_TRUE(std::isnan(phi));
}

TEST(Vector3, TextForm) {
  struct Case {
    Vector3 v;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers keep three significant digits, as with %.3g: 1234.5 needs an exponent, 999.4 rounds to
  // 999, and 0.0001 is the smallest power of ten written without one.
  const Case cases[] = {
      {Vector3(1, 2.5, 1234.5), "Vec3(1, 2.5, 1.23e+03)"},
      {Vector3(0.1, 1.0 / 3, 0.00001), "Vec3(0.1, 0.333, 1e-05)"},
      {Vector3(-0.0, nan, -inf), "Vec3(-0, nan, -inf)"},
      {Vector3(999.4, 0.0001, 100), "Vec3(999, 0.0001, 100)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.repr(), c.text);
  std::ostringstream out;
  out << Vector3(1, 2, 3);
  EXPECT_EQ(out.str(), "Vec3(1, 2, 3)");
}

}  // namespace
}  // namespace tavixsdk::vistane
