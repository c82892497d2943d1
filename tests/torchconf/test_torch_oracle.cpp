// The network builder against Debian's python3-torch: weights files cross
// both ways, and the convolution layers compute what their PyTorch forms
// (tests/torchconf/reference_layers.py) compute, fused and unfused.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"
#include "tests/utils/pyoracle.h"
#include "tavix_paths.h"

namespace tavixsdk::torchconf {
namespace {

using utils::Value;
using test::bytesOf;
using test::shapeText;

// Odd sizes, every fusable kind, groups, a skip branch, replicate padding.
const char* kModel =
    "forwards: [[stem, body]]\n"
    "stem:\n"
    "  - [0, -1, Conv, [3, 8, 3, 1, null, true, silu]]\n"
    "  - [1, -1, DWConv, [8, 16, 3, 2]]\n"
    "body:\n"
    "  - [2, -1, RepConv, [16, 16, 3]]\n"
    "  - [3, -1, RepConv2, [16, 16, 3, 1, 2, 2, leakyrelu, replicate]]\n"
    "  - [4, -1, RepConv2, [16, 8, 3, 1, 1, 3]]\n"
    "  - [5, -1, Conv, [8, 4, 1, 1, null, false, relu]]\n";

// The stride of 2 in the second layer halves the odd extents rounding up, 11 to 6 and 13 to 7, and
// the last layer leaves 4 channels, which gives kOutput.
const std::vector<std::int64_t> kInput{1, 3, 11, 13};
const std::vector<std::int64_t> kOutput{1, 4, 6, 7};


// from_blob only borrows the memory, so the clone is what lets a caller pass a temporary string,
// as the substr call below does.
torch::Tensor tensorOf(const std::string& bytes, const std::vector<std::int64_t>& shape) {
  return torch::from_blob(const_cast<char*>(bytes.data()), shape, torch::kFloat).clone();
}


// Start of a script for the oracle: it runs the reference layers in the script's own scope, then
// defines MODEL. pyRepr turns the path and the multi-line description into Python literals, so
// quotes and newlines survive.
std::string prelude() {
  return std::string("exec(open(") + utils::pyRepr(Value(TAVIX_TORCH_REFERENCE)) + ").read())\n" +
         "MODEL = " + utils::pyRepr(Value(kModel)) + "\n";
}

class TorchOracle : public ::testing::Test {
 protected:
  // Each call constructs a separate model from the same description, so two results share
  // structure but not weights.
  std::shared_ptr<BaseModel> build() {
    auto path = dir_.write("model.yaml", kModel);
    return std::make_shared<BaseModel>(path);
  }
  test::TempDir dir_;
};

// Three comparisons: the unfused file against our unfused output, Python's own fusing of it
// against our fused output, and our fused file loaded into an already fused Python model. Together
// they tell a wrong file from a wrong fusion.
TEST_F(TorchOracle, OurWeightsFilesRunInThePythonLayersFusedAndUnfused) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  torch::manual_seed(31);
  auto m = build();
  test::randomiseBatchNorms(*m);
  // Folding a batch normalisation into a convolution holds for its stored statistics, not for
  // those of the current batch, so the model must be in evaluation mode before either output is
  // taken.
  m->eval();
  const torch::Tensor x = torch::randn(kInput);
  const torch::Tensor y = m->predict(x).tensor();
  ASSERT_EQ(y.sizes(), kOutput);
  // Must come before fuse, which changes the model in place.
  save_model(dir_.path(), *m, "unfused");
  {
    test::StdoutCapture quiet;
    m->fuse();
  }
  const torch::Tensor yf = m->predict(x).tensor();
  save_model(dir_.path(), *m, "fused");
  // The three tensors travel as one byte string, cut by size: x takes 4 * 3 * 11 * 13 = 1716
  // bytes, and the remaining 1344 split into 672 each for y and yf. This is why the output shape
  // is asserted first.
  const std::string source =
      prelude() + "x = tensor(data[:" + std::to_string(bytesOf(x).size()) + "], " + shapeText(kInput) + ")\n" +
      "rest = data[" + std::to_string(bytesOf(x).size()) + ":]\n" +
      "y = tensor(rest[:len(rest) // 2], " + shapeText(kOutput) + ")\n" +
      "yf = tensor(rest[len(rest) // 2:], " + shapeText(kOutput) + ")\n" +
      "dir = " + utils::pyRepr(Value(dir_.path().string())) + "\n" +
      "m = Sequential(MODEL).eval()\n"
      "m.load_state_dict(torch.load(dir + '/checkpoint_unfused.pth', weights_only=True))\n"
      "d1 = (m(x) - y).abs().max().item()\n"
      "d2 = (m.fuse()(x) - yf).abs().max().item()\n"
      "f = Sequential(MODEL).fuse().eval()\n"
      "f.load_state_dict(torch.load(dir + '/checkpoint_fused.pth', weights_only=True))\n"
      "d3 = (f(x) - yf).abs().max().item()\n"
      "out = ('%g %g %g' % (d1, d2, d3)).encode()\n";
  auto answer = test::PyOracle::ask("torch_bytes", {source, bytesOf(x) + bytesOf(y) + bytesOf(yf)});
  ASSERT_TRUE(answer.ok) << answer.error;
  std::istringstream diffs(answer.bytes);
  double d1, d2, d3;
  diffs >> d1 >> d2 >> d3;
  EXPECT_LT(d1, 1e-4);
  EXPECT_LT(d2, 1e-4);
  EXPECT_LT(d3, 1e-4);
}

TEST_F(TorchOracle, TheTensorLibrarysStateDictsLoadStrictlyFromFilesAndStreams) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  torch::manual_seed(32);
  const torch::Tensor x = torch::randn(kInput);
  const auto file = dir_.path() / "torch_ref.pth";
  // The weights are drawn in Python, so our models can match the output only by loading them. The
  // reply is the expected output followed directly by the saved weights, with no separator.
  const std::string source = prelude() + "torch.manual_seed(5)\n" + "x = tensor(data, " + shapeText(kInput) +
                             ")\n" + "m = Sequential(MODEL)\n" + "randomise_batch_norms(m)\n" +
                             "m.eval()\n" + "torch.save(m.state_dict(), " +
                             utils::pyRepr(Value(file.string())) + ")\n" +
                             "y = m(x).detach().numpy().tobytes()\n" + "out = y + save(m.state_dict())\n";
  auto answer = test::PyOracle::ask("torch_bytes", {source, bytesOf(x)});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Bytes of the expected output: 4 per float times 1 * 4 * 6 * 7 values, 672 in all. The weights
  // stream starts right after them.
  const std::size_t n = 4 * 4 * 6 * 7;
  const torch::Tensor want = tensorOf(answer.bytes.substr(0, n), kOutput);
  const std::string stream_bytes = answer.bytes.substr(n);

