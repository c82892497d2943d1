// The mesh generators: worked examples, counts and orders exactly, floats to
// 1e-6, and numpy or scipy as the reference where one exists.

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/MeshData.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using test::faceRow;
using test::faces;
using test::rows;
using Row = std::vector<std::int64_t>;

// Reads one row as doubles, so the same helper serves float32 and float64 meshes. convertTo writes
// into the local d and leaves the mesh untouched. The row must be single-channel with at least
// three columns.
cv::Vec3d vertex(const cv::Mat& v, int r) {
  cv::Mat d;
  v.row(r).convertTo(d, CV_64F);
  return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

double dist(cv::Vec3d a, cv::Vec3d b) { return cv::norm(a - b); }

// The volume a closed mesh encloses, positive when its faces wind outwards.
double signedVolume(const cv::Mat& v, const cv::Mat& f) {
  // Each triangle a, b, c adds a.(b x c)/6, the signed volume of the tetrahedron it forms with the
  // origin. On a closed mesh the parts outside the solid cancel, so the origin need not lie
  // inside. Just the first three indices of a face are read, so the faces must be triangles.
  double total = 0;
  for (int t = 0; t < f.rows; ++t) {
    const Row r = faceRow(f, t);
    total += vertex(v, int(r[0])).dot(vertex(v, int(r[1])).cross(vertex(v, int(r[2])))) / 6;
  }
  return total;
}

// --- Colours and joining --------------------------------------------------

TEST(MakeColor, Table) {
  // The results are computed while the table is being built, before the loop runs, so an exception
  // from make_color ends the test without a SCOPED_TRACE line naming the row.
  struct Case {
    const char* what;
    std::optional<cv::Mat> result;
    cv::Mat expected;  // float64 rows
  };
  // The range test looks at the maximum of the whole array, and above 10 everything is divided by
  // 255. So {0.5, 0.5, 0.5, 255} is divided because of its alpha, and in the two-colour row the
  // 255 of the second colour turns the first one's 1 into 1/255. A maximum of exactly 10 leaves
  // the data alone.
  const Case cases[] = {
      {"0..1 RGB gains alpha 1", make_color({1, 0, 0.5}), rows(1, 4, {1, 0, 0.5, 1}, CV_64F)},
      {"0..255 RGB is divided", make_color({255, 0, 51}), rows(1, 4, {1, 0, 0.2, 1}, CV_64F)},
      {"a maximum of 10 is 0..1 data", make_color({10, 5, 0}), rows(1, 4, {10, 5, 0, 1}, CV_64F)},
      {"alpha counts in the range test", make_color({0.5, 0.5, 0.5, 255}),
       rows(1, 4, {0.5 / 255, 0.5 / 255, 0.5 / 255, 1}, CV_64F)},
      {"opacity replaces alpha, never divided", make_color({255, 255, 0, 20}, 0.25),
       rows(1, 4, {1, 1, 0, 0.25}, CV_64F)},
      {"opacity of RGB", make_color({0.1, 0.2, 0.3}, 0.7), rows(1, 4, {0.1, 0.2, 0.3, 0.7}, CV_64F)},
      {"several colours", make_color(std::vector<std::vector<double>>{{1, 0, 0}, {0, 255, 0}}),
       rows(2, 4, {1 / 255.0, 0, 0, 1, 0, 1, 0, 1}, CV_64F)},
      {"two channels without opacity stay", make_color(rows(2, 2, {0.1, 0.2, 0.3, 0.4})),
       rows(2, 2, {0.1, 0.2, 0.3, 0.4}, CV_64F)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.result.has_value());
    EXPECT_EQ(c.result->type(), CV_16F);
    EXPECT_EQ(c.result->size(), c.expected.size());
    // Between 0.5 and 1 half floats are 2^-11, about 0.0005, apart, so 0.7 can be stored up to
    // 0.00025 off. A tolerance of 1e-6 would fail on correct results.
    EXPECT_MAT_NEAR(*c.result, c.expected, 1e-3);  // half precision
  }
  // Empty input is reported as no value rather than by an exception, even when the Mat has a
  // proper column count.
  EXPECT_FALSE(make_color(std::vector<double>{}).has_value());
  EXPECT_FALSE(make_color(cv::Mat()).has_value());
  EXPECT_FALSE(make_color(cv::Mat(0, 3, CV_32F)).has_value());
  // Rows of unequal length cannot form one array.
  EXPECT_THROW(make_color(std::vector<std::vector<double>>{{1, 0, 0}, {1, 0}}),
               std::invalid_argument);
  // Two channels pass through when no opacity is given, as in the last table row, but there is no
  // alpha column for an opacity to go into.
  EXPECT_THROW(make_color(rows(1, 2, {0.1, 0.2}), 0.5), std::invalid_argument);
}

TEST(MakeColor, ImagesAndHalfRoundingMatchNumpy) {
  TAVIX_REQUIRE_NUMPY();
  // The upper bound of randu is exclusive, so the bytes cover 0 to 255.
  cv::Mat image(5, 3, CV_8UC3);  // odd sizes, h x w x 3
  cv::randu(image, 0, 256);
  cv::Mat unit(7, 4, CV_64F);  // 0..1 data with alpha
  cv::randu(unit, 0.0, 1.0);
  ::tavixsdk::test::NumpyScript py;
  py.put("image", image);
  py.put("unit", unit);
  // The reference casts to float16 first and takes the maximum and the quotient in that type, so
  // values are rounded on the cast and again after the division. The comparisons below ask for a
  // difference of 0, so make_color has to round at the same points; dividing in double and
  // rounding once could differ in the last bit.
  py.run(R"(
def make_color(c, opacity=None):
    c = np.array(c, dtype=np.float16)
    c = c.reshape(-1, c.shape[-1])
    if c.max() > 10:
        c = c / 255
    if c.shape[1] == 3:
        c = np.hstack([c, np.full((c.shape[0], 1), 1 if opacity is None else opacity, np.float16)])
    elif opacity is not None:
        c[:, 3] = opacity
    return c
np.save('image_out.npy', make_color(np.load('image.npy')))
np.save('unit_out.npy', make_color(np.load('unit.npy'), 0.3))
)");
  const cv::Mat img = *make_color(image);
  // cv::Size is width first: 5 x 3 pixels become 15 rows of 4 channels.
  EXPECT_EQ(img.size(), cv::Size(4, 15));
  EXPECT_EQ(test::maxDiff(img, py.get("image_out")), 0.0);
  // The random alpha column is overwritten by 0.3, and the maximum stays below 10, so nothing is
  // divided.
  const cv::Mat u = *make_color(unit, 0.3);
  EXPECT_EQ(u.size(), cv::Size(4, 7));
  EXPECT_EQ(test::maxDiff(u, py.get("unit_out")), 0.0);
}

TEST(MeshConcat, ShiftsEachMeshByTheVerticesBeforeIt) {
  const cv::Mat v1 = cv::Mat::zeros(4, 3, CV_32F), v2 = cv::Mat::ones(3, 3, CV_32F);
  const cv::Mat f1 = faces(2, 3, {0, 1, 2, 0, 2, 3}), f2 = faces(1, 3, {0, 1, 2});
  // The first mesh has 4 vertices, so the second mesh's face {0, 1, 2} must come out as {4, 5, 6}.
  // Rows keep the order of the input list.
  const MeshArrays m = mesh_concat({v1, v2}, {f1, f2});
  EXPECT_EQ(m.verts.rows, 7);
  EXPECT_EQ(m.verts.type(), CV_32F);
  EXPECT_EQ(faceRow(m.faces, 0), (Row{0, 1, 2}));
  EXPECT_EQ(faceRow(m.faces, 1), (Row{0, 2, 3}));
  EXPECT_EQ(faceRow(m.faces, 2), (Row{4, 5, 6}));
  EXPECT_EQ(faceRow(f2, 0), (Row{0, 1, 2}));  // the inputs are not changed
  // A 64-bit part widens the result.
  cv::Mat v3;
  v2.convertTo(v3, CV_64F);
  EXPECT_EQ(mesh_concat({v1, v3}, {f1, f2}).verts.type(), CV_64F);
  // The four failures are an empty list, vertex arrays with different column counts, face arrays
  // with different column counts (triangles cannot join quads), and more face arrays than vertex
  // arrays. The last one has its own exception type.
  EXPECT_THROW(mesh_concat({}, {}), std::invalid_argument);
  EXPECT_THROW(mesh_concat({v1, cv::Mat::zeros(2, 2, CV_32F)}, {f1, f2}), std::invalid_argument);
  EXPECT_THROW(mesh_concat({v1, v2}, {f1, faces(1, 4, {0, 1, 2, 3})}), std::invalid_argument);
  EXPECT_THROW(mesh_concat({v1}, {f1, f2}), std::out_of_range);
}

// --- Normals -------------------------------------------------------------

TEST(VertexNormal, Table) {
  const cv::Mat tri = rows(3, 3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const cv::Mat square = rows(4, 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  const cv::Mat bent = rows(4, 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1});
  // Face 0-1-2 has the cross product (0, 0, 4) and face 0-3-1 has (0, 2, 0). Corners 0 and 1
  // belong to both and sum to (0, 2, 4), which normalises to (0, s, 2s). Averaging unit normals
  // would give (0, h, h) instead.
  const cv::Mat weighted = rows(4, 3, {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1});
  const double s = 1 / std::sqrt(5.0), h = 1 / std::sqrt(2.0);
  struct Case {
    const char* what;
    cv::Mat vert, ind, expected;
  };
  // In the bent quad, corners 0-1-2 give (0, 0, 1) and corners 1-2-3 give (1, 0, 1). Corners 1 and
  // 2 receive both, (1, 0, 2)/sqrt(5), while corner 0 has just the first and corner 3 just the
  // second. In the tiny triangle, legs of 0.001 make a cross product of length 1e-6, which is
  // expected back as it is and not stretched to length 1. Faces with two or five columns
  // contribute nothing and do not throw.
  const Case cases[] = {
      {"counter-clockwise", tri, faces(1, 3, {0, 1, 2}), rows(3, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1})},
      {"clockwise", tri, faces(1, 3, {0, 2, 1}), rows(3, 3, {0, 0, -1, 0, 0, -1, 0, 0, -1})},
      {"area weighted", weighted, faces(2, 3, {0, 1, 2, 0, 3, 1}),
       rows(4, 3, {0, s, 2 * s, 0, s, 2 * s, 0, 0, 1, 0, 1, 0})},
      {"flat quad", square, faces(1, 4, {0, 1, 2, 3}), rows(4, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})},
      {"bent quad", bent, faces(1, 4, {0, 1, 2, 3}),
       rows(4, 3, {0, 0, 1, s, 0, 2 * s, s, 0, 2 * s, h, 0, h})},
      {"unused vertex", square, faces(1, 3, {0, 1, 2}), rows(4, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0})},
      {"tiny faces stay short", rows(3, 3, {0, 0, 0, 0.001, 0, 0, 0, 0.001, 0}),
       faces(1, 3, {0, 1, 2}), rows(3, 3, {0, 0, 1e-6, 0, 0, 1e-6, 0, 0, 1e-6})},
      {"collinear and repeated corners add nothing", rows(3, 3, {0, 0, 0, 1, 0, 0, 2, 0, 0}),
       faces(2, 3, {0, 1, 2, 0, 0, 1}), cv::Mat::zeros(3, 3, CV_32F)},
      {"two columns", tri, faces(1, 2, {0, 1}), cv::Mat::zeros(3, 3, CV_32F)},
      {"five columns", square, faces(1, 5, {0, 1, 2, 3, 0}), cv::Mat::zeros(4, 3, CV_32F)},
      {"no faces", tri, cv::Mat(0, 3, CV_32S), cv::Mat::zeros(3, 3, CV_32F)},
      {"no vertices", cv::Mat(0, 3, CV_32F), cv::Mat(0, 3, CV_32S), cv::Mat(0, 3, CV_32F)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat n = vertex_normal(c.vert, c.ind);
    EXPECT_EQ(n.type(), CV_32F);
    EXPECT_EQ(n.size(), c.expected.size());
    EXPECT_MAT_NEAR(n, c.expected, 1e-6);
  }
  cv::Mat wide;
  weighted.convertTo(wide, CV_64F);
  // Double vertices still give float normals, unlike mesh_concat, which widens its result.
  EXPECT_EQ(vertex_normal(wide, faces(1, 3, {0, 1, 2})).type(), CV_32F);
  // Index 3 is one past the last of three vertices and has to be caught rather than read.
  EXPECT_THROW(vertex_normal(tri, faces(1, 3, {0, 1, 3})), std::out_of_range);
}

