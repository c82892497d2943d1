/*
 * Builds dome and wedge gel models from data files and checks what comes out: mesh arrays, surface
 * triangles, node and marker axes, and force resultants. The fixture loads the dome's arrays once
 * for the suite; a test that needs a different mesh replaces arrays in a copy, writes that to its
 * own directory and passes the path to make, so edits go through the same file reading as the
 * shipped data. Nodes are numbered layer by layer, then row by row: with layers of 35 x 20, top
 * node k lies at row k / 20, column k % 20, and the node below it is k + 700.
 */
#include "tavixsdk/orvo/fem/fem.h"

#include <cmath>
#include <numeric>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::array;
using test::domePath;
using test::get;
using test::readArrays;
using test::trackerGrid;
using test::with;
using test::without;
using utils::DType;
namespace npy = utils::npy;

using test::kFrame;

class FemModelTest : public ::testing::Test {
 protected:
  // Read once before the suite's first test and owned through a raw pointer until
  // TearDownTestSuite deletes it, so a test must not keep references into it beyond the suite.
  static void SetUpTestSuite() { dome_ = new npy::NamedArrays(readArrays(domePath())); }
  static void TearDownTestSuite() {
    delete dome_;
    dome_ = nullptr;
  }
  // The dome's arrays written to a file of this test's own.
  std::filesystem::path write(const npy::NamedArrays& arrays) {
    // The counter gives each call a new name, m0.npz, m1.npz and so on, so a test that writes many
    // variants does not overwrite an earlier one.
    const auto p = dir_.path() / ("m" + std::to_string(count_++) + ".npz");
    npy::savez(p, arrays);
    return p;
  }
  // Const because the tests share these arrays: one edited in place would change what later tests
  // read. Valid only between SetUpTestSuite and TearDownTestSuite.
  static const npy::NamedArrays& dome() { return *dome_; }

  // GoogleTest makes a new fixture object for each test, so the directory and the counter start
  // afresh every time, while dome_ is static and carries over.
  tavixsdk::test::TempDir dir_;
  int count_ = 0;
  static npy::NamedArrays* dome_;
};
npy::NamedArrays* FemModelTest::dome_ = nullptr;

TEST_F(FemModelTest, ShippedDomeModel) {
  const auto m = OrvoFemModel::make(domePath(), trackerGrid(), kFrame);
  // Layers, rows, columns: 3 x 35 x 20 gives the 2100 nodes below, and the 2 x 34 x 19 cells
  // between them give the 1292 elements. cv::Size is width first, so Size(3, 2100) means 2100 rows
  // of 3.
  EXPECT_EQ(m->mesh_shape(), (MeshShape{3, 35, 20}));
  EXPECT_EQ(m->mm_per_pix_uv(), MmPerPix(0.05, 0.05));
  EXPECT_EQ(m->node_xyz().size(), cv::Size(3, 2100));
  EXPECT_EQ(m->node_xyz().type(), CV_64F);
  EXPECT_EQ(m->top_xyz().size(), cv::Size(20, 35));
  EXPECT_EQ(m->top_xyz().type(), CV_64FC3);
  EXPECT_EQ(m->c3d8_elements().size(), cv::Size(8, 1292));
  ASSERT_NE(m->solver_force_func(), nullptr);
  // top_xyz is the top layer of the nodes, an independent copy.
  for (int k = 0; k < 700; k += 37) {
    // The stride of 37 is not a multiple of the 20 columns, so the samples move across columns as
    // well as down rows: k = 37 is row 1, column 17, and k = 74 is row 3, column 14.
    const cv::Vec3d t = m->top_xyz().at<cv::Vec3d>(k / 20, k % 20);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t[c], m->node_xyz().at<double>(k, c)) << k;
  }
  // Equal values would also be seen through a view of node_xyz; different data pointers rule out
  // that both start at the same memory.
  EXPECT_NE(m->top_xyz().data, m->node_xyz().data);
  // Normals: 32-bit, unit, pointing out of the gel (away from the node
  // below).
  EXPECT_EQ(m->top_normal_axis().type(), CV_32FC3);
  for (int k = 0; k < 700; ++k) {
    const cv::Vec3f n = m->top_normal_axis().at<cv::Vec3f>(k / 20, k % 20);
    // One layer holds 700 nodes, so k + 700 is the node at the same row and column one layer down.
    // The step from it to the top node gives an outward direction that does not depend on how the
    // normals were computed.
    const cv::Vec3d below(m->node_xyz().ptr<double>(k + 700));
    const cv::Vec3d out = m->top_xyz().at<cv::Vec3d>(k / 20, k % 20) - below;
    EXPECT_NEAR(cv::norm(n), 1.0, 1e-5) << k;
    EXPECT_GT(cv::Vec3d(n).dot(out), 0) << k;
  }
  // The 26 x 14 tracker grid: 32-bit integer positions read as floats.
  EXPECT_EQ(m->marker_nrow(), 26);
  EXPECT_EQ(m->marker_ncol(), 14);
  EXPECT_EQ(m->marker_uv_init().type(), CV_32FC2);
  EXPECT_EQ(m->marker_xyz_init().size(), cv::Size(14, 26));
  EXPECT_EQ(m->marker_xyz_init().type(), CV_64FC3);
  EXPECT_EQ(m->width_pix(), 400);
  EXPECT_EQ(m->height_pix(), 700);
}

