#include <opencv2/imgproc.hpp>

#include <atomic>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/orvo/fem/fem_fixture.h"

// Positions are float32 pixels of a 400 x 700 frame: a few ulps there are
// about 1e-4 px, which 0.05 mm per pixel turns into 1e-5 mm; 1e-4 mm bounds
// what interpolation in float32 loses.

namespace tavixsdk::orvo::fem {
namespace {

using test::trackerGrid;

using test::kFrame;

cv::Mat restGrid() {
  cv::Mat g;
  trackerGrid().convertTo(g, CV_32FC2);
  return g;
}

// The rest grid moved by (du, dv) pixels.
cv::Mat shifted(float du, float dv) {
  cv::Mat g = restGrid();
  g.forEach<cv::Vec2f>([&](cv::Vec2f& p, const int*) { p += cv::Vec2f(du, dv); });
  return g;
}

double maxAbs(const cv::Mat& m) { return cv::norm(m, cv::NORM_INF); }

// Counts the warnings the kit emits while alive.
class WarningCounter {
 public:
  WarningCounter()
      : previous_(utils::setWarningHandler([this](utils::WarningCategory c, const std::string& text,
                                                  const std::source_location&) {
          if (c == utils::WarningCategory::Deprecation) {
            ++count_;
            last_ = text;
          }
        })) {}
  ~WarningCounter() { utils::setWarningHandler(previous_); }
  int count() const { return count_; }
  const std::string& last() const { return last_; }