TEST(VertexNormal, SameBitsEveryRun) {
  const SphereMesh s = sphere(1.3, 9, 11);
  const cv::Mat a = vertex_normal(s.verts, s.faces), b = vertex_normal(s.verts, s.faces);
  // The norm counts 0 and -0 as equal; the byte comparison after it tells them apart as well.
  // Comparing one block of total() * elemSize() bytes relies on the rows being stored without
  // gaps.
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0);
}

// --- Sphere ----------------------------------------------------------------

TEST(Sphere, WorkedExampleTwoRowsThreeColumns) {
  // Two rows and three columns give one ring between the poles. The ring has 3 + 1 vertices
  // because its first point is repeated at the end, so the total is 1 + 4 + 1 = 6.
  const SphereMesh s = sphere(1, 2, 3, true);
  const double r3 = std::sqrt(3.0) / 2;
  EXPECT_MAT_NEAR(s.verts, rows(6, 3, {0, 0, 1, 1, 0, 0, -0.5, r3, 0, -0.5, -r3, 0, 1, 0, 0, 0, 0, -1}),
                  1e-6);
  // Vertices 1 and 4 share a position but have u = 0 and u = 1. Without the repeated vertex the
  // last column would run its texture backwards from 2/3 to 0.
  EXPECT_MAT_NEAR(s.texcoords, rows(6, 2, {1, 0, 0, 0.5, 1 / 3.0, 0.5, 2 / 3.0, 0.5, 1, 0.5, 0, 1}),
                  1e-6);
  // The triangles at the +z pole come first, then those at the -z pole. The last column ends at
  // vertex 4, not back at vertex 1, which keeps the texture seam intact.
  const Row expected[] = {{1, 2, 0}, {2, 3, 0}, {3, 4, 0}, {1, 5, 2}, {2, 5, 3}, {3, 5, 4}};
  ASSERT_EQ(s.faces.rows, 6);
  for (int f = 0; f < 6; ++f) EXPECT_EQ(faceRow(s.faces, f), expected[f]);
}