TEST_F(FemModelTest, TopFacesFromTheFile) {
  // Quads stored as unsigned 16-bit: triangulated in order and held as
  // 32-bit; the global faces come through untouched, element type included.
  const auto& quads = get(dome(), "top_vert_indices");
  // Top-node numbers lie in 0..699, so the narrowing cast to 16 bits loses nothing and the
  // expected triangles can still be taken from the 64-bit originals.
  utils::NDArray narrow(DType::UInt16, quads.shape());
  for (std::size_t i = 0; i < quads.size(); ++i) {
    narrow.ptr<std::uint16_t>()[i] = static_cast<std::uint16_t>(quads.ptr<std::int64_t>()[i]);
  }
  utils::NDArray global(DType::Int32, {3, 2});
  // Gives 2099, 1799, 1499, 1199, 899, 599. The last one is read back below, and the 3 x 2 shape
  // shows that these faces are not required to come in fours.
  for (int i = 0; i < 6; ++i) global.ptr<std::int32_t>()[i] = 2099 - 300 * i;
  const auto m = OrvoFemModel::make(write(with(with(dome(), "top_vert_indices", narrow), "top_indices", global)),
                                    trackerGrid(), kFrame);
  const cv::Mat& t = m->top_local_faces();
  ASSERT_EQ(t.rows, 2 * static_cast<int>(quads.shape()[0]));
  ASSERT_EQ(t.type(), CV_32S);
  for (int k = 0; k < quads.shape()[0]; k += 13) {
    // Quad k starts at flat position 4k and becomes triangles 2k and 2k + 1, split along the
    // diagonal from its first to its third corner. A quad (0, 1, 21, 20) would give (0, 1, 21) and
    // (0, 21, 20), which keeps the winding.
    const std::int64_t* q = quads.ptr<std::int64_t>() + 4 * k;
    EXPECT_EQ(t.at<cv::Vec3i>(2 * k), cv::Vec3i(int(q[0]), int(q[1]), int(q[2]))) << k;
    EXPECT_EQ(t.at<cv::Vec3i>(2 * k + 1), cv::Vec3i(int(q[0]), int(q[2]), int(q[3]))) << k;
  }
  EXPECT_EQ(m->top_global_faces().dtype(), DType::Int32);
  EXPECT_EQ(m->top_global_faces().shape(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(m->top_global_faces().ptr<std::int32_t>()[5], 599);
}

TEST_F(FemModelTest, ElementFacesPointOutOfTheirElements) {
  const auto m = WedgeFemModel::make(test::wedgePath(), trackerGrid(), kFrame);
  const cv::Mat faces = m->c3d8_faces();
  // One row per element and one three-channel entry per triangle: a hexahedron has 6 faces of 2
  // triangles each.
  ASSERT_EQ(faces.size(), cv::Size(12, m->c3d8_elements().rows));
  ASSERT_EQ(faces.type(), CV_32SC3);
  const auto p = [&](int i) { return cv::Vec3d(m->node_xyz().ptr<double>(i)); };
  for (int e = 0; e < faces.rows; ++e) {
    cv::Vec3d centre(0, 0, 0);
    for (int k = 0; k < 8; ++k) centre += p(m->c3d8_elements().at<std::int32_t>(e, k)) / 8;
    for (int j = 0; j < 12; ++j) {
      const cv::Vec3i t = faces.at<cv::Vec3i>(e, j);
      const cv::Vec3d a = p(t[0]), b = p(t[1]), c = p(t[2]);
      // The cross product is the triangle's normal by its winding; it must point the same way as
      // the step from the element's centre to the triangle's. On a unit cube, (1,0,0), (1,1,0),
      // (1,0,1) gives normal (1,0,0) and step (1/2, -1/6, -1/6), so the dot product is 1/2.
      // Swapping two corners would turn it negative.
      ASSERT_GT((b - a).cross(c - a).dot((a + b + c) / 3 - centre), 0) << e << " " << j;
    }
  }
  // The same on the curved dome.
  const auto d = OrvoFemModel::make(domePath(), trackerGrid(), kFrame);
  const cv::Mat df = d->c3d8_faces();
  for (int e = 0; e < df.rows; e += 7) {
    cv::Vec3d centre(0, 0, 0);
    for (int k = 0; k < 8; ++k) centre += cv::Vec3d(d->node_xyz().ptr<double>(d->c3d8_elements().at<int>(e, k))) / 8;
    for (int j = 0; j < 12; ++j) {
      const cv::Vec3i t = df.at<cv::Vec3i>(e, j);
      const cv::Vec3d a(d->node_xyz().ptr<double>(t[0])), b(d->node_xyz().ptr<double>(t[1])),
          c(d->node_xyz().ptr<double>(t[2]));
      ASSERT_GT((b - a).cross(c - a).dot((a + b + c) / 3 - centre), 0) << e << " " << j;
    }
  }
}

TEST_F(FemModelTest, MeshLatticeAndMarkerInterpolation) {
  // A lattice whose first column and row sit exactly on top nodes: those
  // markers get the node's position and frame exactly.
  const std::vector<float> u = vistane::experimental::linspace_f32(0, 399, 20);
  const std::vector<float> v = vistane::experimental::linspace_f32(0, 699, 35);
  cv::Mat grid(5, 4, CV_32FC2);
  // Both borders and some inner nodes, with two adjacent columns and two adjacent rows among them.
  // Columns 0, 3, 4, 19 stand at u = 0, 63, 84, 399. The last row and column matter because no
  // cell follows them.
  const int cols[] = {0, 3, 4, 19}, rows[] = {0, 1, 17, 30, 34};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) grid.at<cv::Vec2f>(i, j) = {u[cols[j]], v[rows[i]]};
  const auto m = OrvoFemModel::make(domePath(), grid, kFrame);
  const cv::Mat& mesh_uv = m->mesh_uv_init();
  EXPECT_EQ(mesh_uv.at<cv::Vec2f>(0, 0), cv::Vec2f(0, 0));
  EXPECT_EQ(mesh_uv.at<cv::Vec2f>(0, 19), cv::Vec2f(399, 0));
  EXPECT_EQ(mesh_uv.at<cv::Vec2f>(34, 0), cv::Vec2f(0, 699));
  EXPECT_EQ(mesh_uv.at<cv::Vec2f>(34, 19), cv::Vec2f(399, 699));
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE(::testing::Message() << rows[i] << "," << cols[j]);
      EXPECT_EQ(m->marker_xyz_init().at<cv::Vec3d>(i, j), m->top_xyz().at<cv::Vec3d>(rows[i], cols[j]));
      EXPECT_EQ(m->marker_u_axis().at<cv::Vec3d>(i, j), m->top_u_axis().at<cv::Vec3d>(rows[i], cols[j]));
      EXPECT_EQ(m->marker_v_axis().at<cv::Vec3d>(i, j), m->top_v_axis().at<cv::Vec3d>(rows[i], cols[j]));
      EXPECT_EQ(m->marker_normal_axis().at<cv::Vec3f>(i, j),
                m->top_normal_axis().at<cv::Vec3f>(rows[i], cols[j]));
    }
  }
  // Between nodes the normals are blended, not normalised again.
  const auto t = OrvoFemModel::make(domePath(), trackerGrid(), kFrame);
  // A blend of unit vectors that differ in direction is shorter than one: two normals 10 degrees
  // apart, mixed half and half, have length cos 5° = 0.996. Normalised again, they would miss 1
  // only by float rounding of about 1e-7, which the 1e-6 margin leaves out.
  double shortest = 1;
  for (int i = 0; i < 26; ++i)
    for (int j = 0; j < 14; ++j) shortest = std::min(shortest, cv::norm(t->marker_normal_axis().at<cv::Vec3f>(i, j)));
  EXPECT_LT(shortest, 1 - 1e-6);
}

