/*
 * Checks the activation, convolution, re-parameterisable, attention and routing layers against
 * results from torch or Python, or worked out by hand. Tests that fold a unit share a sequence:
 * seed, build, randomise the batch normalisation, switch to evaluation, record the output, fuse,
 * then compare output and state keys. State keys are compared as ordered lists, so the order in
 * which a layer registers its members is part of what is pinned. Failure cases pin the error type
 * and often its full text, worded like Python's own errors. Small helpers build tensors whose
 * values reveal which channel they came from, so reordering and slicing can be read straight off
 * the output.
 */
#include "tavixsdk/torchconf/base/conv.h"

#include <string>
#include <vector>

#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::torchconf {
namespace {

using utils::Value;
namespace nn = torch::nn;
using test::keysOf;
using test::randomiseBatchNorms;

// ------------------------------------------------------------ activations

TEST(Activation, NamesMakeTheirModules) {
  EXPECT_TRUE(Activation(std::nullopt).as<nn::IdentityImpl>());
  // The identity accepts options it has no use for, while softmax and clamp reject unknown ones
  // further down.
  EXPECT_TRUE(Activation("identity", true, {{"whatever", 1}, {"dim", 2}}).as<nn::IdentityImpl>());
  EXPECT_TRUE(Activation("sigmoid", true, {{"ignored", 1}}).as<nn::SigmoidImpl>());
  EXPECT_TRUE(Activation("tanh", false, {{"ignored", 1}}).as<nn::TanhImpl>());
  EXPECT_TRUE(Activation("relu").as<nn::ReLUImpl>()->options.inplace());
  EXPECT_FALSE(Activation("relu", false).as<nn::ReLUImpl>()->options.inplace());
  auto leaky = Activation("leakyrelu", false, {{"negative_slope", 0.5}}).as<nn::LeakyReLUImpl>();
  ASSERT_TRUE(leaky);
  EXPECT_TRUE(leaky->options.inplace());  // whatever the flag says
  // The slope of 0.5 passed above is dropped and 0.01 stays in force, so options do not reach this
  // activation.
  EXPECT_DOUBLE_EQ(leaky->options.negative_slope(), 0.01);
  EXPECT_TRUE(Activation("silu").as<SiLU>()->inplace);
  EXPECT_FALSE(Activation("silu", false).as<SiLU>()->inplace);
  EXPECT_FALSE(Activation("softmax").as<Softmax>()->dim);
  EXPECT_EQ(Activation("softmax", true, {{"dim", 2}}).as<Softmax>()->dim, 2);
  EXPECT_EQ(Activation("softmax2d").as<Softmax>()->dim, 1);
  EXPECT_EQ(Activation("logsoftmax", true, {{"dim", -1}}).as<LogSoftmax>()->dim, -1);
  EXPECT_FALSE(Activation("argmax").as<ArgMax>()->dim);
  EXPECT_EQ(Activation("argmax2d").as<ArgMax>()->dim, 1);
  auto clamp = Activation("clamp").as<Clamp>();
  ASSERT_TRUE(clamp);
  // With default bounds there are no per-channel tensors, so the clamp adds nothing to a saved
  // state.
  EXPECT_TRUE(state_dict(*clamp).empty());
}

TEST(Activation, AnythingElseIsRefusedByItsText) {
  const std::string fixed = "Activation should be callable/sigmoid/softmax/logsoftmax/tanh/argmax/argmax2d/clamp/None; got ";
  // Names match exactly: a capital letter or a leading space is enough to be refused, and the text
  // "None" is not the same as a null name. Numbers are refused with their printed form in the
  // message.
  for (const Value& name : {Value("ReLU"), Value("Sigmoid"), Value(" relu"), Value("None"), Value(""), Value(5),
                            Value(2.5)}) {
    SCOPED_TRACE(utils::pyRepr(name));
    EXPECT_THROW_MSG(Activation(ActivationSpec::fromValue(name)), ValueError, fixed + utils::pyStr(name));
  }
  // The 2d forms set dim to 1 themselves, so a dim from the caller collides with it whatever its
  // value.
  EXPECT_THROW_MSG(Activation("softmax2d", true, {{"dim", 0}}), TypeError,
                   "Softmax.__init__() got multiple values for keyword argument 'dim'");
  EXPECT_THROW_MSG(Activation("argmax2d", true, {{"dim", 0}}), TypeError,
                   "ArgMax.__init__() got multiple values for keyword argument 'dim'");
  EXPECT_THROW_MSG(Activation("softmax", true, {{"axis", 0}}), TypeError,
                   "Softmax.__init__() got an unexpected keyword argument 'axis'");
  EXPECT_THROW_MSG(Activation("clamp", true, {{"lo", 0}}), TypeError,
                   "Clamp.__init__() got an unexpected keyword argument 'lo'");
}

TEST(Activation, AFactoryIsCalledOnceWithExactlyTheOptions) {
  int calls = 0;
  Kwargs seen;
  TensorModule made = nn::Tanh();
  TensorModule got = Activation(ActivationFactory([&](const Kwargs& k) {
                                  ++calls;
                                  seen = k;
                                  return made;
                                }),
                                false, {{"a", 1}, {"b", "x"}});
  // The factory must run once per call, since a second run could build a second module with its
  // own weights.
  EXPECT_EQ(calls, 1);
  // Two entries and no more: the inplace flag, false here, is not slipped in among the options.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[1].second, Value("x"));
  // Comparing pointers shows that the factory's own module is handed back, not a copy of it.
  EXPECT_EQ(got.ptr(), made.ptr());
}

TEST(Activation, ComputesWhatTheTensorLibraryComputes) {
  torch::manual_seed(1);
  const torch::Tensor x = torch::randn({2, 5, 3, 4});
  struct Case {
    std::string name;
    torch::Tensor want;
  };
  const std::vector<Case> cases = {
      {"sigmoid", torch::sigmoid(x)},
      {"tanh", torch::tanh(x)},
      {"relu", torch::relu(x)},
      {"leakyrelu", torch::leaky_relu(x, 0.01)},
      {"silu", torch::silu(x)},
      {"softmax", torch::softmax(x, 1)},  // a 4-D input: dimension 1
      {"softmax2d", torch::softmax(x, 1)},
      {"logsoftmax", torch::log_softmax(x, 1)},
      {"clamp", torch::clamp(x, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of these activations write into their input. Without a fresh clone, relu would alter x
    // and the cases after it would no longer match the expected values computed above.
    torch::Tensor in = x.clone();
    EXPECT_TRUE(torch::allclose(Activation(c.name)(in), c.want));
  }
  // 3-D inputs are normalised over dimension 0, as the implicit rule says.
  const torch::Tensor y = torch::randn({3, 4, 5});
  EXPECT_TRUE(torch::allclose(Activation("softmax")(y), torch::softmax(y, 0)));
  // Flattening to 12×5 gives a 2-D input, for which the implicit dimension is 1 again.
  EXPECT_TRUE(torch::allclose(Activation("softmax")(y.reshape({12, 5})), torch::softmax(y.reshape({12, 5}), 1)));
  // Softmax over channels makes the five channel values at each position add up to 1, leaving a
  // 2×3×4 map of ones.
  EXPECT_TRUE(torch::allclose(Activation("softmax2d")(x).sum(1), torch::ones({2, 3, 4})));
  // In place: relu and silu overwrite their input by default.
  torch::Tensor z = x.clone();
  // The return value is ignored on purpose: the check that follows looks at z itself.
  Activation("relu")(z);
  EXPECT_TRUE(torch::equal(z, torch::relu(x)));
}

TEST(Activation, ArgMaxGivesFirstIndexOfTheMaximum) {
  torch::Tensor x = torch::zeros({2, 5, 4, 4});
  x.index_put_({0, 3, 1, 2}, 7.0);
  x.index_put_({0, 4, 1, 2}, 7.0);  // a tie: the first wins
  torch::Tensor map = Activation("argmax2d")(x);
  // The channel dimension is removed, not kept with size 1.
  EXPECT_EQ(map.sizes(), (std::vector<std::int64_t>{2, 4, 4}));
  EXPECT_EQ(map.scalar_type(), torch::kLong);
  EXPECT_EQ(map[0][1][2].item<std::int64_t>(), 3);
  // Elsewhere all five channels are zero, a tie that gives index 0, so the tied 3 is the largest
  // index in the map.
  EXPECT_EQ(map.max().item<std::int64_t>(), 3);
  torch::Tensor flat = Activation("argmax")(x);
  EXPECT_EQ(flat.dim(), 0);
  // Without a dim the index counts through the flattened tensor. Batch 0, channel 3, row 1, column
  // 2 in planes of 4×4 gives 48 + 4 + 2 = 54, and the tie in channel 4 would come later, at 70.
  EXPECT_EQ(flat.item<std::int64_t>(), 3 * 16 + 1 * 4 + 2);
  EXPECT_THROW(Activation("argmax", true, {{"dim", 4}})(x), c10::Error);
}

TEST(Clamp, PlainAndPerChannelBounds) {
  // 24 rising values, eight per channel. Channel 0 runs from -2 to about 0.13 and so crosses its
  // lower bound of 0; channel 2 runs from about 2.87 to 5 and crosses its upper bound of 3.
  const torch::Tensor x = torch::linspace(-2, 5, 3 * 8).reshape({1, 3, 2, 4});
  Clamp per_channel(Value::list({0, 0, 0}), Value::list({1, 2, 3}));
  auto names = keysOf(state_dict(per_channel));
  EXPECT_EQ(names, (std::vector<std::string>{"min", "max"}));
  // List bounds become 1×C×1×1 tensors, so each value broadcasts over the rows and columns of its
  // own channel.
  EXPECT_EQ(per_channel.min.sizes(), (std::vector<std::int64_t>{1, 3, 1, 1}));
  EXPECT_EQ(per_channel.min.scalar_type(), torch::kLong);
  // The bounds are saved with the state but must not be trained, so neither asks for a gradient.
  EXPECT_FALSE(per_channel.min.requires_grad());
  EXPECT_FALSE(per_channel.max.requires_grad());
  torch::Tensor y = per_channel.forward(x);
  EXPECT_TRUE(torch::equal(y[0][2], torch::clamp(x[0][2], 0, 3)));
  EXPECT_TRUE(torch::equal(y[0][0], torch::clamp(x[0][0], 0, 1)));

  // A list for min turns a single max into a tensor too, of one element that broadcasts over the
  // channels.
  Clamp shared_max(Value::list({0.5, 0, 0}), 1);
  EXPECT_EQ(shared_max.max.sizes(), (std::vector<std::int64_t>{1, 1, 1, 1}));
  // One fractional entry makes the whole min tensor floating point; the all-integer lists above
  // gave a long tensor.
  EXPECT_EQ(shared_max.min.scalar_type(), torch::kFloat);
  EXPECT_TRUE(torch::equal(shared_max.forward(x),
                           torch::clamp_max(torch::clamp_min(x, torch::tensor({0.5f, 0.f, 0.f}).reshape({1, 3, 1, 1})), 1)));

  // A null bound leaves that side open, so values above -1 pass through unchanged.
  Clamp open_top(-1, Value());
  EXPECT_TRUE(torch::equal(open_top.forward(x), torch::clamp_min(x, -1)));
  Clamp crossed(3, 1);  // a lower bound above the upper gives the upper
  EXPECT_TRUE(torch::equal(crossed.forward(x), torch::full_like(x, 1)));
  EXPECT_TRUE(state_dict(crossed).empty());

  // Only the kind of `min` decides: a list `max` stays a list and fails.
  EXPECT_THROW_MSG(Clamp(0, Value::list({1, 2, 3})).forward(x), TypeError,
                   "clamp() received an invalid combination of arguments - got (Tensor, int, list)");
  // With both sides open there is nothing to clamp to, and the tensor library refuses the call.
  EXPECT_THROW(Clamp(Value(), Value()).forward(x), c10::Error);
  EXPECT_THROW(Clamp(Value::list({0, 0}), Value::list({1, 1})).forward(x), c10::Error);  // 2 bounds, 3 channels
}

// ------------------------------------------------------ convolution unit

TEST(Autopad, SameStylePaddingWithFloorDivision) {
  struct Case {
    Ints k;
    std::optional<Ints> p;
    std::int64_t d;
    Ints want;
  };
  // The padding is half the dilated kernel, d * (k - 1) + 1, rounded down. A kernel of 5 with
  // dilation 2 spans 9 and gets 4; {3, 5} with dilation 3 spans {7, 13} and gets {3, 6}. An
  // explicit padding wins, so {0} stays 0. For -3 the floor is -2, where C++ integer division
  // would give -1.
  for (const Case& c : std::vector<Case>{{{3}, std::nullopt, 1, {1}},
                                         {{5}, std::nullopt, 2, {4}},
                                         {{1, 3}, std::nullopt, 1, {0, 1}},
                                         {{4}, std::nullopt, 1, {2}},
                                         {{3}, Ints{0}, 2, {0}},
                                         {{3, 5}, std::nullopt, 3, {3, 6}},
                                         {{-3}, std::nullopt, 1, {-2}},
                                         {{0}, std::nullopt, 1, {0}}}) {
    EXPECT_EQ(autopad(c.k, c.p, c.d), c.want) << c.k[0] << " d=" << c.d;
  }
}

TEST(Conv, BuildsItsUnitAndFoldsTheBatchNormalisation) {
  torch::manual_seed(3);
  Conv unit(8, 16, {3});
  // The padding option is a variant that may hold a tag instead of numbers, hence the get_if.
  // Kernel 3 without explicit padding gives 1.
  EXPECT_EQ((*c10::get_if<torch::ExpandingArray<2>>(&unit.conv->options.padding()))->at(0), 1);
  // The normalisation has its own offset, so the convolution goes without a bias until the two are
  // folded.
  EXPECT_FALSE(unit.conv->bias.defined());
  ASSERT_FALSE(unit.bn.is_empty());
  EXPECT_EQ(unit.bn->options.num_features(), 16);
  EXPECT_TRUE(unit.act.as<nn::LeakyReLUImpl>());
  EXPECT_EQ(keysOf(state_dict(unit)),
            (std::vector<std::string>{"conv.weight", "bn.weight", "bn.bias", "bn.running_mean", "bn.running_var",
                                      "bn.num_batches_tracked"}));
  // A new batch normalisation has mean 0, variance 1, scale 1 and offset 0, so folding it would
  // change almost nothing. Random values make a wrong fold show up in the output.
  randomiseBatchNorms(unit);
  // This has to come before the first forward: in training mode the normalisation uses the
  // statistics of the batch, which a fixed kernel and bias cannot reproduce.
  unit.eval();
  const torch::Tensor x = torch::randn({2, 8, 7, 9});
  const torch::Tensor before = unit.forward(x);
  EXPECT_EQ(before.sizes(), (std::vector<std::int64_t>{2, 16, 7, 9}));
  unit.fuse();
  EXPECT_TRUE(unit.fused());
  EXPECT_TRUE(unit.bn.is_empty());
  // Folding drops the five normalisation entries and adds a bias, so a state saved before folding
  // has different keys from one saved after.
  EXPECT_EQ(keysOf(state_dict(unit)), (std::vector<std::string>{"conv.weight", "conv.bias"}));
  EXPECT_TRUE(unit.conv->weight.requires_grad());  // still trainable
  // The match is approximate because folding multiplies the scale into the weights first, which
  // rounds differently from scaling the output.
  EXPECT_TRUE(torch::allclose(unit.forward(x), before, 1e-4, 1e-5));
  // Cloned because a plain handle would share storage with the weight, and an in-place change
  // would then go unnoticed.
  const torch::Tensor w = unit.conv->weight.clone();
  unit.fuse();  // a second fuse changes nothing
  EXPECT_TRUE(torch::equal(unit.conv->weight, w));

  // With normalisation switched off the convolution carries its own bias, and fusing leaves the
  // keys as they were.
  Conv plain(8, 16, {3}, {1}, std::nullopt, false, "relu");
  EXPECT_TRUE(plain.conv->bias.defined());
  EXPECT_TRUE(plain.bn.is_empty());
  plain.eval();
  EXPECT_TRUE(torch::equal(plain.forward(x), torch::relu(plain.conv(x))));
  plain.fuse();
  EXPECT_EQ(keysOf(state_dict(plain)), (std::vector<std::string>{"conv.weight", "conv.bias"}));

  // An even kernel at stride 1 grows the output by one row and column.
  EXPECT_EQ(Conv(8, 4, {4}).forward(x).sizes(), (std::vector<std::int64_t>{2, 4, 8, 10}));
  EXPECT_THROW_MSG(Conv(8, 4, {3}, {1}, std::nullopt, true, "leakyrelu", 1, 1, "mirror"), ValueError,
                   "padding_mode must be one of {'zeros', 'reflect', 'replicate', 'circular'}, but got "
                   "padding_mode='mirror'");
  // Three divides neither the 8 input nor the 4 output channels.
  EXPECT_THROW(Conv(8, 4, {3}, {1}, std::nullopt, true, "leakyrelu", 3), c10::Error);  // groups
}

TEST(Conv, EquivalentKernelsPadTrimAndMarkTheIdentity) {
  torch::manual_seed(4);
  nn::BatchNorm2d bn(4);
  test::randomise(*bn);
  // In evaluation the normalisation computes (x - mean) / sqrt(var + eps) * weight + bias.
  // Rewritten as x * scale + offset, this gives the scale here and the offset below, which are the
  // factors a fold must apply.
  const torch::Tensor scale = bn->weight / torch::sqrt(bn->running_var + bn->options.eps());
  const torch::Tensor bias = bn->bias - bn->running_mean * scale;

  nn::Conv2d one(nn::Conv2dOptions(4, 4, 1).bias(false));
  auto [k3, b3] = get_equivalent_kernel_bias(one.get(), *bn, 3);
  EXPECT_EQ(k3.sizes(), (std::vector<std::int64_t>{4, 4, 3, 3}));
  // The single weight of a 1×1 kernel lands in the middle of the 3×3. Reshaping the scale to a
  // column applies it per output channel, not per input channel.
  EXPECT_TRUE(torch::allclose(k3.index({"...", 1, 1}), one->weight.index({"...", 0, 0}) * scale.reshape({-1, 1})));
  // The centre holds the whole absolute sum, so the eight surrounding positions are zero.
  EXPECT_EQ(k3.abs().sum().item<float>(), k3.index({"...", 1, 1}).abs().sum().item<float>());
  EXPECT_TRUE(torch::allclose(b3, bias));
  // An odd difference pads by its floor half: 1 -> target 4 gives 3×3.
  EXPECT_EQ(get_equivalent_kernel_bias(one.get(), *bn, 4).first.size(2), 3);
  // A smaller target trims: 5×5 -> 3 keeps the inner 3×3.
  nn::Conv2d five(nn::Conv2dOptions(4, 4, 5).bias(false));
  auto [trimmed, unused] = get_equivalent_kernel_bias(five.get(), *bn, 3);
  // The padding is (3 - 5) / 2 = -1 per side, which cuts one row and column from every edge and
  // leaves indices 1 to 3.
  EXPECT_TRUE(torch::allclose(trimmed, five->weight.index({"...", torch::indexing::Slice(1, 4), torch::indexing::Slice(1, 4)}) *
                                           scale.reshape({-1, 1, 1, 1})));

  // A null convolution stands for the skip branch. Its kernel has to pass each channel through,
  // scaled, so it is non-zero just at the centre where output and input channel agree.
  auto [id, id_bias] = get_equivalent_kernel_bias(nullptr, *bn, 3, 1);
  EXPECT_EQ(id.sizes(), (std::vector<std::int64_t>{4, 4, 3, 3}));
  torch::Tensor want = torch::zeros({4, 4, 3, 3});
  for (int i = 0; i < 4; ++i) want[i][i][1][1] = scale[i];
  EXPECT_TRUE(torch::allclose(id, want));
  EXPECT_TRUE(torch::allclose(id_bias, bias));
  // Four groups over four channels leave one input channel per group, hence the second size of 1.
  auto [dw, dw_bias] = get_equivalent_kernel_bias(nullptr, *bn, 3, 4);  // depthwise
  EXPECT_EQ(dw.sizes(), (std::vector<std::int64_t>{4, 1, 3, 3}));
  EXPECT_TRUE(torch::allclose(dw.index({torch::indexing::Slice(), 0, 1, 1}), scale));
  // Two groups leave 4 / 2 = 2 inputs each, so output channel 3 reads input 3 % 2 = 1 of its
  // group.
  auto [grouped, unused2] = get_equivalent_kernel_bias(nullptr, *bn, 3, 2);
  EXPECT_EQ(grouped[3][1][1][1].item<float>(), scale[3].item<float>());  // channel 3 is 1 in its group
  // With 8 groups, 4 / 8 gives 0 inputs per group, and taking a channel index modulo 0 fails.
  EXPECT_THROW_MSG(get_equivalent_kernel_bias(nullptr, *bn, 3, 8), ZeroDivisionError, "integer modulo by zero");
  // Without a convolution there is no kernel to measure, so the target size has to be given.
  EXPECT_THROW(get_equivalent_kernel_bias(nullptr, *bn, std::nullopt), TypeError);
}

TEST(DepthwiseAndFocus, GroupsStagesAndChannelOrder) {
  struct Case {
    std::int64_t c1, c2, groups;
  };
  // The group count is the greatest common divisor of the two widths: 16 for 16 and 32, 2 for 6
  // and 4, and 1 for 5 and 7, which is an ordinary convolution.
  for (const Case& c : std::vector<Case>{{16, 32, 16}, {6, 4, 2}, {5, 7, 1}}) {
    EXPECT_EQ(DWConv(c.c1, c.c2).conv->options.groups(), c.groups) << c.c1 << " -> " << c.c2;
  }
  DwPwConv dp(6, 10, {1}, {2});
  EXPECT_EQ(dp.conv_dw->conv->options.groups(), 6);
  // The depthwise stage has no activation; the one non-linearity follows the pointwise stage.
  EXPECT_TRUE(dp.conv_dw->act.as<nn::IdentityImpl>());
  EXPECT_TRUE(dp.conv_pw->act.as<nn::LeakyReLUImpl>());
  // The stride of 2 belongs to the depthwise stage alone. If the pointwise stage used it too, the
  // 8×6 input would shrink to 2×2 instead of 4×3.
  EXPECT_EQ((*dp.conv_pw->conv->options.stride())[0], 1);
  EXPECT_EQ(dp.forward(torch::randn({1, 6, 8, 6})).sizes(), (std::vector<std::int64_t>{1, 10, 4, 3}));
  EXPECT_EQ(keysOf(state_dict(dp))[0], "conv_dw.conv.weight");

  // With an identity 1×1 convolution the output is the rearranged input.
  Focus focus(3, 12, {1}, {1}, std::nullopt, false, std::nullopt);
  // Each 2×2 block of pixels is spread over channels, so 3 inputs become 3 * 4 = 12 and height and
  // width halve.
  EXPECT_EQ(focus.conv->conv->options.in_channels(), 12);
  {
    // The weights require gradients, and torch refuses in-place writes to such parameters while
    // gradients are recorded.
    torch::NoGradGuard g;
    focus.conv->conv->weight.copy_(torch::eye(12).reshape({12, 12, 1, 1}));
    focus.conv->conv->bias.zero_();
  }
  // Each element has its own value, 0 to 47, so one matching number identifies exactly one source
  // position.
  const torch::Tensor x = torch::arange(48.f).reshape({1, 3, 4, 4});
  const torch::Tensor y = focus.forward(x);
  EXPECT_EQ(y.sizes(), (std::vector<std::int64_t>{1, 12, 2, 2}));
  // The four pixel offsets follow each other in blocks of three channels: even row and column, odd
  // row, odd column, then both odd. Output channels 3, 6 and 9 therefore hold 4, 1 and 5 at the
  // origin.
  EXPECT_EQ(y[0][3][0][0].item<float>(), x[0][0][1][0].item<float>());
  EXPECT_EQ(y[0][6][0][0].item<float>(), x[0][0][0][1].item<float>());
  EXPECT_EQ(y[0][9][0][0].item<float>(), x[0][0][1][1].item<float>());
  // Channel 1 at output position (1, 1) reads input row 2, column 2, which is 16 + 8 + 2 = 26.
  EXPECT_EQ(y[0][1][1][1].item<float>(), x[0][1][2][2].item<float>());
  // Five rows split into three even and two odd ones, so the pieces differ in height and cannot be
  // joined.
  EXPECT_THROW(focus.forward(torch::randn({1, 3, 5, 4})), c10::Error);
}

// ------------------------------------------ re-parameterisable convolutions

struct RepCase {
  std::string name;
  // Building is deferred so the test can seed the generator first; modules built inside the table
  // would draw their weights before that.
  std::function<std::shared_ptr<nn::Module>()> make;
  std::vector<std::int64_t> input;
  std::vector<std::int64_t> output;
};

std::vector<RepCase> repCases() {
  // The inner lambda copies its arguments because it runs after this function has returned, when
  // locals such as the padding mode text are gone.
  auto rep = [](auto... a) { return [=] { return std::shared_ptr<nn::Module>(std::make_shared<RepConv>(a...)); }; };
  auto rep2 = [](auto... a) { return [=] { return std::shared_ptr<nn::Module>(std::make_shared<RepConv2>(a...)); }; };
  const std::string zeros = "zeros";
  // Sizes are input, then output. For stride 2 with kernel 5 and padding 2, rows give (9 + 4 - 5)
  // / 2 + 1 = 5 and columns (7 + 4 - 5) / 2 + 1 = 4. Padding 0 with kernel 3 turns 10 into 8.
  return {
      {"RepConv 3×3", rep(4, 6, 3), {2, 4, 9, 7}, {2, 6, 9, 7}},
      {"RepConv groups 2", rep(4, 6, 3, 1, 2), {1, 4, 9, 7}, {1, 6, 9, 7}},
      {"RepConv stride 2, 5×5", rep(4, 6, 5, 2), {1, 4, 9, 7}, {1, 6, 5, 4}},
      {"RepConv padding 0", rep(4, 4, 3, 1, 1, 1, ActivationSpec("silu"), zeros, std::optional<std::int64_t>(0)),
       {1, 4, 10, 10}, {1, 4, 8, 8}},
      {"RepConv replicate", rep(4, 6, 3, 1, 1, 1, ActivationSpec("silu"), std::string("replicate")),
       {1, 4, 9, 7}, {1, 6, 9, 7}},
      {"RepConv2 with skip", rep2(4, 4, 3), {2, 4, 9, 7}, {2, 4, 9, 7}},
      {"RepConv2 without skip (c1 != c2)", rep2(4, 6, 3), {1, 4, 9, 7}, {1, 6, 9, 7}},
      {"RepConv2 stride 2", rep2(4, 4, 3, 2), {1, 4, 9, 7}, {1, 4, 5, 4}},
      {"RepConv2 groups 2 with skip", rep2(4, 4, 3, 1, 2, 3), {1, 4, 9, 7}, {1, 4, 9, 7}},
      {"RepConv2 depthwise with skip", rep2(4, 4, 3, 1, 4, 1), {1, 4, 9, 7}, {1, 4, 9, 7}},
      // With padding 0 a skip branch (the whole input) cannot be added: no skip.
      {"RepConv2 padding 0", rep2(4, 6, 3, 1, 1, 2, ActivationSpec("leakyrelu"), zeros, std::optional<std::int64_t>(0)),
       {1, 4, 10, 10}, {1, 6, 8, 8}},
      {"RepConv2 replicate", rep2(4, 4, 3, 1, 1, 2, ActivationSpec("relu"), std::string("replicate")),
       {1, 4, 9, 7}, {1, 4, 9, 7}},
  };
}

TEST(RepConv, FoldedFormGivesTheEvaluationOutput) {
  for (const auto& c : repCases()) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(5);
    auto m = c.make();
    randomiseBatchNorms(*m);
    m->eval();
    auto* fusable = dynamic_cast<Fusable*>(m.get());
    // The module base class has no forward to call, so the concrete type has to be recovered
    // first.
    auto call = [&](const torch::Tensor& x) {
      if (auto r = std::dynamic_pointer_cast<RepConv>(m)) return r->forward(x);
      return std::dynamic_pointer_cast<RepConv2>(m)->forward(x);
    };
    const torch::Tensor x = torch::randn(c.input);
    const torch::Tensor before = call(x);
    // Checked before folding, so a branch that pads wrongly is caught in its own right and not
    // just as a mismatch later.
    EXPECT_EQ(before.sizes(), c.output);
    fusable->fuse();
    EXPECT_TRUE(fusable->fused());
    EXPECT_TRUE(torch::allclose(call(x), before, 1e-4, 1e-4));
    EXPECT_EQ(keysOf(state_dict(*m)), (std::vector<std::string>{"conv.weight", "conv.bias"}));
    // Folded weights are frozen here, unlike those of Conv, which stay trainable after folding.
    for (const auto& p : m->parameters()) EXPECT_FALSE(p.requires_grad());
    // Entry 0 is the weight, as the key check above has established. The clone keeps the old
    // values apart from whatever a second fuse might write.
    const torch::Tensor w = state_dict(*m)[0].second.clone();
    fusable->fuse();
    EXPECT_TRUE(torch::equal(state_dict(*m)[0].second, w));
  }
}

// A layer moved to double precision before folding stays there: the new
// convolution takes the folded tensors' element type, not the default one.
TEST(RepConv, FoldingKeepsTheElementTypeOfTheBranches) {
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<nn::Module>()>>> makers = {
      {"Conv", [] { return std::make_shared<Conv>(4, 6, Ints{3}); }},
      {"RepConv", [] { return std::make_shared<RepConv>(4, 6, 3); }},
      {"RepConv2", [] { return std::make_shared<RepConv2>(4, 4, 3, 1, 2, 2); }}};
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    torch::manual_seed(8);
    auto m = make();
    randomiseBatchNorms(*m);
    m->to(torch::kDouble);
    m->eval();
    // The input has to be double as well, since a convolution refuses an input whose element type
    // differs from its weights.
    const torch::Tensor x = torch::randn({1, 4, 7, 5}, torch::kDouble);
    auto call = [&] {
      if (auto c = std::dynamic_pointer_cast<Conv>(m)) return c->forward(x);
      if (auto r = std::dynamic_pointer_cast<RepConv>(m)) return r->forward(x);
      return std::dynamic_pointer_cast<RepConv2>(m)->forward(x);
    };
    const torch::Tensor before = call();
    dynamic_cast<Fusable&>(*m).fuse();
    for (const auto& [key, t] : state_dict(*m)) EXPECT_EQ(t.scalar_type(), torch::kDouble) << key;
    // The tight tolerance matters: a fold computed in single precision and converted afterwards
    // would have the right type but errors of around 1e-7, and would fail here.
    EXPECT_TRUE(torch::allclose(call(), before, 1e-10, 1e-10));
  }
}

TEST(RepConv, MembersBranchesAndFailures) {
  RepConv2 skip(4, 4, 3, 1, 1, 2);
  const auto keys = keysOf(state_dict(skip));
  ASSERT_EQ(keys.size(), 5u + 3 * 6);  // the skip's 5 entries, then three units of 6
  EXPECT_EQ(keys[0], "branch_skip.weight");
  EXPECT_EQ(keys[5], "conv3x3.0.conv.weight");
  // Within a unit the order is convolution weight, then normalisation weight, bias and running
  // mean, so the mean sits at 5 + 3 = 8.
  EXPECT_EQ(keys[8], "conv3x3.0.bn.running_mean");
  EXPECT_EQ(keys[11], "conv3x3.1.conv.weight");
  // The 1×1 unit follows two k×k units: 5 + 2 * 6 = 17.
  EXPECT_EQ(keys[17], "conv1x1.conv.weight");
  // A skip adds the input to the branch outputs, so it needs equal channel counts and, as the next
  // line checks, stride 1.
  EXPECT_TRUE(RepConv2(4, 6, 3).branch_skip.is_empty());
  EXPECT_TRUE(RepConv2(4, 4, 3, 2).branch_skip.is_empty());
  // The folded convolution does not exist until fuse has run, so the folded path cannot be taken
  // before it.
  EXPECT_THROW_MSG(skip.forward_fuse(torch::zeros({1, 4, 3, 3})), AttributeError,
                   "'RepConv2' object has no attribute 'conv'");
  // In RepConv the sixth argument adds no branches, whereas in RepConv2 it sets how many k×k units
  // there are.
  EXPECT_EQ(keysOf(state_dict(RepConv(4, 4, 3, 1, 1, 5))), keysOf(state_dict(RepConv(4, 4, 3))));
  EXPECT_TRUE(RepConv(4, 4).act.as<SiLU>());
  EXPECT_TRUE(RepConv2(4, 4).act.as<nn::LeakyReLUImpl>());

  // No k×k branch: the forward still runs; fuse fails and keeps the form.
  torch::manual_seed(6);
  RepConv2 none(4, 4, 3, 1, 1, 0);
  randomiseBatchNorms(none);
  none.eval();
  const torch::Tensor x = torch::randn({1, 4, 5, 5});
  // The branches are summed first and the activation is applied once to the sum, which is what
  // makes folding them into one kernel possible.
  EXPECT_TRUE(torch::allclose(none.forward(x), torch::leaky_relu(none.conv1x1->forward(x) + none.branch_skip(x), 0.01)));
  const auto before = keysOf(state_dict(none));
  EXPECT_THROW_MSG(none.fuse(), IndexError, "index 0 is out of range");
  // The failed fuse must leave every branch in place, so the layer can still run and be saved in
  // its unfolded form.
  EXPECT_EQ(keysOf(state_dict(none)), before);
  EXPECT_FALSE(none.fused());

  // The 1×1 branch keeps zeros padding beside a replicate k×k branch.
  RepConv r(4, 4, 3, 1, 1, 1, "silu", "replicate");
  // The mode is a variant of tag types, and get_if yields null unless that very tag is held.
  EXPECT_TRUE(c10::get_if<torch::enumtype::kReplicate>(&r.conv1->conv->options.padding_mode()));
  EXPECT_TRUE(c10::get_if<torch::enumtype::kZeros>(&r.conv1x1->conv->options.padding_mode()));
}

// ------------------------------------------------------------- attention

TEST(Attention, HiddenWidthsGatesAndTheFactory) {
  struct Width {
    std::function<std::shared_ptr<nn::Module>()> make;
    std::string key;
    std::int64_t hidden;
  };
  // The hidden width is c1 divided by the ratio, rounded down, with 16 as the default: 64 gives 4,
  // 24 gives 1 and 32 gives 2. It is read from the first size of the first convolution's weight,
  // which is its output width.
  for (const Width& w : std::vector<Width>{
           {[] { return std::make_shared<SEModule>(64); }, "channel_se.1.weight", 4},
           {[] { return std::make_shared<SEModule>(24); }, "channel_se.1.weight", 1},
           {[] { return std::make_shared<SEModule>(64, 8); }, "channel_se.1.weight", 8},
           {[] { return std::make_shared<SCSEModule>(32); }, "cSE.1.weight", 2},
           {[] { return Attention("se", {{"c1", 32}}).ptr(); }, "channel_se.1.weight", 2},
           {[] { return Attention("scse", {{"c1", 32}, {"reduction", 4}}).ptr(); }, "cSE.1.weight", 8}}) {
    const auto sd = state_dict(*w.make());
    auto it = std::find_if(sd.begin(), sd.end(), [&](const auto& e) { return e.first == w.key; });
    // Stops here when the key is absent, because the next line reads through the iterator.
    ASSERT_NE(it, sd.end()) << w.key;
    EXPECT_EQ(it->second.size(0), w.hidden) << w.key;
  }
  EXPECT_EQ(keysOf(state_dict(SCSEModule(32))),
            (std::vector<std::string>{"cSE.1.weight", "cSE.1.bias", "cSE.3.weight", "cSE.3.bias", "sSE.0.weight",
                                      "sSE.0.bias"}));
  EXPECT_EQ(keysOf(state_dict(eSEModule(8))), (std::vector<std::string>{"channel_ese.1.weight"}));

  // Zero weights: every gate is one half.
  const torch::Tensor x = torch::randn({2, 16, 3, 1});
  SEModule se(16, 4);
  SCSEModule scse(16, 4);
  eSEModule ese(16);
  for (nn::Module* m : std::vector<nn::Module*>{&se, &scse, &ese}) {
    torch::NoGradGuard g;
    // With weights and biases at zero the sigmoid sees 0 and returns 0.5, whatever the input.
    for (auto& p : m->parameters()) p.zero_();
  }
  EXPECT_TRUE(torch::allclose(se.forward(x), x / 2));
  EXPECT_TRUE(torch::allclose(ese.forward(x), x / 2));
  // This one adds its channel-gated and position-gated results, so x / 2 + x / 2 gives x back.
  EXPECT_TRUE(torch::allclose(scse.forward(x), x));
  EXPECT_EQ(se.forward(torch::randn({1, 16, 1, 1})).sizes(), (std::vector<std::int64_t>{1, 16, 1, 1}));

  // A channel's positions share one factor; a position's channels share one.
  torch::manual_seed(7);
  SEModule gate(16, 4);
  const torch::Tensor ones = torch::ones({1, 16, 3, 5});
  // With an input of ones the output is the gate itself, so its values can be compared directly.
  const torch::Tensor g = gate.forward(ones);
  EXPECT_TRUE(torch::allclose(g, g.index({"...", 0, 0}).unsqueeze(-1).unsqueeze(-1).expand_as(g)));

  // A null name gives a pass-through and the options are not looked at.
  TensorModule pass = Attention(Value(), {{"c1", 64}});
  EXPECT_TRUE(pass.as<nn::IdentityImpl>());
  EXPECT_TRUE(torch::equal(pass(x), x));
  // The two modules name their ratio differently: reduction_ratio for "se" and reduction for
  // "scse". Each refuses the other's word.
  EXPECT_THROW_MSG(Attention("se", {{"c1", 32}, {"reduction", 4}}), TypeError,
                   "SEModule.__init__() got an unexpected keyword argument 'reduction'");
  EXPECT_THROW_MSG(Attention("scse", {{"c1", 32}, {"reduction_ratio", 4}}), TypeError,
                   "SCSEModule.__init__() got an unexpected keyword argument 'reduction_ratio'");
  EXPECT_THROW_MSG(Attention("se", {}), TypeError, "SEModule.__init__() missing 1 required positional argument: 'c1'");
  // Unlike Activation, this factory does not know the name "identity"; a null name is the way to
  // ask for no attention.
  for (const Value& name : {Value("SE"), Value("identity"), Value(""), Value(5)}) {
    EXPECT_THROW_MSG(Attention(name, {{"c1", 32}}), ValueError, "Attention " + utils::pyStr(name) + " is not implemented");
  }
  // A hidden width of 0 builds no usable gate: refused, naming c1 and the ratio.
  EXPECT_THROW_MSG(SEModule(8), ValueError,
                   "SEModule: c1 = 8 with reduction_ratio = 16 gives a hidden width of 0; use a smaller reduction_ratio");
  EXPECT_THROW_MSG(SCSEModule(4, 8), ValueError,
                   "SCSEModule: c1 = 4 with reduction = 8 gives a hidden width of 0; use a smaller reduction");
  // A ratio of 0 fails in the division itself, before there is a hidden width to check.
  EXPECT_THROW_MSG(SEModule(8, 0), ZeroDivisionError, "integer division or modulo by zero");
}

// ------------------------------------------------------------ routing

torch::Tensor channels(std::int64_t n, float start = 0) {
  // Builds a 2×n×3×2 tensor in which channel c holds start + c throughout. The final contiguous
  // gives it memory of its own, since expand repeats one value through strides. With n = 0 it has
  // no channels.
  return torch::arange(start, start + static_cast<float>(n)).reshape({1, n, 1, 1}).expand({2, n, 3, 2}).contiguous();
}

std::vector<float> channelValues(const torch::Tensor& t) {
  std::vector<float> out;
  // One position of the first batch item is enough, because the inputs built above are constant
  // within a channel.
  for (std::int64_t c = 0; c < t.size(1); ++c) out.push_back(t[0][c][0][0].item<float>());
  return out;
}

TEST(Routing, GroupConcatInterleavesGroupsOrFailsWithPythonsErrors) {
  const torch::Tensor a = channels(4, 0), b = channels(2, 10);
  GroupConcat two(1, 2);
  // Each input is cut into two parts along the channels, then the first parts are joined, then the
  // second: 0, 1 with 10, and 2, 3 with 11.
  EXPECT_EQ(channelValues(two.forward(LayerValue::list({a, b})).tensor()),
            (std::vector<float>{0, 1, 10, 2, 3, 11}));
  EXPECT_TRUE(torch::equal(GroupConcat(1, 1).forward(LayerValue::list({a, b})).tensor(),
                           Concat(1).forward(LayerValue::list({a, b})).tensor()));
  // An input with no channels divides by any group count and adds nothing to any group, so it
  // leaves the result unchanged.
  EXPECT_TRUE(torch::equal(GroupConcat(1, 2).forward(LayerValue::list({a, channels(0), b})).tensor(),
                           two.forward(LayerValue::list({a, b})).tensor()));
  // Eight channels divide by 4 but six do not, so the message carries the shape of the second
  // tensor.
  EXPECT_THROW_MSG(GroupConcat(1, 4).forward(LayerValue::list({channels(8), channels(6)})), AssertionError,
                   "Size of tensor [2, 6, 3, 2] is not divisible by groups 4");
  EXPECT_THROW_MSG(GroupConcat(1, 0).forward(LayerValue::list({a})), ZeroDivisionError, "integer modulo by zero");
  EXPECT_THROW_MSG(GroupConcat().forward(a), TypeError,
                   "GroupConcat.forward() argument 'x' must be a list of tensors, not Tensor");
  // 4 modulo -2 is 0, so divisibility is no obstacle; a negative count simply yields no groups.
  EXPECT_THROW(GroupConcat(1, -2).forward(LayerValue::list({a})), c10::Error);  // nothing to join
  EXPECT_THROW(GroupConcat(7, 1).forward(LayerValue::list({a})), c10::Error);
  EXPECT_THROW(Concat().forward(LayerValue::list()), c10::Error);
  EXPECT_THROW_MSG(Concat().forward(a), TypeError, "Concat.forward() expected a list of tensors, got a tensor");
  // A dimension of -1 counts from the end, so the widths are added: 2 + 5 = 7.
  EXPECT_EQ(Concat(-1).forward(LayerValue::list({a, torch::zeros({2, 4, 3, 5})})).tensor().size(3), 7);
}

TEST(Routing, SliceFollowsPythonsSliceRules) {
  TAVIX_REQUIRE_PYTHON();
  struct Case {
    std::optional<std::int64_t> start, stop, step;
  };
  // The cases cover clamping and empty results. On six items, -9 is clamped to 0, 7:9 and 4:2
  // select nothing, 1:100:4 gives 1 and 5, and a start of -2 means 4.
  const std::vector<Case> cases = {{0, 3, 1},   {-2, std::nullopt, 1}, {0, std::nullopt, 2}, {7, 9, 1},
                                   {-9, 2, 1},  {std::nullopt, -1, 3}, {4, 2, 1},            {-1, -1, 1},
                                   {1, 100, 4}, {std::nullopt, std::nullopt, std::nullopt}};
  auto text = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("None"); };
  // The expected answers come from a real interpreter slicing list(range(6)). Questions are queued
  // first and answered in one run, so answers are matched to cases by index.
  test::PyOracle oracle;
  for (const auto& c : cases) {
    oracle.add("torch_bytes", {"out = repr(list(range(6))[" + text(c.start) + ":" + text(c.stop) + ":" + text(c.step) +
                               "]).encode()"});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(text(c.start) + ":" + text(c.stop) + ":" + text(c.step));
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    const torch::Tensor y = Slice(c.start, c.stop, c.step).forward(channels(6));
    std::vector<Value> got;
    // Converted to int because a float would print as 3.0 and never match the interpreter's 3.
    for (float v : channelValues(y)) got.push_back(static_cast<int>(v));
    EXPECT_EQ(utils::pyRepr(Value::list(got)), answers[i].bytes);
    // Only the channels are sliced; batch and width keep their size of 2, even when no channel is
    // selected.
    EXPECT_EQ(y.size(0), 2);
    EXPECT_EQ(y.size(3), 2);
  }
  const torch::Tensor x = channels(6);
  // The slice starts at channel 0, so sharing memory means both begin at the same address.
  EXPECT_EQ(Slice(0, 3).forward(x).data_ptr(), x.data_ptr());  // a view
  EXPECT_THROW_MSG(Slice(0, 3, 0).forward(x), ValueError, "slice step cannot be zero");
  // This departs from Python lists, which accept negative steps; tensors do not.
  EXPECT_THROW_MSG(Slice(0, 3, -1).forward(x), ValueError, "step must be greater than zero");
  // The slice applies to the second dimension, which a 1-D tensor lacks.
  EXPECT_THROW_MSG(Slice(0, 3).forward(torch::zeros({3})), IndexError, "too many indices for tensor of dimension 1");
}