TEST(Sphere, CountsPolesNormalsAndWinding) {
  struct Case {
    int rows, cols, v, f;
  };
  // For nonzero sizes there are 2 + (rows - 1) * (cols + 1) vertices and 2 * cols * (rows - 1)
  // faces: 12 x 12 gives 2 + 11 * 13 = 145 and 2 * 12 * 11 = 264. One row leaves just the two
  // poles and no faces. A zero in either size gives an empty mesh, not an error.
  const Case cases[] = {{12, 12, 145, 264}, {16, 16, 257, 480}, {8, 8, 65, 112}, {1, 5, 2, 0},
                        {0, 7, 0, 0},       {7, 0, 0, 0},       {3, 5, 14, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    const SphereMesh s = sphere(1.0, c.rows, c.cols, true);
    EXPECT_EQ(s.verts.rows, c.v);
    EXPECT_EQ(s.faces.rows, c.f);
    EXPECT_EQ(s.texcoords.rows, c.v);
    EXPECT_EQ(s.normals.rows, c.v);
    // Texture coordinates are filled in when the last argument asks for them, and stay empty by
    // default.
    EXPECT_EQ(sphere(1.0, c.rows, c.cols).texcoords.empty(), true);
  }
  // A radius other than 1 makes normals and positions differ, so returning the positions as
  // normals would be noticed.
  const SphereMesh d = sphere(2.5, 12, 12, true);
  EXPECT_LE(dist(vertex(d.verts, 0), {0, 0, 2.5}), 1e-6);
  EXPECT_LE(dist(vertex(d.verts, 144), {0, 0, -2.5}), 1e-6);
  for (int i = 0; i < d.verts.rows; ++i) {
    EXPECT_NEAR(cv::norm(vertex(d.normals, i)), 1.0, 1e-6);
    EXPECT_LE(dist(vertex(d.normals, i), vertex(d.verts, i) / 2.5), 1e-6);
  }
  for (int f = 0; f < d.faces.rows; ++f) {
    const Row r = faceRow(d.faces, f);
    ASSERT_TRUE(r[0] != r[1] && r[1] != r[2] && r[0] != r[2]);
    const cv::Vec3d a = vertex(d.verts, int(r[0])), b = vertex(d.verts, int(r[1])),
                    c = vertex(d.verts, int(r[2]));
    // The sphere is centred on the origin, so a + b + c points outwards through the face. The
    // strict comparison also rejects triangles without area, which the index check above cannot
    // see when two different vertices coincide.
    EXPECT_GT((b - a).cross(c - a).dot(a + b + c), 0) << "face " << f;
  }
  // The seam is doubled: column 0 and column cols of every ring coincide.
  for (int ring = 0; ring < 11; ++ring) {
    // Vertex 0 is the pole and each ring takes cols + 1 = 13 places, so ring 0 is vertices 1 to 13
    // and ring 10 is vertices 131 to 143, just before the second pole at 144.
    const int first = 1 + ring * 13, last = first + 12;
    EXPECT_LE(dist(vertex(d.verts, first), vertex(d.verts, last)), 1e-6);
    EXPECT_EQ(d.texcoords.at<float>(first, 0), 0.0f);
    EXPECT_EQ(d.texcoords.at<float>(last, 0), 1.0f);
  }
  EXPECT_THROW(sphere(1, -1, 4), std::invalid_argument);
  EXPECT_THROW(sphere(1, 4, -2), std::invalid_argument);
}

TEST(SphereUV, AxesAndScale) {
  const cv::Mat pts = rows(6, 3, {0, 1, 0, 1, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1});
  // The expected u follows 0.5 + atan2(x, y) / (2 pi): +y is 0.5, +x is 0.75, -x is 0.25 and -y is
  // 1. Both poles get u = 0.5. Here v is 1 at +z, whereas the coordinates made by sphere() have v
  // = 0 there, so the two mappings are not interchangeable.
  const cv::Mat expected = rows(6, 2, {0.5, 0.5, 0.75, 0.5, 0.25, 0.5, 1, 0.5, 0.5, 1, 0.5, 0});
  EXPECT_MAT_NEAR(get_sphere_uv(pts), expected, 1e-6);
  cv::Mat scaled;
  // Multiplying the points by 3.7 must change nothing, so callers need not normalise them first.
  pts.convertTo(scaled, CV_64F, 3.7);
  EXPECT_MAT_NEAR(get_sphere_uv(scaled), expected, 1e-6);
  EXPECT_THROW(get_sphere_uv(cv::Mat(0, 3, CV_32F)), std::invalid_argument);
}

// --- Cylinder, cube, cone --------------------------------------------------

TEST(Cylinder, OneRowFourColumnsExample) {
  const MeshArrays c = cylinder({1, 1}, 1, 1, 4);
  // The angle runs clockwise seen from +z: +x, -y, -x, +y. The face order below depends on this
  // direction, so reversing it would turn the side faces inwards.
  const cv::Mat ring0 = rows(4, 3, {1, 0, 0, 0, -1, 0, -1, 0, 0, 0, 1, 0});
  const cv::Mat ring1 = rows(4, 3, {1, 0, 1, 0, -1, 1, -1, 0, 1, 0, 1, 1});
  EXPECT_MAT_NEAR(c.verts.rowRange(0, 4), ring0, 1e-6);
  EXPECT_MAT_NEAR(c.verts.rowRange(4, 8), ring1, 1e-6);
  // The cap rings are exact copies of the end rings, top first and then bottom, followed by the
  // bottom and top centres. As vertex_normal sums over the faces that share a vertex, separate
  // copies keep the cap and side normals from mixing at the rim.
  EXPECT_MAT_NEAR(c.verts.rowRange(8, 12), c.verts.rowRange(4, 8), 0);
  EXPECT_MAT_NEAR(c.verts.rowRange(12, 16), c.verts.rowRange(0, 4), 0);
  EXPECT_MAT_NEAR(c.verts.rowRange(16, 18), rows(2, 3, {0, 0, 0, 0, 0, 1}), 0);
  // The first triangle of each column comes first, then the second of each column, then the bottom
  // cap and the top cap. The caps run round in opposite directions so that both face outwards.
  // Column 3 wraps to column 0, as in {3, 7, 0}.
  const Row expected[] = {{0, 4, 1},    {1, 5, 2},    {2, 6, 3},    {3, 7, 0},
                          {4, 5, 1},    {5, 6, 2},    {6, 7, 3},    {7, 4, 0},
                          {12, 13, 16}, {13, 14, 16}, {14, 15, 16}, {15, 12, 16},
                          {9, 8, 17},   {10, 9, 17},  {11, 10, 17}, {8, 11, 17}};
  ASSERT_EQ(c.faces.rows, 16);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(faceRow(c.faces, f), expected[f]) << "face " << f;
}

TEST(Cylinder, CountsConesOffsetsAndErrors) {
  for (const auto& [r, n] : {std::pair{0, 5}, {1, 12}, {3, 1}, {2, 7}}) {
    const MeshArrays c = cylinder(1.0, 2.0, r, n);
    // There are r + 1 side rings, two cap rings and two centres, hence (r + 3) * n + 2. Each
    // column has 2r side triangles and 2 cap triangles. With r = 1 and n = 12 that is 50 vertices
    // and 48 faces.
    EXPECT_EQ(c.verts.rows, (r + 3) * n + 2);
    EXPECT_EQ(c.faces.rows, 2 * n * (r + 1));
  }
  const MeshArrays d = cylinder();
  EXPECT_EQ(d.verts.rows, 50);
  EXPECT_EQ(d.faces.rows, 48);
  EXPECT_GT(signedVolume(d.verts, d.faces), 0);
  // A single radius is the pair of it.
  EXPECT_MAT_NEAR(cylinder(2).verts, cylinder({2, 2}).verts, 0);
  // A cone: the top ring and the top cap ring sit on the apex.
  const MeshArrays cone_ = cylinder({0.7, 0}, 1.5, 1, 6);
  // With one row of six columns, ring 1 is vertices 6 to 11 and the top cap ring 12 to 17. The
  // triangles that collapse at the apex are kept, so the face count below is the same as for a
  // full cylinder.
  for (int i = 6; i < 18; ++i) EXPECT_LE(dist(vertex(cone_.verts, i), {0, 0, 1.5}), 1e-6);
  EXPECT_EQ(cone_.faces.rows, 24);
  // rows 0: a closed cone of one ring.
  const MeshArrays flat = cylinder({1, 3}, 2, 0, 5);
  EXPECT_EQ(flat.verts.rows, 17);
  EXPECT_LE(dist(vertex(flat.verts, 0), {1, 0, 0}), 1e-6);
  // Offsets: ring 2 vertex j sits at the angle of ring 0 vertex j - 1.
  const MeshArrays off = cylinder(1.0, 1.0, 2, 4, true);
  for (int j = 0; j < 4; ++j) {
    // Ring 2 begins at vertex 2 * 4 = 8, and (j + 3) % 4 is j - 1 wrapped round. Only x and y are
    // compared, since the two rings lie at different heights.
    const cv::Vec3d a = vertex(off.verts, 8 + j), b = vertex(off.verts, (j + 3) % 4);
    EXPECT_LE(std::hypot(a[0] - b[0], a[1] - b[1]), 1e-6);
  }
  // The offset moves vertices and leaves the indices as they were.
  EXPECT_MAT_NEAR(off.faces, cylinder(1.0, 1.0, 2, 4).faces, 0);
  // Zero columns throw here, while sphere() answers zero columns with an empty mesh.
  EXPECT_THROW_MSG(cylinder(1.0, 1.0, 1, 0), std::domain_error, "float division by zero");
  EXPECT_THROW(cylinder(1.0, 1.0, -1, 4), std::invalid_argument);
}

TEST(Cube, TableScalesAndWinding) {
  const TriangleList unit = cube(1, 1, 1);
  // Twelve triangles with three corners of their own each: there is no index array, and shared
  // corners are repeated.
  EXPECT_EQ(unit.verts.rows, 36);
  EXPECT_EQ(unit.normals.rows, 36);
  EXPECT_EQ(unit.texcoords.cols, 2);
  EXPECT_MAT_NEAR(unit.verts.row(13), rows(1, 3, {-0.5, 0.5, -0.5}), 0);
  EXPECT_MAT_NEAR(unit.texcoords.row(19), rows(1, 2, {0, 1}), 0);
  const TriangleList box = cube(2, 4, 6);
  for (int r = 0; r < 36; ++r) {
    const cv::Vec3d p = vertex(box.verts, r);
    // The half sizes 1, 2 and 3 are exact in float, so the corners can be compared without a
    // tolerance.
    EXPECT_EQ(cv::Vec3d(std::abs(p[0]), std::abs(p[1]), std::abs(p[2])), cv::Vec3d(1, 2, 3));
  }
  EXPECT_MAT_NEAR(box.normals, unit.normals, 0);
  EXPECT_MAT_NEAR(box.texcoords, unit.texcoords, 0);
  for (int t = 0; t < 12; ++t) {
    const cv::Vec3d a = vertex(box.verts, 3 * t), b = vertex(box.verts, 3 * t + 1),
                    c = vertex(box.verts, 3 * t + 2);
    // The stored normal has to agree with the direction the corners wind in, which is checked by
    // the sign and not by the length.
    const cv::Vec3d n = (b - a).cross(c - a);
    EXPECT_GT(n.dot(vertex(box.normals, 3 * t)), 0) << "triangle " << t;
  }
  // A negative size flips the x coordinates but leaves the normals as they are for the unit cube,
  // so they do not follow the mirrored geometry.
  const TriangleList mirrored = cube(-1, 1, 1);
  EXPECT_EQ(mirrored.verts.at<float>(0, 0), 0.5f);
  EXPECT_MAT_NEAR(mirrored.normals, unit.normals, 0);
}

TEST(Cone, RimApexAndFaces) {
  // The default is 12 slices: rim vertices 0 to 11, the apex at 12 and the base centre at 13, with
  // a side and a base triangle for each slice.
  const MeshArrays c = cone(1, 2);
  EXPECT_EQ(c.verts.rows, 14);
  EXPECT_EQ(c.faces.rows, 24);
  EXPECT_LE(dist(vertex(c.verts, 0), {1, 0, 0}), 1e-7);
  EXPECT_LE(dist(vertex(c.verts, 12), {0, 0, 2}), 0);
  EXPECT_LE(dist(vertex(c.verts, 13), {0, 0, 0}), 0);
  // pi taken as 3.14159: the quarter and half turns miss their axes.
  EXPECT_NEAR(c.verts.at<float>(3, 0), 1.3268e-6, 1e-9);
  EXPECT_NEAR(c.verts.at<float>(6, 1), 2.6536e-6, 1e-9);
  // Side and base triangles alternate slice by slice, and the last slice wraps from rim vertex 11
  // to 0.
  EXPECT_EQ(faceRow(c.faces, 0), (Row{0, 1, 12}));
  EXPECT_EQ(faceRow(c.faces, 1), (Row{0, 13, 1}));
  EXPECT_EQ(faceRow(c.faces, 22), (Row{11, 0, 12}));
  EXPECT_EQ(faceRow(c.faces, 23), (Row{11, 13, 0}));
  const Row three[] = {{0, 1, 3}, {0, 4, 1}, {1, 2, 3}, {1, 4, 2}, {2, 0, 3}, {2, 4, 0}};
  // Slice counts below three, negative ones included, produce the three-slice cone instead of an
  // error.
  for (int slices : {3, 2, 1, 0, -4}) {
    const MeshArrays t = cone(1, 1, slices);
    ASSERT_EQ(t.verts.rows, 5);
    for (int f = 0; f < 6; ++f) EXPECT_EQ(faceRow(t.faces, f), three[f]);
  }
  EXPECT_GT(signedVolume(c.verts, c.faces), 0);
}

// --- Arrows ---------------------------------------------------------------

cv::Mat block(const ArrowPlacement& p, int k) {
  // transforms holds n matrices of 4 x 4 floats, and ptr(k) is the start of the k-th. The
  // const_cast is needed because this cv::Mat constructor takes a non-const pointer; the clone
  // gives the block its own memory, so it stays valid after p is gone.
  return cv::Mat(4, 4, CV_32F, const_cast<uchar*>(p.transforms.ptr(k))).clone();
}

TEST(DirectionMatrixs, Table) {
  struct Case {
    const char* what;
    cv::Mat start, end;
    bool to_ends;
    cv::Mat expected;
    double length;
  };
  // Rows 0 to 2 are the frame's axes u, v and d, with d along the arrow, and row 3 is the anchor,
  // so points multiply from the left as row vectors. The general formulas divide by 1 + d_z, which
  // is 0 for an arrow along -z, so that direction has a fixed frame. Arrows shorter than 0.001 get
  // the identity rotation but still report their real length.
  const Case cases[] = {
      {"along +z", rows(1, 3, {0, 0, 0}), rows(1, 3, {0, 0, 2}), true,
       rows(4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1}), 2},
      {"anchored at the start", rows(1, 3, {0, 0, 0}), rows(1, 3, {0, 0, 2}), false,
       rows(4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 2},
      {"along +x", rows(1, 3, {0, 0, 0}), rows(1, 3, {3, 0, 0}), true,
       rows(4, 4, {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 3, 0, 0, 1}), 3},
      {"along +y", rows(1, 3, {0, 0, 0}), rows(1, 3, {0, 5, 0}), true,
       rows(4, 4, {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 5, 0, 1}), 5},
      {"along -z", rows(1, 3, {1, 1, 3}), rows(1, 3, {1, 1, 0}), true,
       rows(4, 4, {0, -1, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 1, 1, 0, 1}), 3},
      {"start equals end", rows(1, 3, {2, 2, 2}), rows(1, 3, {2, 2, 2}), true,
       rows(4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 2, 2, 1}), 0},
      {"shorter than 0.001", rows(1, 3, {0, 0, 0}), rows(1, 3, {0.0005, 0, 0}), true,
       rows(4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.0005, 0, 0, 1}), 0.0005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ArrowPlacement p = direction_matrixs(c.start, c.end, c.to_ends);
    // rows is -1 on a cv::Mat of three dimensions, so the arrow count has to come from size[0].
    ASSERT_EQ(p.transforms.size[0], 1);
    EXPECT_MAT_NEAR(block(p, 0), c.expected, 1e-6);
    EXPECT_NEAR(p.arrow_lens.at<float>(0), c.length, 1e-7);
  }
  // Exactly 0.001 long is not degenerate (double points).
  const ArrowPlacement exact =
      direction_matrixs(rows(1, 3, {0, 0, 0}, CV_64F), rows(1, 3, {0.001, 0, 0}, CV_64F));
  // The lengths take the depth of the points, while the transforms are read as float in either
  // case.
  EXPECT_EQ(exact.arrow_lens.type(), CV_64F);
  EXPECT_NEAR(block(exact, 0).at<float>(2, 0), 1.0, 1e-6);
  // d_z just above the threshold takes the general formulas.
  const double dz = -0.99998, dx = std::sqrt(1 - dz * dz);
  const ArrowPlacement near =
      direction_matrixs(rows(1, 3, {0, 0, 0}, CV_64F), rows(1, 3, {dx, 0, dz}, CV_64F));
  // Here 1 + dz is 0.00002 and dx * dx / (1 + dz) equals 1 - dz = 1.99998, so the entry is about
  // -0.99998. The fixed frame for -z has 0 in this place, which shows that the branch was not
  // taken.
  EXPECT_NEAR(block(near, 0).at<float>(0, 0), 1 - dx * dx / (1 + dz), 1e-4);
}

