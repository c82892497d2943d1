/*
 * Both the timer callback and refreshReference end in State::refresh, which sends one camera frame
 * through the dataProcessor steps and hands the result to the runner if it passes a brightness
 * test. The baseline for that test is set once and then kept, so slow drift adds up against the
 * first image rather than the last adopted one. calSSIM stands apart; refresh does not use it.
 */
#include "tavixsdk/tavixInterface/graph/autoRefresher.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/console.h"

namespace tavixsdk::tavixInterface {

// Shared with the timer's thread, so a run that outlasts the refresher
// still finds what it uses.
struct AutoRefresher::State {
  std::shared_ptr<DAGBase> runner;
  mutable std::mutex mutex;  // original_ref is read by callers too
  cv::Mat original_ref;

  void refresh() {
    const cv::Mat current = runner->reference_image();
    if (current.empty()) return;
    try {
      // Copying a cv::Mat copies only its header, so the lock is brief and the camera read and
      // inference below run without it.
      cv::Mat original;
      {
        std::scoped_lock lock(mutex);
        if (original_ref.empty()) original_ref = current;
        original = original_ref;
      }
      auto sensor = runner->sensor();
      GraphCamera* camera = sensor->real_camera();
      if (camera == nullptr) throw std::runtime_error("the sensor has no camera to read a frame from");
      auto engine = sensor->infer_engine();
      if (!engine) throw std::runtime_error("the sensor has no inference engine");
      auto [ok, frame] = camera->get_frame();
      if (!ok || frame.empty()) throw std::runtime_error("the camera returned no frame");
      const cv::Mat img_float = convertUint8ToInfer(frame, sensor->infer_size());
      const cv::Mat img_ref = convertMarkerFree(*engine, img_float);
      double diff_max = 0;
      // reshape(1) turns channels into columns, so the maximum covers all of them. An unchanged
      // pixel gives 110/255, about 0.43, and the limit of 0.5 is reached at 7/255 brighter: 6/255
      // gives 125/255 = 0.49 and passes, 8/255 gives 130/255 = 0.51 and does not. Darker pixels
      // only lower the value, so they never block a refresh.
      cv::minMaxLoc(convertObjectEnhance(img_ref, original).reshape(1), nullptr, &diff_max);
      if (diff_max < 0.5) runner->resetReferenceImage(img_float, img_ref);
    } catch (const std::exception& e) {
      utils::printLine(std::string("Auto refresher error:") + e.what());
    }
  }
};

// state_ must stay declared before timer_, because the callback copies it during initialisation.
// The runner is filled in afterwards, which works because the timer is idle until start().
AutoRefresher::AutoRefresher(std::shared_ptr<DAGBase> dag_runner)
    : state_(std::make_shared<State>()),
      timer_(30 * 1000, [state = state_] { state->refresh(); }, false, 1000) {
  if (!dag_runner) throw std::invalid_argument("AutoRefresher needs a graph runner");
  state_->runner = std::move(dag_runner);
}

AutoRefresher::~AutoRefresher() = default;  // the timer stops itself

void AutoRefresher::start() { timer_.start(); }

void AutoRefresher::release() { timer_.stop(); }

void AutoRefresher::refreshReference() { state_->refresh(); }

const std::shared_ptr<DAGBase>& AutoRefresher::dag_runner() const { return state_->runner; }

// The returned Mat shares its pixels with the baseline, so a caller that wants to draw on it must
// clone it first.
cv::Mat AutoRefresher::original_ref() const {
  std::scoped_lock lock(state_->mutex);
  return state_->original_ref;
}

double AutoRefresher::calSSIM(const cv::Mat& ref_img, const cv::Mat& cur_img) {
  if (ref_img.size() != cur_img.size() || ref_img.channels() != cur_img.channels() ||
      ref_img.empty()) {
    throw std::invalid_argument("calSSIM: the images must have one shape");
  }
  // In double: 8-bit products would wrap, and the constants are for 0..255.
  constexpr double C1 = (0.01 * 255) * (0.01 * 255);
  constexpr double C2 = (0.03 * 255) * (0.03 * 255);
  const cv::Mat k = cv::getGaussianKernel(11, 1.5, CV_64F);
  const cv::Mat window = k * k.t();
  cv::Mat a, b;
  ref_img.convertTo(a, CV_MAKETYPE(CV_64F, ref_img.channels()));
  cur_img.convertTo(b, CV_MAKETYPE(CV_64F, cur_img.channels()));
  auto F = [&](const cv::Mat& x) {
    cv::Mat y;
    cv::filter2D(x, y, -1, window);
    return y;
  };
  const cv::Mat mu1 = F(a), mu2 = F(b);
  const cv::Mat mu1_sq = mu1.mul(mu1), mu2_sq = mu2.mul(mu2), mu1_mu2 = mu1.mul(mu2);
  // Variance as the mean of squares minus the square of the mean, under the same window.
  const cv::Mat sigma1_sq = F(a.mul(a)) - mu1_sq;
  const cv::Mat sigma2_sq = F(b.mul(b)) - mu2_sq;
  const cv::Mat sigma12 = F(a.mul(b)) - mu1_mu2;
  // Scalar::all: a plain number would reach only the first channel.
  const cv::Scalar c1 = cv::Scalar::all(C1), c2 = cv::Scalar::all(C2);
  // Equal images make num and den equal, so the map is 1. For flat images of 100 and 110 the
  // variances vanish, C2 cancels, and the result is 22006.5 / 22106.5, about 0.995.
  const cv::Mat num = (2 * mu1_mu2 + c1).mul(2 * sigma12 + c2);
  const cv::Mat den = (mu1_sq + mu2_sq + c1).mul(sigma1_sq + sigma2_sq + c2);
  cv::Mat map;
  cv::divide(num, den, map);
  const cv::Scalar sums = cv::sum(map);
  double total = 0;
  for (int c = 0; c < map.channels(); ++c) total += sums[c];
  return total / static_cast<double>(map.total() * map.channels());
}

}  // namespace tavixsdk::tavixInterface