  auto from_file = build();
  // A second model, so that a failed stream load cannot be hidden by weights loaded from the file.
  auto from_stream = build();
  {
    test::StdoutCapture quiet;
    from_file->load(file, "cpu");
    std::istringstream stream(stream_bytes);
    from_stream->load(stream, "cpu");
  }
  EXPECT_TRUE(torch::allclose(from_file->predict(x).tensor(), want, 1e-4, 1e-5));
  EXPECT_TRUE(torch::allclose(from_stream->predict(x).tensor(), want, 1e-4, 1e-5));
}

TEST_F(TorchOracle, SavedFilesHoldIdenticalTensorsOfEveryType) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  torch::manual_seed(33);
  auto m = build();
  test::randomiseBatchNorms(*m);
  half(*m);
  // The batch counters stay int64 0-dim tensors.
  save_model(dir_.path(), *m, "half");
  auto answer = test::PyOracle::ask("torch_bytes", {"out = describe(data)",
                                                    utils::readFileBytes(dir_.path() / "checkpoint_half.pth")});
  ASSERT_TRUE(answer.ok) << answer.error;
  const Value d = utils::pickle::loads(answer.bytes);
  const auto& entries = d.at("entries").items();
  const auto ours = state_dict(*m);
  ASSERT_EQ(entries.size(), ours.size());
  std::size_t halves = 0, counters = 0;
  // Entries are matched by position, so the file must keep the order of state_dict as well as the
  // names.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& e = entries[i].items();
    // The raw bytes are compared below, which needs the elements in row-major order without gaps.
    const torch::Tensor t = ours[i].second.contiguous();
    SCOPED_TRACE(ours[i].first);
    EXPECT_EQ(e[0].asStr(), ours[i].first);
    const std::string dtype = e[1].asStr();
    if (t.scalar_type() == torch::kHalf) {
      EXPECT_EQ(dtype, "torch.float16");
      ++halves;
    } else {
      // Whatever is not half precision must be a batch counter; a float32 tensor missed by the
      // conversion fails here.
      EXPECT_EQ(dtype, "torch.int64");
      EXPECT_EQ(t.dim(), 0);
      EXPECT_EQ(e[2].items().size(), 0u);
      ++counters;
    }
    std::vector<std::int64_t> shape;
    for (const auto& s : e[2].items()) shape.push_back(s.asInt());
    EXPECT_EQ(shape, std::vector<std::int64_t>(t.sizes().begin(), t.sizes().end()));
    EXPECT_EQ(e[5].asBytes(), std::string(static_cast<const char*>(t.data_ptr()), static_cast<std::size_t>(t.nbytes())));
    EXPECT_FALSE(e[6].asBool());
  }
  // Guards against a listing that holds just one of the two types, where one branch above would
  // never run.
  EXPECT_GT(halves, 0u);
  EXPECT_GT(counters, 0u);
  // The versions of the modules travel as the tensor library writes them.
  const Value& meta = d.at("metadata");
  EXPECT_EQ(meta.at("").at("version"), Value(1));
  // PyTorch gives batch normalisation version 2, the one that brought in the batch counter, while
  // plain modules stay at 1.
  EXPECT_EQ(meta.at("stem.0.bn").at("version"), Value(2));
  EXPECT_EQ(meta.at("body.3.conv3x3.1").at("version"), Value(1));
}