TEST(DirectionMatrixs, ManyArrowsAreOrthonormalAndPaired) {
  cv::Mat starts(7, 3, CV_32F), ends(7, 3, CV_32F);
  cv::randu(starts, -2.0, 2.0);
  cv::randu(ends, -2.0, 2.0);
  const ArrowPlacement p = direction_matrixs(starts, ends);
  ASSERT_EQ(p.transforms.size[0], 7);
  EXPECT_EQ(p.arrow_lens.type(), CV_32F);
  for (int k = 0; k < 7; ++k) {
    const cv::Mat b = block(p, k);
    const cv::Vec3d u(b.at<float>(0, 0), b.at<float>(0, 1), b.at<float>(0, 2));
    const cv::Vec3d v(b.at<float>(1, 0), b.at<float>(1, 1), b.at<float>(1, 2));
    const cv::Vec3d d(b.at<float>(2, 0), b.at<float>(2, 1), b.at<float>(2, 2));
    const cv::Vec3d arrow = vertex(ends, k) - vertex(starts, k);
    EXPECT_NEAR(p.arrow_lens.at<float>(k), cv::norm(arrow), 1e-5);
    EXPECT_LE(cv::norm(d - arrow / cv::norm(arrow)), 1e-5);
    // u x v = d means that the frame is right-handed, so the transform rotates a mesh without
    // mirroring it and its faces stay outwards.
    EXPECT_LE(cv::norm(u.cross(v) - d), 1e-5);
    EXPECT_NEAR(u.dot(v), 0, 1e-5);
    // The anchor is the end point itself, not start plus direction times length, so it must match
    // without rounding.
    EXPECT_LE(dist({b.at<float>(3, 0), b.at<float>(3, 1), b.at<float>(3, 2)}, vertex(ends, k)), 0);
    EXPECT_EQ(b.at<float>(3, 3), 1.0f);
  }
  // One start point pairs with every end; anchors at the ends only.
  const ArrowPlacement fan = direction_matrixs(rows(1, 3, {0, 0, 0}), ends);
  EXPECT_EQ(fan.transforms.size[0], 7);
  EXPECT_THROW(direction_matrixs(rows(1, 3, {0, 0, 0}), ends, false), std::invalid_argument);
  // A flat run of 3n values is n points.
  EXPECT_EQ(direction_matrixs(starts.reshape(1, 1), ends.reshape(1, 1)).transforms.size[0], 7);
  // Only a single start is spread over the ends; two starts against seven ends is an error.
  EXPECT_THROW(direction_matrixs(starts.rowRange(0, 2), ends), std::invalid_argument);
  EXPECT_THROW(direction_matrixs(rows(1, 2, {0, 0}), rows(1, 2, {1, 1})), std::invalid_argument);
  // No arrows is valid input and gives an empty result, which still has a first dimension to ask
  // for.
  const ArrowPlacement none = direction_matrixs(cv::Mat(0, 3, CV_32F), cv::Mat(0, 3, CV_32F));
  EXPECT_EQ(none.transforms.size[0], 0);
  EXPECT_EQ(none.arrow_lens.total(), 0u);
}

