/*
 * Checks the tactile network blocks alone and inside networks built from YAML: small arithmetic
 * layers, the high-pass block, a bilinear sampler, the marker head, the correlation layers and the
 * variational auto-encoder. Expected values come from closed forms, slow direct sums, the
 * library's own functions and the names and shapes of state-dict entries, which stored weight
 * files depend on. Blocks named in YAML must be registered with BaseModel before the network is
 * built. Where outputs with batch norms are compared, eval comes first, so that stored statistics
 * are used and repeated passes agree.
 */
#include "tavixsdk/tavixInfer/torch/nn_block.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::tavixInfer {
namespace {

using test::keysOf;
using test::randomiseBatchNorms;
using utils::Value;
namespace nn = torch::nn;
using Shape = std::vector<std::int64_t>;

// Builds a layer through its registered-type path, with a list of dynamic arguments as a
// configuration row gives them. Wrong or missing arguments then surface as the configuration's own
// TypeError, which a direct C++ constructor call could not show.
template <class T>
std::shared_ptr<tc::BaseLayer> row(std::vector<Value> positional, tc::Kwargs named = {}) {
  return tc::layerType<T>("row").make(tc::CallArgs{std::move(positional), std::move(named)});
}

// ------------------------------------------------------------ registration

TEST(TactileBlocks, RegistrationEntersExactlyTheSevenOnce) {
  // The registry outlives a single test. If another test has already registered the blocks,
  // `added` stays empty, which is why the exact comparison below runs only when the registry
  // started empty.
  const auto before = tc::BaseModel::registeredLayers();
  register_tactile_blocks();
  const auto after = tc::BaseModel::registeredLayers();
  std::set<std::string> added;
  for (const auto& n : after) {
    if (std::find(before.begin(), before.end(), n) == before.end()) added.insert(n);
  }
  // The key CorelationInput has a single r before the e, and configurations must use that
  // spelling: the loop below shows that CorrelationInput is unknown. SrcVAE is not registered at
  // all and cannot be named in a row.
  const std::set<std::string> seven = {"ADD",       "CorelationInput", "Correlation", "Detach",
                                       "DiffBlock2", "DiffHead",        "MarkerHead2"};
  for (const auto& n : seven) EXPECT_TRUE(std::count(after.begin(), after.end(), n)) << n;
  if (before.empty()) {
    EXPECT_EQ(added, seven);
  }
  register_tactile_blocks();
  // Comparing the whole list shows that a second registration adds no duplicate and changes no
  // order.
  EXPECT_EQ(tc::BaseModel::registeredLayers(), after);

  test::TempDir dir;
  auto m = std::make_shared<tc::BaseModel>(
      dir.write("m.yaml", "forwards: [[s]]\ns:\n  - [0, -1, Detach, []]\n  - [1, -1, DiffHead, [2]]\n"));
  EXPECT_EQ(m->_layers.at(1)->class_name(), "DiffHead");
  for (const char* name : {"SrcVAE", "CorrelationInput"}) {
    EXPECT_THROW_MSG(std::make_shared<tc::BaseModel>(
                         dir.write("x.yaml", std::string("forwards: [[s]]\ns:\n  - [0, -1, ") + name + ", []]\n")),
                     tc::KeyError, "unknown layer type '" + std::string(name) + "'");
  }
}

// ------------------------------------------------------------ small blocks

TEST(TactileBlocks, AddDetachAndDiffHead) {
  const torch::Tensor a = torch::randn({2, 3, 4, 5}), b = torch::randn({2, 3, 4, 5});
  struct Sign {
    Value sign;
    torch::Tensor want;
  };
  // The result is the first tensor plus sign times the second. The third tensor in the list is
  // there to show that it is ignored.
  for (const Sign& s : std::vector<Sign>{{Value(1), a + b}, {Value(-1), a - b}, {Value(0.5), a + 0.5 * b}}) {
    EXPECT_TRUE(torch::allclose(ADD(s.sign).forward(tc::LayerValue::list({a, b, a})).tensor(), s.want));
  }
  // Sign 0 broadcasts the first to the common shape.
  EXPECT_EQ(ADD(0).forward(tc::LayerValue::list({a.narrow(1, 0, 1), b})).tensor().sizes(), a.sizes());
  EXPECT_THROW_MSG(ADD().forward(tc::LayerValue::list({a})), tc::IndexError, "list index out of range");
  // A text as sign is refused while the layer is built, not at its first forward pass.
  EXPECT_THROW(row<ADD>({Value("x")}), tc::TypeError);

  // The tensor w * 2 carries gradient history, so the checks show that Detach cuts it and leaves
  // the values alone.
  torch::Tensor w = torch::ones({3}, torch::requires_grad());
  const torch::Tensor d = Detach().forward(w * 2);
  EXPECT_FALSE(d.requires_grad());
  EXPECT_TRUE(torch::equal(d, torch::full({3}, 2.f)));

  // Channels 0–2 at the borders, 3–5 in the middle.
  const torch::Tensor x = torch::cat({torch::zeros({1, 3, 4, 144}), torch::ones({1, 3, 4, 144})}, 1) +
                          torch::arange(144.f).reshape({1, 1, 1, 144});
  // The default border is 5 columns: 0 to 4 and 139 to 143 come from channels 0–2, and the 134
  // columns from 5 to 138 from channels 3–5. The ramp in the input gives every column its own
  // value, so a shift by one column would show.
  const torch::Tensor y = DiffHead().forward(x);
  ASSERT_EQ(y.sizes(), (Shape{1, 3, 4, 144}));
  EXPECT_TRUE(torch::equal(y.narrow(3, 0, 5), x.narrow(1, 0, 3).narrow(3, 0, 5)));
  EXPECT_TRUE(torch::equal(y.narrow(3, 5, 134), x.narrow(1, 3, 3).narrow(3, 5, 134)));
  EXPECT_TRUE(torch::equal(y.narrow(3, 139, 5), x.narrow(1, 0, 3).narrow(3, 139, 5)));
  struct Border {
    std::int64_t b, width, out;
  };
  // 2b = W: no middle; b = 0: the whole width from 0–2; 2b > W: min(b, W) twice.
  for (const Border& c : std::vector<Border>{{3, 6, 6}, {0, 7, 7}, {5, 7, 10}, {9, 7, 14}}) {
    SCOPED_TRACE(c.b);
    const torch::Tensor in = torch::randn({1, 6, 2, c.width});
    const torch::Tensor out = DiffHead(c.b).forward(in);
    EXPECT_EQ(out.size(3), c.out);
    // Only here is the output exactly channels 0–2. With b = 3 and width 6 the two borders meet
    // without gap or overlap; with larger b they overlap and the output is wider than the input.
    if (c.b == 0 || 2 * c.b == c.width) {
      EXPECT_TRUE(torch::equal(out, in.narrow(1, 0, 3)));
    }
  }
  // Five channels cannot supply the second group of three.
  EXPECT_THROW(DiffHead().forward(torch::randn({1, 5, 2, 20})), c10::Error);
}

TEST(TactileBlocks, DiffBlock2SeesTheHighPassImageAndTheInput) {
  torch::manual_seed(51);
  DiffBlock2 d(3, 4, 2);
  EXPECT_EQ(keysOf(tc::state_dict(d)).front(), "blur.conv.weight");
  // Six input channels for a three-channel image: its high-pass version and the image itself are
  // joined before the convolution.
  EXPECT_EQ(tc::state_dict(d)[1].second.sizes(), (Shape{4, 6, 3, 3}));
  EXPECT_EQ(keysOf(tc::state_dict(d)).size(), 7u);
  EXPECT_EQ((*d.blur->conv->options.kernel_size())[0], 7);
  // An identity-like 3×3 unit shows what it sees: channels 0–2 the high-pass
  // image (0.5 for a constant image), 3–5 the input.
  tc::Conv probe(6, 6, {3}, {1}, std::nullopt, false, std::nullopt);
  {
    torch::NoGradGuard g;
    probe.conv->weight.zero_();
    // A single 1 in the centre of each kernel, from channel c to channel c, makes the convolution
    // copy its input.
    for (int c = 0; c < 6; ++c) probe.conv->weight[c][c][1][1] = 1;
    probe.conv->bias.zero_();
  }
  const torch::Tensor flat = torch::full({1, 3, 5, 7}, 0.25f);
  // The blur leaves a constant image unchanged, at the edges too, so each pixel becomes 0.25 −
  // 0.25 + 0.5 = 0.5. A blur that darkened the edges would fail this check.
  const torch::Tensor z = probe.forward(torch::cat({flat - d.blur->forward(flat) + 0.5, flat}, 1));
  EXPECT_TRUE(torch::allclose(z.narrow(1, 0, 3), torch::full({1, 3, 5, 7}, 0.5f), 1e-6, 1e-6));
  EXPECT_TRUE(torch::equal(z.narrow(1, 3, 3), flat));
  // Stride 2 rounds odd sizes up: 9 becomes 5 and 13 becomes 7.
  EXPECT_EQ(d.forward(torch::rand({1, 3, 9, 13})).sizes(), (Shape{1, 4, 5, 7}));
  EXPECT_THROW_MSG(DiffBlock2(1, 4, 1), tc::AssertionError, "");
  EXPECT_THROW(row<DiffBlock2>({3, 4}), tc::TypeError);  // stride is required
}

// ------------------------------------------------------------ sampler

TEST(TactileBlocks, ElementarySamplerMatchesGridSampleInsideAndGivesZeroOutside) {
  torch::manual_seed(52);
  namespace F = torch::nn::functional;
  // With align_corners set, -1 and 1 are the centres of the outermost pixels. This is the
  // convention the elementary sampler is held to.
  auto reference = [](const torch::Tensor& in, const torch::Tensor& g) {
    return F::grid_sample(in, g, F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kZeros)
                                     .align_corners(true));
  };
  const torch::Tensor in = torch::randn({2, 3, 7, 11});
  // Scaling to the range from -1 to 1 keeps all points inside the map, the only region where the
  // two samplers are meant to agree.
  const torch::Tensor g = torch::rand({2, 5, 4, 2}) * 2 - 1;
  EXPECT_TRUE(torch::allclose(cst_grid_sample_bilinear(in, g), reference(in, g), 1e-5, 1e-6));
  // Options change nothing; a third grid entry is not read.
  EXPECT_TRUE(torch::equal(cst_grid_sample_bilinear(in, g, {{"align_corners", false}, {"mode", "nearest"}}),
                           cst_grid_sample_bilinear(in, g)));
  EXPECT_TRUE(torch::equal(cst_grid_sample_bilinear(in, torch::cat({g, torch::rand({2, 5, 4, 1})}, 3)),
                           cst_grid_sample_bilinear(in, g)));

