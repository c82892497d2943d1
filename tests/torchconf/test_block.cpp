/*
 * Checks the network blocks from three sides: the names, order and shapes of their stored tensors,
 * the arithmetic of their forward passes, and agreement with Python forms of the same blocks.
 * Expected outputs are often rebuilt by hand from a block's own submodules, so the wiring is
 * tested without fixed numbers. Fusing changes a module in place, so the tests that fuse take the
 * unfused output first and compare against it or save it beforehand. The oracle tests that run
 * Python save checkpoints to a temporary directory, send a script together with the tensors'
 * bytes, and read back the largest absolute differences as text.
 */
#include "tavixsdk/torchconf/base/block.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"
#include "tests/utils/pyoracle.h"
#include "tavix_paths.h"

namespace tavixsdk::torchconf::block {
namespace {

using utils::Value;
using test::bytesOf;
using test::shapeText;
namespace nn = torch::nn;
using test::keysOf;
using test::randomiseBatchNorms;
using Shape = std::vector<std::int64_t>;

// The map sorts its keys, so it serves lookups by name only; stored order is checked through
// keysOf. sizes() is a view into the tensor, hence the copy into an owning vector.
std::map<std::string, Shape> shapesOf(nn::Module& m) {
  std::map<std::string, Shape> out;
  for (const auto& [k, t] : state_dict(m)) out[k] = Shape(t.sizes().begin(), t.sizes().end());
  return out;
}

// ------------------------------------------------------------ keys

struct KeyCase {
  std::string name;
  // Builds a fresh module when the loop reaches the case. Returning the base pointer lets blocks
  // of different classes share one table.
  std::function<std::shared_ptr<nn::Module>()> make;
  std::size_t count;                       // every key
  std::vector<std::pair<std::string, Shape>> some;  // a few keys with shapes
  // First and last key in state_dict order, which the sorted map from shapesOf cannot show.
  std::string first, last;
};

// The counts are sums over units. A convolution unit stores 6 entries: the convolution weight and
// five from batch norm (weight, bias, running_mean, running_var, num_batches_tracked). A
// BottleneckC2 has two units, so 12; C2 and C2f have two units of their own plus 12 per
// bottleneck, so 36 with two bottlenecks.
TEST(Blocks, StoredKeysAndShapes) {
  // Widths for C2f(32, 64, 2): the hidden width is 64 × 0.5 = 32, cv1 emits two halves (64
  // channels), and cv2 reads both halves plus two bottleneck outputs, 4 × 32 = 128. C2's cv_out
  // reads only 64, since its bottlenecks form a chain with one result. With groups 2 a grouped
  // weight's second dimension is halved: 8 hidden channels give {8, 4, 3, 3} in m.0.cv2, while cv1
  // stays ungrouped.
  const std::vector<KeyCase> cases = {
      {"BottleneckC2(64, 64)", [] { return std::make_shared<BottleneckC2>(64, 64); }, 12,
       {{"cv1.conv.weight", {32, 64, 3, 3}}, {"cv1.bn.running_var", {32}}, {"cv2.conv.weight", {64, 32, 3, 3}}},
       "cv1.conv.weight", "cv2.bn.num_batches_tracked"},
      {"C2(32, 64, 2)", [] { return std::make_shared<C2>(32, 64, 2); }, 12 + 24,
       {{"cv1.conv.weight", {64, 32, 1, 1}}, {"cv_out.conv.weight", {64, 64, 1, 1}},
        {"m.0.cv1.conv.weight", {32, 32, 3, 3}}, {"m.1.cv2.conv.weight", {32, 32, 3, 3}}},
       "cv1.conv.weight", "m.1.cv2.bn.num_batches_tracked"},
      {"C2f(32, 64, 2)", [] { return std::make_shared<C2f>(32, 64, 2); }, 12 + 24,
       {{"cv1.conv.weight", {64, 32, 1, 1}}, {"cv2.conv.weight", {64, 128, 1, 1}},
        {"m.0.cv1.conv.weight", {32, 32, 3, 3}}, {"m.1.cv2.bn.weight", {32}}},
       "cv1.conv.weight", "m.1.cv2.bn.num_batches_tracked"},
      {"C2f(16, 16, 1) groups 2", [] { return std::make_shared<C2f>(16, 16, 1, false, 0.5, KernelPair{{3}, {3}},
                                                                      "relu", 2); },
       24, {{"m.0.cv2.conv.weight", {8, 4, 3, 3}}, {"m.0.cv1.conv.weight", {8, 8, 3, 3}}, {"cv2.conv.weight", {16, 24, 1, 1}}},
       "cv1.conv.weight", "m.0.cv2.bn.num_batches_tracked"},
      {"C2 groups 2", [] { return std::make_shared<C2>(16, 16, 1, true, 0.5, KernelPair{{3}, {3}}, "relu", 2); }, 24,
       {{"cv_out.conv.weight", {16, 8, 1, 1}}, {"m.0.cv2.conv.weight", {8, 4, 3, 3}}, {"cv1.conv.weight", {16, 16, 1, 1}}},
       "cv1.conv.weight", "m.0.cv2.bn.num_batches_tracked"},
      {"DwPwConv(6, 10)", [] { return std::make_shared<DwPwConv>(6, 10); }, 12,
       {{"conv_dw.conv.weight", {6, 1, 1, 1}}, {"conv_pw.conv.weight", {10, 6, 1, 1}}}, "conv_dw.conv.weight",
       "conv_pw.bn.num_batches_tracked"},
      // rep_dw: skip (5) + 3 k×k units + 1×1 unit (6 each); rep_pw: no skip.
      {"DwPwRep(32, 64)", [] { return std::make_shared<DwPwRep>(32, 64); }, 5 + 24 + 24,
       {{"rep_dw.branch_skip.weight", {32}}, {"rep_dw.conv3x3.2.conv.weight", {32, 1, 3, 3}},
        {"rep_dw.conv1x1.conv.weight", {32, 1, 1, 1}}, {"rep_pw.conv3x3.0.conv.weight", {64, 32, 1, 1}},
        {"rep_pw.conv1x1.conv.weight", {64, 32, 1, 1}}},
       "rep_dw.branch_skip.weight", "rep_pw.conv1x1.bn.num_batches_tracked"},
      // c_mid absent: 8 wide; rep_pw2 (8 → 8) has a skip, rep_pw1 (4 → 8) none.
      {"InvertedRep(4, 8)", [] { return std::make_shared<InvertedRep>(4, 8); }, 24 + 29 + 29,
       {{"rep_pw1.conv3x3.0.conv.weight", {8, 4, 1, 1}}, {"rep_dw.conv3x3.0.conv.weight", {8, 1, 3, 3}},
        {"rep_pw2.branch_skip.running_mean", {8}}},
       "rep_pw1.conv3x3.0.conv.weight", "rep_pw2.conv1x1.bn.num_batches_tracked"},
      {"SPPF(5, 8)", [] { return std::make_shared<SPPF>(5, 8); }, 12,
       {{"cv1.conv.weight", {2, 5, 1, 1}}, {"cv2.conv.weight", {8, 8, 1, 1}}}, "cv1.conv.weight",
       "cv2.bn.num_batches_tracked"},
      {"DiffBlock(3, 8, 2)", [] { return std::make_shared<DiffBlock>(3, 8, 2); }, 1 + 6 + 12,
       {{"blur.conv.weight", {3, 1, 31, 31}}, {"cv.conv.weight", {8, 3, 3, 3}}, {"cv2.conv_dw.conv.weight", {8, 1, 3, 3}}},
       "blur.conv.weight", "cv2.conv_pw.bn.num_batches_tracked"},
      {"MarkerHead(8, 6)", [] { return std::make_shared<MarkerHead>(8, 6); }, 1 + 24 + 2 + 12 + 6 + 2,
       {{"grid_init", {1, 2, 10, 14}}, {"grid_convs.1.conv1x1.conv.weight", {3, 6, 1, 1}},
        {"grid_convs.2.conv.bias", {2}}, {"conf_convs.0.conv1.conv.weight", {8, 10, 3, 3}},
        {"conf_convs.2.conv.weight", {1, 4, 3, 3}}},
       "grid_init", "conf_convs.2.conv.bias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    const auto keys = keysOf(state_dict(*m));
    EXPECT_EQ(keys.size(), c.count);
    // front() and back() on an empty vector are undefined, so the test has to stop here, not
    // merely record a failure.
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), c.first);
    EXPECT_EQ(keys.back(), c.last);
    const auto shapes = shapesOf(*m);
    for (const auto& [k, s] : c.some) {
      // at() below would throw on an absent key; stopping here reports the key's name instead.
      ASSERT_TRUE(shapes.count(k)) << k;
      EXPECT_EQ(shapes.at(k), s) << k;
    }
  }
  // Two descriptions of the same depthwise-pointwise unit: same keys.
  EXPECT_EQ(keysOf(state_dict(DwPwConv(6, 10, {3}, {2}))), keysOf(state_dict(torchconf::DwPwConv(6, 10, {3}, {2}))));
}

// A hidden width is c2 × expansion cut down to an integer, and a result of 0 is refused with a
// message naming the block and the values that led to it.
TEST(Blocks, HiddenWidthsTruncateTheProductOrAreRefused) {
  struct Width {
    std::int64_t c2;
    double e;
    std::int64_t want;
  };
  // 3 × 0.5 = 1.5 gives 1. In double arithmetic 100 × 0.29 comes out just under 29, so truncation
  // gives 28 where rounding would give 29; stored weights have these shapes, so the difference
  // matters. An expansion above 1 widens: 5 × 2.0 = 10.
  for (const Width& w : std::vector<Width>{{64, 0.5, 32}, {3, 0.5, 1}, {100, 0.29, 28}, {64, 0.25, 16}, {5, 2.0, 10}}) {
    EXPECT_EQ(hiddenWidth("C2f", w.c2, w.e), w.want) << w.c2 << " × " << w.e;
  }
  EXPECT_EQ(C2f(8, 100, 1, false, 0.29).c_, 28);
  // The halves are counted from the truncated width: c2 = 3 gives a hidden width of 1, so cv1
  // emits 2 × 1 = 2 channels, not 3.
  EXPECT_EQ(C2f(8, 3).cv1->conv->options.out_channels(), 2);
  // With two bottlenecks cv2 reads (2 + 2) × 1 = 4 channels.
  EXPECT_EQ(C2f(8, 3, 2).cv2->conv->options.in_channels(), 4);
  EXPECT_THROW_MSG(C2f(8, 1), ValueError,
                   "C2f: c2 = 1 with expansion = 0.5 gives a hidden width of 0; use a larger expansion");
  EXPECT_THROW_MSG(C2(8, 3, 1, true, 0.25), ValueError,
                   "C2: c2 = 3 with expansion = 0.25 gives a hidden width of 0; use a larger expansion");
  EXPECT_THROW_MSG(BottleneckC2(8, 8, true, 0.0), ValueError,
                   "BottleneckC2: c2 = 8 with expansion = 0.0 gives a hidden width of 0; use a larger expansion");
  EXPECT_THROW_MSG(SPPF(1, 4), ValueError,
                   "SPPF: c1 = 1 gives a hidden width of 0; SPPF needs at least 2 input channels");
}

TEST(Blocks, KernelPairsFromDescriptions) {
  // An entry may be a single integer or a tuple; 5 becomes the one-element Ints{5}, and (1, 3)
  // keeps both its values.
  const KernelPair k = kernelPairOf(Value::list({5, Value::tuple({1, 3}), 7}));  // a third entry is not read
  EXPECT_EQ(k.first, (Ints{5}));
  EXPECT_EQ(k.second, (Ints{1, 3}));
  // Bad descriptions raise the error types and texts that Python's indexing gives: a bare integer
  // cannot be subscripted, and a one-element tuple fails on its second entry.
  EXPECT_THROW_MSG(kernelPairOf(Value(3)), TypeError, "'int' object is not subscriptable");
  EXPECT_THROW_MSG(kernelPairOf(Value::tuple({3})), IndexError, "tuple index out of range");
  EXPECT_THROW(kernelPairOf(Value::list({3, "x"})), TypeError);
  // C2 and C2f read the pair only through their bottlenecks.
  EXPECT_NO_THROW(layerType<C2f>("C2f").make({{8, 8, 0, false, 0.5, 3}, {}}));
  // The same description with one bottleneck instead of none now has to read the kernel, and the
  // bare 3 is refused.
  EXPECT_THROW(layerType<C2f>("C2f").make({{8, 8, 1, false, 0.5, 3}, {}}), TypeError);
}

// ------------------------------------------------------------ computation

TEST(Blocks, BottlenecksAndCrossStageBlocksCompute) {
  torch::manual_seed(41);
  torch::NoGradGuard no_grad;
  const torch::Tensor x = torch::randn({2, 8, 7, 5});
  {
    BottleneckC2 b(8, 8);
    // In training mode batch norm normalises with the current batch and updates its running
    // statistics on every call. Evaluation mode makes the block's forward and the hand-built one
    // use the same fixed statistics.
    b.eval();
    EXPECT_TRUE(b.shortcut);
    EXPECT_TRUE(torch::allclose(b.forward(x), x + b.cv2->forward(b.cv1->forward(x))));
    // The residual sum needs equal input and output widths, so 8 → 16 drops it even though it is
    // on by default; the next line switches it off by argument.
    EXPECT_FALSE(BottleneckC2(8, 16).shortcut);
    EXPECT_FALSE(BottleneckC2(8, 8, false).shortcut);
    BottleneckC2 k53(8, 8, true, 0.5, {{5}, {3}});
    // Each unit pads by half its own kernel, rounded down: 5 gives 2 and 3 gives 1. Odd kernels
    // therefore keep the map's size, which the residual sum relies on.
    EXPECT_EQ((*c10::get_if<torch::ExpandingArray<2>>(&k53.cv1->conv->options.padding()))->at(0), 2);
    EXPECT_EQ((*c10::get_if<torch::ExpandingArray<2>>(&k53.cv2->conv->options.padding()))->at(0), 1);
    EXPECT_EQ(k53.forward(x).sizes(), x.sizes());
    // An even kernel grows the map; with the residual sum the shapes differ.
    EXPECT_THROW(BottleneckC2(8, 8, true, 0.5, {{4}, {3}}).forward(x), c10::Error);
  }
  {
    // Without bottlenecks the two halves are joined again unchanged, so the block reduces to cv1
    // followed by cv_out, two units with 6 entries each.
    C2 none(8, 6, 0);
    none.eval();
    EXPECT_TRUE(keysOf(state_dict(none)).size() == 12u);
    EXPECT_TRUE(torch::allclose(none.forward(x), none.cv_out->forward(none.cv1->forward(x))));
    // The first half runs through the bottlenecks and comes first.
    C2 one(8, 6, 1);
    one.eval();
    // The hidden width is 6 × 0.5 = 3, so cv1 emits 6 channels, and chunk cuts them along
    // dimension 1 into two halves of 3.
    const auto halves = one.cv1->forward(x).chunk(2, 1);
    const torch::Tensor want = one.cv_out->forward(
        torch::cat({one.m[0]->as<BottleneckC2>()->forward(halves[0]), halves[1]}, 1));
    EXPECT_TRUE(torch::allclose(one.forward(x), want));
  }
  {
    C2f f(8, 6, 2, true);
    f.eval();
    const torch::Tensor y = f.forward(x);
    EXPECT_EQ(y.sizes(), (Shape{2, 6, 7, 5}));
    // forward_split is a second path to the same result; equal, not allclose, demands identical
    // values.
    EXPECT_TRUE(torch::equal(y, f.forward_split(x)));
    // The chain starts from the second half; the first never enters it.
    const auto halves = f.cv1->forward(x).chunk(2, 1);
    auto* b0 = f.m[0]->as<BottleneckC2>();
    auto* b1 = f.m[1]->as<BottleneckC2>();
    EXPECT_TRUE(b0->shortcut);
    const torch::Tensor y2 = b0->forward(halves[1]);
    // Every intermediate result is kept, not just the last: two halves and two bottleneck outputs,
    // 4 × 3 = 12 channels into cv2. The order matters, because cv2's weights are tied to channel
    // positions.
    const torch::Tensor want = f.cv2->forward(torch::cat({halves[0], halves[1], y2, b1->forward(y2)}, 1));
    EXPECT_TRUE(torch::allclose(y, want));
    C2f zero(8, 6, 0);
    zero.eval();
    EXPECT_TRUE(torch::allclose(zero.forward(x), zero.cv2->forward(zero.cv1->forward(x))));
    // A padding mode reaches only the bottlenecks' units.
    C2f rep(8, 6, 1, false, 0.5, {{3}, {3}}, "relu", 1, "replicate");
    EXPECT_TRUE(c10::get_if<torch::enumtype::kReplicate>(&rep.m[0]->as<BottleneckC2>()->cv1->conv->options.padding_mode()));
    EXPECT_TRUE(c10::get_if<torch::enumtype::kZeros>(&rep.cv1->conv->options.padding_mode()));
  }
}

TEST(Blocks, RepBlocksAndPooling) {
  torch::manual_seed(42);
  torch::NoGradGuard no_grad;
  const torch::Tensor x = torch::randn({1, 6, 9, 7});
  // A skip branch exists only where input and output have the same shape. Stride 2 removes it from
  // the depthwise stage, while the pointwise stage, 6 → 6 at stride 1, keeps its own.
  DwPwRep strided(6, 6, 3, 2);
  EXPECT_TRUE(strided.rep_dw->branch_skip.is_empty());
  EXPECT_FALSE(strided.rep_pw->branch_skip.is_empty());
  // With kernel 3, padding 1 and stride 2 the sides become (9 + 2 - 3) / 2 + 1 = 5 and (7 + 2 - 3)
  // / 2 + 1 = 4.
  EXPECT_EQ(strided.forward(x).sizes(), (Shape{1, 6, 5, 4}));
  // With no group count given, the depthwise stage uses one group per input channel.
  EXPECT_EQ(strided.rep_dw->groups, 6);
  EXPECT_THROW(DwPwRep(6, 6, 4).forward(x), c10::Error);  // even kernel: branches differ in size
  // This fails in the constructor, without a forward call: 4 divides neither 6 nor 9.
  EXPECT_THROW(DwPwRep(6, 9, 3, 1, 4), c10::Error);       // groups divide neither count

  InvertedRep same(6, 6);
  same.eval();
  EXPECT_FALSE(same.rep_pw1->branch_skip.is_empty());
  EXPECT_TRUE(torch::allclose(same.forward(x),
                              same.rep_pw2->forward(same.rep_dw->forward(same.rep_pw1->forward(x)))));
  // An explicit middle width of 12 sets the depthwise stage's channels. The last stage then maps
  // 12 → 4, and unequal widths leave it without a skip.
  InvertedRep wide(6, 4, 3, 1, 12);
  EXPECT_EQ(wide.rep_dw->c1, 12);
  EXPECT_TRUE(wide.rep_pw2->branch_skip.is_empty());

  SPPF pool(6, 5);
  pool.eval();
  // Odd windows at stride 1 with half padding keep the 9 × 7 size, which lets all levels be
  // concatenated.
  EXPECT_EQ(pool.forward(x).sizes(), (Shape{1, 5, 9, 7}));
  {
    // Every level pools the reduced map: with a constant map all levels are it.
    SPPF flat(6, 5, 1, 2);
    // A window of 1 makes each pooling the identity, so two levels yield the reduced map three
    // times: the map itself plus one copy per level.
    flat.eval();
    const torch::Tensor a = flat.cv1->forward(x);
    EXPECT_TRUE(torch::allclose(flat.forward(x), flat.cv2->forward(torch::cat({a, a, a}, 1))));
    SPPF levels(6, 5, 5, 0);
    levels.eval();
    // The hidden width is 6 / 2 = 3, and cv2 reads 3 × (levels + 1) channels, which is 3 when
    // there are no levels.
    EXPECT_EQ(levels.cv2->conv->options.in_channels(), 3);
    EXPECT_TRUE(torch::allclose(levels.forward(x), levels.cv2->forward(levels.cv1->forward(x))));
  }
  // Window 4 with padding 2 enlarges the map by one at each level, so the concatenation meets maps
  // of different sizes.
  EXPECT_THROW(SPPF(6, 5, 4).forward(x), c10::Error);
  // The padding never wins a window: the pooled map of a negative map.
  SPPF neg(6, 6, 5, 1);
  // All values lie between -2 and -1, so a padding of zeros would win every border window and show
  // up at once.
  const torch::Tensor a = -torch::rand({1, 3, 4, 4}) - 1;
  // The 5 × 5 window centred on the corner covers rows and columns -2 to 2; only 0 to 2 are inside
  // the map, hence Slice(0, 3).
  EXPECT_TRUE(torch::equal(neg.m(a).index({0, 0, 0, 0}), a.index({0, 0, torch::indexing::Slice(0, 3),
                                                                    torch::indexing::Slice(0, 3)}).max()));
}

TEST(Blocks, GaussianKernelsAndDifferenceImages) {
  struct Kernel {
    std::int64_t k;
    double sigma;
    std::vector<double> g;
  };
  // The expected vectors are normalised to sum to one. For size 3 and sigma 1 the raw values are
  // exp(-0.5) = 0.606531, 1 and 0.606531; divided by their sum 2.213061 they give 0.274069,
  // 0.451863 and 0.274069.
  for (const Kernel& c : std::vector<Kernel>{
           {7, 5, {0.128956, 0.142518, 0.151331, 0.154388, 0.151331, 0.142518, 0.128956}},
           {3, 1, {0.274069, 0.451863, 0.274069}},
           {1, 3, {1}}}) {
    SCOPED_TRACE(c.k);
    const torch::Tensor k = GaussianBlurConv::create_gaussian_kernel(c.k, c.sigma);
    EXPECT_EQ(k.sizes(), (Shape{3, 1, c.k, c.k}));
    EXPECT_EQ(k.scalar_type(), torch::kFloat32);
    const torch::Tensor row = k[0][0].sum(0);  // the vector, as the row sums of the outer product
    for (std::int64_t i = 0; i < c.k; ++i) EXPECT_NEAR(row[i].item<double>(), c.g[static_cast<std::size_t>(i)], 1e-6);
    // All three colour channels carry the same kernel, stored as {3, 1, k, k} for a convolution
    // with one group per channel.
    EXPECT_TRUE(torch::equal(k[0], k[2]));
    EXPECT_NEAR(k[1].sum().item<double>(), 1.0, 1e-6);
  }
  // An even kernel is off centre (offsets -1 … 2) and grows the image.
  const torch::Tensor even = GaussianBlurConv::create_gaussian_kernel(4, 1)[0][0].sum(0);
  EXPECT_FLOAT_EQ(even[0].item<float>(), even[2].item<float>());  // offsets -1 and 1
  EXPECT_LT(even[3].item<float>(), even[2].item<float>());
  GaussianBlurConv blur4(4, 1);
  // Padding is 4 / 2 = 2 on each side, so a side of 6 becomes 6 + 4 - 4 + 1 = 7, and 5 becomes 6.
  EXPECT_EQ(blur4.forward(torch::rand({1, 3, 6, 5})).sizes(), (Shape{1, 3, 7, 6}));

  GaussianBlurConv blur(7, 5);
  // The blur is a fixed filter: its weight takes no gradient, yet it is still saved under
  // conv.weight, so a checkpoint has to contain it.
  EXPECT_FALSE(blur.conv->weight.requires_grad());
  EXPECT_FALSE(blur.conv->bias.defined());
  EXPECT_EQ(keysOf(state_dict(blur)), (std::vector<std::string>{"conv.weight"}));
  // Replicated borders and a kernel summing to one keep a constant image.
  const torch::Tensor flat = torch::full({1, 3, 9, 13}, 0.3f);
  EXPECT_TRUE(torch::allclose(blur.forward(flat), flat, 1e-6, 1e-6));
  const torch::Tensor img = torch::rand({1, 3, 9, 13});
  // A kernel of size 1 normalises to the single weight 1 whatever sigma is, so the image passes
  // through.
  EXPECT_TRUE(torch::allclose(GaussianBlurConv(1, 2).forward(img), img));
  // Copying channel 0 over the other two leaves the first output channel unchanged, which shows
  // that the blur does not mix channels.
  EXPECT_TRUE(torch::equal(blur.forward(img).narrow(1, 0, 1), blur.forward(img.narrow(1, 0, 1).repeat({1, 3, 1, 1})).narrow(1, 0, 1)));

  // DiffBlock's high-pass image of a constant image is 0.5 everywhere.
  DiffBlock diff(3, 4, 1, 7, 5);
  // A constant image equals its own blur, so their difference vanishes and only the 0.5 offset
  // reaches cv. The expected output is therefore built from a plain 0.5 image.
  diff.eval();
  const torch::Tensor half = torch::full({1, 3, 9, 13}, 0.5f);
  EXPECT_TRUE(torch::allclose(diff.forward(flat), diff.cv2->forward(diff.cv->forward(half)), 1e-5, 1e-5));
  EXPECT_EQ(DiffBlock(3, 4, 2).forward(img).sizes(), (Shape{1, 4, 5, 7}));
  // The block accepts only three input channels, because its blur is built for three; the
  // assertion carries no message.
  EXPECT_THROW_MSG(DiffBlock(4, 4, 1), AssertionError, "");
  EXPECT_THROW(DiffBlock(3, 4, 1, 4, 1).forward(img), c10::Error);  // even kernel: sizes differ
}

TEST(Blocks, MarkerHeadLatticeAndNormalisation) {
  MarkerHead head(8, 6);
  // The spacing is the frame width divided by the column count, rounded down: 640 / 14 gives 45.
  // The scale is a fifth of that, again rounded down: 45 / 5 = 9.
  EXPECT_EQ(head.marker_interval, 45);
  EXPECT_EQ(head.scale, 9);
  const torch::Tensor g = head.grid_init;
  EXPECT_EQ(g.sizes(), (Shape{1, 2, 10, 14}));
  EXPECT_FALSE(g.requires_grad());
  // The lattice is centred in the frame with the same spacing on both axes. In x, (640 - 13 × 45)
  // / 2 = 27.5; in y, (480 - 9 × 45) / 2 = 37.5. The last column is then at 27.5 + 585 = 612.5 and
  // the last row at 37.5 + 405 = 442.5.
  EXPECT_FLOAT_EQ(g[0][0][0][0].item<float>(), 27.5f);
  EXPECT_FLOAT_EQ(g[0][1][0][0].item<float>(), 37.5f);
  EXPECT_FLOAT_EQ(g[0][0][0][13].item<float>(), 612.5f);
  EXPECT_FLOAT_EQ(g[0][1][9][0].item<float>(), 442.5f);
  EXPECT_TRUE(torch::equal(g[0][0][3], g[0][0][0]));  // x equal in every row
  EXPECT_TRUE(torch::allclose(g[0][0][0].diff(), torch::full({13}, 45.f)));

  // Corner points normalise to ±0.9140625 and ±0.84375; (320, 240) is 0.
  const MarkerLattice l = MarkerLattice::of(Value::tuple({640, 480}), 14, 10);
  // The last dimension holds x then y. Each is shifted and divided by half the frame side: (27.5 -
  // 320) / 320 = -0.9140625 and (37.5 - 240) / 240 = -0.84375.
  const torch::Tensor pts = torch::tensor({27.5f, 37.5f, 612.5f, 442.5f, 320.f, 240.f}).reshape({1, 1, 3, 2});
  const torch::Tensor n = l.normalise(pts, torch::kCPU, torch::kFloat32);
  EXPECT_TRUE(torch::allclose(n.flatten(), torch::tensor({-0.9140625f, -0.84375f, 0.9140625f, 0.84375f, 0.f, 0.f})));
  // An odd width normalises with its floor half.
  const MarkerLattice odd = MarkerLattice::of(Value::tuple({641, 480}), 14, 10);
  // Half of 641 is taken as 320, so the right edge maps to (641 - 320) / 320 = 1.003125, slightly
  // beyond 1.
  EXPECT_NEAR(odd.normalise(torch::tensor({641.f, 0.f}).reshape({1, 1, 1, 2}), torch::kCPU, torch::kFloat32)
                  .flatten()[0]
                  .item<float>(),
              1.003125, 1e-6);

  struct Lattice {
    Value xy;
    std::int64_t cols, rows;
    float x0, y0, step;
    std::int64_t scale;
  };
  // The second row has spacing 60 / 14 → 4, so x starts at (60 - 52) / 2 = 4, y at (40 - 4) / 2 =
  // 18, and the scale 4 / 5 truncates to 0. The third row shows that only the width sets the
  // spacing: 101 / 1 = 101 gives scale 20, where the height of 50 would give 10.
  for (const Lattice& c : std::vector<Lattice>{{Value::tuple({640, 480}), 16, 12, 20, 20, 40, 8},
                                               {Value::list({60, 40}), 14, 2, 4, 18, 4, 0},
                                               {Value::tuple({101, 50}), 1, 1, 50.5, 25, 0, 20}}) {
    MarkerHead h(4, 4, 1, c.xy, c.cols, c.rows);
    SCOPED_TRACE(utils::pyRepr(c.xy));
    EXPECT_EQ(h.scale, c.scale);
    EXPECT_FLOAT_EQ(h.grid_init[0][0][0][0].item<float>(), c.x0);
    EXPECT_FLOAT_EQ(h.grid_init[0][1][0][0].item<float>(), c.y0);
    // A single column has no second point to index, so its step entry is not used.
    if (c.cols > 1) {
      EXPECT_FLOAT_EQ(h.grid_init[0][0][0][1].item<float>(), c.x0 + c.step);
    }
  }
  // The frame size must hold exactly two values; the texts are those of Python's tuple unpacking.
  EXPECT_THROW_MSG(MarkerHead(4, 4, 1, Value::tuple({640, 480, 3})), ValueError, "too many values to unpack (expected 2)");
  EXPECT_THROW_MSG(MarkerHead(4, 4, 1, Value::tuple({640})), ValueError,
                   "not enough values to unpack (expected 2, got 1)");
  // Columns are the divisor of the spacing, so zero of them is a division error, whereas zero rows
  // raise an IndexError.
  EXPECT_THROW_MSG(MarkerHead(4, 4, 1, Value::tuple({640, 480}), 0), ZeroDivisionError,
                   "integer division or modulo by zero");
  EXPECT_THROW(MarkerHead(4, 4, 1, Value::tuple({640, 480}), 14, 0), IndexError);
}

TEST(Blocks, MarkerHeadRefinesTheGridAndRatesIt) {
  torch::manual_seed(43);
  torch::NoGradGuard no_grad;
  MarkerHead head(4, 6, 0, Value::tuple({64, 48}), 5, 4);
  head.eval();
  const torch::Tensor feat = torch::randn({2, 4, 11, 13});
  // The grid is given in pixels with x and y in dimension 1. Its 4 × 5 layout is independent of
  // the 11 × 13 feature map.
  const torch::Tensor grid = head.grid_init.expand({2, 2, 4, 5}) + torch::randn({2, 2, 4, 5});
  const torch::Tensor y = head.forward(LayerValue::list({feat, grid})).tensor();
  // The output stacks the two grid channels and one confidence channel, hence 3.
  ASSERT_EQ(y.sizes(), (Shape{2, 3, 4, 5}));
  EXPECT_TRUE(torch::equal(y.narrow(1, 0, 2), grid));  // no iteration: the grid as given
  const torch::Tensor conf = y.narrow(1, 2, 1);
  // The confidence lies strictly between 0 and 1.
  EXPECT_TRUE((conf > 0).all().item<bool>() && (conf < 1).all().item<bool>());

  // A scale of 0 (spacing below 5 px) leaves every iteration's grid as it is.
  MarkerHead still(4, 6, 3, Value::tuple({20, 48}), 5, 4);
  still.eval();
  EXPECT_EQ(still.scale, 0);
  EXPECT_TRUE(torch::equal(still.forward(LayerValue::list({feat, grid})).tensor().narrow(1, 0, 2), grid));

  MarkerHead two(4, 6, 2, Value::tuple({64, 48}), 5, 4);
  two.eval();
  // An iteration feeds the refined grid back in while the feature map stays the same, so two
  // iterations must equal sample_once applied to its own result.
  const torch::Tensor once = two.sample_once(feat, grid);
  EXPECT_TRUE(torch::allclose(two.forward(LayerValue::list({feat, grid})).tensor().narrow(1, 0, 2),
                              two.sample_once(feat, once)));
  EXPECT_THROW_MSG(two.forward(LayerValue::list({feat})), ValueError, "not enough values to unpack (expected 2, got 1)");
  EXPECT_THROW_MSG(two.forward(LayerValue::list({feat, grid, grid})), ValueError,
                   "too many values to unpack (expected 2)");
  // The head needs a list of exactly two tensors, features then grid; a bare tensor is a type
  // error, not a length error.
  EXPECT_THROW(two.forward(feat), TypeError);
}

// ------------------------------------------------------------ folding

template <class B>
torch::Tensor callAs(nn::Module& m, const torch::Tensor& x) {
  // nn::Module has no virtual forward, so the concrete type has to be restored first. The
  // reference cast throws std::bad_cast if a case names the wrong type.
  return dynamic_cast<B&>(m).forward(x);
}

// The graph builder's walk: a module folds before its children are listed.
std::size_t fuseAll(nn::Module& m) {
  std::size_t n = 0;
  if (auto* f = dynamic_cast<Fusable*>(&m); f && !f->fused()) {
    // Fusing may replace submodules, so children() has to be read afterwards; a list taken earlier
    // could hold units the module no longer uses.
    f->fuse();
    ++n;
  }
  // The descent continues whether or not this module folded, so units nested in containers or in
  // blocks that cannot fold themselves are reached. The sum counts folded modules.
  for (const auto& child : m.children()) n += fuseAll(*child);
  return n;
}

TEST(Blocks, FusedBlocksGiveTheEvaluationOutput) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<nn::Module>()> make;
    // Wraps the typed forward call, which also lets MarkerHead take its two inputs through the
    // same one-tensor signature.
    std::function<torch::Tensor(nn::Module&, const torch::Tensor&)> call;
    Shape input;
  };
  const std::vector<Case> cases = {
      {"BottleneckC2", [] { return std::make_shared<BottleneckC2>(6, 6); }, callAs<BottleneckC2>, {1, 6, 9, 7}},
      {"C2", [] { return std::make_shared<C2>(6, 8, 2); }, callAs<C2>, {1, 6, 9, 7}},
      {"C2f", [] { return std::make_shared<C2f>(6, 8, 2, true); }, callAs<C2f>, {2, 6, 9, 7}},
      {"DwPwConv", [] { return std::make_shared<DwPwConv>(6, 8, Ints{3}, Ints{2}); }, callAs<DwPwConv>,
       {1, 6, 9, 7}},
      {"DwPwRep", [] { return std::make_shared<DwPwRep>(6, 6); }, callAs<DwPwRep>, {1, 6, 9, 7}},
      {"InvertedRep", [] { return std::make_shared<InvertedRep>(6, 4, 5, 2, 10); }, callAs<InvertedRep>,
       {1, 6, 9, 7}},
      {"SPPF", [] { return std::make_shared<SPPF>(6, 4); }, callAs<SPPF>, {1, 6, 9, 7}},
      {"DiffBlock", [] { return std::make_shared<DiffBlock>(3, 4, 2, 7, 5); }, callAs<DiffBlock>,
       {1, 3, 9, 7}},
      {"MarkerHead", [] { return std::make_shared<MarkerHead>(4, 6, 2, Value::tuple({64, 48}), 5, 4); },
       [](nn::Module& m, const torch::Tensor& x) {
         auto& h = dynamic_cast<MarkerHead&>(m);
         // Shifts every point by one pixel off the initial lattice.
         const torch::Tensor grid = h.grid_init + torch::ones({1, 2, 4, 5});
         return h.forward(LayerValue::list({x, grid})).tensor();
       },
       {1, 4, 11, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(44);
    auto m = c.make();
    // Fresh batch norm has scale 1, shift 0, mean 0 and variance 1, which is nearly the identity
    // in evaluation mode. Without random values, a fold that dropped it would pass unnoticed.
    randomiseBatchNorms(*m);
    m->eval();
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::randn(c.input);
    const torch::Tensor before = c.call(*m, x);
    // At least one module has to fold; otherwise the comparison below would hold trivially.
    EXPECT_GT(fuseAll(*m), 0u);
    for (const auto& k : keysOf(state_dict(*m))) EXPECT_EQ(k.find(".bn."), std::string::npos) << k;
    // Folding merges the batch norm factors into the convolution weights, which changes the
    // rounding, so the outputs agree within a tolerance and not exactly.
    EXPECT_TRUE(torch::allclose(c.call(*m, x), before, 1e-4, 1e-4))
        << (c.call(*m, x) - before).abs().max().item<float>();
  }
}

// ------------------------------------------------------------ oracle

// Every general block in one description, odd sizes, kwargs and a kernel
// pair: our weights files load strictly into the Python forms
// (reference_blocks.py) and give our outputs, unfused and fused.
const char* kBlocks =
    "forwards: [[stem, body]]\n"
    "stem:\n"
    "  - [0, -1, DiffBlock, [3, 8, 1, 7, 5]]\n"
    "  - [1, -1, C2f, [8, 12, 2, {shortcut: true}]]\n"
    "body:\n"
    "  - [2, -1, C2, [12, 8, 1, true, 0.5, [5, 3], {groups: 2}]]\n"
    "  - [3, -1, DwPwRep, [8, 8, 3, 2]]\n"
    "  - [4, -1, InvertedRep, [8, 6, 3, 1, 14]]\n"
    "  - [5, -1, DwPwConv, [6, 6, 3, {activation: silu}]]\n"
    "  - [6, -1, SPPF, [6, 5, 3, 2]]\n"
    "  - [7, -1, BottleneckC2, [5, 5, true, 0.6]]\n"
    "  - [8, -1, Conv, [5, 3, 1]]\n"
    "  - [9, -1, GaussianBlurConv, [5, 2.0]]\n";



// Runs both reference files in the script's own namespace, so the script can use their classes
// directly. pyRepr turns each path into a quoted Python literal, which keeps backslashes and
// quotes intact.
std::string prelude() {
  return std::string("exec(open(") + utils::pyRepr(Value(TAVIX_TORCH_REFERENCE)) + ").read())\n" + "exec(open(" +
         utils::pyRepr(Value(TAVIX_TORCH_REFERENCE_BLOCKS)) + ").read())\n";
}

// Returns the number at zero-based position i in whitespace-separated text: for "0.1 0.2 0.3" and
// i = 1 the loop reads two numbers and keeps 0.2.
double maxDiff(const std::string& bytes, std::size_t i) {
  std::istringstream in(bytes);
  double d = -1;
  for (std::size_t k = 0; k <= i; ++k) in >> d;
  return d;
}

TEST(BlocksOracle, DescriptionsOfBlocksRunInThePythonFormsFusedAndUnfused) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::TempDir dir;
  torch::manual_seed(45);
  auto m = std::make_shared<BaseModel>(dir.write("blocks.yaml", kBlocks));
  randomiseBatchNorms(*m);
  m->eval();
  EXPECT_TRUE(dynamic_cast<DwPwConv*>(&m->_layers.at(5)->module()));  // the block, not the layer
  // Only the DwPwRep step has stride 2, so 11 × 13 becomes 6 × 7. The Conv before the blur brings
  // the channels back to 3, which the blur needs.
  const Shape in{1, 3, 11, 13}, out{1, 3, 6, 7};
  const torch::Tensor x = torch::rand(in);
  const torch::Tensor y = m->predict(x).tensor();
  ASSERT_EQ(y.sizes(), out);
  // Weights and prediction of the unfused model must be taken before fuse() below, which rewrites
  // the model in place.
  save_model(dir.path(), *m, "unfused");
  {
    test::StdoutCapture quiet;
    m->fuse();
  }
  const torch::Tensor yf = m->predict(x).tensor();
  save_model(dir.path(), *m, "fused");
  // The tensors travel as one byte string, and the script needs the length of x to find where the
  // outputs begin.
  const std::size_t nx = bytesOf(x).size();
  // Three comparisons: d1 loads the unfused weights into the Python model, d2 lets Python fuse
  // that model itself, and d3 loads the fused weights into a model fused beforehand.
  // load_state_dict is strict by default, so a missing or extra key raises an error. The remaining
  // bytes are cut in half because y and yf have the same shape.
  const std::string source =
      prelude() + "MODEL = " + utils::pyRepr(Value(kBlocks)) + "\n" + "x = tensor(data[:" + std::to_string(nx) +
      "], " + shapeText(in) + ")\n" + "rest = data[" + std::to_string(nx) + ":]\n" +
      "y = tensor(rest[:len(rest) // 2], " + shapeText(out) + ")\n" + "yf = tensor(rest[len(rest) // 2:], " +
      shapeText(out) + ")\n" + "dir = " + utils::pyRepr(Value(dir.path().string())) + "\n" +
      "m = Sequential(MODEL).eval()\n"
      "m.load_state_dict(torch.load(dir + '/checkpoint_unfused.pth', weights_only=True))\n"
      "with torch.no_grad():\n"
      "    d1 = (m(x) - y).abs().max().item()\n"
      "    d2 = (m.fuse()(x) - yf).abs().max().item()\n"
      "    f = Sequential(MODEL).fuse().eval()\n"
      "    f.load_state_dict(torch.load(dir + '/checkpoint_fused.pth', weights_only=True))\n"
      "    d3 = (f(x) - yf).abs().max().item()\n"
      "out = ('%g %g %g' % (d1, d2, d3)).encode()\n";
  // The order x, y, yf has to match the slices taken in the script.
  auto answer = test::PyOracle::ask("torch_bytes", {source, bytesOf(x) + bytesOf(y) + bytesOf(yf)});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(maxDiff(answer.bytes, 0), 1e-4) << answer.bytes;
  EXPECT_LT(maxDiff(answer.bytes, 1), 1e-4) << answer.bytes;
  EXPECT_LT(maxDiff(answer.bytes, 2), 1e-4) << answer.bytes;
}

