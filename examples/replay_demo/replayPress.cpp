#include "replay_demo/replayPress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/tavixInterface/videoFiles.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/npy.h"
#include "tools/synth/pressScene.h"

namespace tavixsdk::demo {

namespace fs = std::filesystem;
using tavixInterface::OutputType;

namespace {

// Depth colours span 0 to this many mm, whatever a frame holds, so frames
// compare by colour.
constexpr double kDepthScaleMm = 1.5;
// The strip of the GIF: each panel at this fraction of the frame size.
constexpr double kStripScale = 0.5;

std::string engineName(tavixInterface::Sensor& sensor, const tavixInfer::InferBase* engine) {
  if (!engine) return "none";
  if (dynamic_cast<const tavixInfer::OnnxInfer*>(engine)) return "ONNX Runtime";
  if (dynamic_cast<const tavixInfer::RknnInfer*>(engine)) return "RKNN";
  // The PyTorch engine's class lives in the library the factory loads; the
  // sensor's configuration says what it asked for.
  if (sensor.config_manager().infer_config.infer_type == tavixInterface::InferType::Torch) {
    return "PyTorch";
  }
  return "custom";
}

cv::Mat depthColours(const cv::Mat& depth_mm) {
  cv::Mat scaled;
  depth_mm.convertTo(scaled, CV_8U, 255.0 / kDepthScaleMm);  // saturates at both ends
  cv::Mat colours;
  cv::applyColorMap(scaled, colours, cv::COLORMAP_VIRIDIS);
  return colours;
}

void label(cv::Mat& panel, const std::string& text) {
  cv::putText(panel, text, {10, 30}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 0, 0), 4,
              cv::LINE_AA);
  cv::putText(panel, text, {10, 30}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 255, 255), 2,
              cv::LINE_AA);
}

// The four panels of one frame, side by side, at the frame's size.
cv::Mat strip(const cv::Mat& arrows, const cv::Mat& difference, const cv::Mat& depth,
              const cv::Mat& true_depth, int frame) {
  cv::Mat panels[4] = {arrows.clone(), difference.clone(), depthColours(depth),
                       depthColours(true_depth)};
  label(panels[0], fmt::format("frame {} markers", frame));
  label(panels[1], "Difference");
  label(panels[2], "Depth (0-1.5 mm)");
  label(panels[3], "true depth");
  cv::Mat out;
  cv::hconcat(panels, 4, out);
  return out;
}

// The Depth map's largest value and where it lies.
std::pair<double, cv::Point> peakOf(const cv::Mat& depth) {
  double max_value = 0;
  cv::Point at;
  cv::minMaxLoc(depth, nullptr, &max_value, nullptr, &at);
  return {max_value, at};
}

// Mean shift of the markers against their rest grid; over those whose rest
// position lies within `radius` of `centre` when `radius` > 0.
cv::Point2d meanShift(const cv::Mat& marker, const cv::Mat& init, cv::Point2d centre,
                      double radius) {
  cv::Mat now, rest;
  marker.convertTo(now, CV_64FC2);
  init.reshape(2, marker.rows).convertTo(rest, CV_64FC2);
  cv::Point2d sum;
  int n = 0;
  for (int i = 0; i < now.rows; ++i) {
    for (int j = 0; j < now.cols; ++j) {
      const cv::Vec2d r = rest.at<cv::Vec2d>(i, j);
      if (radius > 0 && std::hypot(r[0] - centre.x, r[1] - centre.y) > radius) continue;
      const cv::Vec2d p = now.at<cv::Vec2d>(i, j);
      sum += cv::Point2d(p[0] - r[0], p[1] - r[1]);
      ++n;
    }
  }
  return n ? sum / n : cv::Point2d();
}

// An array of the request as a Mat (one channel per last axis of 2 or 3).
cv::Mat matOf(const utils::Value& value) { return value.toMat(); }

// An earlier picture is replaced whole or left as it was. The pictures, the
// strip video and the GIF are written by the kit's video layer, loaded when
// the first of them is: the replay itself maps none of its libraries.
void writeImage(const fs::path& path, const cv::Mat& image) {
  utils::writeFileAtomicWith(path, [&](const fs::path& temp) {
    if (image.empty() || !tavixInterface::writeImageFile(temp, image))
      throw std::runtime_error("Cannot write " + path.string());
  });
}

