#include <atomic>
#include <thread>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

// The application's thread and the recorder's timer thread call one model
// at once, and the sensor resets its reference meanwhile. All calls see the
// same frame, so every flow and force relative to the reference is zero,
// whichever call took it; a torn reference or contact set would show.
TEST(FemConcurrency, TwoCallersAndAReset) {
  const auto m = OrvoFemModel::make(test::domePath(), test::trackerGrid(), {400, 700});
  cv::Mat grid;
  test::trackerGrid().convertTo(grid, CV_32FC2);
  grid.forEach<cv::Vec2f>([](cv::Vec2f& p, const int*) { p += cv::Vec2f(1.5f, -2.0f); });
  cv::Mat press(240, 144, CV_32F, cv::Scalar(0));
  press(cv::Rect(50, 90, 40, 50)).setTo(-0.7);
  const std::vector<double> scale = {1.2, 0.9, 1.1};
  const std::vector<int> contact = [&] {
    m->_get_mesh_disp_uvn(grid, press);
    return m->contact_idx();
  }();
  ASSERT_FALSE(contact.empty());
  const auto previous = utils::setWarningHandler([](auto, const auto&, const auto&) {});

  constexpr int kRounds = 12;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto [xyz, norm] = m->get_mesh_flow(grid, press);
      if (cv::norm(xyz, cv::NORM_INF) != 0 || cv::norm(norm, cv::NORM_INF) != 0) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto [f, fn] = m->get_approx_force(grid, press, scale);
      if (cv::norm(f, cv::NORM_INF) != 0 || cv::norm(fn, cv::NORM_INF) != 0) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 3; ++i) {
      const cv::Mat F = m->get_mesh_force(cv::Mat::zeros(35, 20, CV_64FC3));
      if (F.size() != cv::Size(20, 35) || !cv::checkRange(F)) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      m->reset_disp_init();
      if (m->contact_idx() != contact) ++bad;
      (void)m->disp_init();
      if (cv::norm(m->get_marker_flow(grid, cv::Mat::zeros(240, 144, CV_32F)), cv::NORM_INF) > 1) ++bad;
    }
  });
  for (auto& t : threads) t.join();
  utils::setWarningHandler(previous);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(m->contact_idx(), contact);
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