TEST_F(FemModelTest, MarkerGridMustBeAnAscendingLattice) {
  const std::string message =
      "grid_init must be an axis-aligned lattice of at least 2 x 2 markers, u ascending along each row "
      "and v ascending down each column";
  cv::Mat grid = trackerGrid();
  cv::Mat skewed = grid.clone();
  skewed.at<cv::Vec2i>(5, 7)[1] += 1;  // one marker off its row
  cv::Mat descending;
  cv::flip(grid, descending, 1);  // u falls along the rows
  // The single row is evenly spaced and ascending, so it can fail only on the minimum of 2 x 2.
  for (const cv::Mat& g : {skewed, descending, grid.rowRange(0, 1).clone()}) {
    EXPECT_THROW_MSG(OrvoFemModel::make(domePath(), g, kFrame), std::invalid_argument, message);
  }
  // rows x columns x 2 in one channel is read the same as two channels.
  const int dims[] = {26, 14, 2};
  // This header borrows the grid's memory without copying, so the grid must be continuous and
  // outlive it. Its 26 x 14 x 2 integers are the same ones in the same order.
  const cv::Mat three(3, dims, CV_32S, grid.data);
  const auto a = OrvoFemModel::make(domePath(), three, kFrame);
  const auto b = OrvoFemModel::make(domePath(), grid, kFrame);
  EXPECT_EQ(cv::norm(a->marker_xyz_init(), b->marker_xyz_init(), cv::NORM_INF), 0.0);
  EXPECT_THROW(OrvoFemModel::make(domePath(), cv::Mat(26, 14, CV_32SC3), kFrame), std::invalid_argument);
}