// The marker head against its Python form: sampling positions, odd feature
// sizes, points outside the frame, a batch of two, two iterations.
TEST(BlocksOracle, MarkerHeadMatchesThePythonForm) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::TempDir dir;
  torch::manual_seed(46);
  // The spacing is 101 / 7 → 14 and the scale 14 / 5 → 2, so both iterations really move the
  // points. Odd frame sides also exercise the floored half in the normalisation.
  MarkerHead head(5, 6, 2, Value::tuple({101, 77}), 7, 5);
  randomiseBatchNorms(head);
  head.eval();
  const Shape fs{2, 5, 13, 17}, gs{2, 2, 5, 7}, os{2, 3, 5, 7};
  const torch::Tensor feat = torch::randn(fs);
  // expand shares the memory of grid_init, but the addition creates a new tensor, so the writes
  // below leave the head's stored grid alone.
  torch::Tensor grid = head.grid_init.expand(gs) + 8 * torch::randn(gs);
  grid.index_put_({0, 0, 0, 0}, -20.f);   // outside the frame: zeros
  // Channel 1 is y, so the last point of the second batch entry lies at 90, below the frame height
  // of 77.
  grid.index_put_({1, 1, 4, 6}, 90.f);
  torch::Tensor y;
  {
    torch::NoGradGuard no_grad;
    y = head.forward(LayerValue::list({feat, grid})).tensor();
  }
  ASSERT_EQ(y.sizes(), os);
  save_model(dir.path(), head, "head");
  const std::size_t nf = bytesOf(feat).size(), ng = bytesOf(grid).size();
  // The three slices follow each other without gaps: feat up to nf, grid up to nf + ng, and y for
  // the rest. They have to match the concatenation passed to ask.
  const std::string source =
      prelude() + "feat = tensor(data[:" + std::to_string(nf) + "], " + shapeText(fs) + ")\n" +
      "grid = tensor(data[" + std::to_string(nf) + ":" + std::to_string(nf + ng) + "], " + shapeText(gs) + ")\n" +
      "y = tensor(data[" + std::to_string(nf + ng) + ":], " + shapeText(os) + ")\n" +
      "h = MarkerHead(5, 6, 2, (101, 77), 7, 5).eval()\n"
      "h.load_state_dict(torch.load(" + utils::pyRepr(Value((dir.path() / "checkpoint_head.pth").string())) +
      ", weights_only=True))\n"
      "with torch.no_grad():\n"
      "    out = ('%g' % (h([feat, grid]) - y).abs().max().item()).encode()\n";
  auto answer = test::PyOracle::ask("torch_bytes", {source, bytesOf(feat) + bytesOf(grid) + bytesOf(y)});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(maxDiff(answer.bytes, 0), 1e-4) << answer.bytes;
}

