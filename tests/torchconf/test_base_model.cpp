/*
 * Builds small networks from YAML text and checks what BaseModel does with them, from the order of
 * construction, printed text and errors to checkpoint files and rounding to half precision. The
 * fixture writes each description to a temporary file, builds through the file entry and hands out
 * concrete layer modules by id. Probe layers are the main instrument: they pass their input on and
 * record it, so a test can compare by identity what travelled along a path. Printed output is read
 * through a scoped capture, usually compared as whole text. The helper layers are registered
 * before each test body, because descriptions name them and building looks the names up.
 */
#include "tavixsdk/torchconf/base/base_model.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavixsdk/torchconf/base/block.h"
#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/detail/ops_counter.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"
#include "tests/torchconf/probes.h"
#include "tests/torchconf/torch_support.h"

namespace tavixsdk::torchconf {
namespace {

using utils::Value;
namespace nn = torch::nn;
using test::keysOf;
using test::Probe;

// The captured output is no terminal: the console writes no colour codes
// there (tests/utils/test_console.cpp checks them on a terminal).
const std::string kRed = "", kBlue = "", kGreen = "", kEnd = "";

const char* const kExample = test::kExampleDescription;

// GoogleTest creates a new fixture object for each test, so the temporary directory is new and the
// file counter starts at 0 again; no test sees a file written by another.
class BaseModelTest : public ::testing::Test {
 protected:
  // Runs before each test, so the same names are registered many times in one process. That works
  // because a repeated registration leaves the later class in place.
  void SetUp() override { test::registerProbes(); }

  // Built through the file entry, which prints nothing.
  std::shared_ptr<BaseModel> build(const std::string& text) {
    // The counter gives each description its own file, model_0.yaml, then model_1.yaml and so on,
    // so a test can build several models without overwriting an earlier description.
    auto path = dir_.write("model_" + std::to_string(n_++) + ".yaml", text);
    return std::make_shared<BaseModel>(path);
  }
  // Finds the layer by id and casts its wrapped module to T. The cast is to a reference, so a
  // wrong type throws std::bad_cast and an unknown id throws from at(). Some tests rely on this
  // and use EXPECT_NO_THROW around the call as a type check.
  template <class T>
  T& layer(BaseModel& m, std::int64_t id) {
    return dynamic_cast<T&>(m._layers.at(id)->module());
  }
  // What building prints, and the error it fails with (empty when none).
  std::pair<std::string, std::string> failing(const std::string& text) {
    // The capture is opened outside the try block so that it is still alive in the handler: the
    // text printed before the throw has to be returned together with the error.
    test::StdoutCapture out;
    try {
      build(text);
    } catch (const std::exception& e) {
      return {out.text(), e.what()};
    }
    // A description that builds after all returns an empty error, so the caller's comparison with
    // the expected message fails instead of passing unnoticed.
    return {out.text(), ""};
  }

  test::TempDir dir_;
  int n_ = 0;
};

// ------------------------------------------------------------ construction

TEST_F(BaseModelTest, TheExampleBuildsWithItsNamesArgumentsAndCache) {
  auto m = build(kExample);
  EXPECT_EQ(m->keys(), (std::vector<std::string>{"stem", "head"}));
  EXPECT_EQ(m->_layers.size(), 4u);
  // Layer 3 reads [-1, 0]. The -1 is the running value and needs no storage, while 0 names a layer
  // whose output must be kept until layer 3 runs, so the set holds 0 alone.
  EXPECT_EQ(m->layers_need_cache, (std::set<std::int64_t>{0}));
  auto& c2f = layer<block::C2f>(*m, 1);
  ASSERT_EQ(c2f.m->size(), 1u);
  EXPECT_TRUE(c2f.m[0]->as<block::BottleneckC2>()->shortcut);
  EXPECT_EQ(m->_layers.at(3)->input_id(), (std::vector<std::int64_t>{-1, 0}));
  EXPECT_EQ(m->_layers.at(1)->class_name(), "C2f");
  EXPECT_EQ(m->_layers.at(3)->class_name(), "Concat");
  const auto names = keysOf(state_dict(*m));
  EXPECT_EQ(names.front(), "stem.0.conv.weight");
  EXPECT_EQ(names.back(), "head.2.cv2.bn.num_batches_tracked");
  // The sides are halved, 240 to 120 and 144 to 72. The 48 channels are the running value's 32
  // followed by the 16 of layer 0's kept output, in the order of the input ids [-1, 0].
  const torch::Tensor y = m->forward(torch::randn({1, 3, 240, 144})).tensor();
  EXPECT_EQ(y.sizes(), (std::vector<std::int64_t>{1, 48, 120, 72}));
  // Channels 32 to 47 must be exactly what layer 0 gives on its own, which shows that the kept
  // output reached the Concat unchanged. The odd 9 by 5 input also exercises sizes that do not
  // halve evenly.
  EXPECT_TRUE(torch::equal(m->forward(torch::zeros({1, 3, 9, 5})).tensor().narrow(1, 32, 16),
                           m->_layers.at(0)->module().as<Conv>()->forward(torch::zeros({1, 3, 9, 5}))));
}

TEST_F(BaseModelTest, TheBytesEntryPrintsTheConstructionTableTheFileEntryNothing) {
  {
    // The inner block ends this capture before the next one starts, so the silent file entry and
    // the printing bytes entry are judged separately.
    test::StdoutCapture out;
    build(kExample);
    EXPECT_EQ(out.text(), "");
  }
  test::StdoutCapture out;
  // A std::string argument holds the description itself, whereas build() passes a path; this
  // choice of constructor decides whether the table is printed.
  BaseModel m(std::string(kExample), true);
  // The trailing blanks count: the text up to "arguments" is 57 characters and 21 blanks pad it to
  // 78. Trimming them would break the exact comparisons below.
  const std::string header = "  id       input_id        params   module      arguments" + std::string(21, ' ');
  ASSERT_EQ(header.size(), 78u);
  EXPECT_EQ(out.text(), header + "\n" + kBlue + "* stem: " + kEnd + "\n" + kBlue + "* head: " + kEnd + "\n\n");
  test::StdoutCapture empty;
  // With no paths there are no sub-module titles, so only the header and the closing blank line
  // remain.
  BaseModel none(std::string("forwards: []\n"), true);
  EXPECT_EQ(empty.text(), header + "\n\n");
  EXPECT_TRUE(none.keys().empty());
}

TEST_F(BaseModelTest, TextIsDecodedAndReadAsOneDocumentBeforeAnythingPrints) {
  // Pairs a text that cannot be read with a fragment of its error. Both entries are tried with
  // each text, so they must agree on the message.
  struct Unreadable {
    const char* name;
    std::string text;
    std::string error;  // a part of the error text
  };
  // In the first case "# caf" takes 5 bytes after the example, so the bad byte sits at the
  // example's size plus 5. 0xe9 opens a three-byte UTF-8 sequence, and the newline behind it
  // cannot continue one, hence the wording of the error.
  const std::vector<Unreadable> cases = {
      {"a Latin-1 comment", std::string(kExample) + "# caf\xe9\n",
       "'utf-8' codec can't decode byte 0xe9 in position " +
           std::to_string(std::string(kExample).size() + 5) + ": invalid continuation byte"},
      {"a second document", std::string(kExample) + "---\nforwards: []\n",
       "expected a single document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      test::StdoutCapture out;
      // This entry normally prints the table header first. The empty capture checked afterwards
      // therefore shows that decoding and parsing are finished before any output starts.
      EXPECT_THAT([&] { BaseModel(c.text, true); },
                  ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr(c.error)));
      EXPECT_EQ(out.text(), "");
    }
    EXPECT_THAT([&] { build(c.text); },
                ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr(c.error)));
  }
}