  struct Point {
    float x, y;
    std::function<torch::Tensor(const torch::Tensor&)> want;  // from the map
  };
  // The values 0 to 17 are all different, so a swapped axis or channel would show. In this 3×3 map
  // the grid point (0, 0) falls exactly on pixel (1, 1), with no blending.
  const torch::Tensor m3 = torch::arange(18.f).reshape({1, 2, 3, 3});
  for (const Point& p : std::vector<Point>{
           {-1, -1, [](const torch::Tensor& m) { return m.index({0, torch::indexing::Slice(), 0, 0}); }},
           {1, 1, [](const torch::Tensor& m) { return m.index({0, torch::indexing::Slice(), -1, -1}); }},
           {0, 0, [](const torch::Tensor& m) { return m.index({0, torch::indexing::Slice(), 1, 1}); }},
           {1.0001f, 0, [](const torch::Tensor& m) { return torch::zeros({m.size(1)}); }},
           {0, -1.0001f, [](const torch::Tensor& m) { return torch::zeros({m.size(1)}); }}}) {
    SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y));
    const torch::Tensor out = cst_grid_sample_bilinear(m3, torch::tensor({p.x, p.y}).reshape({1, 1, 1, 2}));
    EXPECT_EQ(out.sizes(), (Shape{1, 2, 1, 1}));
    EXPECT_TRUE(torch::allclose(out.flatten(), p.want(m3)));
  }
  // Just outside: the library's sampler still blends the border, ours not.
  const torch::Tensor outside = torch::tensor({1.0001f, 0.f}).reshape({1, 1, 1, 2});
  // On three columns x = 1.0001 lies at column 2.0001, so the library still gives column 2 a
  // weight of 0.9999. The elementary sampler returns zero as soon as the point leaves the map.
  EXPECT_GT(reference(m3, outside).abs().sum().item<float>(), 0);
  const torch::Tensor m2 = torch::arange(4.f).reshape({1, 1, 2, 2});
  // The centre of a 2×2 map is equally far from all four pixels: (0 + 1 + 2 + 3) / 4 = 1.5.
  EXPECT_FLOAT_EQ(cst_grid_sample_bilinear(m2, torch::zeros({1, 1, 1, 2})).item<float>(), 1.5f);

  EXPECT_THROW(cst_grid_sample_bilinear(in, torch::rand({1, 5, 4, 2})), std::exception);  // batch 1 vs 2
  EXPECT_THROW(cst_grid_sample_bilinear(in, torch::rand({2, 5, 4, 1})), c10::Error);
  // A map only one pixel high is refused, and so, on the next line, is a map without a batch
  // dimension.
  EXPECT_THROW(cst_grid_sample_bilinear(torch::rand({1, 1, 1, 5}), torch::zeros({1, 1, 1, 2})), std::invalid_argument);
  EXPECT_THROW(cst_grid_sample_bilinear(torch::rand({1, 5, 5}), torch::zeros({1, 1, 1, 2})), std::invalid_argument);
}