TEST_F(TorchOracle, WeightsFilesReadBackAsViewsOfSharedStorage) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  const auto file = dir_.path() / "views.pth";
  // The result is the file itself, so the script returns no bytes. Entries are read back below in
  // the order the dictionary lists them.
  auto answer = test::PyOracle::ask(
      "torch_bytes", {"a = torch.arange(24.).reshape(4, 6)\n"
                      "torch.save(OrderedDict([('a', a), ('t', a.t()), ('rows', a[1:3]), ('cols', a[:, ::2]),"
                      " ('scalar', torch.tensor(7, dtype=torch.int64))]), " +
                      utils::pyRepr(Value(file.string())) + ")\nout = b''\n"});
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto w = load_weights(file);
  ASSERT_EQ(w.size(), 5u);
  const torch::Tensor a = torch::arange(24.f).reshape({4, 6});
  EXPECT_TRUE(torch::equal(w[0].second, a));
  EXPECT_TRUE(torch::equal(w[1].second, a.t()));
  EXPECT_TRUE(torch::equal(w[2].second, a.narrow(0, 1, 2)));
  EXPECT_TRUE(torch::equal(w[3].second, a.index({torch::indexing::Slice(), torch::indexing::Slice(0, 6, 2)})));
  // Row 1 of a matrix with 6 columns starts at element 6. The transpose swaps the strides (6, 1)
  // to (1, 6), and both it and the matrix must point at one storage, which equal values alone
  // would not show.
  EXPECT_EQ(w[2].second.storage_offset(), 6);
  EXPECT_EQ(w[1].second.stride(0), 1);
  EXPECT_EQ(w[1].second.storage().data(), w[0].second.storage().data());
  EXPECT_EQ(w[4].second.dim(), 0);
  EXPECT_EQ(w[4].second.item<std::int64_t>(), 7);
}

}  // namespace
}  // namespace tavixsdk::torchconf