TEST_F(BaseModelTest, RowsResolveRelativeAndAbsoluteInputIds) {
  auto m = build(
      "forwards: [[a, b]]\n"
      "a:\n"
      "  - [1, -1, Probe, []]\n"
      "  - [2, -1, Probe, []]\n"
      "  - [3, -1, Probe, []]\n"
      "  - [4, -1, Probe, []]\n"
      "  - [5, [-1, -3], Probe, [64, 64, 2, {shortcut: true}]]\n"
      "  - [6, 3, Probe, []]\n"
      "  - [7, [-1, 12], Probe, []]\n"
      "  - [8, [], Probe, []]\n"
      "b:\n"
      "  - [9, 2, Probe, [{a: 1}, 5, {a: 2}]]\n");
  // Layer 5 is the row at index 4, so -3 points to index 4 - 3 = 1, which is the row with id 2.
  // The -1 stays as it is, because it stands for the running value and not for a stored layer.
  EXPECT_EQ(m->_layers.at(5)->input_id(), (std::vector<std::int64_t>{-1, 2}));
  // A single number in the row becomes a list of one id, so later code deals with lists only.
  EXPECT_EQ(m->_layers.at(6)->input_id(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(m->_layers.at(7)->input_id(), (std::vector<std::int64_t>{-1, 12}));
  EXPECT_TRUE(m->_layers.at(8)->input_id().empty());
  // Id 2 comes from layer 5's resolved -3 and again from layer 9 in the other sub-module, 3 from
  // layer 6 and 12 from layer 7. The -1 entries add nothing.
  EXPECT_EQ(m->layers_need_cache, (std::set<std::int64_t>{2, 3, 12}));  // 12: no such layer, still marked
  const BoundArgs& five = layer<Probe>(*m, 5).args;
  // Maps in the argument list become named arguments and the other entries stay positional: [64,
  // 64, 2, {shortcut: true}] gives three positional values and one named.
  ASSERT_EQ(five.extraPositional().size(), 3u);
  EXPECT_EQ(five.extraPositional()[2], Value(2));
  EXPECT_EQ(five.extraNamed()[0].first, "shortcut");
  const BoundArgs& nine = layer<Probe>(*m, 9).args;
  // [{a: 1}, 5, {a: 2}] leaves 5 as the only positional value, wherever the maps stand. Both maps
  // name a, so they fold into one entry and the later value 2 wins.
  ASSERT_EQ(nine.extraPositional().size(), 1u);
  EXPECT_EQ(nine.extraPositional()[0], Value(5));
  ASSERT_EQ(nine.extraNamed().size(), 1u);
  EXPECT_EQ(nine.extraNamed()[0].second, Value(2));
  // Item access takes ids, never positions.
  SubModule& a = dynamic_cast<SubModule&>(*m->ModuleDictImpl::operator[]("a"));
  // A number and its text form reach the same layer. The ids here run from 1 to 8, so a[0] fails
  // although the sub-module does have a first row.
  EXPECT_EQ(&a[4], &a["4"]);
  EXPECT_THROW_MSG(a[0], KeyError, "'0'");
  EXPECT_EQ(a.name(), "a");
}

// One description that must not build. Keeping printed text apart from the error separates faults
// in the description, which print nothing, from faults raised while a layer is being constructed,
// which first print a line naming that layer.
struct BadRow {
  std::string name;
  std::string yaml;
  std::string printed;  // what building prints
  std::string error;
};

TEST_F(BaseModelTest, BadRowsAndDescriptionsFailWithTheirErrors) {
  const std::string conv_row = "  - [0, -1, Conv, [3, 8, 3]]\n";
  // The lower limit for relative ids is the sub-module's first row: the row at index 2 asking for
  // -3 gives 2 - 3 = -1 and is refused, yet -1 in a first row is fine because it means the running
  // value. Only the two cases that get as far as a layer's own arguments expect a printed line,
  // and it shows the input ids as the row wrote them, "2" or "[-1, 12]".
  const std::vector<BadRow> cases = {
      {"relative id before the sub-module's start", "forwards: [[s]]\ns:\n  - [0, -2, Probe, []]\n", "",
       "Input id -2 is out of range of submodule s."},
      {"third row reaching back three", "forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n  - [1, -1, Probe, []]\n"
                                        "  - [2, -3, Probe, []]\n",
       "", "Input id -3 is out of range of submodule s."},
      {"one id in two sub-modules", "forwards: [[s, t]]\ns:\n  - [7, -1, Probe, []]\nt:\n  - [7, -1, Probe, []]\n", "",
       "Layer id 7 already exists."},
      {"a boolean id", "forwards: [[s]]\ns:\n  - [true, -1, Probe, []]\n", "", "id must be an int, not bool"},
      {"a null id", "forwards: [[s]]\ns:\n  - [null, -1, Probe, []]\n", "", "id must be an int, not NoneType"},
      {"a text input id", "forwards: [[s]]\ns:\n  - [0, a, Probe, []]\n", "",
       "'<' not supported between instances of 'str' and 'int'"},
      {"a map of rows", "forwards: [[s]]\ns: {a: 1}\n", "", "layer_config_list must be a list, not dict"},
      {"no rows at all", "forwards: [[s]]\ns:\n", "", "layer_config_list must be a list, not NoneType"},
      {"a row of three", "forwards: [[s]]\ns:\n  - [0, -1, Probe]\n", "",
       "BaseLayer.init() missing 1 required positional argument: 'args'"},
      {"a row of five", "forwards: [[s]]\ns:\n  - [0, -1, Probe, [], x]\n", "",
       "BaseLayer.init() takes 6 positional arguments but 7 were given"},
      {"null arguments", "forwards: [[s]]\ns:\n  - [0, -1, Probe, null]\n", "", "'NoneType' object is not iterable"},
      {"a function, not a layer", "forwards: [[s]]\ns:\n  - [0, -1, Activation, [relu]]\n", "",
       "unknown layer type 'Activation'"},
      {"an unexported class", "forwards: [[s]]\ns:\n  - [0, -1, eSEModule, [8]]\n", "",
       "unknown layer type 'eSEModule'"},
      {"a LibTorch type the table lacks", "forwards: [[s]]\ns:\n  - [0, -1, nn.LSTM, [8, 8]]\n", "",
       "unknown layer type 'nn.LSTM'"},
      {"a refusing constructor", "forwards: [[s]]\ns:\n  - [4, [-1, 12], Failing, [{refuse: nope}]]\n",
       kRed + "Error occurs at layer: 4 Failing, input layer: [-1, 12]\n" + kEnd + "\n", "refused nope"},
      {"wrong arguments", "forwards: [[s]]\ns:\n  - [3, 2, Conv, [3, 8]]\n",
       kRed + "Error occurs at layer: 3 Conv, input layer: 2\n" + kEnd + "\n",
       "Conv.__init__() missing 1 required positional argument: 'kernel_size'"},
      {"no forwards", "stem: []\n", "", "'forwards'"},
      {"an empty document", "", "", "'NoneType' object is not subscriptable"},
      {"a list document", "- [1]\n", "", "list indices must be integers or slices, not str"},
      {"a path name without rows", "forwards: [[stem, head]]\nstem:\n" + conv_row, "", "'head'"},
      {"a sub-module named like a field", "forwards: [[yaml]]\nyaml: []\n", "", "attribute 'yaml' already exists"},
      {"a sub-module name with a full stop", "forwards: [[a.b]]\na.b: []\n", "",
       "module name can't contain \".\", got: a.b"},
      {"a sub-module named by a number", "forwards: [[1]]\n1: []\n", "", "module name should be a string. Got int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build() uses the silent file entry, so the captured text can hold nothing but the error
    // line. Both strings are compared whole, which pins the exact wording.
    auto [printed, error] = failing(c.yaml);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(BaseModelTest, PathsBuildEachSubModuleOnceAndIgnoreUnnamedKeys) {
  // Across the two paths a and b are named several times, yet each is built once, in the order
  // first met. Key c is not even a list of rows, which does no harm because no path names it.
  // Layer 1 may ask for the absent id 5, since that matters only when it runs.
  auto m = build(
      "forwards: [[a, b], [b, a, a]]\n"
      "a:\n  - [0, -1, Probe, []]\n"
      "b:\n  - [1, 5, Probe, []]\n"
      "c: this is not a layer list\n"
      "d:\n"
      "  - [5, -1, Probe, [{a: 1}, {a: 2, a: 3}]]\n"
      "e: []\n");
  EXPECT_EQ(m->keys(), (std::vector<std::string>{"a", "b"}));
  // An empty list is a valid sub-module without layers, unlike a key with no value, which is
  // rejected as NoneType.
  auto e = build("forwards: [[e]]\ne: []\n");
  EXPECT_TRUE(dynamic_cast<SubModule&>(*e->ModuleDictImpl::operator[]("e")).layers().empty());
  // A later repeated key wins, as in Python's YAML reader.
  auto d = build("forwards: [[d]]\nd:\n  - [5, -1, Probe, [{a: 1}, {a: 2, a: 3}]]\n");
  // Two rules meet here: the reader turns {a: 2, a: 3} into a = 3, and the argument binding lets
  // this later map replace the earlier a = 1.
  EXPECT_EQ(layer<Probe>(*d, 5).args.extraNamed()[0].second, Value(3));
}

TEST_F(BaseModelTest, RegisteredNamesWinAndTheTableSharesTypes) {
  // Covers both ways a type name is found: Mux has a registered class that takes precedence, while
  // the nn names come from the table. The Identity row also checks that its surplus arguments do
  // not stop the build.
  auto m = build(
      "forwards: [[s]]\n"
      "s:\n"
      "  - [0, -1, Mux, []]\n"
      "  - [1, -1, nn.Conv2d, [3, 4, 1]]\n"
      "  - [2, -1, torch.nn.Conv2d, [4, 4, 1]]\n"
      "  - [3, -1, nn.Identity, [1, 2, {x: 3}]]\n");
  EXPECT_NO_THROW(layer<test::MarkedMux>(*m, 0));
  // The name kept for printing and file names drops the prefix, so nn.Conv2d and torch.nn.Conv2d
  // both become Conv2d.
  EXPECT_EQ(m->_layers.at(1)->class_name(), "Conv2d");
  EXPECT_EQ(m->_layers.at(2)->class_name(), "Conv2d");
  EXPECT_NO_THROW(layer<nn::Conv2dImpl>(*m, 2));
  // Registering a name again leaves the later class.
  BaseModel::registerLayers({layerType<test::Probe>("Twice")});
  // registerLayers is called without a model and affects the models built afterwards, so the
  // description below must come after this second registration to get Lin.
  BaseModel::registerLayers({layerType<test::Lin>("Twice")});
  auto t = build("forwards: [[s]]\ns:\n  - [0, -1, Twice, [2, 3]]\n");
  EXPECT_NO_THROW(layer<test::Lin>(*t, 0));
  // The layer carries the name it was registered under, not that of the C++ class behind it.
  EXPECT_EQ(t->_layers.at(0)->class_name(), "Twice");
}

TEST_F(BaseModelTest, InitialWeightsFollowTheRules) {
  // The seed makes the random weights repeatable, which the lower limit on the largest linear
  // weight depends on.
  torch::manual_seed(11);
  auto m = build(
      "forwards: [[s]]\n"
      "s:\n"
      "  - [0, -1, Conv, [3, 8, 3]]\n"
      "  - [1, -1, nn.Conv2d, [8, 8, 1]]\n"
      "  - [2, -1, nn.BatchNorm2d, [8, 0.001, 0.3]]\n"
      "  - [3, -1, Lin, [8, 5]]\n"
      "  - [4, -1, Lin, [8, 5, false]]\n"
      "  - [5, -1, nn.ReLU, []]\n"
      "  - [6, -1, nn.LeakyReLU, [0.2]]\n"
      "  - [7, -1, nn.SiLU, []]\n"
      "  - [8, -1, nn.Sigmoid, []]\n");
  auto& bn = layer<nn::BatchNorm2dImpl>(*m, 2);
  // Batch normalisation starts as the identity scaling: weight 1, bias 0, running variance 1. The
  // row's 0.001 and 0.3 must arrive as eps and momentum, in that order.
  EXPECT_TRUE(torch::equal(bn.weight, torch::ones({8})));
  EXPECT_TRUE(torch::equal(bn.bias, torch::zeros({8})));
  EXPECT_TRUE(torch::equal(bn.running_var, torch::ones({8})));
  EXPECT_DOUBLE_EQ(bn.options.eps(), 0.001);
  EXPECT_DOUBLE_EQ(*bn.options.momentum(), 0.3);
  EXPECT_TRUE(torch::equal(layer<nn::Conv2dImpl>(*m, 1).bias, torch::zeros({8})));
  EXPECT_GT(layer<nn::Conv2dImpl>(*m, 1).weight.abs().sum().item<float>(), 0);
  auto& lin = layer<test::Lin>(*m, 3);
  // This is the limit of Glorot's uniform rule, the square root of 6 / (fan in + fan out); for 8
  // inputs and 5 outputs it is about 0.68. No weight may exceed it, and at least one of the 40
  // must pass half of it, so weights that are zero or drawn far too small fail too.
  const float bound = std::sqrt(6.0f / (8 + 5));
  EXPECT_LE(lin.fc->weight.abs().max().item<float>(), bound);
  EXPECT_GT(lin.fc->weight.abs().max().item<float>(), bound / 2);
  EXPECT_TRUE(torch::equal(lin.fc->bias, torch::zeros({5})));
  EXPECT_FALSE(layer<test::Lin>(*m, 4).fc->bias.defined());
  // The rows do not ask for in-place operation, so the flag found here is set by the building
  // code. A layer kept for later use can thus have its output overwritten by an activation behind
  // it.
  EXPECT_TRUE(layer<nn::ReLUImpl>(*m, 5).options.inplace());
  EXPECT_TRUE(layer<nn::LeakyReLUImpl>(*m, 6).options.inplace());
  EXPECT_DOUBLE_EQ(layer<nn::LeakyReLUImpl>(*m, 6).options.negative_slope(), 0.2);
  // nn.SiLU resolves to the library's own SiLU class; the cast inside layer() would throw for any
  // other type.
  EXPECT_TRUE(layer<SiLU>(*m, 7).inplace);
  // A seed fixes the weights: sub-modules are built in first-seen order.
  torch::manual_seed(12);
  auto a = build(kExample);
  torch::manual_seed(12);
  auto b = build(kExample);
  // Weights are drawn from one global generator while layers are constructed, so equal seeds give
  // equal weights only if the construction order is the same in both builds.
  const auto sa = state_dict(*a), sb = state_dict(*b);
  for (std::size_t i = 0; i < sa.size(); ++i) EXPECT_TRUE(torch::equal(sa[i].second, sb[i].second)) << sa[i].first;
}

// ------------------------------------------------------------ forward

const char* kRouting =
    "forwards: [[a, b], [b], [], [a, a], [e]]\n"
    "a:\n"
    "  - [0, -1, Probe, []]\n"
    "  - [1, [-1, 0], Probe, []]\n"
    "  - [2, [], Probe, []]\n"
    "b:\n"
    "  - [3, -1, Probe, []]\n"
    "  - [4, [-1, 0], Probe, []]\n"
    "e: []\n";

TEST_F(BaseModelTest, ForwardGathersInputsAlongThePath) {
  // Path 0 runs a then b, path 1 runs b alone, path 2 names nothing, path 3 runs a twice and path
  // 4 runs a sub-module without rows.
  auto m = build(kRouting);
  const torch::Tensor x = torch::randn({2, 3});
  const LayerValue out = m->forward(x);
  auto& p0 = layer<Probe>(*m, 0);
  auto& p1 = layer<Probe>(*m, 1);
  auto& p2 = layer<Probe>(*m, 2);
  auto& p3 = layer<Probe>(*m, 3);
  auto& p4 = layer<Probe>(*m, 4);
  // is() tests identity and not equal values, so a copy made on the way would fail. The whole test
  // relies on probes returning what they were given.
  EXPECT_TRUE(p0.seen.back().is(x));
  ASSERT_TRUE(p1.seen.back().isList());
  EXPECT_TRUE(p1.seen.back().items()[0].is(x));  // the running value first
  EXPECT_TRUE(p1.seen.back().items()[1].is(x));  // layer 0's kept output
  EXPECT_TRUE(p2.seen.back().isList());
  EXPECT_TRUE(p2.seen.back().items().empty());
  EXPECT_TRUE(p3.seen.back().is(p2.seen.back()));  // the last output of the previous sub-module
  EXPECT_TRUE(out.is(p4.seen.back()));
  // A list argument reaches the first layer as that very list.
  const LayerValue list = LayerValue::list({x, x});
  m->forward(list);
  EXPECT_TRUE(p0.seen.back().is(list));
  // A path without layers returns its argument.
  EXPECT_TRUE(m->forward(x, 2).is(x));
  EXPECT_TRUE(m->forward(x, 4).is(x));
  // A sub-module named twice runs twice.
  const auto before = p0.seen.size();
  m->forward(x, 3);
  EXPECT_EQ(p0.seen.size(), before + 2);
  // Negative paths count from the end; past the end is an index error.
  EXPECT_TRUE(m->forward(x, -1).is(x));
  // There are five paths, so valid indices run from -5 to 4; 5 and -6 are the nearest values
  // outside on either side.
  EXPECT_THROW_MSG(m->forward(x, 5), IndexError, "list index out of range");
  EXPECT_THROW_MSG(m->forward(x, -6), IndexError, "list index out of range");
}

TEST_F(BaseModelTest, ForwardFailuresNameTheLayerOrNothing) {
  auto m = build(kRouting);
  {
    // Layer 4 reads layer 0, which path 1 never runs: no red line.
    test::StdoutCapture out;
    // The inputs are looked up before the layer is called, so a missing output surfaces as a bare
    // KeyError with the id and without the line that names a failing layer.
    EXPECT_THROW_MSG(m->forward(torch::zeros({1}), 1), KeyError, "0");
    EXPECT_EQ(out.text(), "");
  }
  auto f = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n  - [12, [-1, 0], Failing, []]\n");
  test::StdoutCapture out;
  // Failing receives a list here because its row has two input ids; with a single tensor, as in
  // the next model, it throws "boom" instead. The printed path_id is the caller's -1, not the
  // index it resolves to.
  EXPECT_THROW_MSG(f->forward(torch::zeros({1}), -1), TypeError, "Failing.forward() expected a tensor, got a list");
  EXPECT_EQ(out.text(), kRed + "Error occurs at layer: 12 Failing, input layer: [-1, 0], path_id: -1\n" + kEnd + "\n");
  auto g = build("forwards: [[s]]\ns:\n  - [3, -1, Failing, []]\n");
  test::StdoutCapture out2;
  EXPECT_THROW_MSG(g->forward(torch::zeros({1})), std::runtime_error, "boom");
  // At run time the ids are printed from the resolved list, so the row's plain -1 appears as [-1].
  // An error during construction prints the row's own form.
  EXPECT_EQ(out2.text(), kRed + "Error occurs at layer: 3 Failing, input layer: [-1], path_id: 0\n" + kEnd + "\n");
}

TEST_F(BaseModelTest, PredictRunsInEvaluationModeWithoutGradients) {
  auto m = build("forwards: [[s]]\ns:\n  - [0, -1, Conv, [3, 4, 1]]\n  - [1, -1, Probe, []]\n  - [2, -1, Failing, []]\n"
                 "t:\n  - [9, -1, Probe, []]\n");
  // The convolution in front has parameters that record gradients, so the probe behind it can tell
  // whether recording is on. Without it the check on the result's requires_grad would prove
  // little.
  auto probe = build("forwards: [[s]]\ns:\n  - [0, -1, Conv, [3, 4, 1]]\n  - [1, -1, Probe, []]\n");
  ASSERT_TRUE(probe->is_training());
  const LayerValue y = probe->predict(torch::randn({1, 3, 5, 5}));
  // predict() switches the model to evaluation mode and does not switch it back; a caller who goes
  // on training has to call train() again. Gradient recording, in contrast, is off only during the
  // call.
  EXPECT_FALSE(probe->is_training());
  EXPECT_FALSE(layer<Probe>(*probe, 1).training_seen.back());
  EXPECT_FALSE(layer<Probe>(*probe, 1).grad_seen.back());
  EXPECT_FALSE(y.tensor().requires_grad());
  EXPECT_TRUE(torch::GradMode::is_enabled());
  probe->forward(torch::randn({1, 3, 5, 5}));
  EXPECT_FALSE(layer<Probe>(*probe, 1).training_seen.back());  // stays in evaluation mode
  EXPECT_TRUE(layer<Probe>(*probe, 1).grad_seen.back());
  {
    test::StdoutCapture quiet;
    // Failing throws in the middle of predict(). The check after it shows that gradient recording
    // is restored on the way out of an exception as well, so later code in this thread is not
    // affected.
    EXPECT_THROW(m->predict(torch::randn({1, 3, 5, 5})), std::runtime_error);
  }
  EXPECT_TRUE(torch::GradMode::is_enabled());
}

TEST_F(BaseModelTest, PredictImgConvertsImagesToTheFirstParameter) {
  // The probe stands first so that it records the converted image, and the convolution behind it
  // supplies the first parameter, whose element type the conversion follows.
  auto m = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n  - [1, -1, nn.Conv2d, [3, 2, 1]]\n");
  m->to(torch::kDouble);
  // cv::Mat takes rows first, so this is 7 high and 5 wide and becomes [1, 3, 7, 5]. Values are
  // divided by 255: 255 gives 1.0 and 51 gives 0.2. They stay in channels 1 and 2, so the channel
  // order is not swapped.
  cv::Mat img(7, 5, CV_8UC3, cv::Scalar(0, 255, 51));
  m->predict_img(img);
  const torch::Tensor t = layer<Probe>(*m, 0).seen.back().tensor();
  EXPECT_EQ(t.sizes(), (std::vector<std::int64_t>{1, 3, 7, 5}));
  EXPECT_EQ(t.scalar_type(), torch::kDouble);
  EXPECT_DOUBLE_EQ(t[0][1][3][2].item<double>(), 1.0);
  EXPECT_NEAR(t[0][2][0][0].item<double>(), 0.2, 1e-7);
  // A tensor passes as it is, without moving or casting (the float tensor
  // then fails in the double convolution).
  const torch::Tensor f = torch::zeros({1, 3, 4, 4});
  {
    test::StdoutCapture quiet;
    EXPECT_THROW(m->predict_img(LayerValue(f)), c10::Error);
  }
  // The probe ran before the convolution threw, so it still holds the input, and identity shows
  // that the tensor was neither copied nor cast.
  EXPECT_TRUE(layer<Probe>(*m, 0).seen.back().is(f));
  // A list's first element is converted in the caller's list.
  auto p = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n  - [1, -1, Demux, [0]]\n  - [2, -1, nn.BatchNorm2d, [3]]\n");
  // A byte tensor of height 6, width 4 and 3 channels stands for an image. After the call the
  // caller's own list holds the float [1, 3, 6, 4] version in its place, while the second element
  // is left as it was.
  LayerValue list = LayerValue::list({torch::full({6, 4, 3}, 255, torch::kByte), f});
  p->predict_img(list);
  EXPECT_EQ(list.items()[0].tensor().sizes(), (std::vector<std::int64_t>{1, 3, 6, 4}));
  EXPECT_EQ(list.items()[0].tensor().scalar_type(), torch::kFloat);
  EXPECT_TRUE(list.items()[1].is(f));
  auto none = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n");
  // The conversion takes its target from the first parameter, so a model made of probes alone has
  // nothing to follow and the call fails.
  EXPECT_THROW_MSG(none->predict_img(img), StopIteration, "the model has no parameters");
}

// ------------------------------------------------------------ parameters

TEST_F(BaseModelTest, ParameterSelectionIsLazyAndInPathOrder) {
  auto m = build(
      "forwards: [[a, b, a], [b]]\n"
      "a:\n  - [3, -1, nn.Conv2d, [2, 2, 1]]\n"
      "b:\n  - [5, -1, Conv, [2, 2, 1]]\n  - [6, -1, Mux, []]\n");
  // Compares parameters by the address of their tensor implementation, so two lists match only if
  // they hold the same parameters in the same order; equal values are not enough.
  auto ids = [](std::vector<torch::Tensor> v) {
    std::vector<void*> out;
    for (auto& t : v) out.push_back(t.unsafeGetTensorImpl());
    return out;
  };
  // rest() drains the lazy sequence at once, which suits the ordinary cases; the later checks call
  // next() to see at which step an error appears.
  auto p = [&](Value select, Value layer_id = Value(), bool recurse = true) {
    return ids(m->parameters(ParameterQuery{select, layer_id, recurse}).rest());
  };
  auto of = [&](nn::Module& mod, bool recurse = true) { return ids(mod.parameters(recurse)); };
  nn::Module& a = *m->ModuleDictImpl::operator[]("a");
  nn::Module& b = *m->ModuleDictImpl::operator[]("b");
  auto cat = [](std::vector<void*> x, const std::vector<void*>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  EXPECT_EQ(p(Value()), of(*m));
  EXPECT_EQ(p(0), cat(cat(of(a), of(b)), of(a)));  // a twice
  // The layers come in the order of the id list, 5 before 3, not in the order they were built.
  EXPECT_EQ(p(Value(), Value::list({5, 3})), cat(of(m->_layers.at(5)->module()), of(m->_layers.at(3)->module())));
  // Once a path is selected the layer ids no longer narrow the result: the whole of path 0 comes
  // back, not just layer 5.
  EXPECT_EQ(p(0, Value::list({5})), p(0));
  // A selection list may mix path indices and sub-module names: 1 stands for path 1, which is b,
  // and "a" is taken by name.
  EXPECT_EQ(p(Value::list({1, "a"})), cat(of(b), of(a)));
  EXPECT_EQ(p("b"), of(b));
  // A number that is neither an index nor a name selects nothing and raises no error.
  EXPECT_TRUE(p(2.5).empty());
  // Without recursion a container yields only parameters it owns itself, and the model owns none.
  // Layer 3 wraps a plain convolution, which has its weight and bias directly, so the same flag
  // does find them there.
  EXPECT_TRUE(p(Value(), Value(), false).empty());
  EXPECT_EQ(p(Value(), Value::list({3}), false), of(m->_layers.at(3)->module(), false));
  EXPECT_TRUE(p(Value(), Value::list({5}), false).empty());  // Conv keeps its in children
  // The type of layer_id is checked by the call itself, before any next(), and even though the
  // selected path would make the ids irrelevant.
  EXPECT_THROW_MSG(m->parameters(ParameterQuery{0, Value::tuple({5})}), TypeError,
                   "layer_id must be a list, not tuple");
  // Lazy: an unknown id fails only when the walk reaches it.
  ParameterSequence seq = m->parameters(ParameterQuery{Value(), Value::list({3, 99})});
  // Layer 3 has two parameters, weight and bias, so two steps succeed and the third moves on to id
  // 99 and fails.
  EXPECT_TRUE(seq.next().has_value());
  EXPECT_TRUE(seq.next().has_value());
  EXPECT_THROW_MSG(seq.next(), KeyError, "99");
  EXPECT_THROW_MSG(m->parameters(ParameterQuery{"zz", Value()}).next(), KeyError, "'zz'");
  EXPECT_THROW_MSG(m->parameters(ParameterQuery{7, Value()}).next(), IndexError, "list index out of range");

  // The first argument is the requires_grad value to set, and the default clears it everywhere.
  // Path 1 contains only b, so the next call opens b again and leaves a frozen.
  m->freeze();
  for (const auto& t : m->parameters()) EXPECT_FALSE(t.requires_grad());
  m->freeze(true, 1);
  for (const auto& t : b.parameters()) EXPECT_TRUE(t.requires_grad());
  for (const auto& t : a.parameters()) EXPECT_FALSE(t.requires_grad());
  // A failure part-way leaves the earlier parameters switched.
  EXPECT_THROW(m->freeze(true, Value(), Value::list({3, 42})), KeyError);
  for (const auto& t : a.parameters()) EXPECT_TRUE(t.requires_grad());
  // The argument check comes first here as well, so a tuple is refused before the flag of layer 3
  // could change.
  EXPECT_THROW(m->freeze(false, Value(), Value::tuple({3})), TypeError);
}

// ------------------------------------------------------------ profile

TEST_F(BaseModelTest, OperationCounterCountsFromShapes) {
  // A named operation with the count expected for it. The expected products are written out factor
  // by factor, so they can be checked against the shapes.
  struct Case {
    std::string name;
    std::function<void()> run;
    std::int64_t macs;
  };
  nn::Conv2d conv(nn::Conv2dOptions(3, 8, 3).padding(1));
  // On a 9 by 9 input each side becomes (9 - 3) / 2 + 1 = 4. Each output value sees 4 / 2 = 2
  // input channels through 9 kernel cells, so the count is 8 * 16 * 18 = 2304.
  nn::Conv2d grouped(nn::Conv2dOptions(4, 8, 3).groups(2).stride(2));
  nn::Linear fc(6, 5);
  nn::BatchNorm2d bn(3);
  nn::MaxPool2d pool(nn::MaxPool2dOptions(2));
  nn::AvgPool2d avg(nn::AvgPool2dOptions({3, 2}).stride(1));
  nn::AdaptiveAvgPool2d adaptive(1);
  const torch::Tensor x = torch::randn({2, 3, 10, 9});
  // The product is outputs times inputs per output, and a bias adds nothing. Pooling counts output
  // cells times kernel cells, for example 2 * 3 * 5 * 4 * 4 = 480 for max pooling, where a side of
  // 9 rounds down to 4. Batch normalisation and adaptive pooling count their input elements, 2 * 3
  // * 10 * 9 = 540. In the last case the inner run collects the convolution, so the outer total is
  // 0.
  for (const Case& c : std::vector<Case>{
           {"convolution", [&] { conv(x); }, 2 * 8 * 10 * 9 * 3 * 9},
           {"grouped strided", [&] { grouped(torch::randn({1, 4, 9, 9})); }, 1 * 8 * 4 * 4 * 2 * 9},
           {"linear", [&] { fc(torch::randn({4, 7, 6})); }, 4 * 7 * 5 * 6},
           {"batch norm", [&] { bn(x); }, 2 * 3 * 10 * 9},
           {"max pooling", [&] { pool(x); }, 2 * 3 * 5 * 4 * 4},
           {"average pooling", [&] { avg(x); }, 2 * 3 * 8 * 8 * 6},
           {"adaptive pooling", [&] { adaptive(x); }, 2 * 3 * 10 * 9},
           {"an activation", [&] { torch::relu(x); }, 0},
           {"nested counts go to the inner run", [&] { detail::countMacs([&] { conv(x); }); }, 0}}) {
    EXPECT_EQ(detail::countMacs(c.run), c.macs) << c.name;
  }
}

TEST_F(BaseModelTest, ProfilePrintsTheTableAndLeavesTheModelAlone) {
  auto m = build(
      "forwards: [[s, t], []]\n"
      "s:\n  - [0, -1, nn.Conv2d, [3, 2, 1]]\n  - [1, -1, nn.BatchNorm2d, [2]]\n"
      "t:\n  - [2, [-1, 0], Concat, []]\n");
  // Fresh statistics are 0 and 1; random ones make it certain that a change during the profile
  // would show.
  test::randomiseBatchNorms(*m);
  const auto before = state_dict(*m);
  std::vector<torch::Tensor> saved;
  // The tensors of a state dict share memory with the model, so without a clone a changed buffer
  // would be compared with itself.
  for (const auto& [k, v] : before) saved.push_back(v.clone());
  test::StdoutCapture out;
  const ModelProfile total = m->profile(std::vector<std::vector<std::int64_t>>{{1, 3, 6, 5}});
  const std::string text = out.text();
  std::istringstream lines(text);
  std::vector<std::string> l;
  for (std::string s; std::getline(lines, s);) l.push_back(s);
  // Title, header, two sub-module titles, three layer rows and the total make eight lines; the
  // ninth is the blank line that ends the table.
  ASSERT_EQ(l.size(), 9u) << text;
  EXPECT_EQ(l[0], kGreen + "Model Profile (path 0, device cpu):" + kEnd);
  EXPECT_EQ(l[1], "  id   time(ms)     GFLOPs     params  module");
  EXPECT_EQ(l[2], kBlue + "* s: " + kEnd);
  EXPECT_EQ(l[3].substr(0, 4), "   0");
  // The id column is 4 characters wide and the time column 11, so cutting at 15 drops the time,
  // which differs between runs. The convolution has 3 * 2 + 2 = 8 parameters and the normalisation
  // 2 + 2 = 4; its running buffers are not counted, so the total is 12.
  EXPECT_EQ(l[3].substr(15), "       0.00          8  Conv2d");
  EXPECT_EQ(l[4].substr(15), "       0.00          4  BatchNorm2d");
  EXPECT_EQ(l[5], kBlue + "* t: " + kEnd);
  EXPECT_EQ(l[6].substr(15), "       0.00          0  Concat");
  EXPECT_EQ(l[7].substr(15), "       0.00         12  Total ");
  EXPECT_EQ(l[8], "");
  EXPECT_EQ(total.params, 12);
  EXPECT_GE(total.time, 0);
  // The caller's model: same values, buffers and mode (BatchNorm trained on
  // the copy only).
  EXPECT_TRUE(m->is_training());
  const auto after = state_dict(*m);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(torch::equal(after[i].second, saved[i])) << after[i].first;

  test::StdoutCapture empty;
  // Path 1 runs no layer, so neither shapes nor inputs are needed and the time is exactly 0
  // because nothing was measured.
  const ModelProfile none = m->profile(std::nullopt, std::nullopt, 1);
  EXPECT_EQ(empty.text(), kGreen + "Model Profile (path 1, device cpu):" + kEnd + "\n" +
                              "  id   time(ms)     GFLOPs     params  module\n" + "           0.00       0.00          0  Total \n\n");
  EXPECT_EQ(none.params, 0);
  EXPECT_EQ(none.time, 0);
}

TEST_F(BaseModelTest, ProfileInputsAndFailures) {
  auto m = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n  - [1, -1, Demux, [0]]\n  - [2, -1, nn.Conv2d, [3, 2, 1]]\n");
  m->to(torch::kDouble);
  {
    test::StdoutCapture quiet;
    // Two shapes make a list of two inputs, from which Demux picks the first. The inputs must be
    // created in the model's element type, as a float tensor would fail in the double convolution.
    m->profile(std::vector<std::vector<std::int64_t>>{{1, 3, 4, 5}, {1, 2, 4, 5}});
  }
  // The copy's probe saw it; the caller's did not run.
  EXPECT_TRUE(layer<Probe>(*m, 0).seen.empty());
  const torch::Tensor given = torch::randn({1, 3, 4, 4}, torch::kDouble);
  {
    test::StdoutCapture quiet;
    // A given input takes precedence over the shapes: a tensor of shape {9} would not fit the
    // convolution.
    m->profile(std::vector<std::vector<std::int64_t>>{{9}}, LayerValue::list({given}));
  }
  auto f = build("forwards: [[s]]\ns:\n  - [0, -1, nn.Conv2d, [3, 2, 1]]\n  - [7, [-1], Failing, []]\n");
  test::StdoutCapture out;
  // The table is printed while the layers run, so a failure leaves its beginning on the console
  // but no Total row.
  EXPECT_THROW(f->profile(std::vector<std::vector<std::int64_t>>{{1, 3, 2, 2}}), std::runtime_error);
  const std::string text = out.text();
  EXPECT_NE(text.find(kRed + "Error occurs at layer: 7 Failing, input layer: [-1], path_id: 0\n" + kEnd + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Total"), std::string::npos);
  auto none = build("forwards: [[s]]\ns:\n  - [0, -1, Probe, []]\n");
  test::StdoutCapture nothing;
  // Without parameters there is no device or element type to take over, and the error comes before
  // even the title is printed.
  EXPECT_THROW(none->profile(), StopIteration);
  EXPECT_EQ(nothing.text(), "");
}

// ------------------------------------------------------ feature pictures

// The pHYs chunk's resolution and its place before the image data.
struct PngInfo {
  bool phys_before_idat = false;
  std::uint32_t ppm_x = 0, ppm_y = 0;
  int unit = -1;
};

// Walks the PNG chunks after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
// data and a 4-byte checksum, hence the step of 12 plus the length. It stops at the first IDAT, so
// a pHYs chunk placed later leaves the fields at their defaults.
PngInfo inspect(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char is needed because char may be signed, and a byte of 0x80 or more
    // would then set all the higher bits. For example the bytes 00 00 2E 23 give 46 * 256 + 35 =
    // 11811.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  PngInfo info;
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + be32(at)) {
    const std::string type = png.substr(at + 4, 4);
    if (type == "IDAT") break;
    if (type == "pHYs") {
      info.phys_before_idat = true;
      // The data starts 8 bytes into the chunk: 4 bytes for the horizontal resolution, 4 for the
      // vertical one and 1 for the unit.
      info.ppm_x = be32(at + 8);
      info.ppm_y = be32(at + 12);
      info.unit = static_cast<unsigned char>(png[at + 16]);
    }
  }
  return info;
}

TEST_F(BaseModelTest, FeaturePicturesAreGridsAt300Dpi) {
  auto m = build("forwards: [[s]]\ns:\n  - [7, -1, Conv, [3, 64, 1]]\n");
  BaseLayer& conv = *m->_layers.at(7);
  // Neither level of this directory exists yet, so drawing must create both.
  const auto dir = dir_.path() / "features" / "deep";
  torch::Tensor x = torch::randn({2, 64, 6, 5});
  struct Case {
    std::int64_t n;
    std::string counts;
  };
  // The number drawn is the smaller of the request and the 64 channels, which is why 100 reports
  // 64/64.
  for (const Case& c : std::vector<Case>{{64, "(64/64)"}, {10, "(10/64)"}, {100, "(64/64)"}, {8, "(8/64)"}}) {
    test::StdoutCapture out;
    conv.feature_visualize(x, c.n, dir);
    const auto file = dir / "id_7_Conv_features.png";
    EXPECT_EQ(out.text(), "Saving " + file.string() + "... " + c.counts + "\n");
    const std::string png = utils::readFileBytes(file);
    const PngInfo info = inspect(png);
    EXPECT_TRUE(info.phys_before_idat);
    // PNG stores pixels per metre: 300 / 0.0254 is 11811.02, rounded to 11811, and unit 1 means
    // the metre.
    EXPECT_EQ(info.ppm_x, 11811u);
    EXPECT_EQ(info.ppm_y, 11811u);
    EXPECT_EQ(info.unit, 1);
    const cv::Mat img = cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_COLOR);
    // cv::Size is width first. The picture keeps 1920 by 1440 pixels for any number of channels;
    // the cells adapt instead.
    EXPECT_EQ(img.size(), cv::Size(1920, 1440));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // replaced, one file

  // A constant channel takes the map's lowest colour; non-finite values stay white.
  torch::Tensor flat = torch::zeros({1, 8, 4, 4});
  flat[0][1][0][0] = std::numeric_limits<float>::quiet_NaN();
  test::StdoutCapture quiet;
  conv.feature_visualize(flat, 8, dir);
  const std::string png = utils::readFileBytes(dir / "id_7_Conv_features.png");
  const cv::Mat img = cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_COLOR);
  cv::Mat lowest;
  cv::applyColorMap(cv::Mat(1, 1, CV_8U, cv::Scalar(0)), lowest, cv::COLORMAP_VIRIDIS);
  // Eight maps lie in one row, so a cell is 1920 / 8 = 240 pixels wide and centred on row 720.
  // at() takes the row first, so (720, 120) is the middle of cell 0. Cell 1 begins at column 240,
  // and (610, 250) lies ten pixels inside its upper left corner, where the NaN is.
  EXPECT_EQ(img.at<cv::Vec3b>(720, 120), lowest.at<cv::Vec3b>(0, 0));  // centre of cell 0
  EXPECT_EQ(img.at<cv::Vec3b>(720 - 110, 240 + 10), cv::Vec3b(255, 255, 255));  // cell 1's NaN corner

  // Nothing drawn: a list, a height or width of 1; the directory exists.
  const auto other = dir_.path() / "other";
  // The directory is made before the value is examined, so it exists even when there is nothing to
  // draw.
  conv.feature_visualize(LayerValue::list({x}), 64, other);
  conv.feature_visualize(torch::zeros({1, 3, 1, 9}), 64, other);
  conv.feature_visualize(torch::zeros({1, 3, 9, 1}), 64, other);
  EXPECT_TRUE(std::filesystem::is_directory(other));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other), {}), 0);
  EXPECT_THROW_MSG(conv.feature_visualize(torch::zeros({3, 9, 9}), 64, other), ValueError,
                   "not enough values to unpack (expected 4, got 3)");
  EXPECT_THROW_MSG(conv.feature_visualize(x, 0, other), ValueError, "Number of rows must be a positive integer, not 0");
  // A tensor that records gradients is drawn from a detached copy.
  EXPECT_NO_THROW(conv.feature_visualize(torch::randn({1, 2, 3, 3}, torch::requires_grad()), 64, other));
}

TEST_F(BaseModelTest, AVisualisingProfileSavesEveryLayersPicture) {
  auto m = build("forwards: [[s]]\ns:\n  - [0, -1, nn.Conv2d, [3, 4, 1]]\n  - [1, -1, nn.ReLU, []]\n");
  EXPECT_FALSE(m->save_dir);
  const auto cwd = std::filesystem::current_path();
  // The default directory is relative, so the test moves into its temporary directory to keep the
  // pictures out of the real working directory, and moves back before the checks.
  std::filesystem::current_path(dir_.path());
  {
    test::StdoutCapture quiet;
    m->profile(std::vector<std::vector<std::int64_t>>{{1, 3, 4, 4}}, std::nullopt, 0, true);
  }
  std::filesystem::current_path(cwd);
  // The visualising run fills in save_dir on the caller's model and leaves it set. A value already
  // there is kept, as the run into "mine" shows.
  EXPECT_EQ(m->save_dir, std::filesystem::path("runs/features"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "runs/features/id_0_Conv2d_features.png"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "runs/features/id_1_ReLU_features.png"));
  m->save_dir = dir_.path() / "mine";
  {
    test::StdoutCapture quiet;
    m->profile(std::vector<std::vector<std::int64_t>>{{1, 3, 4, 4}}, std::nullopt, 0, true);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mine/id_1_ReLU_features.png"));
}

// ------------------------------------------------------------ weights

const char* kFusable =
    "forwards: [[s]]\n"
    "s:\n"
    "  - [0, -1, Conv, [3, 8, 3]]\n"
    "  - [1, -1, RepConv, [8, 8]]\n"
    "  - [2, -1, RepConv2, [8, 8, 3, 1, 2]]\n"
    "  - [3, -1, DWConv, [8, 16, 3]]\n"
    "  - [4, -1, Conv, [16, 4, 1, 1, null, false]]\n";

TEST_F(BaseModelTest, SavedWeightsLoadBackOnlyIntoTheirLayout) {
  torch::manual_seed(21);
  auto m = build(kFusable);
  test::randomiseBatchNorms(*m);
  const auto logs = dir_.path() / "a" / "b" / "logs";
  // The parent directories do not exist beforehand, so saving must create them. The third argument
  // becomes the end of the file name, whether it is text or a number.
  save_model(logs, *m, "best");
  save_model(logs, *m, Value(3));
  ASSERT_TRUE(std::filesystem::exists(logs / "checkpoint_best.pth"));
  ASSERT_TRUE(std::filesystem::exists(logs / "checkpoint_3.pth"));

  // The generator has moved on since the first build, so this model starts with different weights
  // and equality afterwards can come only from the file.
  auto fresh = build(kFusable);
  {
    test::StdoutCapture out;
    fresh->load(logs / "checkpoint_best.pth");  // "cuda" means the CPU here
    EXPECT_EQ(out.text(), "Model loaded from " + (logs / "checkpoint_best.pth").string() + "\n");
  }
  const auto a = state_dict(*m), b = state_dict(*fresh);
  ASSERT_EQ(keysOf(a), keysOf(b));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(torch::equal(a[i].second, b[i].second)) << a[i].first;

  // The fused layout: written from a fused network, loaded after fuse.
  {
    test::StdoutCapture out;
    // Fusing changes the layout: the normalisation entries disappear and the convolutions gain a
    // bias, so the file written next fits fused networks only.
    m->eval();
    BaseModel& same = m->fuse();
    EXPECT_EQ(&same, m.get());
    EXPECT_EQ(out.text(), "Fusing layers... \n");
  }
  save_model(logs, *m, "fused");
  auto unfused = build(kFusable);
  // Loading writes into the existing tensors, so a clone is needed to notice a first weight that
  // was overwritten before the error was raised.
  const auto untouched = state_dict(*unfused)[0].second.clone();
  try {
    test::StdoutCapture quiet;
    unfused->load(logs / "checkpoint_fused.pth", "cpu");
    ADD_FAILURE() << "loaded a fused file into an unfused network";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // rfind with position 0 finds the text only at the very start, which makes this a prefix test
    // that ignores the long rest of the key list.
    EXPECT_EQ(text.rfind("Error(s) in loading state_dict for BaseModel:\n\tMissing key(s) in state_dict: "
                         "\"s.0.bn.weight\", \"s.0.bn.bias\"",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(". \n\tUnexpected key(s) in state_dict: \"s.0.conv.bias\", \"s.1.conv.weight\", "
                        "\"s.1.conv.bias\""),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(torch::equal(state_dict(*unfused)[0].second, untouched));  // nothing half loaded
  auto refolded = build(kFusable);
  {
    test::StdoutCapture quiet;
    // The fresh network must be fused before loading so that its keys match the file. Its own
    // weights do not matter, as the load replaces them.
    refolded->fuse();
    std::ifstream stream(logs / "checkpoint_fused.pth", std::ios::binary);
    refolded->load(stream, "cpu");
    const std::string printed = quiet.text();
    // The capture also holds the line printed by fuse(), so the comparison starts at "Model". A
    // stream has no path, so the message gives its size in bytes.
    EXPECT_EQ(printed.substr(printed.find("Model")),
              "Model loaded from <in-memory stream of " +
                  std::to_string(std::filesystem::file_size(logs / "checkpoint_fused.pth")) + " bytes>\n");
  }
  refolded->eval();
  const torch::Tensor x = torch::randn({1, 3, 9, 11});
  EXPECT_TRUE(torch::allclose(refolded->forward(x).tensor(), m->forward(x).tensor(), 1e-5, 1e-6));
}

TEST_F(BaseModelTest, LoadingKeepsElementTypesAndReportsShapes) {
  torch::manual_seed(22);
  auto m = build(kFusable);
  save_model(dir_.path(), *m, "w");
  auto half = build(kFusable);
  // The namespace is spelled out because the local variable half hides the function of the same
  // name.
  torchconf::half(*half);
  {
    test::StdoutCapture quiet;
    half->load(dir_.path() / "checkpoint_w.pth", "cpu");
  }
  EXPECT_EQ(state_dict(*half)[0].second.scalar_type(), torch::kHalf);
  // The file holds float32 values that were narrowed to half on loading, so they agree only within
  // the rounding of that type.
  EXPECT_TRUE(torch::allclose(state_dict(*half)[0].second.to(torch::kFloat), state_dict(*m)[0].second, 1e-3, 1e-3));
  // Only the first layer's kernel grows from 3 to 5. The keys stay the same, so the message has
  // one size mismatch and no missing or unexpected keys.
  auto wider = build(std::string(kFusable).replace(std::string(kFusable).find("[3, 8, 3]"), 9, "[3, 8, 5]"));
  try {
    test::StdoutCapture quiet;
    wider->load(dir_.path() / "checkpoint_w.pth", "cpu");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error(s) in loading state_dict for BaseModel:\n\tsize mismatch for s.0.conv.weight: copying a param "
              "with shape torch.Size([8, 3, 3, 3]) from checkpoint, the shape in current model is "
              "torch.Size([8, 3, 5, 5]).");
  }
  EXPECT_THROW(m->load(dir_.path() / "missing.pth", "cpu"), utils::OSError);
}

// The CPU stands in for the CUDA device: a half model keeps float32
// weights rounded through float16 and takes and gives half tensors.
TEST_F(BaseModelTest, HalfPrecisionOnTheCpuStandIn) {
  torch::manual_seed(23);
  auto m = build(kFusable);
  test::randomiseBatchNorms(*m);
  m->eval();
  const auto before = state_dict(*m);
  m->halfPrecision();
  EXPECT_TRUE(m->halfOnCpu());
  const auto after = state_dict(*m);
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].first);
    const torch::Tensor& t = after[i].second;
    if (before[i].second.is_floating_point()) {
      EXPECT_EQ(t.scalar_type(), torch::kFloat32);
      // Each weight must equal its own value after a trip through float16, stored as float32
      // again.
      EXPECT_TRUE(torch::equal(t, before[i].second.to(torch::kHalf).to(torch::kFloat32)));
    } else {
      EXPECT_TRUE(torch::equal(t, before[i].second));  // the batch counters stay
    }
  }
  const torch::Tensor x = torch::randn({1, 3, 9, 7}).to(torch::kHalf);
  const torch::Tensor y = m->predict(x).tensor();
  EXPECT_EQ(y.scalar_type(), torch::kHalf);
  // The same input given as float32 must lead to the same result once narrowed. This shows that
  // the half input is only widened at the entrance and the network computes in float32.
  EXPECT_TRUE(torch::equal(y, m->predict(x.to(torch::kFloat32)).tensor().to(torch::kHalf)));
  // A list's half tensors are widened in a new list: the caller's stays.
  auto joined = build("forwards: [[s]]\ns:\n  - [0, -1, Concat, [1]]\n  - [1, -1, nn.Conv2d, [6, 2, 1]]\n");
  joined->halfPrecision();
  const LayerValue list = LayerValue::list({x, x});
  EXPECT_EQ(joined->forward(list).tensor().scalar_type(), torch::kHalf);
  EXPECT_EQ(list.items()[0].tensor().scalar_type(), torch::kHalf);
  // Weights loaded later are rounded again.
  auto plain = build(kFusable);
  test::randomiseBatchNorms(*plain);
  save_model(dir_.path(), *plain, "full");
  {
    test::StdoutCapture quiet;
    // The model was switched to half before this load. The values read from the file are full
    // precision, so the rounding has to be applied as part of loading.
    m->load(dir_.path() / "checkpoint_full.pth", "cpu");
  }
  const auto full = state_dict(*plain), loaded = state_dict(*m);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!loaded[i].second.is_floating_point()) continue;
    EXPECT_TRUE(torch::equal(loaded[i].second, full[i].second.to(torch::kHalf).to(torch::kFloat32))) << loaded[i].first;
  }
}

// A profile runs the layers one by one, so it widens half inputs as forward
// does: LibTorch has no half max pooling or convolution on the CPU.
TEST_F(BaseModelTest, ProfileOfAHalfNetworkOnTheCpuStandIn) {
  torch::manual_seed(29);
  auto m = build(
      "forwards: [[s]]\ns:\n  - [0, -1, Concat, [1]]\n  - [1, -1, nn.Conv2d, [6, 4, 3]]\n"
      "  - [2, -1, nn.MaxPool2d, [2]]\n");
  m->eval();
  // Two inputs of 3 channels are joined to the 6 channels the convolution expects.
  const std::vector<std::vector<std::int64_t>> shapes = {{1, 3, 11, 7}, {1, 3, 11, 7}};
  ModelProfile plain;
  {
    test::StdoutCapture quiet;
    plain = m->profile(shapes);
  }
  m->halfPrecision();
  const torch::Tensor x = torch::randn({1, 3, 11, 7}).to(torch::kHalf);
  const LayerValue given = LayerValue::list({x, x});
  // Runs once with the caller's half tensors and once with inputs made from the shapes, since both
  // ways must end in float32 before the first layer runs.
  for (const auto& input : {std::optional<LayerValue>(given), std::optional<LayerValue>()}) {
    test::StdoutCapture out;
    ModelProfile half;
    ASSERT_NO_THROW(half = m->profile(shapes, input)) << out.text();
    EXPECT_EQ(half.params, plain.params);
    EXPECT_NE(out.text().find("MaxPool2d"), std::string::npos) << out.text();
  }
  // The caller's list keeps its half tensors.
  EXPECT_EQ(given.items()[0].tensor().scalar_type(), torch::kHalf);
}

TEST_F(BaseModelTest, FuseReachesNestedUnitsAndCountingSeesTheResult) {
  auto m = build(kFusable);
  // Counts afresh on each call, so the same lambda serves before and after fusing.
  auto count = [&] {
    test::StdoutCapture out;
    m->count_conv_bn_layers();
    return out.text();
  };
  // Conv: 1+1; RepConv: 2+2; RepConv2 (skip): 3 convs + 3 BN + skip; DWConv 1+1; last Conv: 1+0.
  EXPECT_EQ(count(), "Conv2d: 8, BatchNorm2d: 8\n");
  {
    test::StdoutCapture quiet;
    m->fuse();
  }
  // Each of the five units ends as one convolution. The last Conv had no normalisation to begin
  // with and counts unchanged.
  EXPECT_EQ(count(), "Conv2d: 5, BatchNorm2d: 0\n");
  {
    test::StdoutCapture again;
    // A second call finds nothing left to fold and must not fail; it still prints its line, as
    // does a model that never had a unit to fuse.
    m->fuse();
    EXPECT_EQ(again.text(), "Fusing layers... \n");
  }
  auto plain = build("forwards: [[s]]\ns:\n  - [0, -1, nn.Conv2d, [3, 4, 1]]\n");
  test::StdoutCapture out;
  plain->fuse();
  EXPECT_EQ(out.text(), "Fusing layers... \n");
}

}  // namespace
}  // namespace tavixsdk::torchconf
