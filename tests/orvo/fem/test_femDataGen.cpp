/*
 * Tests the generated gel data from several sides: the generator's own checks accept both gels,
 * sampled nodes lie where the geometry puts them, deliberate faults raise the expected error, and
 * the exported arrays have the expected names, order and types. The dome and wedge are built once
 * and shared by the tests, so a test that damages one must work on a copy. The finger has no such
 * data set; its depth array is generated inside the geometry test.
 */
#include "tavixsdk/orvo/fem/tools/femDataGen.h"

#include <functional>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/fem/gelGeometry.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem::datagen {
namespace {

class FemDataGen : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so the tests share one build of each
  // gel instead of repeating it.
  static void SetUpTestSuite() {
    dome_ = new GelData(buildDome());
    wedge_ = new GelData(buildWedge());
  }
  static void TearDownTestSuite() {
    delete dome_;
    delete wedge_;
  }
  // The fixture owns both objects from SetUpTestSuite until TearDownTestSuite; before that the
  // pointers are null.
  static GelData* dome_;
  static GelData* wedge_;
};
GelData* FemDataGen::dome_ = nullptr;
GelData* FemDataGen::wedge_ = nullptr;

TEST_F(FemDataGen, BothGelsPassEveryCheck) {
  EXPECT_NO_THROW(checkGelData(*dome_));
  EXPECT_NO_THROW(checkGelData(*wedge_));
}

TEST_F(FemDataGen, GeometryOfTheGels) {
  namespace g = geometry;
  const GelData& d = *dome_;
  // The apex row on the profile's top, rows 1.03 mm apart along the arc,
  // columns 1.05 mm apart, the lower layers 2 and 4 mm inward.
  EXPECT_EQ(d.node.row(0), Eigen::RowVector3d(0, -9.975, 45));
  // Node 19 ends the first row of 20: -9.975 + 19 * 1.05 = 9.975.
  EXPECT_NEAR(d.node(19, 1), 9.975, 1e-12);
  double arc = 0;
  for (int r = 1; r < 35; ++r) {
    // Nodes are numbered row by row, so r * 20 is the first node of row r, and the 35 rows give 34
    // chords.
    arc += (d.node.row(r * 20) - d.node.row((r - 1) * 20)).norm();
  }
  EXPECT_NEAR(arc, 34 * g::kRowSpacing, 0.01) << "chords fall a little short of the arc";
  // A layer holds 35 * 20 = 700 nodes, so k + 700 and k + 1400 are the nodes beneath surface node
  // k. The samples are the first, one inside, and the last.
  for (int k : {0, 345, 699}) {
    EXPECT_NEAR((d.node.row(k) - d.node.row(k + 700)).norm(), 2.0, 1e-12);
    EXPECT_NEAR((d.node.row(k) - d.node.row(k + 1400)).norm(), 4.0, 1e-12);
    const Eigen::Vector3d p = d.node.row(k);
    // The profile is an ellipse about z = 15 with half axes 17 and 30; the apex fits, as (45 - 15)
    // / 30 = 1.
    EXPECT_NEAR(std::pow(p.x() / 17, 2) + std::pow((p.z() - 15) / 30, 2), 1.0, 1e-12) << k;
  }
  const GelData& w = *wedge_;
  EXPECT_EQ(w.node.row(0), Eigen::RowVector3d(-8.65, 30.14, 0));
  EXPECT_EQ(w.node.row(699), Eigen::RowVector3d(8.65, 1.0, 0));
  // Node 1400 opens the deepest layer; the wedge's surface is flat at z = 0, so 4 mm inward is -4.
  EXPECT_EQ(w.node(1400, 2), -4.0);
  // The finger's depth: 175 x 100 float32 centimetres, a smooth bulge.
  const utils::NDArray depth = fingerDepth();
  ASSERT_EQ(depth.shape(), (std::vector<std::int64_t>{175, 100}));
  ASSERT_EQ(depth.dtype(), utils::DType::Float32);
  const float* z = depth.ptr<float>();
  float top = 0;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    // ASSERT stops at the first negative value instead of reporting up to 17500 of them.
    ASSERT_GE(z[i], 0.0f);
    top = std::max(top, z[i]);
  }
  EXPECT_NEAR(top, g::finger::kBulge, 0.005);
  EXPECT_EQ(z[0], 0.0f) << "no bulge at the pad's side";
}