TEST(ArrowMesh, DefaultsAndGivenSizes) {
  const MeshArrays a = arrow_mesh();
  // The shaft is a cylinder of 12 columns with 50 vertices and 48 faces. The head is a cone of 20
  // columns with 4 * 20 + 2 = 82 vertices and 2 * 20 * 2 = 80 faces. Together they make 132 and
  // 128.
  ASSERT_EQ(a.verts.rows, 132);
  ASSERT_EQ(a.faces.rows, 128);
  // The -7.3e-18 is 0.03 times what the sine of a full turn leaves in double precision. It is far
  // below the tolerance, so an exact 0 would pass too.
  EXPECT_LE(dist(vertex(a.verts, 0), {0.03, -7.3e-18, 0}), 1e-9);
  EXPECT_LE(dist(vertex(a.verts, 3), {-5.5e-18, -0.03, 0}), 1e-9);
  EXPECT_LE(dist(vertex(a.verts, 48), {0, 0, 0}), 0);
  EXPECT_EQ(a.verts.at<float>(49, 2), 0.9f);
  EXPECT_EQ(a.verts.at<float>(50, 2), 0.9f);
  EXPECT_NEAR(a.verts.at<float>(50, 0), 0.06, 1e-8);
  EXPECT_EQ(a.verts.at<float>(130, 2), 0.9f);
  EXPECT_EQ(a.verts.at<float>(131, 2), 1.0f);
  // Head indices are shifted by 50 and head faces start at row 48. The listed rows open the groups
  // in the cylinder's order: side, second side triangles, bottom cap, top cap, first for the shaft
  // and then for the head; row 127 is the last.
  const std::pair<int, Row> listed[] = {{0, {0, 12, 1}},      {12, {12, 13, 1}},
                                        {24, {36, 37, 48}},   {36, {25, 24, 49}},
                                        {48, {50, 70, 51}},   {68, {70, 71, 51}},
                                        {88, {110, 111, 130}}, {108, {91, 90, 131}},
                                        {127, {90, 109, 131}}};
  for (const auto& [row, expected] : listed) EXPECT_EQ(faceRow(a.faces, row), expected) << row;
  // The shaft is a 12-sided prism, 3 * 0.03^2 * 0.9 = 0.00243. The head is a 20-sided pyramid, 10
  // * 0.06^2 * sin(18 deg) * 0.1 / 3 = 0.000371. Their sum is 0.002801.
  EXPECT_NEAR(signedVolume(a.verts, a.faces), 0.0028008, 1e-6);
  // The arguments are length, shaft radius, head radius as a multiple of the shaft's, and the
  // head's share of the length. So the head is 0.5 * 3 = 1.5 wide in radius and begins at 2 * (1 -
  // 0.25) = 1.5.
  const MeshArrays big = arrow_mesh(2, 0.5, 3, 0.25);
  EXPECT_NEAR(big.verts.at<float>(12, 2), 1.5, 1e-6);
  EXPECT_LE(dist(vertex(big.verts, 50), {1.5, 0, 1.5}), 1e-6);
  EXPECT_LE(dist(vertex(big.verts, 131), {0, 0, 2}), 1e-6);
  // A head share of 1 leaves a shaft of height 0. Its 50 vertices stay in the mesh, flat at z = 0,
  // so the indices of the head do not move.
  const MeshArrays all_head = arrow_mesh(1.2, 0.03, 2, 1);
  for (int r = 0; r < 50; ++r) EXPECT_EQ(all_head.verts.at<float>(r, 2), 0.0f);
  EXPECT_LE(dist(vertex(all_head.verts, 131), {0, 0, 1.2}), 1e-6);
}