// ------------------------------------------------------------ marker head

TEST(TactileBlocks, MarkerHead2KeysLatticeAndPasses) {
  torch::manual_seed(53);
  // A 640×480 image with 16 columns and 12 rows gives an interval of 40 pixels both ways. The
  // lattice starts half an interval in, so x runs from 20 to 20 + 15 · 40 = 620 and y ends at 20 +
  // 11 · 40 = 460. Channel 0 holds x and channel 1 holds y.
  MarkerHead2 head(8, 6, 1, Value::tuple({640, 480}), 16, 12, 10);
  EXPECT_EQ(head.marker_interval, 40);
  EXPECT_EQ(head.scale, 8);
  EXPECT_FLOAT_EQ(head.grid_init[0][0][0][0].item<float>(), 20);
  EXPECT_FLOAT_EQ(head.grid_init[0][0][0][15].item<float>(), 620);
  EXPECT_FLOAT_EQ(head.grid_init[0][1][11][0].item<float>(), 460);
  const auto sd = tc::state_dict(head);
  const auto keys = keysOf(sd);
  EXPECT_EQ(keys.front(), "grid_init");
  EXPECT_EQ(keys[1], "grid_convs.0.conv1.conv.weight");
  EXPECT_EQ(keys.back(), "conf_conv3.1.conv.bias");
  // The map serves lookups by name but sorts its keys; the order of entries is checked on `keys`
  // above.
  std::map<std::string, Shape> shapes;
  for (const auto& [k, t] : sd) shapes[k] = Shape(t.sizes().begin(), t.sizes().end());
  EXPECT_EQ(shapes.at("conf_conv1.conv.weight"), (Shape{4, 8, 3, 3}));
  EXPECT_EQ(shapes.at("conf_conv2.conv.weight"), (Shape{10, 2, 5, 5}));
  // The 14 input channels are the 4 from conf_conv1 and the 10 from conf_conv2 together.
  EXPECT_EQ(shapes.at("conf_conv3.0.conv.weight"), (Shape{4, 14, 3, 3}));
  EXPECT_EQ(shapes.at("grid_convs.2.conv.weight"), (Shape{2, 3, 3, 3}));
  // The lattice counts 1. The rest are 6 for a convolution with batch norm, being its weight and
  // five norm entries, and 2 for a plain one with weight and bias. The 24 belong to two units of
  // two such branches each.
  EXPECT_EQ(keys.size(), 1u + 24 + 2 + 6 + 6 + 6 + 2);

  head.eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor feat = torch::randn({2, 8, 15, 19});
  // Moves the points by noise with a spread of 10 pixels, so those near the edge may leave the
  // image.
  const torch::Tensor grid = head.grid_init.expand({2, 2, 12, 16}) + 10 * torch::randn({2, 2, 12, 16});
  const torch::Tensor y = head.forward(tc::LayerValue::list({feat, grid})).tensor();
  // The head returns three channels: the refined x and y, and then a confidence strictly between 0
  // and 1.
  ASSERT_EQ(y.sizes(), (Shape{2, 3, 12, 16}));
  // This head makes one pass, so its positions must equal a single sample_once on the same grid.
  EXPECT_TRUE(torch::allclose(y.narrow(1, 0, 2), head.sample_once(feat, grid)));
  const torch::Tensor conf = y.narrow(1, 2, 1);
  EXPECT_TRUE((conf > 0).all().item<bool>() && (conf < 1).all().item<bool>());
  MarkerHead2 none(8, 6, 0, Value::tuple({640, 480}), 16, 12, 10);
  none.eval();
  // With zero passes the positions come back bit for bit, and only the confidence is computed.
  EXPECT_TRUE(torch::equal(none.forward(tc::LayerValue::list({feat, grid})).tensor().narrow(1, 0, 2), grid));

  // The elementary sampler stands in for the library's without changing
  // anything for points inside the map (the lattice is).
  const torch::Tensor inside = head.grid_init.expand({2, 2, 12, 16}).clone();
  // Both reference results must be taken before grid_sample is replaced below, otherwise the
  // elementary sampler would be compared with itself.
  const torch::Tensor want_once = head.sample_once(feat, inside);
  const torch::Tensor want = none.forward(tc::LayerValue::list({feat, inside})).tensor();
  auto elementary = [](const torch::Tensor& f, const torch::Tensor& p, bool) {
    return cst_grid_sample_bilinear(f, p, {{"align_corners", true}});
  };
  head.grid_sample = elementary;
  none.grid_sample = elementary;
  EXPECT_TRUE(torch::allclose(head.sample_once(feat, inside), want_once, 1e-4, 1e-4));
  EXPECT_TRUE(torch::allclose(none.forward(tc::LayerValue::list({feat, inside})).tensor(), want, 1e-4, 1e-4));

  // The grid must have as many columns and rows as the head's lattice; 15 columns instead of 16
  // fail.
  EXPECT_THROW(head.forward(tc::LayerValue::list({feat, grid.narrow(3, 0, 15)})), c10::Error);
  EXPECT_THROW(head.forward(tc::LayerValue::list({feat.narrow(0, 0, 1), grid})), std::exception);
  EXPECT_THROW_MSG(head.forward(tc::LayerValue::list({feat})), tc::ValueError,
                   "not enough values to unpack (expected 2, got 1)");
}