void writeCsv(const fs::path& path, const std::vector<ReplayedFrame>& frames) {
  std::ostringstream csv;
  csv << "frame,time_s,true_depth_mm,depth_mm,Fx,Fy,Fz,Mx,My,Mz,shift_x_px,shift_y_px\n";
  for (const ReplayedFrame& f : frames) {
    csv << f.frame << ',' << utils::floatRepr(f.time_s) << ',' << utils::floatRepr(f.true_depth_mm)
        << ',' << utils::floatRepr(f.depth_peak_mm);
    for (int k = 0; k < 6; ++k) csv << ',' << utils::floatRepr(f.resultant[k]);
    csv << ',' << utils::floatRepr(f.mean_shift.x) << ',' << utils::floatRepr(f.mean_shift.y)
        << '\n';
  }
  utils::writeFileAtomic(path, csv.str());
}

// One panel of the force plot: `series` over time, its own y range.
void plotPanel(cv::Mat& canvas, cv::Rect area, const std::string& title,
               const std::vector<double>& time,
               const std::vector<std::pair<std::vector<double>, cv::Scalar>>& series,
               const std::vector<std::string>& names) {
  double lo = 0, hi = 0;
  for (const auto& [values, colour] : series) {
    for (double v : values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (hi - lo < 1e-12) hi = lo + 1;
  const double pad = 0.08 * (hi - lo);
  lo -= pad;
  hi += pad;
  const double t0 = time.empty() ? 0 : time.front();
  const double t1 = time.empty() ? 1 : std::max(time.back(), t0 + 1e-9);
  const cv::Rect plot(area.x + 70, area.y + 30, area.width - 90, area.height - 60);
  cv::rectangle(canvas, plot, cv::Scalar(0, 0, 0), 1);
  auto px = [&](double t, double v) {
    return cv::Point(plot.x + static_cast<int>(std::lround((t - t0) / (t1 - t0) * plot.width)),
                     plot.y + static_cast<int>(std::lround((hi - v) / (hi - lo) * plot.height)));
  };
  if (lo < 0 && hi > 0) {
    cv::line(canvas, px(t0, 0), px(t1, 0), cv::Scalar(190, 190, 190), 1);
  }
  for (const auto& [values, colour] : series) {
    for (std::size_t i = 1; i < values.size() && i < time.size(); ++i) {
      cv::line(canvas, px(time[i - 1], values[i - 1]), px(time[i], values[i]), colour, 2,
               cv::LINE_AA);
    }
  }
  const auto font = cv::FONT_HERSHEY_SIMPLEX;
  cv::putText(canvas, title, {area.x + 70, area.y + 22}, font, 0.6, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
  for (std::size_t k = 0; k < names.size() && k < series.size(); ++k) {
    cv::putText(canvas, names[k], {plot.x + plot.width - 260 + 130 * static_cast<int>(k), area.y + 22},
                font, 0.55, series[k].second, 2, cv::LINE_AA);
  }
  cv::putText(canvas, fmt::format("{:.3g}", hi - pad), {area.x + 4, plot.y + 12}, font, 0.45,
              cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::putText(canvas, fmt::format("{:.3g}", lo + pad), {area.x + 4, plot.y + plot.height}, font,
              0.45, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::putText(canvas, fmt::format("{:.2f} s", t0), {plot.x, plot.y + plot.height + 18}, font, 0.45,
              cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::putText(canvas, fmt::format("{:.2f} s", t1),
              {plot.x + plot.width - 50, plot.y + plot.height + 18}, font, 0.45,
              cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
}

void writePlot(const fs::path& path, const std::vector<ReplayedFrame>& frames) {
  std::vector<double> time, truth, depth, fz, fx, fy;
  for (const ReplayedFrame& f : frames) {
    time.push_back(f.time_s);
    truth.push_back(f.true_depth_mm);
    depth.push_back(f.depth_peak_mm);
    fz.push_back(f.resultant[2]);
    fx.push_back(f.resultant[0]);
    fy.push_back(f.resultant[1]);
  }
  const int w = 900, h = 240;
  cv::Mat canvas(3 * h, w, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Scalar blue(200, 90, 30), orange(20, 130, 240), green(60, 160, 60);
  plotPanel(canvas, {0, 0, w, h}, "peak depth, mm", time, {{depth, blue}, {truth, orange}},
            {"estimated", "true"});
  // The resultant's axes are the dome force model's, not the image's: a
  // pure press shows in Fx as well as Fz, the shear along the image's x in
  // Fy (README, "Force axes").
  plotPanel(canvas, {0, h, w, h}, "Fz (ForceResultant, FEM frame, uncalibrated)", time, {{fz, green}}, {});
  plotPanel(canvas, {0, 2 * h, w, h}, "Fx, Fy (ForceResultant, FEM frame, uncalibrated)", time,
            {{fx, blue}, {fy, orange}}, {"Fx", "Fy"});
  writeImage(path, canvas);
}

std::string figure(double v) { return fmt::format("{:.3g}", v); }

}  // namespace

void prepareOutputDirectory(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    throw std::runtime_error(fmt::format(
        "Cannot make the output directory {}: a file of that name is in the way; choose another (--out DIR)",
        dir.string()));
  }
  fs::create_directories(dir, ec);
  if (ec) {
    throw std::runtime_error(fmt::format("Cannot make the output directory {}: {}; choose another (--out DIR)",
                                         dir.string(), ec.message()));
  }
  // A file of our own says whether the files can go there, and why not.
  if (const std::error_code why = utils::writableDirectory(dir)) {
    throw std::runtime_error(fmt::format("Cannot write into the output directory {}: {}; choose another (--out DIR)",
                                         dir.string(), std::strerror(why.value())));
  }
}

bool ReplayReport::passed() const {
  return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.passed; });
}

std::vector<Check> judge(const std::vector<ReplayedFrame>& frames, bool has_marker) {
  std::vector<Check> checks;
  checks.push_back({"markers detected", has_marker, has_marker ? "has_marker" : "no markers"});
  if (frames.empty()) {
    checks.push_back({"frames replayed", false, "none"});
    return checks;
  }
  checks.push_back({"first Force all zero", frames.front().force_all_zero,
                    fmt::format("frame {}", frames.front().frame)});

  auto at = [&](int frame) -> const ReplayedFrame* {
    for (const ReplayedFrame& f : frames) {
      if (f.frame == frame) return &f;
    }
    return nullptr;
  };
  const ReplayedFrame* press = at(synth::kPeakPressFrame);
  const ReplayedFrame* shear = at(synth::kPeakShearFrame);
  if (!press || !shear) {
    checks.push_back({"key frames replayed", false, "missing"});
    return checks;
  }
  const synth::Truth press_truth = synth::truth(synth::kPeakPressFrame);
  const double off = std::hypot(press->depth_peak_at.x - press_truth.centre.x,
                                press->depth_peak_at.y - press_truth.centre.y);
  checks.push_back({"Depth peak within 10 px of the contact at peak press", off <= 10.0,
                    fmt::format("{} px off ({}, {})", figure(off), press->depth_peak_at.x,
                                press->depth_peak_at.y)});
  const double ratio = press->depth_peak_mm / press_truth.depth_mm;
  checks.push_back({"Depth peak within 15 % of the true depth", std::abs(ratio - 1.0) <= 0.15,
                    fmt::format("{} mm for {} mm", figure(press->depth_peak_mm),
                                figure(press_truth.depth_mm))});
  const double true_shear = synth::truth(synth::kPeakShearFrame).shear_px;
  const double shift = shear->contact_shift.x;
  checks.push_back({"marker shift under the contact follows the shear",
                    shift * true_shear > 0 && std::abs(shift) >= 0.5 * std::abs(true_shear),
                    fmt::format("{} px for {} px", figure(shift), figure(true_shear))});

  double rest_max = 0, peak = 0, after_max = 0;
  for (const ReplayedFrame& f : frames) {
    const double fz = std::abs(f.resultant[2]);
    peak = std::max(peak, fz);
    if (f.frame < synth::kRestEnd) rest_max = std::max(rest_max, fz);
    if (f.frame >= synth::kReleaseEnd) after_max = std::max(after_max, fz);
  }
  const double press_fz = std::abs(press->resultant[2]);
  checks.push_back({"|Fz| at peak press over five times any rest value",
                    press_fz > 5.0 * rest_max,
                    fmt::format("{} against {} at rest", figure(press_fz), figure(rest_max))});
  checks.push_back({"|Fz| after release under 20 % of its peak", after_max < 0.2 * peak,
                    fmt::format("{} against a peak of {}", figure(after_max), figure(peak))});
  return checks;
}

ReplayReport replayPress(const ReplayOptions& options) {
  auto say = [&](const std::string& line) {
    if (options.say) options.say(line);
  };
  const fs::path recording = options.data_dir / "press.h5";
  const fs::path calibration = options.data_dir / "demo_calib.yaml";
  // Before the engine starts: an output that cannot be written costs no run.
  prepareOutputDirectory(options.out_dir);

  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = recording;
  args.config_path = calibration;
  tavixInterface::Kwargs kwargs;
  kwargs.set("infer_type", tavixInterface::toValue(options.infer_type));
  if (options.fineness) kwargs.set("fineness", *options.fineness);
  auto sensor = tavixInterface::Sensor::create(args, std::move(kwargs));

  ReplayReport report;
  report.engine = engineName(*sensor, sensor->infer_engine().get());
  report.using_cpu = sensor->using_cpu();
  report.has_marker = sensor->has_marker();
  say("engine:     " + report.engine);
  say(std::string("using_cpu:  ") + (report.using_cpu ? "True" : "False"));
  say(std::string("has_marker: ") + (report.has_marker ? "True" : "False"));

  // The sensor took the first frames for its reference and its marker
  // check; the replay goes on from the next one, so the frame numbers stay
  // those of the recording.
  auto* camera = dynamic_cast<orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::logic_error("the sensor did not open a replay camera");
  const int first = static_cast<int>(camera->count());
  const int count = synth::kFrames - first;

  // The strip video only feeds the GIF: gone on every way out, the writer
  // (declared after it) closed first.
  const utils::TemporaryFile video_file(options.out_dir / "press_demo.strip.mp4");
  const fs::path& video = video_file.path();
  // The video layer's writer runs at the recording's rate.
  static_assert(synth::kFrameRateHz == 30.0);
  std::unique_ptr<tavixInterface::VideoFileWriter> writer;
  cv::Mat keyframes[3];
  std::optional<utils::ProgressBar> bar;
  if (options.progress_out) bar.emplace("Replaying", static_cast<std::size_t>(count), options.progress_out);

  const auto start = std::chrono::steady_clock::now();
  double busy_s = 0;
  for (int k = 0; k < count; ++k) {
    // Ctrl+C (in a program that takes it) ends the replay here; the strip
    // video goes with the unwinding.
    utils::checkInterrupt();
    const int frame = first + k;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<utils::Value> values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kReplayRequest));
    busy_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const cv::Mat rectified = matOf(values[0]);
    const cv::Mat difference = matOf(values[1]);
    const cv::Mat depth = matOf(values[2]);
    const cv::Mat marker = matOf(values[3]);
    const cv::Mat marker_init = matOf(values[4]);
    const cv::Mat force = matOf(values[5]);
    const cv::Mat resultant = matOf(values[6]);

    const synth::Truth truth = synth::truth(frame);
    ReplayedFrame f;
    f.frame = frame;
    f.time_s = truth.time_s;
    f.true_depth_mm = truth.depth_mm;
    std::tie(f.depth_peak_mm, f.depth_peak_at) = peakOf(depth);
    cv::Mat six;
    resultant.reshape(1, 1).convertTo(six, CV_64F);
    for (int i = 0; i < 6 && i < six.cols; ++i) f.resultant[i] = six.at<double>(0, i);
    f.force_all_zero = cv::countNonZero(force.reshape(1, 1) != 0) == 0;
    f.mean_shift = meanShift(marker, marker_init, {}, 0);
    // Under the contact: where the sphere touched at its deepest.
    const synth::Truth deepest = synth::truth(synth::kPeakPressFrame);
    f.contact_shift =
        meanShift(marker, marker_init, synth::kContactCentre, deepest.contact_radius_px);
    report.frames.push_back(f);

    const cv::Mat row =
        strip(sensor->drawMarkerMove(rectified), difference, depth, synth::depthMap(frame), frame);
    for (int r = 0; r < 3; ++r) {
      if (frame == kKeyFrames[r]) keyframes[r] = row;
    }
    cv::Mat small;
    cv::resize(row, small, cv::Size(), kStripScale, kStripScale, cv::INTER_AREA);
    if (!writer) {
      try {
        writer = tavixInterface::openVideoFileWriter(video, small.size());
      } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error("Cannot write " + video.string()));
      }
    }
    writer->write(small);
    if (bar) bar->update(static_cast<std::size_t>(k + 1));
  }
  if (bar) bar->finish();
  if (writer) writer->release();
  report.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.rate_multiple = busy_s > 0 ? count / busy_s / synth::kFrameRateHz : 0;
  sensor->release();

  const fs::path keyframes_png = options.out_dir / "keyframes.png";
  std::vector<cv::Mat> rows;
  for (const cv::Mat& r : keyframes) {
    if (!r.empty()) rows.push_back(r);
  }
  cv::Mat sheet;
  if (!rows.empty()) cv::vconcat(rows, sheet);
  writeImage(keyframes_png, sheet);
  utils::checkInterrupt();
  const fs::path gif = options.out_dir / "press_demo.gif";
  utils::writeFileAtomicWith(gif, [&](const fs::path& temp) {
    // The strip has fewer colours than a GIF may hold, for which gifsicle
    // warns ("trivial adaptive palette") on every run; its errors still show.
    tavixInterface::videoToGif(video, temp, synth::kFrameRateHz / 2, {"-O3", "--no-warnings"});
  });
  utils::checkInterrupt();
  const fs::path csv = options.out_dir / "forces.csv";
  writeCsv(csv, report.frames);
  utils::checkInterrupt();
  const fs::path plot = options.out_dir / "forces.png";
  writePlot(plot, report.frames);

  report.checks = judge(report.frames, report.has_marker);
  report.outputs = {keyframes_png, gif, csv, plot};
  return report;
}

}  // namespace tavixsdk::demo