TEST(AxisMesh, ThreeColouredArrows) {
  const AxisMesh m = axis_mesh();
  const MeshArrays a = arrow_mesh();
  ASSERT_EQ(m.verts.rows, 396);
  EXPECT_EQ(m.verts.type(), CV_64F);
  ASSERT_EQ(m.faces.rows, 384);
  ASSERT_EQ(m.color.rows, 396);
  EXPECT_EQ(m.color.type(), CV_32S);
  // The arrows are stored in the order x, y, z with 132 vertices each, so the tips are at 131, 131
  // + 132 and 131 + 264.
  EXPECT_LE(dist(vertex(m.verts, 131), {1, 0, 0}), 1e-7);
  EXPECT_LE(dist(vertex(m.verts, 263), {0, 1, 0}), 1e-7);
  EXPECT_LE(dist(vertex(m.verts, 395), {0, 0, 1}), 1e-7);
  EXPECT_LE(dist(vertex(m.verts, 0), {0, -7.3e-18, -0.03}), 1e-9);
  EXPECT_LE(dist(vertex(m.verts, 132), {0.03, 0, 7.3e-18}), 1e-9);
  // Each arrow's indices are shifted by the vertices before it: the arrow's first face {0, 12, 1}
  // becomes {132, 144, 133} and {264, 276, 265}.
  EXPECT_EQ(faceRow(m.faces, 128), (Row{132, 144, 133}));
  EXPECT_EQ(faceRow(m.faces, 256), (Row{264, 276, 265}));
  EXPECT_EQ(faceRow(m.faces, 383), (Row{354, 373, 395}));
  const std::pair<int, cv::Vec4i> colours[] = {{0, {1, 0, 0, 1}},   {131, {1, 0, 0, 1}},
                                               {132, {0, 1, 0, 1}}, {263, {0, 1, 0, 1}},
                                               {264, {0, 0, 1, 1}}, {395, {0, 0, 1, 1}}};
  for (const auto& [row, c] : colours) EXPECT_EQ(m.color.at<cv::Vec4i>(row), c) << row;
  EXPECT_MAT_NEAR(m.verts.rowRange(264, 396), a.verts, 0);
  // The rotations only exchange and negate the arrow's values.
  for (int r = 0; r < 132; ++r) {
    const cv::Vec3d p = vertex(a.verts, r);
    // (x, y, z) goes to (z, y, -x) for the x arrow and to (x, z, -y) for the y arrow. Both are
    // proper quarter turns, so the faces keep winding outwards, and no sine or cosine is involved
    // that could round, hence the exact comparison.
    EXPECT_EQ(vertex(m.verts, r), cv::Vec3d(p[2], p[1], -p[0]) + cv::Vec3d(0, 0, 0));
    EXPECT_EQ(vertex(m.verts, 132 + r), cv::Vec3d(p[0], p[2], -p[1]) + cv::Vec3d(0, 0, 0));
  }
}

// --- Plane, surface, grid ----------------------------------------------------

TEST(Plane, TwoByOne) {
  const TriangleList p = plane(2, 1);
  // Two counter-clockwise triangles seen from +z, centred on the origin. The corners on the
  // diagonal are repeated because there is no index array.
  EXPECT_MAT_NEAR(p.verts, rows(6, 3, {-1, -0.5, 0, 1, -0.5, 0, 1, 0.5, 0, 1, 0.5, 0, -1, 0.5, 0, -1, -0.5, 0}), 0);
  EXPECT_MAT_NEAR(p.normals, rows(6, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}), 0);
  EXPECT_MAT_NEAR(p.texcoords, rows(6, 2, {0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0}), 0);
}