// A head inside a network: its stored lattice goes in with its own shape,
// its own level is loaded leniently, its sub-modules strictly.
class MarkerHead2Loading : public ::testing::Test {
 protected:
  // The YAML below names MarkerHead2, so registration has to come first. Running it again for each
  // test is harmless, because a second call changes nothing.
  void SetUp() override { register_tactile_blocks(); }
  // The head's row carries the number 3, which is why the tests reach it as _layers.at(3) and its
  // weights under the prefix h.3.
  std::shared_ptr<tc::BaseModel> build(std::int64_t cols, std::int64_t rows) {
    return std::make_shared<tc::BaseModel>(dir_.write(
        "head.yaml", "forwards: [[h]]\nh:\n  - [0, -1, Mux, []]\n  - [3, -1, MarkerHead2, [4, 4, 1, [640, 480], " +
                         std::to_string(cols) + ", " + std::to_string(rows) + ", 6]]\n"));
  }
  // The weights of `from` with `edit` applied, as a file.
  std::filesystem::path saved(tc::BaseModel& from,
                              const std::function<void(std::vector<std::pair<std::string, torch::Tensor>>&)>& edit) {
    auto sd = tc::state_dict(from);
    edit(sd);
    utils::weights::StateDict dict;
    for (auto& [k, t] : sd) {
      // The writer is handed a bare data pointer, so the values must lie in memory in row order. A
      // tensor that is a strided view would otherwise be written scrambled.
      const torch::Tensor c = t.contiguous();
      // Any type other than 64-bit integers and doubles is labelled Float32, so an edit must not
      // introduce, say, a half-precision tensor.
      dict.entries.emplace_back(k, utils::weights::Tensor::contiguous(
                                       c.scalar_type() == torch::kLong ? utils::DType::Int64
                                       : c.scalar_type() == torch::kDouble ? utils::DType::Float64
                                                                            : utils::DType::Float32,
                                       std::vector<std::int64_t>(c.sizes().begin(), c.sizes().end()), c.data_ptr()));
    }
    // The counter gives each file its own name, so several saves in one test do not overwrite each
    // other.
    const auto path = dir_.path() / ("w" + std::to_string(n_++) + ".pth");
    utils::weights::saveStateDict(path, dict);
    return path;
  }
  test::TempDir dir_;
  int n_ = 0;
};