TEST(Routing, MuxAndDemuxHandOnValuesUnchanged) {
  const torch::Tensor a = channels(2), b = channels(3);
  const LayerValue list = LayerValue::list({a, b});
  Mux mux;
  // The check is for identity, not equal contents, so a copy of the list would fail.
  EXPECT_TRUE(mux.forward(list).is(list));
  EXPECT_TRUE(mux.forward(a).is(a));
  EXPECT_TRUE(Demux(-1).forward(list).is(b));
  EXPECT_TRUE(Demux(0).forward(list).is(a));
  EXPECT_THROW_MSG(Demux(2).forward(list), IndexError, "list index out of range");
  // A list of two accepts indices from -2 to 1, so -3 is out of range just as 2 is.
  EXPECT_THROW_MSG(Demux(-3).forward(list), IndexError, "list index out of range");
  // Given a bare tensor instead of a list, the index goes to the first dimension, so this is the
  // second batch item, not channel 1.
  EXPECT_TRUE(torch::equal(Demux(1).forward(a).tensor(), a[1]));
  EXPECT_THROW(Demux(5).forward(a), c10::Error);

  // Constructed from description arguments.
  EXPECT_THROW_MSG(layerType<Mux>("Mux").make({{1}, {}}), TypeError,
                   "Mux.__init__() takes 1 positional argument but 2 were given");
  // The first braces of make hold positional arguments and the second hold keywords; here both are
  // empty, so the index is missing.
  EXPECT_THROW_MSG(layerType<Demux>("Demux").make({}), TypeError,
                   "Demux.__init__() missing 1 required positional argument: 'x_i'");
  // A lone positional value is taken as start, unlike Python's slice(1), where it would be the
  // stop.
  EXPECT_THROW_MSG(layerType<Slice>("Slice").make({{1}, {}}), TypeError,
                   "Slice.__init__() missing 1 required positional argument: 'stop'");
}

TEST(LayerLibrary, ExportsTheSixteenNamesInOrder) {
  // Compared as a whole ordered list, so adding, removing or moving a name fails until this list
  // is changed with it.
  EXPECT_EQ(conv_exports(), (std::vector<std::string>{"Conv", "DWConv", "DwPwConv", "RepConv", "RepConv2", "SEModule",
                                                      "SCSEModule", "Clamp", "Activation", "Attention", "Concat",
                                                      "GroupConcat", "Slice", "Mux", "Demux", "Focus"}));
}

}  // namespace
}  // namespace tavixsdk::torchconf