// Name resolution: blocks by their class names, the block's DwPwConv, and
// names no table holds.
TEST(BlocksOracle, DescriptionsReachTheBlocksByName) {
  test::TempDir dir;
  // Each name gets the same arguments [3, 4, 1], which need not suit the block; only the lookup is
  // under test.
  for (const char* name : {"BottleneckC2", "C2", "C2f", "DwPwRep", "InvertedRep", "SPPF", "MarkerHead",
                           "GaussianBlurConv", "DiffBlock", "DwPwConv"}) {
    SCOPED_TRACE(name);
    // The inner handlers swallow the three errors that unsuitable arguments may cause. The
    // KeyError of an unknown name is not among them, so it escapes and fails the check.
    EXPECT_NO_THROW({
      try {
        BaseModel(dir.write(std::string(name) + ".yaml",
                            std::string("forwards: [[s]]\ns:\n  - [0, -1, ") + name + ", [3, 4, 1]]\n"));
      } catch (const TypeError&) {
        // the arguments may not fit every block; the name resolved
      } catch (const ValueError&) {
      } catch (const AssertionError&) {
      }
    });
  }
  // These names must be rejected at lookup, before the empty argument list could matter.
  for (const char* name : {"SrcVAE", "CorrelationInput", "cst_grid_sample_bilinear"}) {
    test::StdoutCapture quiet;
    EXPECT_THROW_MSG(BaseModel(dir.write("x.yaml", std::string("forwards: [[s]]\ns:\n  - [0, -1, ") + name + ", []]\n")),
                     KeyError, "unknown layer type '" + std::string(name) + "'");
  }
}

}  // namespace
}  // namespace tavixsdk::torchconf::block
