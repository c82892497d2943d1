#include "tools/train/trainer.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInfer/torch/nn_block.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/torchconf/detail/tensor_convert.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tools/train/evaluate.h"
#include "tools/train/targets.h"
#include "tools/train/util.h"

namespace tavixsdk::train {

namespace fs = std::filesystem;
namespace ti = tavixInterface;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& kinds() {
  static const std::vector<std::string> k = {"diff", "depth", "flow"};
  return k;
}

fs::path descriptionFile(const fs::path& descriptions, const std::string& kind, cv::Size size) {
  return tavixInfer::trained::descriptionPath(descriptions, kind, size.height, size.width);
}

fs::path weightsFile(const fs::path& out, const std::string& type, const std::string& kind, cv::Size size) {
  return tavixInfer::trained::weightsPath(out, type, kind, size.height, size.width);
}

std::shared_ptr<torchconf::BaseModel> buildNetwork(const fs::path& descriptions, const std::string& kind,
                                                   Form form, cv::Size size) {
  tavixInfer::register_tactile_blocks();
  const fs::path file = descriptionFile(descriptions, kind, size);
  std::shared_ptr<torchconf::BaseModel> network;
  if (form == Form::Shipped) {
    network = std::make_shared<torchconf::BaseModel>(file);
  } else {
    // A ReLU row holds no parameters: an identity in its place keeps every
    // other layer's id, and so every parameter's name.
    std::string text = utils::readFileBytes(file, 1 << 20);
    const std::string relu = "nn.ReLU, []", identity = "nn.Identity, []";
    for (auto at = text.find(relu); at != std::string::npos; at = text.find(relu, at + identity.size())) {
      text.replace(at, relu.size(), identity);
    }
    std::ostringstream silenced;  // the builder prints its table for a description given as text
    auto* const was = std::cout.rdbuf(silenced.rdbuf());
    try {
      network = std::make_shared<torchconf::BaseModel>(text, true);
    } catch (...) {
      std::cout.rdbuf(was);
      throw;
    }
    std::cout.rdbuf(was);
  }
  network->train();
  return network;
}


void saveWeights(const torch::nn::Module& network, const fs::path& path) {
  // The file keeps each tensor's strides: readers that expect the tensor
  // library's default layout get it.
  {
    torch::NoGradGuard no_grad;
    for (auto& [name, t] : torchconf::state_dict(network)) t.set_data(t.contiguous());
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  utils::weights::saveStateDict(path, torchconf::detail::weightsOf(network));
}

torch::Tensor run(torchconf::BaseModel& network, const std::string& kind, const torch::Tensor& input) {
  if (kind == "flow") {
    return network
        .forward(torchconf::LayerValue::list({input.narrow(1, 0, 1), input.narrow(1, 1, 1)}))
        .tensor();
  }
  return network.forward(input).tensor();
}

void toChannelsLast(torch::nn::Module& network) {
  torch::NoGradGuard no_grad;
  for (auto& [name, t] : torchconf::state_dict(network)) {
    if (t.dim() == 4) t.set_data(t.contiguous(torch::MemoryFormat::ChannelsLast));
  }
}

// ------------------------------------------------------------------ frames

namespace {

cv::Size gridCoord(const synth::GelType& gel) { return {gel.markers.width, gel.markers.height}; }

}  // namespace

synth::Scene trainingScene(const synth::GelType& gel, std::uint64_t index) {
  synth::Scene scene = synth::trainingSample(gel, index);
  if (index % 4 == 3) scene.contacts.clear();
  return scene;
}

bool hasTwin(std::uint64_t index) { return index % kTwinEvery == 1; }

bool twinUnderDrift(std::uint64_t index) { return hasTwin(index) && index % (2 * kTwinEvery) == kTwinEvery + 1; }

synth::Scene twinScene(const synth::Scene& scene, std::uint64_t index) {
  return twinUnderDrift(index) ? synth::refilmedUnderDrift(scene, kTwinSlipPx) : synth::refilmed(scene, kTwinSlipPx);
}

cv::Mat flowTargetOf(const synth::GelType& gel, const synth::Scene& scene, const cv::Mat& depth_mm, cv::Size size) {
  const cv::Size grid = gridCoord(gel);
  const double sx = static_cast<double>(gel.rectified.width) / grid.width;
  const double sy = static_cast<double>(gel.rectified.height) / grid.height;
  return flowTarget(
      [&](cv::Point2d p) {
        const cv::Vec2d d = synth::displacementAt(scene, {p.x * sx, p.y * sy});
        return cv::Vec2d(d[0] / sx, d[1] / sy);
      },
      depth_mm, size, grid);
}

Frame makeFrame(const synth::GelType& gel, const synth::Scene& scene, cv::Size size) {
  const synth::Rendered shot = synth::render(gel, scene);
  const synth::Rendered ref = synth::renderReference(gel, scene);
  Frame f;
  f.rest = scene.rest();
  f.image = roundedToHalf(ti::convertUint8ToInfer(shot.frame, size));
  f.reference = roundedToHalf(ti::convertUint8ToInfer(ref.frame, size));
  cv::resize(shot.marker_free, f.marker_free, size, 0, 0, cv::INTER_LINEAR);
  f.depth = fineDepthTarget(shot.depth_mm, size);
  f.flow = flowTargetOf(gel, scene, shot.depth_mm, size);
  return f;
}

namespace {

// The diff network's marker-free images of a batch of inference images.
std::vector<cv::Mat> markerFree(torchconf::BaseModel& diff, const std::vector<const cv::Mat*>& images) {
  std::vector<torch::Tensor> batch;
  for (const cv::Mat* m : images) batch.push_back(chw(*m));
  torch::Tensor out;
  {
    torch::NoGradGuard no_grad;
    // Only when needed: callers on several threads set it beforehand.
    if (diff.is_training()) diff.eval();
    out = run(diff, "diff", torch::stack(batch).contiguous(torch::MemoryFormat::ChannelsLast));
  }
  std::vector<cv::Mat> result;
  for (std::int64_t i = 0; i < out.size(0); ++i) result.push_back(hwc(out[i]));
  return result;
}

std::vector<Derived> deriveBatch(torchconf::BaseModel& diff, const std::vector<const Frame*>& frames,
                                 double binary_threshold) {
  std::vector<const cv::Mat*> images;
  for (const Frame* f : frames) {
    images.push_back(&f->image);
    images.push_back(&f->reference);
  }
  const std::vector<cv::Mat> free = markerFree(diff, images);
  std::vector<Derived> out;
  const auto threshold = static_cast<float>(binary_threshold);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const cv::Mat& mf = free[2 * i];
    const cv::Mat& ref_mf = free[2 * i + 1];
    Derived d;
    d.enhanced = roundedToHalf(ti::convertObjectEnhance(mf, ref_mf));
    d.mask = ti::convertMarkerEnhance(frames[i]->image, mf, threshold);
    d.ref_mask = ti::convertMarkerEnhance(frames[i]->reference, ref_mf, threshold);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Derived derive(torchconf::BaseModel& diff, const Frame& frame, double binary_threshold) {
  return deriveBatch(diff, {&frame}, binary_threshold).front();
}

std::vector<DerivedFrame> renderDerived(torchconf::BaseModel& diff, const synth::GelType& gel,
                                        std::uint64_t first, int count, int threads, cv::Size size) {
  diff.eval();
  std::vector<DerivedFrame> out(static_cast<std::size_t>(std::max(0, count)));
  // Each scene is rendered and run through the diff network on its own, on
  // one tensor thread of whichever worker takes it: what a scene gives does
  // not depend on how many workers there are, and no worker waits for a
  // batch of the others' scenes.
  parallelFor(count, threads, [&](int i) {
    torch::set_num_threads(1);
    DerivedFrame& f = out[static_cast<std::size_t>(i)];
    const std::uint64_t index = first + static_cast<std::uint64_t>(i);
    synth::Scene scene = trainingScene(gel, index);
    f.frame = makeFrame(gel, scene, size);
    f.derived = derive(diff, f.frame, gel.binary_threshold);
    if (hasTwin(index)) {
      scene = twinScene(scene, index);
      f.twin = std::make_unique<DerivedFrame>();
      f.twin->frame = makeFrame(gel, scene, size);
      f.twin->derived = derive(diff, f.twin->frame, gel.binary_threshold);
    }
  });
  torch::set_num_threads(std::max(1, threads));
  return out;
}

// -------------------------------------------------------------------- loss

torch::Tensor loss(const std::string& kind, const torch::Tensor& output, const torch::Tensor& target,
                   const torch::Tensor& rest, double fineness,
                   const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  if (kind == "diff") {
    // Grey levels: what the object enhancement (x 2.5) and the marker mask
    // (a threshold of a few levels) read. A fourth target channel marks the
    // pressed gel, weighted up: its shading is what the depth network reads,
    // and a dot there is only found in the mask when the shading around it
    // is made right.
    if (target.size(1) == 4) {
      const auto weight = 1.0 + 4.0 * target.narrow(1, 3, 1);
      return ((output - target.narrow(1, 0, 3)).abs() * weight).mean() * 255.0;
    }
    return (output - target).abs().mean() * 255.0;
  }
  const auto restf = rest.to(torch::kFloat32).view({-1, 1, 1, 1});
  auto highest = [](const torch::Tensor& x) {
    return torch::relu(std::get<0>(x.flatten(1).max(1))).view({-1, 1, 1, 1});
  };
  auto peakOf = [](const torch::Tensor& t) { return std::get<0>(t.flatten(1).max(1)).view({-1, 1, 1, 1}); };
  // A depth map against its truth, relative to each frame's depth (a
  // shallow press counts as much as a deep one, as the figures judge them):
  // - every pixel, those under a contact weighted up (most of a map is
  //   flat, and a map of zeros would otherwise be a cheap answer); where
  //   the truth is 0 only what survives the output's ReLU counts;
  // - the root mean square of the error over the pressed gel: a profile
  //   whose pixels are each a little off in the same way (a flat-shouldered
  //   dome with a spike at its apex) costs more than scattered ones;
  // - the map's highest value under the contact against the true one, the
  //   reading a press is judged by (a plateau's pixels each a little off
  //   would otherwise raise it);
  // - at rest the highest value pulled to 0, so rest is quiet everywhere
  //   and not just on average.
  auto depthTerm = [&](const torch::Tensor& out, const torch::Tensor& t, bool placed) {
    const auto touched = t > 0.01;
    const auto weight = 1.0 + 5.0 * touched.to(torch::kFloat32);
    const auto error = torch::where(t > 0, (out - t).abs(), torch::relu(out));
    const auto true_peak = peakOf(t);
    const auto scale = true_peak.clamp_min(kRelativeFloorMm);
    const auto l1 = (error * weight / scale).mean() * 3.0;
    const auto pressed = (true_peak > 0.05).to(torch::kFloat32);
    const auto n_pressed = pressed.sum().clamp_min(1.0);
    const auto inside = (touched & (t > 0.1 * true_peak)).to(torch::kFloat32);
    const auto square = (((out - t) / scale).pow(2) * inside).sum({1, 2, 3}, true) /
                        inside.sum({1, 2, 3}, true).clamp_min(1.0);
    // (The root kept smooth at 0, and 0 there.)
    const auto profile = (((square + 1e-6).sqrt() - 1e-3) * pressed).sum() / n_pressed;
    // The highest value where the gel is pressed at least half the deepest
    // (a stray value elsewhere is the pixels' term's to pull down).
    const auto under = torch::where(t >= 0.5 * true_peak, out, torch::full_like(out, -1e4));
    const auto peak_error = ((highest(under) - true_peak).abs() / true_peak.clamp_min(0.2) * pressed).sum() / n_pressed;
    const auto rest_peak = (torch::relu(highest(out) - 0.005) * restf).sum() / restf.sum().clamp_min(1.0) * 10.0;
    if (!placed) return l1 + profile + peak_error + rest_peak;
    // Where the map is highest: its highest value where the truth lies
    // clearly below the deepest, against its value at the deepest point.
    // Without it a broad dome's top, a little tilted, puts the highest
    // pixel far from the press while the centroid stays right; a sum over
    // the offending pixels would be too weak to matter, as only a few of a
    // contact's pixels rise above the apex.
    const auto deepest = std::get<1>(t.flatten(1).max(1));
    const auto at_deepest = out.flatten(1).gather(1, deepest.view({-1, 1})).view({-1, 1, 1, 1});
    const auto off_apex = torch::where(t < 0.98 * true_peak, out, torch::full_like(out, -1e4));
    const auto misplaced =
        (torch::relu(highest(off_apex) - at_deepest) / true_peak.clamp_min(0.2) * pressed).sum() / n_pressed;
    return l1 + profile + peak_error + rest_peak + 5.0 * misplaced;
  };
  // Twins (one scene filmed twice as a held press is: noise of its own, the
  // dots a little elsewhere) must read alike, map and peak: what a static
  // press asks of the networks, and what keeps a marker mask pixel that
  // noise (or a float16 rounding) flips from moving the answer.
  std::optional<torch::Tensor> first, second;
  if (!pairs.empty()) {
    std::vector<std::int64_t> a, b;
    for (const auto& [i, j] : pairs) {
      a.push_back(i);
      b.push_back(j);
    }
    first = torch::tensor(a, torch::kInt64).to(output.device());
    second = torch::tensor(b, torch::kInt64).to(output.device());
  }
  auto agreeTerm = [&](const torch::Tensor& out, const torch::Tensor& t) {
    if (!first) return torch::zeros({}, out.options());
    const auto oa = out.index_select(0, *first), ob = out.index_select(0, *second);
    const auto ta = t.index_select(0, *first);
    const auto scale = peakOf(ta).clamp_min(kRelativeFloorMm);
    const auto weight = 1.0 + 5.0 * (ta > 0.01).to(torch::kFloat32);
    const auto map = ((oa - ob).abs() * weight / scale).mean() * 3.0;
    const auto peak = ((highest(oa) - highest(ob)).abs() / scale).mean();
    return map + peak;
  };
  if (kind == "depth") {
    if (target.size(1) == 1) return depthTerm(output, target, true) + 2.0 * agreeTerm(output, target);
    // With the coarse depth the graph blends in (second channel, in this
    // map's layout): the blend at the type's fineness is what the graph
    // gives as Depth, the map alone what it gives without markers. Both
    // count alike, so the map does not learn to make up for the coarse
    // depth's error (a blend right only by cancellation flickers and
    // breaks where either path changes).
    const auto truth = target.narrow(1, 0, 1);
    const auto blend = fineness * output + (1.0 - fineness) * target.narrow(1, 1, 1);
    return depthTerm(output, truth, true) + depthTerm(blend, truth, true) +
           2.0 * (agreeTerm(output, truth) + agreeTerm(blend, truth));
  }
  if (kind == "flow") {
    // Motion in rectified pixels, the moving gel weighted up as the touched
    // gel is for depth.
    const auto t = target.narrow(1, 0, 2);
    const auto moving = (t.abs().amax(1, true) * kFlowUnitPx > 0.5).to(torch::kFloat32);
    const auto motion = ((output.narrow(1, 0, 2) - t).abs() * (1.0 + 5.0 * moving)).mean() * kFlowUnitPx;
    // The coarse depth counts three times: it is learnt from far less (the
    // dots' change of size) than the motion, it makes up to half of the
    // depth the graph gives, and it must hold on its own. Where the blend's
    // highest point lies is the depth network's to get right: the coarse
    // map is smooth and only read blended.
    const auto coarse = output.narrow(1, 2, 1), coarse_truth = target.narrow(1, 2, 1);
    // Twins differ in where the dots lie (their targets' motion differs):
    // only their coarse depth must agree.
    return motion + 3.0 * depthTerm(coarse, coarse_truth, false) + 2.0 * agreeTerm(coarse, coarse_truth);
  }
  throw std::invalid_argument("no network of kind '" + kind + "'");
}

// ---------------------------------------------------------------- datasets

namespace {

// Samples kept at half precision; inputs that are 0 or 1 (marker masks)
// exactly, as bytes.
struct Collector {
  torch::ScalarType input_type = torch::kHalf;
  std::vector<torch::Tensor> input, target;
  std::vector<bool> rest;
  std::vector<std::int64_t> twin;
  void add(const torch::Tensor& in, const torch::Tensor& tg, bool r) {
    input.push_back(in.to(input_type));
    target.push_back(tg.to(torch::kHalf));
    rest.push_back(r);
    twin.push_back(-1);
  }
  // The last two samples added are twins.
  void pairLast() {
    const auto n = static_cast<std::int64_t>(twin.size());
    twin[static_cast<std::size_t>(n - 1)] = n - 2;
    twin[static_cast<std::size_t>(n - 2)] = n - 1;
  }
  Dataset take() {
    Dataset d;
    d.input = torch::stack(input);
    d.target = torch::stack(target);
    d.rest = torch::zeros({static_cast<std::int64_t>(rest.size())}, torch::kBool);
    for (std::size_t i = 0; i < rest.size(); ++i) d.rest[static_cast<std::int64_t>(i)] = static_cast<bool>(rest[i]);
    d.twin = std::move(twin);
    input.clear();
    target.clear();
    rest.clear();
    twin.clear();
    return d;
  }
};

// Renders scenes [first, first + count) of `gel` in chunks, calling `use`
// with each chunk's frames.
void renderChunks(const synth::GelType& gel, std::uint64_t first, int count, int threads, cv::Size size,
                  const std::function<void(const std::vector<Frame>&)>& use) {
  constexpr int kChunk = 64;
  for (int start = 0; start < count; start += kChunk) {
    const int n = std::min(kChunk, count - start);
    std::vector<Frame> frames(static_cast<std::size_t>(n));
    parallelFor(n, threads, [&](int i) {
      frames[static_cast<std::size_t>(i)] =
          makeFrame(gel, trainingScene(gel, first + static_cast<std::uint64_t>(start + i)), size);
    });
    use(frames);
  }
}

Dataset diffData(const synth::GelType& gel, std::uint64_t first, int count, int threads, cv::Size size) {
  Collector c;
  renderChunks(gel, first, count, threads, size, [&](const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      cv::Mat pressed;
      cv::threshold(f.depth, pressed, 0.01, 1.0, cv::THRESH_BINARY);
      c.add(chw(f.image), torch::cat({chw(f.marker_free), chw(pressed)}), f.rest);
    }
  });
  return c.take();
}

}  // namespace

Dataset Dataset::concat(const std::vector<const Dataset*>& parts) {
  Dataset d;
  std::vector<torch::Tensor> rs;
  std::int64_t offset = 0;
  for (const Dataset* p : parts) {
    d.parts.push_back(*p);
    rs.push_back(p->rest);
    for (std::int64_t t : p->twin) d.twin.push_back(t < 0 ? t : t + offset);
    offset += p->size();
  }
  d.rest = torch::cat(rs);
  return d;
}

void derivedData(torchconf::BaseModel& diff, const synth::GelType& gel, std::uint64_t first, int count,
                 int threads, cv::Size size, Dataset& depth, Dataset& flow) {
  Collector d, f{torch::kByte};
  constexpr int kChunk = 64;
  for (int start = 0; start < count; start += kChunk) {
    for (const DerivedFrame& x : renderDerived(diff, gel, first + static_cast<std::uint64_t>(start),
                                               std::min(kChunk, count - start), threads, size)) {
      // Both networks see the twins, in the same places of their data: the
      // fine depth must hold still and hold under moved light as the coarse
      // depth must, and the blend of the two is what a user reads.
      for (const DerivedFrame* y : {&x, static_cast<const DerivedFrame*>(x.twin.get())}) {
        if (!y) continue;
        d.add(chw(y->derived.enhanced), chw(y->frame.depth), y->frame.rest);
        f.add(torch::cat({chw(y->derived.ref_mask), chw(y->derived.mask)}), chw(y->frame.flow), y->frame.rest);
      }
      if (x.twin) {
        d.pairLast();
        f.pairLast();
      }
    }
  }
  depth = d.take();
  flow = f.take();
}

Dataset withCoarse(const Dataset& depth, const Dataset& flow_data, torchconf::BaseModel& flow, cv::Size rectified) {
  if (flow_data.size() != depth.size() || flow_data.twin != depth.twin) {
    throw std::logic_error("the flow data holds other scenes than the depth data");
  }
  torch::NoGradGuard no_grad;
  flow.eval();
  std::vector<torch::Tensor> coarse;
  constexpr std::int64_t kBatch = 16;
  for (std::int64_t s = 0; s < flow_data.size(); s += kBatch) {
    const std::int64_t n = std::min(kBatch, flow_data.size() - s);
    const torch::Tensor in =
        flow_data.input.narrow(0, s, n).to(torch::kFloat32).contiguous(torch::MemoryFormat::ChannelsLast);
    const torch::Tensor out = run(flow, "flow", in);
    for (std::int64_t i = 0; i < n; ++i) {
      coarse.push_back(chw(coarseInFineLayout(hwc(out[i]), rectified)).to(torch::kHalf));
    }
  }
  return {depth.input, torch::cat({depth.target, torch::stack(coarse)}, 1), depth.rest, depth.twin};
}

Sampler::Sampler(const Dataset& data, int batch, std::uint64_t seed) : batch_(batch), rng_(seed), twin_(data.twin) {
  for (std::int64_t i = 0; i < data.size(); ++i) {
    (data.rest[i].item<bool>() ? rest_ : press_).push_back(i);
    if (!twin_.empty() && twin_[static_cast<std::size_t>(i)] > i) twins_.push_back(i);
  }
  if (rest_.empty() || press_.empty()) throw std::invalid_argument("training data without rest or press frames");
}

std::vector<std::int64_t> Sampler::next(std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  std::vector<std::int64_t> out;
  pairs.clear();
  const int n_rest = std::max(1, batch_ / 4);
  auto pick = [&](const std::vector<std::int64_t>& pool) {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_)];
  };
  for (int i = 0; i < n_rest && i < batch_; ++i) out.push_back(pick(rest_));
  if (!twins_.empty() && batch_ - n_rest >= 2) {
    const std::int64_t a = pick(twins_);
    pairs.emplace_back(static_cast<std::int64_t>(out.size()), static_cast<std::int64_t>(out.size()) + 1);
    out.push_back(a);
    out.push_back(twin_[static_cast<std::size_t>(a)]);
  }
  while (static_cast<int>(out.size()) < batch_) out.push_back(pick(press_));
  return out;
}

namespace {

// ---------------------------------------------------------------- training

struct Batch {
  torch::Tensor input, target, rest;
};

Batch gather(const Dataset& data, const std::vector<std::int64_t>& index) {
  const auto idx = torch::tensor(index, torch::kInt64);
  torch::Tensor input, target;
  if (data.parts.empty()) {
    input = data.input.index_select(0, idx);
    target = data.target.index_select(0, idx);
  } else {
    std::vector<torch::Tensor> in, tg;
    for (std::int64_t i : index) {
      std::size_t p = 0;
      while (i >= data.parts[p].size()) i -= data.parts[p++].size();
      in.push_back(data.parts[p].input[i]);
      tg.push_back(data.parts[p].target[i]);
    }
    input = torch::stack(in);
    target = torch::stack(tg);
  }
  return {input.to(torch::kFloat32).contiguous(torch::MemoryFormat::ChannelsLast),
          target.to(torch::kFloat32).contiguous(torch::MemoryFormat::ChannelsLast), data.rest.index_select(0, idx)};
}

double validationLoss(torchconf::BaseModel& net, const std::string& kind, const Dataset& val, double fineness) {
  torch::NoGradGuard no_grad;
  net.eval();
  double sum = 0;
  std::int64_t n = 0;
  constexpr std::int64_t kBatch = 16;
  for (std::int64_t s = 0; s < val.size(); s += kBatch) {
    std::vector<std::int64_t> idx;
    for (std::int64_t i = s; i < std::min(val.size(), s + kBatch); ++i) idx.push_back(i);
    const Batch b = gather(val, idx);
    sum += loss(kind, run(net, kind, b.input), b.target, b.rest, fineness).item<double>() *
           static_cast<double>(idx.size());
    n += static_cast<std::int64_t>(idx.size());
  }
  net.train();
  return sum / static_cast<double>(std::max<std::int64_t>(n, 1));
}

struct FitResult {
  int steps = 0;
  int best_step = 0;
  double best_val = 0;
  double first_train = 0, last_train = 0;
  double seconds = 0;
};

std::vector<torch::Tensor> snapshot(torch::nn::Module& net) {
  std::vector<torch::Tensor> out;
  for (auto& [name, t] : torchconf::state_dict(net)) out.push_back(t.detach().clone());
  return out;
}

void restore(torch::nn::Module& net, const std::vector<torch::Tensor>& saved) {
  torch::NoGradGuard no_grad;
  auto entries = torchconf::state_dict(net);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].second.copy_(saved[i]);
}

// Adam with a short warm-up and a cosine decay; the weights of the best
// validation loss are kept.
FitResult fit(torchconf::BaseModel& net, const std::string& kind, const Dataset& train, const Dataset& val,
              int steps, double lr, int batch, int eval_every, std::uint64_t seed, const std::string& label,
              double fineness = 1.0) {
  const auto start = Clock::now();
  Sampler sampler(train, batch, seed);
  torch::optim::Adam opt(net.parameters(), torch::optim::AdamOptions(lr));
  net.train();
  FitResult r;
  r.steps = steps;
  r.best_val = validationLoss(net, kind, val, fineness);
  std::vector<torch::Tensor> best = snapshot(net);
  double running = 0;
  const int warmup = std::min(100, steps / 10);
  for (int step = 1; step <= steps; ++step) {
    const double f = step <= warmup ? static_cast<double>(step) / std::max(warmup, 1)
                                    : 0.5 * (1 + std::cos(M_PI * (step - warmup) / std::max(steps - warmup, 1)));
    for (auto& group : opt.param_groups()) {
      static_cast<torch::optim::AdamOptions&>(group.options()).lr(lr * std::max(f, 0.02));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    const Batch b = gather(train, sampler.next(pairs));
    opt.zero_grad();
    const torch::Tensor l = loss(kind, run(net, kind, b.input), b.target, b.rest, fineness, pairs);
    l.backward();
    opt.step();
    const double v = l.item<double>();
    running = step == 1 ? v : 0.95 * running + 0.05 * v;
    if (step == 1) r.first_train = v;
    if (step % eval_every == 0 || step == steps) {
      const double val_loss = validationLoss(net, kind, val, fineness);
      const bool better = val_loss < r.best_val;
      if (better) {
        r.best_val = val_loss;
        r.best_step = step;
        best = snapshot(net);
      }
      std::cout << fmt::format("  {} step {:5d}/{}: train {:.4f}, validation {:.4f}{} ({:.0f} s)\n", label, step,
                               steps, running, val_loss, better ? " *" : "",
                               std::chrono::duration<double>(Clock::now() - start).count())
                << std::flush;
    }
  }
  r.last_train = running;
  restore(net, best);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

std::shared_ptr<torchconf::BaseModel> copyOf(const fs::path& descriptions, const std::string& kind,
                                             torchconf::BaseModel& from, cv::Size size) {
  auto net = buildNetwork(descriptions, kind, Form::Training, size);
  toChannelsLast(*net);
  restore(*net, snapshot(from));
  return net;
}

}  // namespace

std::shared_ptr<torchconf::BaseModel> shippedCopy(const fs::path& descriptions, const std::string& kind,
                                                  torchconf::BaseModel& trained, cv::Size size) {
  auto net = buildNetwork(descriptions, kind, Form::Shipped, size);
  restore(*net, snapshot(trained));
  net->eval();
  return net;
}

void scaleDepthOutput(torchconf::BaseModel& net, const std::string& kind, double factor) {
  if (!std::isfinite(factor) || factor <= 0) {
    throw std::invalid_argument(fmt::format("a depth output's factor must be finite and above 0, not {}", factor));
  }
  // The layer ids of the descriptions (tools/train/descriptions, both sizes).
  std::string layer;
  if (kind == "depth") {
    layer = "depth.18.";
  } else if (kind == "flow") {
    layer = "flow.19.";
  } else {
    throw std::invalid_argument("no depth output in a network of kind '" + kind + "'");
  }
  torch::NoGradGuard no_grad;
  int found = 0;
  for (auto& [name, t] : torchconf::state_dict(net)) {
    if (name != layer + "weight" && name != layer + "bias") continue;
    if (t.dim() < 1 || t.size(0) != 1) {
      throw std::logic_error(fmt::format("{} has {} output channels, not the depth map's one", name, t.size(0)));
    }
    t.mul_(factor);
    ++found;
  }
  if (found != 2) {
    throw std::logic_error("the " + kind + " network has no convolution " + layer + "weight/bias to scale");
  }
}

namespace {

int scaled(int v, double s) { return std::max(1, static_cast<int>(std::lround(v * s))); }

}  // namespace

void printProfiles(const fs::path& descriptions) {
  torch::NoGradGuard no_grad;
  for (const cv::Size size : {kInferSize, kCombinedSize}) {
    for (const auto& kind : kinds()) {
      if (!fs::exists(descriptionFile(descriptions, kind, size))) continue;
      auto net = buildNetwork(descriptions, kind, Form::Shipped, size);
      net->eval();
      const std::int64_t h = size.height, w = size.width;
      const auto x = kind == "flow" ? torchconf::LayerValue::list({torch::zeros({1, 1, h, w}), torch::zeros({1, 1, h, w})})
                                    : torchconf::LayerValue(torch::zeros({1, 3, h, w}));
      const torchconf::ModelProfile p = net->profile(std::nullopt, x);
      std::cout << fmt::format("{} {} {}x{}: {:.3f} GFLOPs, {} parameters\n", descriptions.string(), kind, h, w,
                               p.gflops, p.params);
    }
  }
}

namespace {

// "" at the split size, " 160x96" at another: what a network's label adds.
std::string sizeLabel(cv::Size size) {
  std::string label;
  if (size != kInferSize) {
    label = ' ';
    label += tavixInfer::trained::sizeName(size.height, size.width);
  }
  return label;
}

// One size's trained networks: the marker-free network (one for every
// type), the depth and flow bases, and each type's own depth and flow.
struct TrainedSet {
  cv::Size size;
  std::shared_ptr<torchconf::BaseModel> diff;
  std::map<std::string, std::shared_ptr<torchconf::BaseModel>> bases;                         // by kind
  std::map<std::string, std::map<std::string, std::shared_ptr<torchconf::BaseModel>>> typed;  // type, kind
};

struct SetPlan {
  cv::Size size;
  int diff_steps, base_steps, tune_steps;
  double base_lr;
};

}  // namespace

void trainAll(const Options& o) {
  const auto start = Clock::now();
  torch::set_num_threads(o.threads);
  const std::vector<std::string> types = o.types.empty() ? synth::gelTypeNames() : o.types;
  const int diff_scenes = scaled(o.diff_scenes, o.scale), scenes = scaled(o.scenes, o.scale),
            val_scenes = scaled(o.validation_scenes, o.scale), eval_every = scaled(o.eval_every, o.scale);
  std::ostringstream report;
  report << "# Training report\n\n"
         << "Made by `make train` (tools/train): every number below comes from that run.\n\n"
         << fmt::format("Seed {}, {} threads (of {} on the machine), batches of {} (a quarter rest frames).\n\n",
                        o.seed, o.threads, std::thread::hardware_concurrency(), o.batch);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::map<std::string, synth::GelType> gels;
  for (const auto& t : types) gels.emplace(t, synth::gelType(t));
  std::vector<SetPlan> plans{{kInferSize, scaled(o.diff_steps, o.scale), scaled(o.base_steps, o.scale),
                              scaled(o.tune_steps, o.scale), 2e-3}};
  if (o.combined_base_steps > 0) {
    plans.push_back({kCombinedSize, scaled(o.combined_diff_steps, o.scale), scaled(o.combined_base_steps, o.scale),
                     scaled(o.combined_tune_steps, o.scale), 1e-3});
  }

  report << "## Data (train split; validation: train-split indices from " << kValidationBase
         << " on, never trained on)\n\n"
         << (o.diff_weights.empty()
                 ? fmt::format("- marker-free network: {} scenes per type, {} validation scenes per type\n",
                               diff_scenes, val_scenes)
                 : fmt::format("- marker-free network: not trained, read from {}\n", o.diff_weights.string()))
         << fmt::format("- depth and flow networks: {} scenes per type, {} validation scenes per type\n", scenes,
                        val_scenes)
         << "- every fourth training scene is shown at rest (its contacts taken away, its camera kept)\n"
         << fmt::format("- {:.0f} % of the scenes press a gel with a shorter elastic halo, down to none (every "
                        "contact but a flat-ended cylinder's or punch's)\n",
                        100 * synth::kTrainShortHaloShare)
         << (plans.size() > 1 ? "- the all-in-one network's own networks (96 x 160) learn from the same scenes at "
                                "that size, each started from the 144 x 240 network of its kind\n"
                              : "")
         << "\n## Networks\n\n| network | type | steps | best step | train loss first / last | validation "
            "loss | seconds |\n| --- | --- | --- | --- | --- | --- | --- |\n";
  auto row = [&](const std::string& kind, const std::string& type, const FitResult& r) {
    report << fmt::format("| {} | {} | {} | {} | {:.4f} / {:.4f} | {:.4f} | {:.0f} |\n", kind, type, r.steps,
                          r.best_step, r.first_train, r.last_train, r.best_val, r.seconds);
  };
  // The depth and flow networks train side by side, each fit on its share
  // of the threads: a batch of a few small images keeps only two or three
  // cores busy, so fits running together finish far sooner than in turn.
  // Every network is built (its random start drawn) before any fit runs,
  // and each fit draws its batches from its own generator, so the result
  // does not depend on how the fits interleave.
  auto runConcurrently = [&](int jobs, int slots, const std::function<void(int)>& job) {
    const int at_once = std::max(1, std::min(slots, jobs));
    const int per = std::max(1, (o.threads + at_once - 1) / at_once);
    parallelFor(jobs, slots, [&](int i) {
      torch::set_num_threads(per);
      job(i);
    });
    torch::set_num_threads(o.threads);
  };

  // One size's networks, started from `from`'s where given.
  auto trainSet = [&](const SetPlan& plan, const TrainedSet* from) {
    TrainedSet set;
    set.size = plan.size;
    const std::string label = sizeLabel(plan.size);
    torch::manual_seed(o.seed);
    set.diff = buildNetwork(o.descriptions, "diff", Form::Training, plan.size);
    if (from) restore(*set.diff, snapshot(*from->diff));
    if (!o.diff_weights.empty() && !from) {
      set.diff->load(o.diff_weights, "cpu");
      toChannelsLast(*set.diff);
    } else {
      // The marker-free network: one base on every type's frames.
      std::cout << fmt::format("Rendering the marker-free network's scenes{} ({:.0f} s)\n", label, elapsed())
                << std::flush;
      std::vector<Dataset> train_parts, val_parts;
      for (const auto& [t, gel] : gels) {
        train_parts.push_back(diffData(gel, 0, diff_scenes, o.threads, plan.size));
        val_parts.push_back(diffData(gel, kValidationBase, val_scenes, o.threads, plan.size));
      }
      std::vector<const Dataset*> tr, va;
      for (std::size_t i = 0; i < train_parts.size(); ++i) {
        tr.push_back(&train_parts[i]);
        va.push_back(&val_parts[i]);
      }
      toChannelsLast(*set.diff);
      const Dataset all = Dataset::concat(tr), all_val = Dataset::concat(va);
      row("diff" + label, "all",
          fit(*set.diff, "diff", all, all_val, plan.diff_steps, from ? 1e-3 : 2e-3, o.batch, eval_every, o.seed,
              "diff" + label));
    }

    // Depth and flow inputs through the trained marker-free network.
    std::cout << fmt::format("Rendering the depth and flow scenes{} ({:.0f} s)\n", label, elapsed()) << std::flush;
    struct TypeData {
      Dataset depth_train, depth_val, flow_train, flow_val;
    };
    std::map<std::string, TypeData> data;
    for (const auto& [t, gel] : gels) {
      TypeData& d = data[t];
      derivedData(*set.diff, gel, 0, scenes, o.threads, plan.size, d.depth_train, d.flow_train);
      derivedData(*set.diff, gel, kValidationBase, val_scenes, o.threads, plan.size, d.depth_val, d.flow_val);
    }
    auto of = [](TypeData& d, const std::string& kind, bool val) -> Dataset& {
      return kind == "depth" ? (val ? d.depth_val : d.depth_train) : (val ? d.flow_val : d.flow_train);
    };
    const std::vector<std::string> learnt = {"depth", "flow"};
    // The bases learn from every type's data at once (Dataset::concat: no
    // copy of it).
    std::map<std::pair<std::string, bool>, Dataset> all;  // (kind, validation)
    for (const auto& kind : learnt) {
      for (const bool val : {false, true}) {
        std::vector<const Dataset*> parts;
        for (auto& [t, d] : data) parts.push_back(&of(d, kind, val));
        all[{kind, val}] = Dataset::concat(parts);
      }
    }
    std::map<std::string, FitResult> base_fits;
    for (const auto& kind : learnt) {
      torch::manual_seed(o.seed + 1);
      set.bases[kind] = buildNetwork(o.descriptions, kind, Form::Training, plan.size);
      if (from) restore(*set.bases[kind], snapshot(*from->bases.at(kind)));
      toChannelsLast(*set.bases[kind]);
      base_fits[kind] = {};
    }
    runConcurrently(static_cast<int>(learnt.size()), static_cast<int>(learnt.size()), [&](int i) {
      const std::string& kind = learnt[static_cast<std::size_t>(i)];
      base_fits[kind] = fit(*set.bases[kind], kind, all.at({kind, false}), all.at({kind, true}), plan.base_steps,
                            plan.base_lr, o.batch, eval_every, o.seed + 2, kind + label + " base");
    });
    for (const auto& kind : learnt) row(kind + label, "all (base)", base_fits[kind]);
    all.clear();  // its parts' shares of the data: each type's own dataset keeps its own

    // Each type's own networks: the base fine-tuned on that type's scenes,
    // the flow networks first. The depth network of a type then learns its
    // map together with the blend the graph makes of it and that type's
    // coarse depth at the type's fineness.
    struct Tune {
      std::string kind, type;
      std::shared_ptr<torchconf::BaseModel> net;
      FitResult result;
    };
    for (const std::string kind : {"flow", "depth"}) {
      std::vector<Tune> tunes;
      for (const auto& [t, gel] : gels) {
        tunes.push_back({kind, t, copyOf(o.descriptions, kind, *set.bases[kind], plan.size), {}});
      }
      if (kind == "depth") {
        for (auto& [t, d] : data) {
          const auto flow = shippedCopy(o.descriptions, "flow", *set.typed[t]["flow"], plan.size);
          d.depth_train = withCoarse(d.depth_train, d.flow_train, *flow, gels.at(t).rectified);
          d.depth_val = withCoarse(d.depth_val, d.flow_val, *flow, gels.at(t).rectified);
        }
      }
      runConcurrently(static_cast<int>(tunes.size()), static_cast<int>(tunes.size()), [&](int i) {
        Tune& job = tunes[static_cast<std::size_t>(i)];
        TypeData& d = data.at(job.type);
        job.result = fit(*job.net, job.kind, of(d, job.kind, false), of(d, job.kind, true), plan.tune_steps, 5e-4,
                         o.batch, eval_every, o.seed + 3, job.kind + label + " " + job.type,
                         job.kind == "depth" ? gels.at(job.type).fineness : 1.0);
      });
      for (auto& job : tunes) {
        row(job.kind + label, job.type, job.result);
        set.typed[job.type][job.kind] = job.net;
      }
    }
    for (const auto& [t, gel] : gels) set.typed[t]["diff"] = set.diff;
    return set;
  };

  std::vector<TrainedSet> sets;
  for (const SetPlan& plan : plans) sets.push_back(trainSet(plan, sets.empty() ? nullptr : &sets.front()));

  // Each path's output scale, fitted on the calibration scenes with the
  // networks as shipped; then the weights, then the figures of the whole
  // chain on the validation scenes.
  std::string scores_csv;
  auto shipped = [&](TrainedSet& set, const std::string& type) {
    std::map<std::string, std::shared_ptr<torchconf::BaseModel>> ship;
    for (const auto& kind : kinds()) ship[kind] = shippedCopy(o.descriptions, kind, *set.typed[type][kind], set.size);
    return ship;
  };
  for (TrainedSet& set : sets) {
    std::cout << fmt::format("Fitting the output scales {} x {} ({:.0f} s)\n", set.size.width, set.size.height,
                             elapsed())
              << std::flush;
    report << fmt::format(
                  "\n## Output scales, {} x {} (fitted on {} calibration scenes per type, train-split indices from "
                  "{} on: each path's depth map times 1 / the median of its peak / the true peak over their "
                  "presses; 1 where fewer than {} presses or a median outside 0.5-2)\n\n",
                  set.size.width, set.size.height, val_scenes, kCalibrationBase, kMinCalibrationPresses)
           << "| type | presses | fine: median peak / true | fine factor | coarse: median peak / true | coarse "
              "factor |\n| --- | --- | --- | --- | --- | --- |\n";
    for (const auto& [t, gel] : gels) {
      auto ship = shipped(set, t);
      const OutputScales scales =
          fitOutputScales(scoreValidation(gel, *ship["diff"], *ship["depth"], *ship["flow"], kCalibrationBase,
                                          val_scenes, o.threads, set.size));
      scaleDepthOutput(*set.typed[t]["depth"], "depth", scales.fine);
      scaleDepthOutput(*set.typed[t]["flow"], "flow", scales.coarse);
      report << fmt::format("| {} | {} | {:.4f} | {:.4f} | {:.4f} | {:.4f} |\n", t, scales.presses, scales.fine_ratio,
                            scales.fine, scales.coarse_ratio, scales.coarse);
    }
    report << fmt::format(
                  "\n## Validation figures, {} x {} (the graph's chain: marker-free, enhancement, masks, depth blend "
                  "with the type's fineness, marker tracker)\n\n",
                  set.size.width, set.size.height)
           << figuresHeader();
    std::string kind_rows;
    for (const auto& [t, gel] : gels) {
      for (const auto& kind : kinds()) saveWeights(*set.typed[t][kind], weightsFile(o.out, t, kind, set.size));
      auto ship = shipped(set, t);
      const Judged judged = judgeValidation(gel, *ship["diff"], *ship["depth"], *ship["flow"], kValidationBase,
                                            val_scenes, o.threads, set.size);
      report << figuresRow(t, judged.figures);
      kind_rows += kindBiasRow(t, judged.scores);
      scores_csv += validationCsv(t + sizeLabel(set.size), judged.scores, scores_csv.empty());
      if (!o.dump.empty()) {
        dumpExamples(gel, *ship["diff"], *ship["depth"], *ship["flow"], kValidationBase + o.dump_first, 12, o.dump,
                     set.size);
      }
    }
    report << fmt::format("\n### Depth-peak bias by indenter kind, {} x {} (validation presses of one contact, at "
                          "least {} mm deep: median, count)\n\n",
                          set.size.width, set.size.height, evaluate::kPeakFloorMm)
           << kindBiasHeader() << kind_rows;
  }
  if (!o.scores.empty()) utils::writeFileAtomic(o.scores, scores_csv);
  report << fmt::format("\nWall time: {:.0f} s.\n", elapsed());
  if (o.report.has_parent_path()) fs::create_directories(o.report.parent_path());
  utils::writeFileAtomic(o.report, report.str());
  std::cout << report.str() << std::flush;
}

std::string evaluateSaved(const Options& o) {
  torch::set_num_threads(o.threads);
  const std::vector<std::string> types = o.types.empty() ? synth::gelTypeNames() : o.types;
  const int val_scenes = scaled(o.validation_scenes, o.scale);
  std::string tables, scores_csv;
  for (const cv::Size size : {kInferSize, kCombinedSize}) {
    std::string table, kind_rows;
    for (const auto& t : types) {
      std::map<std::string, std::shared_ptr<torchconf::BaseModel>> ship;
      for (const auto& kind : kinds()) {
        const fs::path file = weightsFile(o.out, t, kind, size);
        if (!fs::exists(file)) break;
        ship[kind] = buildNetwork(o.descriptions, kind, Form::Shipped, size);
        ship[kind]->load(file, "cpu");
        ship[kind]->eval();
      }
      if (ship.size() != kinds().size()) continue;
      const synth::GelType gel = synth::gelType(t);
      const Judged judged = judgeValidation(gel, *ship["diff"], *ship["depth"], *ship["flow"], kValidationBase,
                                            val_scenes, o.threads, size);
      table += figuresRow(t, judged.figures);
      kind_rows += kindBiasRow(t, judged.scores);
      scores_csv += validationCsv(t + sizeLabel(size), judged.scores, scores_csv.empty());
      if (!o.dump.empty()) {
        dumpExamples(gel, *ship["diff"], *ship["depth"], *ship["flow"], kValidationBase + o.dump_first, 12, o.dump,
                     size);
      }
    }
    if (!table.empty()) {
      tables += fmt::format("{} x {}:\n\n", size.width, size.height) + figuresHeader() + table + "\n" +
                kindBiasHeader() + kind_rows + "\n";
    }
  }
  if (!o.scores.empty()) utils::writeFileAtomic(o.scores, scores_csv);
  return tables;
}

}  // namespace tavixsdk::train