 private:
  utils::WarningHandler previous_;
  std::atomic<int> count_{0};
  std::string last_;
};

class FemFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { m_ = OrvoFemModel::make(test::domePath(), trackerGrid(), kFrame); }
  std::unique_ptr<FemModel> m_;
  const cv::Mat zero_ = cv::Mat::zeros(700, 400, CV_32F);
};

TEST_F(FemFlowTest, TheFirstCallTakesTheReference) {
  cv::Mat pressed(240, 144, CV_32F, cv::Scalar(0));
  cv::circle(pressed, {70, 120}, 30, cv::Scalar(-0.8), cv::FILLED);
  const cv::Mat grid = shifted(3.5f, -2.25f);
  EXPECT_FALSE(m_->disp_init());
  auto [xyz, norm] = m_->get_mesh_flow(grid, pressed);
  EXPECT_EQ(xyz.size(), cv::Size(20, 35));
  EXPECT_EQ(xyz.type(), CV_64FC3);
  EXPECT_EQ(maxAbs(xyz), 0.0);
  EXPECT_EQ(maxAbs(norm), 0.0);
  ASSERT_TRUE(m_->disp_init());
  EXPECT_FALSE(m_->contact_idx().empty()) << "contact looks at the depth as given";
  auto [again, again_norm] = m_->get_mesh_flow(grid, pressed);
  EXPECT_EQ(maxAbs(again), 0.0);
  // The force shares the flow's reference.
  auto [force, force_norm] = m_->get_approx_force(grid, pressed, std::vector<double>{1, 1, 1});
  EXPECT_EQ(maxAbs(force), 0.0);
  EXPECT_EQ(maxAbs(force_norm), 0.0);
  // After a reset the next call takes a new one, from its own frame.
  m_->reset_disp_init();
  EXPECT_FALSE(m_->disp_init());
  auto [f2, n2] = m_->get_approx_force(restGrid(), zero_, std::vector<double>{2, 2, 2});
  EXPECT_EQ(maxAbs(f2), 0.0);
  auto [moved, moved_norm] = m_->get_mesh_flow(grid, pressed);
  EXPECT_GT(maxAbs(moved), 0.1) << "measured from the force's reference";
  EXPECT_GT(maxAbs(moved_norm), 0.1);
}

TEST_F(FemFlowTest, ContactIsStrictlyBelowZero) {
  struct Case {
    const char* name;
    float depth;
    std::size_t contacts;
  };
  for (const Case& c : {Case{"zero", 0.0f, 0}, Case{"just_below", -0.001f, 700}, Case{"positive", 0.5f, 0}}) {
    SCOPED_TRACE(c.name);
    const cv::Mat uvn = m_->_get_mesh_disp_uvn(restGrid(), cv::Mat(700, 400, CV_32F, cv::Scalar(c.depth)));
    EXPECT_EQ(m_->contact_idx().size(), c.contacts);
    for (int i = 0; i < 35; ++i) {
      for (int j = 0; j < 20; ++j) {
        const cv::Vec3d d = uvn.at<cv::Vec3d>(i, j);
        ASSERT_NEAR(d[2], c.depth, 1e-6);
        // The rest grid puts every node back at its rest pixel, up to the
        // float32 interpolation (a few ulps of 400 px, 0.05 mm per pixel).
        ASSERT_NEAR(d[0], 0.0, 1e-4);
        ASSERT_NEAR(d[1], 0.0, 1e-4);
      }
    }
  }
  // Ascending indices k = i * 20 + j of the pressed nodes only.
  cv::Mat patch = zero_.clone();
  patch(cv::Rect(100, 200, 60, 90)).setTo(-0.5);
  m_->_get_mesh_disp_uvn(restGrid(), patch);
  const std::vector<int> idx = m_->contact_idx();
  ASSERT_FALSE(idx.empty());
  EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
  for (int k : idx) {
    const cv::Vec2f p = m_->mesh_uv_init().at<cv::Vec2f>(k / 20, k % 20);
    EXPECT_TRUE(p[0] > 99 && p[0] < 160 && p[1] > 199 && p[1] < 290) << k;
  }
}

TEST_F(FemFlowTest, NodesOutsideTheDepthMapAreNotInContact) {
  const cv::Mat pressed(700, 400, CV_32F, cv::Scalar(-1));
  const cv::Mat uvn = m_->_get_mesh_disp_uvn(shifted(1000, 0), pressed);
  EXPECT_TRUE(m_->contact_idx().empty());
  for (int i = 0; i < 35; ++i)
    for (int j = 0; j < 20; ++j) EXPECT_EQ(uvn.at<cv::Vec3d>(i, j)[2], 0.0);
}

TEST_F(FemFlowTest, DepthOfAnySizeIsSampledInTheGridFrame) {
  // The depth is its own column index times 0.01: a node at u pixels samples
  // u * (w / 400) * 0.01. 240 x 144 gives scale (0.36, 0.342857) in float32.
  for (cv::Size size : {cv::Size(400, 700), cv::Size(144, 240), cv::Size(97, 233)}) {
    SCOPED_TRACE(size);
    cv::Mat ramp(size, CV_64F);
    for (int r = 0; r < size.height; ++r)
      for (int c = 0; c < size.width; ++c) ramp.at<double>(r, c) = -0.01 * c - 1;
    const cv::Mat uvn = m_->_get_mesh_disp_uvn(restGrid(), ramp);
    const float su = static_cast<float>(static_cast<double>(size.width) / 400);
    const float sv = static_cast<float>(static_cast<double>(size.height) / 700);
    for (int i = 0; i < 35; ++i) {
      for (int j = 0; j < 20; ++j) {
        const float u = m_->mesh_uv_init().at<cv::Vec2f>(i, j)[0] * su;
        const float v = m_->mesh_uv_init().at<cv::Vec2f>(i, j)[1] * sv;
        // Past the last column or row the sample blends with the zero border.
        if (u > size.width - 1 || v > size.height - 1) {
          ASSERT_GT(uvn.at<cv::Vec3d>(i, j)[2], -0.01 * u - 1 + 1e-3);
          continue;
        }
        // OpenCV's remap interpolates with 1/32-pixel weights.
        ASSERT_NEAR(uvn.at<cv::Vec3d>(i, j)[2], -0.01 * u - 1, 0.01 / 32 + 1e-9) << i << "," << j;
      }
    }
  }
}

TEST_F(FemFlowTest, ApproximateForceWeights) {
  const std::vector<double> ones = {1, 1, 1};
  m_->get_approx_force(restGrid(), zero_, ones);  // reference: rest, no depth
  // n = -1 mm everywhere: force_norm = -0.23 N per node, force_3d the same.
  auto [f, fn] = m_->get_approx_force(restGrid(), cv::Mat(700, 400, CV_32F, cv::Scalar(-1)), ones);
  for (int i = 0; i < 35; ++i) {
    for (int j = 0; j < 20; ++j) {
      const cv::Vec3d n = m_->top_normal_axis().at<cv::Vec3f>(i, j);
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(fn.at<cv::Vec3d>(i, j)[c], -0.23 * n[c], 1e-15);
        ASSERT_EQ(f.at<cv::Vec3d>(i, j)[c], fn.at<cv::Vec3d>(i, j)[c]);
      }
    }
  }
  // u = 1 mm (20 pixels) with factors (2, 1, 1): 0.2 times the u axis.
  auto [g, gn] = m_->get_approx_force(shifted(20, 0), zero_, std::vector<double>{2, 1, 1});
  EXPECT_EQ(maxAbs(gn), 0.0);
  for (int i = 0; i < 35; ++i) {
    for (int j = 0; j < 20; ++j) {
      const cv::Vec3d u = m_->top_u_axis().at<cv::Vec3d>(i, j);
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(g.at<cv::Vec3d>(i, j)[c], 0.2 * u[c], 1e-4) << i << "," << j;
    }
  }
  // Too few factors fail after the reference step.
  m_->reset_disp_init();
  EXPECT_THROW_MSG(m_->get_approx_force(restGrid(), zero_, std::vector<double>{1, 1}), std::invalid_argument,
                   "scale must hold three calibration factors, not 2");
  EXPECT_TRUE(m_->disp_init());
}