TEST(Surface, WorkedExampleAndGrids) {
  cv::Mat z = rows(2, 3, {0, 3, 6, 3, 6, 9});
  // The heights are multiplied by extent over column count, here 2 / 3, so 9 becomes 6. Row 0 lies
  // at +y and the rows go down from there.
  const MeshArrays s = surface(z, {2, 1});
  EXPECT_MAT_NEAR(s.verts, rows(6, 3, {-1, 0.5, 0, 0, 0.5, 2, 1, 0.5, 4, -1, -0.5, 2, 0, -0.5, 4, 1, -0.5, 6}),
                  1e-6);
  const Row expected[] = {{0, 3, 1}, {1, 4, 2}, {3, 4, 1}, {4, 5, 2}};
  for (int f = 0; f < 4; ++f) EXPECT_EQ(faceRow(s.faces, f), expected[f]);
  // The scaling is done in the caller's map, which is why z is not const. Passing the same map
  // again would scale it a second time.
  EXPECT_MAT_NEAR(z, rows(2, 3, {0, 2, 4, 2, 4, 6}), 1e-6);
  cv::Mat z3 = cv::Mat::zeros(3, 3, CV_32F);
  const MeshArrays s3 = surface(z3, {1, 1});
  // The second band starts at vertex 3, the column count, and at face 4. Within a band the first
  // triangles of the columns precede the second ones.
  const Row band1[] = {{3, 6, 4}, {4, 7, 5}, {6, 7, 4}, {7, 8, 5}};
  ASSERT_EQ(s3.faces.rows, 8);
  for (int f = 0; f < 4; ++f) EXPECT_EQ(faceRow(s3.faces, 4 + f), band1[f]);
  // Columns and rows spread over the extents, heights scaled by x / w.
  cv::Mat z34(3, 4, CV_64F, cv::Scalar(1));
  const MeshArrays s34 = surface(z34, {3, 2});
  // Four columns span the extent 3 in three steps of 1, while the height factor divides by the
  // four columns and is 0.75.
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(s34.verts.at<float>(j, 0), -1.5 + j, 1e-6);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s34.verts.at<float>(4 * i, 1), 1 - i, 1e-6);
  EXPECT_EQ(z34.at<double>(2, 3), 0.75);
  for (int f = 0; f < s34.faces.rows; ++f) {
    const Row r = faceRow(s34.faces, f);
    const cv::Vec3d a = vertex(s34.verts, int(r[0])), b = vertex(s34.verts, int(r[1])),
                    c = vertex(s34.verts, int(r[2]));
    EXPECT_GT((b - a).cross(c - a)[2], 0);  // counter-clockwise from +z
  }
}

TEST(Surface, FailuresAndWhatTheyLeaveInTheMap) {
  struct Case {
    const char* what;
    cv::Mat map;
    const char* error;  // the exception's kind
    bool scaled;
  };
  cv::Mat ints(3, 3, CV_32S, cv::Scalar(6));
  // The scaled flag records whether the heights had already been multiplied when the call failed.
  // Single rows and columns are turned down after the scaling; integer or three-channel maps
  // before it. Without columns the factor itself would divide by zero.
  const Case cases[] = {
      {"one row", cv::Mat(1, 5, CV_32F, cv::Scalar(5)), "runtime", true},
      {"one column", cv::Mat(4, 1, CV_32F, cv::Scalar(5)), "runtime", true},
      {"no rows", cv::Mat(0, 5, CV_32F), "invalid", true},
      {"no columns", cv::Mat(5, 0, CV_32F), "domain", false},
      {"integer heights", ints, "invalid", false},
      {"three channels", cv::Mat(3, 3, CV_32FC3, cv::Scalar(5, 5, 5)), "invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This copies the header only, so surface() writes to the pixels that map refers to. The
    // reference copy has to be a real clone taken before the call.
    cv::Mat map = c.map;  // (a clone of an empty Mat would lose its shape)
    const cv::Mat before = map.total() ? map.clone() : map;
    std::string kind = "none";
    // domain_error and invalid_argument derive from logic_error, so the runtime_error handler
    // cannot take them. If nothing is thrown, kind stays "none" and the comparison below fails.
    try {
      surface(map, {2.5, 1});
    } catch (const std::domain_error&) {
      kind = "domain";
    } catch (const std::invalid_argument&) {
      kind = "invalid";
    } catch (const std::runtime_error& e) {
      kind = "runtime";
      EXPECT_STREQ(e.what(), "cols or rows is zero");
    }
    EXPECT_EQ(kind, c.error);
    if (map.total() == 0) continue;
    if (c.scaled) {
      // The factor is 2.5 over the column count: the one-row map ends at 5 * 2.5 / 5 = 2.5 and the
      // one-column map at 12.5.
      EXPECT_NEAR(map.at<float>(0, 0), 5 * 2.5 / map.cols, 1e-6);
    } else {
      EXPECT_EQ(cv::norm(map.reshape(1, 1), before.reshape(1, 1), cv::NORM_INF), 0);
    }
  }
}

TEST(Grid3d, QuadsAndShapes) {
  // Eighteen values reshaped to three channels and three rows are a 3 x 2 grid of points.
  const cv::Mat g32 = rows(3, 6, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0}, CV_64F)
                          .reshape(3, 3);  // 3 x 2 points
  const MeshArrays g = grid3d(g32);
  EXPECT_EQ(g.verts.type(), CV_32F);
  EXPECT_EQ(g.verts.rows, 6);
  EXPECT_LE(dist(vertex(g.verts, 5), {1, 2, 0}), 0);
  ASSERT_EQ(g.faces.size(), cv::Size(4, 2));
  // Point (r, c) has index 2r + c, and a quad goes down a row, across a column and back up: 0, 2,
  // 3, 1.
  EXPECT_EQ(faceRow(g.faces, 0), (Row{0, 2, 3, 1}));
  EXPECT_EQ(faceRow(g.faces, 1), (Row{2, 4, 5, 3}));
  // The same points may come as a three-dimensional array whose last size is 3. A single row of
  // points has no quads, but the face array still has four columns.
  const int sizes[] = {1, 4, 3};
  const MeshArrays line = grid3d(cv::Mat(3, sizes, CV_32F, cv::Scalar(1)));
  EXPECT_EQ(line.verts.rows, 4);
  EXPECT_EQ(line.faces.size(), cv::Size(4, 0));
  EXPECT_THROW(grid3d(cv::Mat(3, 4, CV_32F)), std::invalid_argument);
  EXPECT_THROW(grid3d(cv::Mat(3, 4, CV_32FC2)), std::invalid_argument);
}

// --- Splines -----------------------------------------------------------------

