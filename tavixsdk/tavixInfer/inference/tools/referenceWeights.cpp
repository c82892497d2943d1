// The reference networks' hand-set weights, apart from any runtime's model
// format: the ONNX writer and the Torch store generator take them from here,
// so both runtimes carry the same numbers.

#include <Eigen/SVD>

#include <cmath>
#include <numbers>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"

namespace tavixsdk::tavixInfer::reference {

namespace {

using P = Parameters;

// Pixel pitch of the inference image, mm (x along columns, y along rows).
double pitchX(const SensorModel& m, int width) {
  return optics::rectifiedPixelMm(m.name).x * m.rectified_width / width;
}
double pitchY(const SensorModel& m, int height) {
  return optics::rectifiedPixelMm(m.name).y * m.rectified_height / height;
}

}  // namespace

SensorModel readSensorModel(const std::filesystem::path& dir, const std::string& name) {
  const utils::Value json = utils::pyjson::loads(utils::readFileBytes(dir / (name + ".json")));
  const utils::Value& size = json.at("rectify_size");
  return SensorModel{name, static_cast<int>(size.at("width").asInt()),
                     static_cast<int>(size.at("height").asInt()),
                     json.at("processing").at("binary_threshold").toDouble()};
}

std::vector<float> gaussianKernel(int size, double sigma) {
  std::vector<double> g(size);
  double sum = 0;
  for (int i = 0; i < size; ++i) {
    const double x = i - size / 2;
    g[i] = std::exp(-x * x / (2 * sigma * sigma));
    sum += g[i];
  }
  std::vector<float> k(size);
  for (int i = 0; i < size; ++i) k[i] = static_cast<float>(g[i] / sum);
  return k;
}

DepthWeights depthWeights(const SensorModel& m, int height, int width) {
  DepthWeights out;
  // dI_c = -strength_c l_c,xy . grad d, with grad d in mm per inference
  // pixel: rows of L are strength_c (l_cx / pitch_x, l_cy / pitch_y) scaled
  // back per pixel. The least-squares inverse (L^T L)^-1 L^T recovers the
  // gradient; the three channels' common change (the normal's length,
  // ambient drift) does not enter it.
  double L[3][2];
  for (int c = 0; c < 3; ++c) {
    const auto l = optics::lightDirection(c);
    L[c][0] = optics::kLights[c].strength * l[0];
    L[c][1] = optics::kLights[c].strength * l[1];
  }
  double a = 0, b = 0, d = 0;  // L^T L = [[a, b], [b, d]]
  for (int c = 0; c < 3; ++c) {
    a += L[c][0] * L[c][0];
    b += L[c][0] * L[c][1];
    d += L[c][1] * L[c][1];
  }
  const double det = a * d - b * b;
  double pinv[2][3];
  for (int c = 0; c < 3; ++c) {
    pinv[0][c] = (d * L[c][0] - b * L[c][1]) / det;
    pinv[1][c] = (-b * L[c][0] + a * L[c][1]) / det;
  }
  // enhanced = dI * gain + grey  =>  dI = (enhanced - grey) / gain, and
  // grad d = -pinv dI (mm/mm), times the pitch for mm per pixel, times the
  // coarse cell for mm per coarse cell.
  const double pitch[2] = {pitchX(m, width), pitchY(m, height)};
  out.gradient.resize(2 * 3);
  out.gradient_bias.resize(2);
  for (int o = 0; o < 2; ++o) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      const double k = -pinv[o][c] / optics::kEnhanceGain * pitch[o] * P::kDepthCell;
      out.gradient[o * 3 + c] = static_cast<float>(k);
      sum += k;
    }
    out.gradient_bias[o] = static_cast<float>(-sum * optics::kEnhanceGrey);
  }

  // d = grad G * grad d: the x kernel is -x / (2 pi |k|^2) averaged over
  // each cell (8 x 8 samples), zero at the centre by symmetry; the y kernel
  // is its transpose. The kernel is numerically of low rank, so it is applied
  // as a sum of separable terms: rows, then columns, then a sum.
  const int r = P::greenRadius(height, width);
  const int size = 2 * r + 1;
  Eigen::MatrixXd kx(size, size);
  constexpr int kSamples = 8;
  for (int i = -r; i <= r; ++i) {    // row offset
    for (int j = -r; j <= r; ++j) {  // column offset
      double sum = 0;
      for (int si = 0; si < kSamples; ++si) {
        for (int sj = 0; sj < kSamples; ++sj) {
          const double y = i + (si + 0.5) / kSamples - 0.5;
          const double x = j + (sj + 0.5) / kSamples - 0.5;
          sum += -x / (2 * std::numbers::pi * (x * x + y * y));
        }
      }
      kx(i + r, j + r) = sum / (kSamples * kSamples);
    }
  }
  // kx = sum_s w_s u_s v_s^T (u down the rows, v along the columns);
  // ky = kx^T = sum_s w_s v_s u_s^T. Eigen's one-sided Jacobi SVD, on this
  // thread: LAPACK's (OpenCV's SVD) ran on OpenBLAS's pool and gave weights
  // a last bit apart from run to run, by how the pool split the work.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(kx, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::VectorXd& sv = svd.singularValues();
  const Eigen::MatrixXd& u = svd.matrixU();
  const Eigen::MatrixXd& v = svd.matrixV();
  const int rank = P::kGreenRank;
  out.rows.assign(2 * rank * 2 * size, 0.0f);  // [out][in][1][size]
  out.cols.resize(2 * rank * size);            // [out][1][size][1]
  for (int s = 0; s < rank; ++s) {
    const double ws = sv(s);
    for (int k = 0; k < size; ++k) {
      out.rows[(s * 2 + 0) * size + k] = static_cast<float>(v(k, s));        // gx along rows
      out.rows[((rank + s) * 2 + 1) * size + k] = static_cast<float>(u(k, s));  // gy
      out.cols[s * size + k] = static_cast<float>(ws * u(k, s));
      out.cols[(rank + s) * size + k] = static_cast<float>(ws * v(k, s));
    }
  }
  return out;
}

}  // namespace tavixsdk::tavixInfer::reference