TEST_F(FemFlowTest, MeshFlowAlongTheAxes) {
  m_->get_mesh_flow(restGrid(), zero_);
  cv::Mat press(700, 400, CV_32F, cv::Scalar(-0.4));
  auto [xyz, norm] = m_->get_mesh_flow(shifted(0, 10), press);
  // v = 0.5 mm down the rows, n = -0.4 mm along the normal; the last row
  // has moved off the depth map, which samples 0 there.
  for (int i = 0; i < 34; ++i) {
    for (int j = 0; j < 20; ++j) {
      const cv::Vec3d n = m_->top_normal_axis().at<cv::Vec3f>(i, j);
      const cv::Vec3d want_norm = -0.4 * n;
      const cv::Vec3d want = 0.5 * m_->top_v_axis().at<cv::Vec3d>(i, j) + want_norm;
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(norm.at<cv::Vec3d>(i, j)[c], want_norm[c], 1e-6);
        ASSERT_NEAR(xyz.at<cv::Vec3d>(i, j)[c], want[c], 1e-4);
      }
    }
  }
}

TEST_F(FemFlowTest, MarkerFlowHasNoReference) {
  m_->get_mesh_flow(shifted(5, 5), zero_);  // a reference elsewhere changes nothing here
  EXPECT_EQ(maxAbs(m_->get_marker_flow(restGrid(), zero_)), 0.0);
  const std::vector<int> before = m_->contact_idx();
  const cv::Mat press(240, 144, CV_32F, cv::Scalar(-0.3));
  const cv::Mat flow = m_->get_marker_flow(shifted(-20, 0), press);
  ASSERT_EQ(flow.size(), cv::Size(14, 26));
  ASSERT_EQ(flow.type(), CV_64FC3);
  for (int i = 0; i < 26; ++i) {
    for (int j = 0; j < 14; ++j) {
      const cv::Vec3d want = -1.0 * m_->marker_u_axis().at<cv::Vec3d>(i, j) +
                             -0.3 * cv::Vec3d(m_->marker_normal_axis().at<cv::Vec3f>(i, j));
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(flow.at<cv::Vec3d>(i, j)[c], want[c], 1e-4);
    }
  }
  EXPECT_EQ(m_->contact_idx(), before);
}