TEST_F(MarkerHead2Loading, AStoredLatticeOfAnotherSizeIsTakenOver) {
  torch::manual_seed(54);
  auto big = build(16, 12);
  auto small = build(14, 10);
  const auto file = saved(*big, [](auto& sd) {
    for (auto& [k, t] : sd) {
      // Only the lattice is changed, in type and by 0.25, an offset that 32-bit floats hold
      // exactly: the first point goes from 20 to 20.25.
      if (k == "h.3.grid_init") t = t.to(torch::kDouble) + 0.25;  // a lattice in 64-bit floats
    }
  });
  {
    test::StdoutCapture quiet;
    small->load(file, "cpu");
  }
  auto& head = dynamic_cast<MarkerHead2&>(small->_layers.at(3)->module());
  EXPECT_EQ(head.grid_init.sizes(), (Shape{1, 2, 12, 16}));
  // The stored doubles are converted to the head's own 32-bit type while the stored shape is taken
  // over.
  EXPECT_EQ(head.grid_init.scalar_type(), torch::kFloat32);
  EXPECT_FALSE(head.grid_init.requires_grad());
  EXPECT_FLOAT_EQ(head.grid_init[0][0][0][0].item<float>(), 20.25f);
  EXPECT_EQ(tc::state_dict(head)[0].second.sizes(), (Shape{1, 2, 12, 16}));  // the stored entry is the new one
  // The default grid still follows the configured 14 columns and 10 rows. After such a load it no
  // longer has the size the head expects, and the last check shows that a grid of that size is
  // refused.
  EXPECT_EQ(head.get_default_grid().sizes(), (Shape{1, 2, 10, 14}));
  small->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor feat = torch::randn({1, 4, 9, 11});
  EXPECT_EQ(small->forward(tc::LayerValue::list({feat, head.grid_init.clone()})).tensor().sizes(),
            (Shape{1, 3, 12, 16}));
  EXPECT_THROW(small->forward(tc::LayerValue::list({feat, torch::zeros({1, 2, 10, 14})})), c10::Error);
}