TEST(CubicSpline, WorkedExamplesAndEdges) {
  const SplineSamples s = cubic_spline(rows(3, 1, {0, 1, 2}, CV_64F), rows(3, 1, {0, 1, 0}, CV_64F), 5);
  EXPECT_MAT_NEAR(s.t_new, rows(5, 1, {0, 0.5, 1, 1.5, 2}, CV_64F), 0);
  // With zero curvature at both ends, the middle second derivative is -3. At t = 0.5 the chord
  // gives 0.5 and the curvature adds 3/16, which makes 0.6875.
  EXPECT_MAT_NEAR(s.values_fit, rows(5, 1, {0, 0.6875, 1, 0.6875, 0}, CV_64F), 1e-12);
  const SplineSamples line = cubic_spline(rows(2, 1, {0, 2}, CV_64F), rows(2, 1, {1, 5}, CV_64F), 5);
  EXPECT_MAT_NEAR(line.values_fit, rows(5, 1, {1, 2, 3, 4, 5}, CV_64F), 1e-12);
  const SplineSamples knot = cubic_spline(rows(3, 1, {0, 1, 3}, CV_64F), rows(3, 1, {0, 2, 2}, CV_64F), 4);
  EXPECT_EQ(knot.values_fit.at<double>(1), 2.0);  // exactly, from the piece on its right
  // The second derivative at the knot t = 1 is -2, so the middle of the piece from 1 to 3 lies 0.5
  // above the chord at 2.
  EXPECT_NEAR(knot.values_fit.at<double>(2), 2.5, 1e-12);
  // A single sample falls on the first knot.
  const SplineSamples one = cubic_spline(rows(3, 1, {0, 1, 3}, CV_64F), rows(3, 1, {4, 2, 2}, CV_64F), 1);
  EXPECT_MAT_NEAR(one.values_fit, rows(1, 1, {4}, CV_64F), 0);
  EXPECT_EQ(cubic_spline(rows(2, 1, {0, 1}, CV_64F), rows(2, 1, {0, 1}, CV_64F), 0).t_new.total(), 0u);
  EXPECT_THROW(cubic_spline(cv::Mat(), cv::Mat(), 4), std::out_of_range);
  EXPECT_THROW(cubic_spline(rows(2, 1, {0, 1}), rows(2, 1, {0, 1}), -1), std::invalid_argument);
  EXPECT_THROW(cubic_spline(rows(2, 1, {0, 1}), rows(3, 1, {0, 1, 2}), 4), std::invalid_argument);
  // Equal neighbours around an interior row leave it all zero.
  EXPECT_THROW_MSG(cubic_spline(rows(4, 1, {0, 1, 1, 1}, CV_64F), rows(4, 1, {0, 1, 2, 3}, CV_64F), 4),
                   std::runtime_error, "Singular matrix");
}

TEST(CubicSpline, MatchesScipysNaturalSpline) {
  TAVIX_REQUIRE_NUMPY();
  cv::Mat t(9, 1, CV_64F), v(9, 1, CV_64F);
  cv::randu(v, -3.0, 3.0);
  double acc = 0;
  // The steps are 0.1 plus a multiple of 0.37 from 0 to 4, between 0.1 and 1.58: uneven, but
  // strictly increasing, as scipy's CubicSpline demands.
  for (int i = 0; i < 9; ++i) t.at<double>(i) = acc += 0.1 + 0.37 * ((i * 7) % 5);
  cv::Mat t32, v32;
  t.convertTo(t32, CV_32F);
  v.convertTo(v32, CV_32F);
  ::tavixsdk::test::NumpyScript py;
  py.put("t", t);
  py.put("v", v);
  py.put("t32", t32);
  py.put("v32", v32);
  // The reference computes in float64 for both inputs, so the float run compares cubic_spline with
  // a double result made from the same float samples. That is why its tolerance is 1e-5 and not
  // 1e-9.
  py.run(R"(
from scipy.interpolate import CubicSpline
for suffix in ['', '32']:
    t = np.load('t' + suffix + '.npy').ravel().astype(np.float64)
    v = np.load('v' + suffix + '.npy').ravel().astype(np.float64)
    x = np.linspace(t[0], t[-1], 23)
    np.save('fit' + suffix + '.npy', CubicSpline(t, v, bc_type='natural')(x))
)");
  EXPECT_MAT_NEAR(cubic_spline(t, v, 23).values_fit, py.get("fit"), 1e-9);
  EXPECT_MAT_NEAR(cubic_spline(t32, v32, 23).values_fit, py.get("fit32"), 1e-5);
}

TEST(FitSplineCurve, OrderDuplicatesAndReference) {
  const cv::Mat pts = rows(4, 3, {1, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0});
  const cv::Mat expected = rows(5, 3, {0, 0, 0, 0.5, 0, 0, 1, 0, 0, 1.5, 0, 0, 2, 0, 0});
  // The points are sorted and repeats dropped, which leaves x = 0, 1, 2, and the curve is sampled
  // at even steps of the length along them. The input order therefore has no influence, as the
  // reversed copy shows.
  EXPECT_MAT_NEAR(fit_3d_spline_curve(pts, 5), expected, 1e-6);
  cv::Mat reversed;
  cv::flip(pts, reversed, 0);
  EXPECT_MAT_NEAR(fit_3d_spline_curve(reversed, 5), expected, 1e-6);
  // The two points are 5 apart, and the middle sample at length 2.5 is their midpoint. Double
  // input still gives a float curve.
  const cv::Mat two = fit_3d_spline_curve(rows(2, 3, {0, 0, 0, 3, 4, 0}, CV_64F), 3);
  EXPECT_EQ(two.type(), CV_32F);
  EXPECT_MAT_NEAR(two, rows(3, 3, {0, 0, 0, 1.5, 2, 0, 3, 4, 0}), 1e-6);
  EXPECT_EQ(fit_3d_spline_curve(pts).rows, 100);
  EXPECT_EQ(fit_3d_spline_curve(pts, 0).size(), cv::Size(3, 0));
  // One distinct point is the whole curve; no points give zeros.
  EXPECT_MAT_NEAR(fit_3d_spline_curve(rows(2, 3, {1, 2, 3, 1, 2, 3}), 4), rows(4, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}), 0);
  EXPECT_MAT_NEAR(fit_3d_spline_curve(cv::Mat(0, 3, CV_32F), 2), cv::Mat::zeros(2, 3, CV_32F), 0);
  EXPECT_THROW(fit_3d_spline_curve(pts, -2), std::invalid_argument);
}

TEST(FitSplineCurve, MatchesScipyOnAShuffledProfile) {
  TAVIX_REQUIRE_NUMPY();
  // A quarter ellipse with repeated points, shuffled.
  std::vector<float> values;
  for (int k = 0; k < 41; ++k) {
    // 37 is prime, so k = 0 to 36 reaches each i once and the last four k repeat 0, 17, 34 and 14.
    // The x coordinate grows with i, so sorting the points puts them back in order along the
    // ellipse.
    const int i = (k * 17) % 37;  // some twice, in no order
    const double s = i / 36.0 * std::numbers::pi / 2;
    values.insert(values.end(), {float(1.7 * std::sin(s)), float(0.9 + 0.01 * i), float(1.5 + 3 * std::cos(s))});
  }
  const cv::Mat pts = cv::Mat(values, true).reshape(1, 41);
  ::tavixsdk::test::NumpyScript py;
  py.put("pts", pts);
  // np.unique with axis=0 sorts the rows by x, then y, then z and drops repeats. The summed
  // distances between neighbours are the parameter, and each coordinate gets a natural spline of
  // its own over it.
  py.run(R"(
from scipy.interpolate import CubicSpline
p = np.unique(np.load('pts.npy'), axis=0)
d = np.linalg.norm(np.diff(p, axis=0), axis=1)
t = np.concatenate([[0], np.cumsum(d)]).astype(np.float64)
x = np.linspace(t[0], t[-1], 60)
np.save('curve.npy', np.stack([CubicSpline(t, p[:, j].astype(np.float64), bc_type='natural')(x) for j in range(3)], axis=1))
)");
  EXPECT_MAT_NEAR(fit_3d_spline_curve(pts, 60), py.get("curve"), 1e-5);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