TEST_F(FemFlowTest, SolvedForcesWarnAndUseTheLastContactSet) {
  WarningCounter warnings;
  m_->get_mesh_flow(restGrid(), zero_);
  EXPECT_EQ(warnings.count(), 0) << "get_mesh_flow itself is not deprecated";
  // Nothing in contact: an unconstrained solve with zero load.
  const cv::Mat none = m_->get_mesh_force(cv::Mat::zeros(35, 20, CV_64FC3));
  EXPECT_EQ(warnings.count(), 1);
  EXPECT_EQ(warnings.last(), "函数 get_mesh_force 已弃用。get_mesh_flow is deprecated");
  EXPECT_EQ(none.size(), cv::Size(20, 35));
  EXPECT_EQ(maxAbs(none), 0.0);
  // A pressed patch: the contact nodes get the reaction, pushing back out.
  cv::Mat press = zero_.clone();
  press(cv::Rect(150, 300, 100, 100)).setTo(-0.5);
  auto [flow, norm] = m_->get_mesh_flow(restGrid(), press);
  const cv::Mat F = m_->get_mesh_force(flow);
  EXPECT_EQ(warnings.count(), 2);
  const std::vector<int> contact = m_->contact_idx();
  ASSERT_FALSE(contact.empty());
  double push = 0;
  for (int k : contact) {
    const cv::Vec3d n = m_->top_normal_axis().at<cv::Vec3f>(k / 20, k % 20);
    push += F.at<cv::Vec3d>(k / 20, k % 20).dot(n);
  }
  EXPECT_LT(push, 0) << "a node pressed in is held there by a force into the gel";
  double free_max = 0;
  for (int k = 0; k < 700; ++k) {
    if (!std::binary_search(contact.begin(), contact.end(), k)) {
      free_max = std::max(free_max, cv::norm(F.at<cv::Vec3d>(k / 20, k % 20)));
    }
  }
  EXPECT_LT(free_max, 0.05 * std::abs(push)) << "free nodes carry only the solve's residual";
}

TEST_F(FemFlowTest, BadInputs) {
  EXPECT_THROW_MSG(m_->get_mesh_flow(cv::Mat(5, 3, CV_32FC2), zero_), std::invalid_argument,
                   "cannot reshape array of size 30 into shape (26,14,2)");
  EXPECT_FALSE(m_->disp_init()) << "a failing first call takes no reference";
  EXPECT_THROW(m_->get_mesh_flow(restGrid(), cv::Mat(70, 40, CV_32FC2)), std::invalid_argument);
  const int dims[] = {7, 4, 2};
  EXPECT_THROW(m_->get_marker_flow(restGrid(), cv::Mat(3, dims, CV_32F)), std::invalid_argument);
  EXPECT_FALSE(m_->disp_init());
  // 26 x 14 x 2 values in another shape are read as the grid.
  EXPECT_NO_THROW(m_->get_marker_flow(restGrid().reshape(1, 1), zero_));
}

// A model that defines the frame but keeps the base resultant.
class BareModel : public FemModel {
 public:
  static std::unique_ptr<BareModel> make() {
    std::unique_ptr<BareModel> m(new BareModel(test::wedgePath(), MeshShape{}, MmPerPix(0.05, 0.05)));
    m->finishConstruction(trackerGrid(), kFrame);
    return m;
  }
  void init_top_node_coord_system() override {
    top_u_axis_ = cv::Mat(35, 20, CV_64FC3, cv::Scalar(1, 0, 0));
    top_v_axis_ = cv::Mat(35, 20, CV_64FC3, cv::Scalar(0, 1, 0));
  }

 private:
  using FemModel::FemModel;
};

TEST(FemModelBase, ResultantIsTheSensorsBusiness) {
  const auto m = BareModel::make();
  EXPECT_THROW_MSG(m->get_force_resultant(cv::Mat::zeros(35, 20, CV_64FC3)), std::logic_error,
                   "get_force_resultant is not implemented yet");
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