// A deliberate fault and the check that must catch it.
struct Fault {
  const char* name;
  bool on_wedge;
  std::function<void(GelData&)> apply;
  // Only the beginning of the message is compared, so measured values further along may vary. It
  // still names the gel and the check, which shows that the intended check fired and not another
  // one.
  const char* message_start;
};

TEST_F(FemDataGen, ChecksCatchFaults) {
  // Each entry breaks one property. Node number 2100, for instance, is the first invalid one,
  // because three layers of 700 are numbered 0 to 2099.
  const std::vector<Fault> faults = {
      {"asymmetric", false, [](GelData& d) { corrupt(d, Corruption::Asymmetric); }, "m2-dome: KF is not symmetric"},
      {"singular", false, [](GelData& d) { corrupt(d, Corruption::Singular); },
       "m2-dome: SimplicialLLT of KF failed"},
      {"flipped_element", false,
       [](GelData& d) {
         // Clockwise instead of counter-clockwise: an inside-out element.
         std::swap(d.elements[100][1], d.elements[100][3]);
         // Both faces are swapped alike, so corner c + 4 still lies above corner c. Swapping one
         // face alone would also break the stacking, which is a separate fault below.
         std::swap(d.elements[100][5], d.elements[100][7]);
       },
       "m2-dome: element 100: Jacobian not positive"},
      {"broken_stack", true, [](GelData& d) { d.elements[5][6] = d.elements[5][2]; },
       "m2-wedge: element 5: corner 6 is not above corner 2"},
      {"inward_top_quad", true, [](GelData& d) { std::swap(d.top_quads[7][1], d.top_quads[7][3]); },
       "m2-wedge: top quad 7: normal points into the gel"},
      {"node_off_range", true, [](GelData& d) { d.elements[0][0] = 2100; },
       "m2-wedge: element 0: node out of range"},
      {"stiff_spring_to_ground", false,
       [](GelData& d) {
         // Symmetric and positive, but a rigid motion now meets a force.
         d.K.coeffRef(300, 300) *= 1.5;
       },
       "m2-dome: a rigid translation along axis 0 meets a force"},
      {"mass_scaled", true, [](GelData& d) { d.M *= 1.01; }, "m2-wedge: the x-x mass sums to"},
      {"missing_diagonal", true,
       [](GelData& d) {
         // A stored zero would still count as an entry, so prune must remove it from the pattern.
         // The predicate keeps every other entry, even one whose value is zero.
         d.KF.coeffRef(3000, 3000) = 0;
         d.KF.prune([](int r, int c, double) { return !(r == 3000 && c == 3000); });
       },
       "m2-wedge: KF row 3000: no diagonal entry"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // The copy confines the fault to this round; the shared gels stay intact for the next fault
    // and the other tests.
    GelData d = f.on_wedge ? *wedge_ : *dome_;
    f.apply(d);
    try {
      checkGelData(d);
      // Reached only when the check returns normally. The failure is not fatal, so the remaining
      // faults are still tried.
      ADD_FAILURE() << "not caught";
    } catch (const CheckError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(f.message_start));
    }
  }
}

TEST_F(FemDataGen, TheFileHoldsWhatTheModelReads) {
  const utils::npy::NamedArrays arrays = toArrays(*wedge_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : arrays) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "elements", "top_nodes", "top_indices", "top_vert_indices",
                                            "KF_data", "KF_indices", "KF_indptr", "KF_shape", "MF_data",
                                            "MF_indices", "MF_indptr", "MF_shape"}));
  using utils::DType;
  const std::vector<std::pair<std::string, DType>> types = {
      {"node", DType::Float64},      {"elements", DType::Int64},  {"top_nodes", DType::Int64},
      {"KF_data", DType::Float64},   {"KF_indices", DType::Int32}, {"KF_indptr", DType::Int32},
      {"KF_shape", DType::Int64},    {"MF_indptr", DType::Int32}};
  for (const auto& [k, t] : types) EXPECT_EQ(test::get(arrays, k).dtype(), t) << k;
  // The base layer is eliminated: its rows hold the diagonal alone.
  const utils::NDArray& indptr = test::get(arrays, "KF_indptr");
  // With three degrees of freedom per node, the base layer starts at row 3 * 1400 = 4200 and ends
  // at 3 * 2100 - 1 = 6299. The difference of neighbouring indptr values is the number of entries
  // in a row.
  for (int row : {4200, 5000, 6299}) {
    EXPECT_EQ(indptr.ptr<std::int32_t>()[row + 1] - indptr.ptr<std::int32_t>()[row], 1) << row;
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem::datagen