TEST_F(FemModelTest, PlainModelReadsItsFileThenFails) {
  // The exception type tells the order of steps: a path that does not exist stops at the reading
  // with OSError, while a readable file gets as far as the logic_error.
  EXPECT_THROW(FemModel::make(dir_.path() / "missing.npz", trackerGrid(), kFrame), utils::OSError);
  EXPECT_THROW_MSG(FemModel::make(domePath(), trackerGrid(), kFrame), std::logic_error, "");
}

// The dome data file edited in one way, and what reading it must say.
struct BadFile {
  const char* name;
  // Receives the shared arrays as const and returns a changed set, leaving the originals for the
  // next case.
  std::function<npy::NamedArrays(const npy::NamedArrays&)> edit;
  // Receives the path of the written file and holds the assertion itself, which lets each case
  // name its own exception type in one common table.
  std::function<void(const std::filesystem::path&)> expect;
};

// E cannot be deduced from the argument, so callers spell it out. The message is captured by value
// because the returned function runs after this call has ended.
template <typename E>
std::function<void(const std::filesystem::path&)> fails(std::string message) {
  return [message](const std::filesystem::path& p) {
    EXPECT_THROW_MSG(OrvoFemModel::make(p, trackerGrid(), kFrame), E, message);
  };
}

utils::NDArray copyOf(const utils::NDArray& a) { return a.clone(); }