TEST_F(MarkerHead2Loading, ItsOwnLevelIsLenientItsUnitsStrict) {
  torch::manual_seed(55);
  auto m = build(14, 10);
  // This reference is used after every load below, so loading must fill the existing head rather
  // than replace it.
  auto& head = dynamic_cast<MarkerHead2&>(m->_layers.at(3)->module());
  // A copy of its own is needed, since the head's lattice is overwritten in the course of the
  // test.
  const torch::Tensor lattice = head.grid_init.clone();
  struct Case {
    std::string name;
    std::function<void(std::vector<std::pair<std::string, torch::Tensor>>&)> edit;
    std::string error;  // empty: loads
  };
  // Extra entries are ignored directly under the head but refused inside one of its units. Missing
  // entries fail at both levels, the lattice included.
  const std::vector<Case> cases = {
      {"an extra entry under the head", [](auto& sd) { sd.emplace_back("h.3.bogus", torch::zeros({2})); }, ""},
      {"an extra entry under a unit",
       [](auto& sd) { sd.emplace_back("h.3.grid_convs.0.bogus", torch::zeros({2})); },
       "\"h.3.grid_convs.0.bogus\""},
      {"no lattice",
       [](auto& sd) {
         sd.erase(std::remove_if(sd.begin(), sd.end(), [](auto& e) { return e.first == "h.3.grid_init"; }), sd.end());
       },
       "'h.3.grid_init'"},
      {"a unit's weight missing",
       [](auto& sd) {
         sd.erase(std::remove_if(sd.begin(), sd.end(), [](auto& e) { return e.first == "h.3.conf_conv1.conv.weight"; }),
                  sd.end());
       },
       "Missing key(s) in state_dict: \"h.3.conf_conv1.conv.weight\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = saved(*m, [&](auto& sd) {
      for (auto& [k, t] : sd) {
        // Each file stores the lattice shifted by 1, so a load that took effect can be told from
        // one that did not. The sum is a new tensor; adding in place could reach into the model
        // the entries come from.
        if (k == "h.3.grid_init") t = t + 1;
      }
      c.edit(sd);
    });
    test::StdoutCapture quiet;
    if (c.error.empty()) {
      EXPECT_NO_THROW(m->load(file, "cpu"));
      EXPECT_TRUE(torch::equal(head.grid_init, lattice + 1));
      {
        torch::NoGradGuard g;
        // All cases share one model, so the lattice is put back after a successful load. Later
        // cases compare against the first state.
        head.grid_init.copy_(lattice);
      }
    } else {
      EXPECT_THAT([&] { m->load(file, "cpu"); },
                  ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr(c.error)));
      EXPECT_TRUE(torch::equal(head.grid_init, lattice));  // a failed load changes nothing
    }
  }
}

// ------------------------------------------------------------ correlation

