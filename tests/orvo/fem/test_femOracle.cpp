#include <cmath>

#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/fem/gelGeometry.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::array;
using test::get;
using utils::DType;
namespace npy = utils::npy;

void addCsr(npy::NamedArrays& out, const std::string& prefix, const SimpleCSR& A) {
  const auto nnz = static_cast<std::int64_t>(A.data().size());
  out.emplace_back(prefix + "_data", array(DType::Float64, {nnz}, A.data()));
  out.emplace_back(prefix + "_indices", array(DType::Int32, {nnz}, A.indices()));
  out.emplace_back(prefix + "_indptr",
                   array(DType::Int32, {static_cast<std::int64_t>(A.indptr().size())}, A.indptr()));
  out.emplace_back(prefix + "_shape", array<std::int64_t>(DType::Int64, {2}, {A.shape()[0], A.shape()[1]}));
}

std::vector<double> values(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

double relDiff(const utils::NDArray& a, const cv::Mat& F) {
  const double* p = a.ptr<double>();
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double f = F.ptr<double>()[i];
    num += (f - p[i]) * (f - p[i]);
    den += p[i] * p[i];
  }
  return std::sqrt(num / den);
}

TEST(FemOracle, ConstrainedSolveMatchesSciPy) {
  TAVIX_REQUIRE_SCIPY();
  const auto file = npy::NpzFile::open(test::domePath());
  const auto model = OrvoFemModel::make(test::domePath(), test::trackerGrid(), {400, 700});
  // One solver for every case, as a model keeps it: later sets reuse what
  // earlier ones left (overlapping patches), small and large sets take
  // different ways to the answer.
  FemSolver solver(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300));
  struct Patch {
    const char* name;
    int row, col, rows, cols, step;  // every step-th node of the block
  };
  for (const Patch& p : {Patch{"5x5", 15, 8, 5, 5, 1}, Patch{"10x10", 12, 5, 10, 10, 1},
                         Patch{"edge_3x7", 0, 13, 3, 7, 1}, Patch{"scattered", 2, 1, 30, 17, 7},
                         Patch{"16x12", 9, 4, 16, 12, 1}, Patch{"10x10_again", 12, 5, 10, 10, 1},
                         Patch{"whole_top", 0, 0, 35, 20, 1}, Patch{"alternate_nodes", 0, 0, 35, 20, 2}}) {
    SCOPED_TRACE(p.name);
    // The top layer pressed along its normals, with some sideways drag;
    // every top node holds the estimate, as get_mesh_force passes it.
    cv::Mat node_disp = cv::Mat::zeros(2100, 3, CV_64F);
    std::vector<int> idx;
    for (int k = 0; k < 700; ++k) {
      const int r = k / 20, c = k % 20;
      const bool in = r >= p.row && r < p.row + p.rows && c >= p.col && c < p.col + p.cols && k % p.step == 0;
      const cv::Vec3d n = model->top_normal_axis().at<cv::Vec3f>(r, c);
      const double depth = in ? -0.6 + 0.02 * (r - p.row) + 0.013 * c : -0.05;
      const cv::Vec3d d = depth * n + cv::Vec3d(0.03, -0.02 + 0.001 * r, 0.0);
      for (int i = 0; i < 3; ++i) node_disp.at<double>(k, i) = d[i];
      if (in) idx.push_back(k);
    }
    const cv::Mat F = solver.solve_force(idx, node_disp, true);
    const Eigen::Map<const Eigen::VectorXd> x0(node_disp.ptr<double>(), 6300);
    Eigen::VectorXd P = Eigen::VectorXd::Zero(6300);
    for (int c : idx) P.segment<3>(3 * c) = x0.segment<3>(3 * c);

    npy::NamedArrays in;
    addCsr(in, "K", solver.Kf_init());
    addCsr(in, "Kf", *solver.Kf());
    in.emplace_back("P", array(DType::Float64, {6300}, values(P)));
    const npy::NamedArrays out = test::runOracle("solve_force", in);
    ASSERT_FALSE(out.empty());
    EXPECT_LT(relDiff(get(out, "F_spsolve"), F), 1e-6);
    ::testing::Test::RecordProperty(std::string("F_vs_spsolve_") + p.name,
                                    std::to_string(relDiff(get(out, "F_spsolve"), F)));
  }
}

TEST(FemOracle, ShippedFilesAsNumpyAndSciPySeeThem) {
  TAVIX_REQUIRE_SCIPY();
  for (const auto& path : {test::domePath(), test::wedgePath()}) {
    SCOPED_TRACE(path.filename().string());
    const npy::NamedArrays out = test::runOracle("check_file", test::readArrays(path));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(get(out, "kf_asym").ptr<double>()[0], 0.0);
    EXPECT_EQ(get(out, "mf_asym").ptr<double>()[0], 0.0);
    EXPECT_GT(get(out, "kf_diag_min").ptr<double>()[0], 0.0);
    EXPECT_TRUE(get(out, "sorted").ptr<std::uint8_t>()[0]);
    EXPECT_GT(get(out, "kf_eig_min").ptr<double>()[0], 0.0) << "KF is positive definite";
  }
}

TEST(FemOracle, WedgeOedometerBySciPy) {
  TAVIX_REQUIRE_SCIPY();
  namespace g = geometry;
  npy::NamedArrays in = test::readArrays(test::wedgePath());
  in.emplace_back("per_layer", array<std::int64_t>(DType::Int64, {}, {700}));
  in.emplace_back("delta", array<double>(DType::Float64, {}, {0.1}));
  const npy::NamedArrays out = test::runOracle("oedometer", in);
  ASSERT_FALSE(out.empty());
  const double E = g::kYoungModulus, nu = g::kPoissonRatio;
  const double area = (g::wedge::kXMax - g::wedge::kXMin) * (g::wedge::kYFirst - g::wedge::kYLast);
  const double want = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu)) * area * 0.1 / 4.0;
  EXPECT_NEAR(get(out, "reaction").ptr<double>()[0], want, 1e-9 * want);
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