namespace tavixsdk::tavixInfer::reference {

FlowWeights flowWeights(const SensorModel& m, int height, int width) {
  static_assert(P::kFlowPool == 2, "the stem's stride of 4 on masks upsampled twice pools by 2");
  FlowWeights out;
  const auto gain = static_cast<float>(P::kFlowGain);
  auto layer = [&](int in, int channels, int k, int stride) -> StemLayer& {
    out.stem.push_back({in, channels, k, stride, std::vector<float>(std::size_t(channels) * in * k * k, 0.0f),
                        std::vector<float>(channels, 0.0f)});
    return out.stem.back();
  };
  // Only channel 0 carries the mask: the others stay 0 (SiLU(0) = 0) and add
  // nothing to the correlation. A 2 x 2 block of the upsampled mask (taps
  // at the centre and one after) is one pixel of the mask, so layer 0 keeps
  // the mask's resolution; layer 2 means 2 x 2 of it: the pooling by 2.
  // Layer 3 blurs the pooled dots by 1-2-1 both ways: a dot is barely two
  // pooled pixels across, so unblurred its correlation falls off within one
  // displacement and the soft-argmax snaps a shift to whole pooled pixels
  // (0.75 read as 0.9-1.0, 1.44 as 1.2); blurred, a sharper softmax reads
  // both within a few per cent.
  auto tap = [](StemLayer& l, int y, int x, float v) { l.weight[std::size_t(y) * l.kernel + x] = v; };
  StemLayer& l0 = layer(1, 16, 5, 2);
  for (int y : {2, 3}) {
    for (int x : {2, 3}) tap(l0, y, x, gain / 4);
  }
  tap(layer(16, 16, 3, 1), 1, 1, gain);
  StemLayer& l2 = layer(16, 32, 3, 2);
  for (int y : {1, 2}) {
    for (int x : {1, 2}) tap(l2, y, x, gain / 4);
  }
  StemLayer& l3 = layer(32, 32, 3, 1);
  constexpr float kBinomial[3] = {0.25f, 0.5f, 0.25f};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) tap(l3, y, x, gain * kBinomial[y] * kBinomial[x]);
  }

  // Channel (dy, dx) holds current(p) . reference(p + d): the markers moved
  // by -d. Displacement in pooled pixels -> rectified pixels -> the flow's
  // unit of 60 pixels.
  const int reach = P::kFlowReach;
  const int n = FlowWeights::kShifts;
  const double to_x = P::kFlowPool * double(m.rectified_width) / width / optics::kFlowUnitPx;
  const double to_y = P::kFlowPool * double(m.rectified_height) / height / optics::kFlowUnitPx;
  out.sharpness.assign(n, static_cast<float>(P::kFlowSharpness));
  out.motion.resize(2 * n);
  for (int dy = -reach, i = 0; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx, ++i) {
      out.prior.push_back(static_cast<float>(-P::kFlowPrior * (dx * dx + dy * dy)));
      out.motion[i] = static_cast<float>(-dx * to_x);
      out.motion[n + i] = static_cast<float>(-dy * to_y);
    }
  }
  // Coarse depth: the markers' apparent area grows where the gel is pressed
  // in; the change of cover over the nominal cover is the relative growth.
  const double to_mm = 1.0 / (P::kFlowCover * optics::kMarkerAreaGrowthPerMm);
  out.cover = {static_cast<float>(-to_mm), static_cast<float>(to_mm)};
  return out;
}

}  // namespace tavixsdk::tavixInfer::reference