TEST(TactileBlocks, CorrelationChannelsAndWindows) {
  // Displacements run from -d in steps of s and stop at d. With d = 3 and s = 4 they are -3 and 1,
  // since 5 would be past the end, so the window need not be symmetric or contain 0.
  struct Window {
    std::int64_t d, s;
    std::vector<std::int64_t> displacements;
  };
  for (const Window& w : std::vector<Window>{{3, 1, {-3, -2, -1, 0, 1, 2, 3}}, {3, 2, {-3, -1, 1, 3}}, {3, 4, {-3, 1}},
                                             {0, 1, {0}}, {2, 3, {-2, 1}}}) {
    SCOPED_TRACE(std::to_string(w.d) + "/" + std::to_string(w.s));
    torch::manual_seed(56);
    const torch::Tensor f1 = torch::randn({2, 3, 5, 6}), f2 = torch::randn({2, 3, 5, 6});
    const torch::Tensor c = Correlation(w.d, w.s).forward(f1, f2);
    const auto n = static_cast<std::int64_t>(w.displacements.size());
    ASSERT_EQ(c.sizes(), (Shape{2, n * n, 5, 6}));
    // Channel k is (D[k / n], D[k % n]): checked by a direct sum.
    for (std::int64_t k = 0; k < n * n; k += std::max<std::int64_t>(1, n - 1)) {
      // To keep the direct sums few, the loop advances by n − 1 channels. For n = 7 it visits 0,
      // 6, 12 and so on to 48, which takes in all four corners of the window and its centre.
      // Channel 6 is (-3, 3) and 42 is (3, -3), so swapped axes would be noticed. The lower bound
      // of 1 on the step keeps the loop moving when n is 1.
      const std::int64_t dy = w.displacements[static_cast<std::size_t>(k / n)];
      const std::int64_t dx = w.displacements[static_cast<std::size_t>(k % n)];
      torch::Tensor want = torch::zeros({2, 5, 6});
      for (std::int64_t y = 0; y < 5; ++y) {
        for (std::int64_t x = 0; x < 6; ++x) {
          // A partner outside the second map contributes nothing, so those positions stay zero.
          if (y + dy < 0 || y + dy >= 5 || x + dx < 0 || x + dx >= 6) continue;
          // The value is the plain sum of products over the channels, not divided by their number.
          want.index_put_({torch::indexing::Slice(), y, x}, (f1.index({torch::indexing::Slice(), torch::indexing::Slice(), y, x}) *
                                                             f2.index({torch::indexing::Slice(), torch::indexing::Slice(), y + dy, x + dx}))
                                                                .sum(1));
        }
      }
      EXPECT_TRUE(torch::allclose(c.select(1, k), want, 1e-5, 1e-6)) << "channel " << k;
    }
  }
  const torch::Tensor f = torch::randn({1, 4, 5, 5});
  const torch::Tensor same = Correlation().forward(f, f);
  // With the defaults there are 49 channels, and 24 = 3 · 7 + 3 is the one without displacement. A
  // map against itself gives its squared length at each pixel there.
  EXPECT_TRUE(torch::allclose(same.select(1, 24), (f * f).sum(1)));
  EXPECT_TRUE(torch::equal(same.select(1, 3).select(1, 0), torch::zeros({1, 5})));  // dy = -3 at row 0

  EXPECT_THROW_MSG(Correlation(3, 0), tc::ValueError, "Correlation: stride must be at least 1, got 0");
  EXPECT_THROW_MSG(Correlation(-1, 1), tc::ValueError, "Correlation: max_displacement must be at least 0, got -1");
  // Only the width differs, 5 against 6; the shapes are compared before anything is computed.
  EXPECT_THROW_MSG(Correlation().forward(f, torch::randn({1, 4, 5, 6})), tc::ValueError,
                   "Correlation: the maps must have equal shapes, got [1, 4, 5, 5] and [1, 4, 5, 6]");
  EXPECT_THROW_MSG(Correlation().forward(tc::LayerValue(f)), tc::TypeError,
                   "Correlation.forward() missing 1 required positional argument: 'feat2'");
}

TEST(TactileBlocks, CorelationInputSizesKeysAndOrder) {
  torch::manual_seed(57);
  CorelationInput ci;
  const auto keys = keysOf(tc::state_dict(ci));
  // Four units of 12 entries each: two branches, each with one weight and five batch-norm entries.
  // The correlation adds none.
  EXPECT_EQ(keys.size(), 48u);
  std::map<std::string, Shape> shapes;
  for (const auto& [k, t] : tc::state_dict(ci)) shapes[k] = Shape(t.sizes().begin(), t.sizes().end());
  EXPECT_EQ(shapes.at("net1.0.conv1.conv.weight"), (Shape{16, 1, 5, 5}));
  EXPECT_EQ(shapes.at("net1.2.conv1x1.conv.weight"), (Shape{32, 16, 1, 1}));
  ci.eval();
  torch::NoGradGuard no_grad;
  struct Size {
    Shape in, out;
  };
  // Height and width shrink to a quarter, rounded up: 241 gives 61 and 145 gives 37. The 81
  // channels are 32 features and 49 correlation channels.
  for (const Size& s : std::vector<Size>{{{1, 1, 240, 144}, {1, 81, 60, 36}}, {{2, 1, 241, 145}, {2, 81, 61, 37}}}) {
    const torch::Tensor a = torch::rand(s.in), b = torch::rand(s.in);
    const torch::Tensor y = ci.forward(tc::LayerValue::list({a, b})).tensor();
    EXPECT_EQ(y.sizes(), s.out);
    if (s.in[0] == 1) {
      const torch::Tensor fb = ci.net1->forward(b);
      // The features passed on are those of the second map, and they are also the first argument
      // of the correlation. Swapping the inputs therefore changes the result, as the last check
      // here confirms.
      EXPECT_TRUE(torch::allclose(y.narrow(1, 0, 32), fb));
      EXPECT_TRUE(torch::allclose(y.narrow(1, 32, 49), ci.correlation->forward(fb, ci.net1->forward(a)), 1e-4, 1e-4));
      EXPECT_FALSE(torch::allclose(ci.forward(tc::LayerValue::list({b, a})).tensor(), y));
    }
  }
  EXPECT_THROW_MSG(ci.forward(tc::LayerValue::list({torch::rand({1, 1, 8, 8})})), tc::IndexError,
                   "list index out of range");
  // Folding the stem keeps the result: 8 entries.
  CorelationInput f;
  // New batch norms have mean 0 and variance 1, so folding could leave out their statistics
  // without changing much. Other values make the comparison meaningful.
  randomiseBatchNorms(f);
  // Folding builds the stored statistics into the weights. In training mode the norms would use
  // those of the batch, and the results before and after could not match.
  f.eval();
  const torch::Tensor a = torch::rand({1, 1, 19, 23}), b = torch::rand({1, 1, 19, 23});
  const torch::Tensor before = f.forward(tc::LayerValue::list({a, b})).tensor();
  for (std::size_t i = 0; i < f.net1->size(); ++i) f.net1->ptr<tc::RepConv>(i)->fuse();
  // Each of the four units now has a single weight and bias.
  EXPECT_EQ(keysOf(tc::state_dict(f)).size(), 8u);
  EXPECT_TRUE(torch::allclose(f.forward(tc::LayerValue::list({a, b})).tensor(), before, 1e-4, 1e-3));
}