TEST_F(FemModelTest, MalformedDataFilesFailCleanly) {
  // Makes an edit that changes one array in place: it clones the array under the key, lets the
  // change work on the clone and puts that into a new set of arrays.
  const auto set = [](const char* key, auto change) {
    return [key, change](const npy::NamedArrays& d) {
      utils::NDArray a = copyOf(get(d, key));
      change(a);
      return with(d, key, a);
    };
  };
  // Bounds follow from the mesh: 2100 nodes, 700 of them on top, 6300 = 3 x 2100 matrix rows and
  // columns, so 2100, 700 and 6300 are each the first index too large. Positions in the messages
  // are flat and name the first offender, as with huge_shape, where both entries are bad. Swapping
  // indptr entries 40 and 41 makes row 40 end before it starts. With only 10 values in KF_data,
  // the 24 at indptr position 1 already points past the end.
  const std::vector<BadFile> cases = {
      {"missing_key", [](const auto& d) { return without(d, "MF_indptr"); },
       fails<std::out_of_range>("MF_indptr is not a file in the archive")},
      {"node_wrong_shape", [](const auto& d) { return with(d, "node", utils::NDArray(DType::Float64, {2100, 2})); },
       fails<std::invalid_argument>("node must be 2100 x 3 for mesh_shape (3, 35, 20), not (2100, 2)")},
      {"node_as_integers", [](const auto& d) { return with(d, "node", utils::NDArray(DType::Int64, {2100, 3})); },
       fails<std::invalid_argument>("node must hold floating-point values, not int64")},
      {"element_out_of_range", set("elements", [](utils::NDArray& a) { a.ptr<std::int64_t>()[17] = 2100; }),
       fails<std::invalid_argument>("elements holds 2100 at position 17, outside 0..2099")},
      {"negative_element", set("elements", [](utils::NDArray& a) { a.ptr<std::int64_t>()[3] = -1; }),
       fails<std::invalid_argument>("elements holds -1 at position 3, outside 0..2099")},
      {"top_nodes_short", [](const auto& d) { return with(d, "top_nodes", utils::NDArray(DType::Int64, {699})); },
       fails<std::invalid_argument>("cannot reshape array of size 699 into shape (35,20,3)")},
      {"top_vert_three_columns",
       [](const auto& d) { return with(d, "top_vert_indices", utils::NDArray(DType::Int64, {646, 3})); },
       fails<std::out_of_range>("index 3 is out of bounds for axis 1 with size 3")},
      {"top_vert_not_a_top_node", set("top_vert_indices", [](utils::NDArray& a) { a.ptr<std::int64_t>()[9] = 700; }),
       fails<std::invalid_argument>("top_vert_indices holds 700 at position 9, outside 0..699")},
      {"top_indices_float", [](const auto& d) { return with(d, "top_indices", utils::NDArray(DType::Float32, {4})); },
       fails<std::invalid_argument>("top_indices must hold integers, not float32")},
      {"unordered_indptr", set("KF_indptr", [](utils::NDArray& a) { std::swap(a.ptr<std::int32_t>()[40], a.ptr<std::int32_t>()[41]); }),
       fails<std::invalid_argument>("CSR matrix: indptr decreases at row 40")},
      {"indptr_not_at_zero", set("KF_indptr", [](utils::NDArray& a) { a.ptr<std::int32_t>()[0] = 1; }),
       fails<std::invalid_argument>("CSR matrix: indptr must start at 0")},
      {"column_out_of_range", set("MF_indices", [](utils::NDArray& a) { a.ptr<std::int32_t>()[1000] = 6300; }),
       fails<std::invalid_argument>("MF_indices holds 6300 at position 1000, outside 0..6299")},
      {"data_shorter", [](const auto& d) { return with(d, "KF_data", utils::NDArray(DType::Float64, {10})); },
       fails<std::invalid_argument>("KF_indptr holds 24 at position 1, outside 0..10")},
      {"shape_not_the_mesh", set("KF_shape", [](utils::NDArray& a) { a.ptr<std::int64_t>()[1] = 6297; }),
       fails<std::invalid_argument>("KF_shape is (6300, 6297), the mesh needs (6300, 6300)")},
      {"huge_shape", set("MF_shape", [](utils::NDArray& a) { a.ptr<std::int64_t>()[0] = a.ptr<std::int64_t>()[1] = 1LL << 40; }),
       fails<std::invalid_argument>("MF_shape holds 1099511627776 at position 0, outside 0..6300")},
      {"shape_two_dimensional", [](const auto& d) { return with(d, "KF_shape", utils::NDArray(DType::Int64, {1, 2})); },
       fails<std::invalid_argument>("KF_shape must be one-dimensional, not of shape (1, 2)")},
      {"bool_indices", [](const auto& d) { return with(d, "KF_indices", utils::NDArray(DType::Bool, {217164})); },
       fails<std::invalid_argument>("KF_indices must hold integers, not bool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(write(c.edit(dome())));
  }
  // Not an archive at all.
  const auto p = dir_.path() / "text.npz";
  // The extension is right and only the content is wrong, so the refusal has to come from parsing
  // the bytes.
  utils::writeFileAtomic(p, "node,elements\n");
  EXPECT_THROW(OrvoFemModel::make(p, trackerGrid(), kFrame), std::invalid_argument);
}

TEST_F(FemModelTest, DomeAndWedgeAxes) {
  const auto d = OrvoFemModel::make(domePath(), trackerGrid(), kFrame);
  const cv::Mat& T = d->top_xyz();
  for (int r = 0; r < 35; ++r) {
    for (int c = 0; c < 20; ++c) {
      EXPECT_EQ(d->top_u_axis().at<cv::Vec3d>(r, c), T.at<cv::Vec3d>(r, 1) - T.at<cv::Vec3d>(r, 0));
      // v is the step to the next row; the last row has none and repeats the step before it, so
      // rows 33 and 34 both expect T(34, c) - T(33, c).
      const int below = r < 34 ? r : 33;
      EXPECT_EQ(d->top_v_axis().at<cv::Vec3d>(r, c), T.at<cv::Vec3d>(below + 1, c) - T.at<cv::Vec3d>(below, c));
    }
  }
  EXPECT_EQ(d->top_u_axis().type(), CV_64FC3);
  // The generated dome's spacing, which mm_per_pix_uv 0.05 relies on.
  EXPECT_NEAR(cv::norm(d->top_u_axis().at<cv::Vec3d>(0, 0)), 399 * 0.05 / 19, 1e-12);
  EXPECT_NEAR(cv::norm(d->top_v_axis().at<cv::Vec3d>(0, 0)), 699 * 0.05 / 34, 5e-3);

  const auto w = WedgeFemModel::make(test::wedgePath(), trackerGrid(), kFrame);
  for (int r = 0; r < 35; r += 5) {
    for (int c = 0; c < 20; c += 3) {
      // The wedge's axes are fixed unit vectors, not differences of node positions, hence the same
      // exact values at each sampled node.
      EXPECT_EQ(w->top_u_axis().at<cv::Vec3d>(r, c), cv::Vec3d(1, 0, 0));
      EXPECT_EQ(w->top_v_axis().at<cv::Vec3d>(r, c), cv::Vec3d(0, -1, 0));
    }
  }
}

TEST_F(FemModelTest, AxesOnABentFlatMesh) {
  // T[r, c] = (2c, 2r, 0.1 c²): the rows bend up, the columns stay straight.
  utils::NDArray node = copyOf(get(dome(), "node"));
  for (int k = 0; k < 2100; ++k) {
    // Splits the node number into layer, row and column: k = 1443 is layer 2, row 2, column 3,
    // placed at (6, 4, 0.9 - 4) = (6, 4, -3.1).
    const int l = k / 700, r = (k % 700) / 20, c = k % 20;
    double* p = node.ptr<double>() + 3 * k;
    p[0] = 2.0 * c;
    p[1] = 2.0 * r;
    // The parabola makes the slope differ from column to column: the first step rises by 0.1, the
    // last by 0.1 x (361 - 324) = 3.7. An axis taken from a node's own neighbours would therefore
    // show up at once.
    p[2] = 0.1 * c * c - 2.0 * l;
  }
  const auto path = write(with(dome(), "node", node));
  const auto d = OrvoFemModel::make(path, trackerGrid(), kFrame);
  const auto w = WedgeFemModel::make(path, trackerGrid(), kFrame);
  for (int r = 0; r < 35; ++r) {
    for (int c = 0; c < 20; ++c) {
      // Every node of a row gets the u of the row's first two nodes.
      EXPECT_EQ(d->top_u_axis().at<cv::Vec3d>(r, c), cv::Vec3d(2, 0, 0.1));
      EXPECT_EQ(d->top_v_axis().at<cv::Vec3d>(r, c), cv::Vec3d(0, 2, 0));
      // The same bent file read as a wedge still gives the fixed axes, so they do not depend on
      // the nodes.
      EXPECT_EQ(w->top_u_axis().at<cv::Vec3d>(r, c), cv::Vec3d(1, 0, 0));
      EXPECT_EQ(w->top_v_axis().at<cv::Vec3d>(r, c), cv::Vec3d(0, -1, 0));
    }
  }
  // One row of top nodes has no v direction.
  std::vector<std::int64_t> first_row(20);
  std::iota(first_row.begin(), first_row.end(), 0);
  // The file is kept consistent with the shape passed below: 105 x 1 x 20 is still 2100 nodes, the
  // top has 20 of them, and the one quad uses numbers under 20. What remains to fail is the step
  // between rows.
  const auto one_row = write(with(with(with(dome(), "node", node), "top_nodes", array(DType::Int64, {20}, first_row)),
                                  "top_vert_indices", array<std::int64_t>(DType::Int64, {1, 4}, {0, 1, 2, 3})));
  EXPECT_THROW_MSG(OrvoFemModel::make(one_row, trackerGrid(), kFrame, MeshShape{105, 1, 20}), std::out_of_range,
                   "the dome's top-node axes need at least 2 x 2 nodes");
}

TEST_F(FemModelTest, Resultants) {
  const auto d = OrvoFemModel::make(domePath(), trackerGrid(), kFrame);
  const auto w = WedgeFemModel::make(test::wedgePath(), trackerGrid(), kFrame);
  struct Model {
    // Borrowed from the unique owners d and w above, which outlive the loop.
    const FemModel* m;
    cv::Vec3d centre;
  };
  // Each model takes its torque about its own centre, so the expected values are worked out from
  // the centre listed here.
  for (const Model& mc : {Model{d.get(), {10.9, 0, 28.65}}, Model{w.get(), {0, 15, 0}}}) {
    const FemModel& m = *mc.m;
    cv::Mat F = cv::Mat::zeros(35, 20, CV_64FC3);
    EXPECT_EQ(m.get_force_resultant(F), cv::Vec6d::all(0));
    // One force at node (12, 7).
    const cv::Vec3d f(0.3, -1.2, 2.5);
    F.at<cv::Vec3d>(12, 7) = f;
    // The torque is the lever arm from the centre to the loaded node, crossed with the force and
    // scaled by 0.3. Reversing the cross product would flip its sign.
    const cv::Vec3d t = 0.3 * (m.top_xyz().at<cv::Vec3d>(12, 7) - mc.centre).cross(f);
    const cv::Vec6d got = m.get_force_resultant(F);
    for (int k = 0; k < 3; ++k) {
      // Exact, since adding zeros from the other 699 nodes does not round; the torque gets a
      // tolerance because it may be computed in another order.
      EXPECT_EQ(got[k], f[k]);
      EXPECT_NEAR(got[3 + k], t[k], 1e-12);
    }
    // (R·C) x 3 and a float32 copy give the same.
    EXPECT_EQ(m.get_force_resultant(F.reshape(1, 700)), got);
    // The same force everywhere: R·C·F and 0.3 (ΣP - R·C·p0) × F.
    F.setTo(cv::Scalar(f[0], f[1], f[2]));
    cv::Vec3d sum_p(0, 0, 0);
    for (int i = 0; i < 700; ++i) sum_p += m.top_xyz().at<cv::Vec3d>(i / 20, i % 20);
    // The cross product is linear, so with one common force the 700 torques collapse into a single
    // product with the summed lever arms.
    const cv::Vec3d t_all = 0.3 * (sum_p - 700 * mc.centre).cross(f);
    const cv::Vec6d all = m.get_force_resultant(F);
    for (int k = 0; k < 3; ++k) {
      // Adding 700 terms accumulates rounding, so both halves are compared with a tolerance,
      // relative to its size for the torque.
      EXPECT_NEAR(all[k], 700 * f[k], 1e-9);
      EXPECT_NEAR(all[3 + k], t_all[k], 1e-8 * cv::norm(t_all));
    }
    // 35 x 19 x 3 = 1995 values cannot fill 35 x 20 x 3 = 2100.
    EXPECT_THROW_MSG(m.get_force_resultant(cv::Mat::zeros(35, 19, CV_64FC3)), std::invalid_argument,
                     "cannot reshape array of size 1995 into shape (35,20,3)");
  }
  // A force at a node that is the centre itself has no torque.
  utils::NDArray node = copyOf(get(dome(), "node"));
  // Node 21 is row 1, column 1 of the top layer, the node loaded below. Moving it exactly onto the
  // dome's centre makes its lever arm zero, so the torque can be compared without a tolerance.
  node.ptr<double>()[3 * 21 + 0] = 10.9;
  node.ptr<double>()[3 * 21 + 1] = 0;
  node.ptr<double>()[3 * 21 + 2] = 28.65;
  const auto c = OrvoFemModel::make(write(with(dome(), "node", node)), trackerGrid(), kFrame);
  cv::Mat F = cv::Mat::zeros(35, 20, CV_64FC3);
  F.at<cv::Vec3d>(1, 1) = {1, 2, 3};
  EXPECT_EQ(c->get_force_resultant(F), cv::Vec6d(1, 2, 3, 0, 0, 0));
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