// ------------------------------------------------------------ auto-encoder

TEST(TactileBlocks, SrcVAEShapesNoiseAndLosses) {
  torch::manual_seed(58);
  SrcVAE vae(16);
  const auto keys = keysOf(tc::state_dict(vae));
  // 8 encoder and 7 decoder entries with weights (BN: 5 keys), then 3 linear.
  EXPECT_EQ(keys.front(), "encoder_layer.0.weight");
  EXPECT_EQ(keys.back(), "linear_decoder.bias");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "decoder_layer.1.weight"), 1);
  // The terms are four convolutions with weight and bias, four batch norms, four more
  // convolutions, three batch norms, and three linear layers with two entries each: 57 in all.
  EXPECT_EQ(keys.size(), 4u * 2 + 4u * 5 + 4u * 2 + 3u * 5 + 6u);
  EXPECT_EQ(tc::state_dict(vae)[std::find(keys.begin(), keys.end(), "decoder_layer.1.weight") - keys.begin()].second.sizes(),
            (Shape{128, 64, 3, 3}));
  vae.eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor img = torch::rand({3, 1, 32, 32});
  // The variable named std does not disturb std:: further down, because lookup of a name before ::
  // passes over variables.
  auto [dec, mu, std] = vae.forward(img);
  EXPECT_EQ(dec.sizes(), (Shape{3, 1, 32, 32}));
  EXPECT_TRUE((dec >= 0).all().item<bool>() && (dec <= 1).all().item<bool>());
  EXPECT_EQ(mu.sizes(), (Shape{3, 16}));
  EXPECT_TRUE((std > 0).all().item<bool>());
  auto [dec2, mu2, std2] = vae.forward(img);
  EXPECT_FALSE(torch::equal(dec, dec2));  // fresh noise, also in evaluation
  // The noise enters after the mean is computed, so the mean repeats exactly while the decoded
  // image does not.
  EXPECT_TRUE(torch::equal(mu, mu2));
  // A 28×28 image is accepted but comes back as 32×32, so the output need not have the input's
  // size. At 24×24 the network fails.
  EXPECT_EQ(std::get<0>(vae.forward(torch::rand({1, 1, 28, 28}))).sizes(), (Shape{1, 1, 32, 32}));
  EXPECT_THROW(vae.forward(torch::rand({1, 1, 24, 24})), c10::Error);
  // A standard deviation of zero removes the noise, and the sample is the mean itself.
  EXPECT_TRUE(torch::equal(vae.reparametrization(mu, torch::zeros_like(mu)), mu));

  EXPECT_FLOAT_EQ(SrcVAE::kl_divergence_loss(torch::zeros({4, 8}), torch::ones({4, 8})).item<float>(), 0);
  // Mean 1 and deviation 1 give (1 + 1 − 0 − 1) / 2 = 0.5 for a row. Two rows still give 0.5, so
  // the loss is averaged over the batch.
  EXPECT_FLOAT_EQ(SrcVAE::kl_divergence_loss(torch::ones({2, 1}), torch::ones({2, 1})).item<float>(), 0.5f);
  // The square of 1e-30 is too small for a 32-bit float and becomes 0, whose logarithm is minus
  // infinity. The loss is then infinite, not clamped.
  EXPECT_TRUE(std::isinf(SrcVAE::kl_divergence_loss(torch::zeros({1, 1}), torch::full({1, 1}, 1e-30f)).item<float>()));
  const torch::Tensor t = torch::rand({2, 1, 32, 32});
  // An image has 32 · 32 = 1024 pixels, each off by 0.1, so its squared errors add up to 10.24.
  // The loss sums over pixels and averages over the two images.
  EXPECT_NEAR(SrcVAE::reconstruction_loss(t + 0.1, t).item<float>(), 10.24, 1e-3);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
