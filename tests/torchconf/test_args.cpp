#include "tavixsdk/torchconf/args.h"

#include <string>
#include <vector>

#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::torchconf {
namespace {

using utils::Value;
namespace A = accepts;

// Signatures shaped like the layers' (the binder sees only these).
Signature convLike() {
  return Signature::init(
      "Conv", {Param::required("c1", A::Int), Param::required("c2", A::Int),
               Param::required("kernel_size", A::Int | A::IntPair), Param::optional("stride", A::Int | A::IntPair, 1),
               Param::optional("padding", A::Int | A::IntPair | A::None, Value()),
               Param::optional("use_batchnorm", A::Bool, true), Param::optional("activation", A::Any, "leakyrelu"),
               Param::optional("groups", A::Int, 1), Param::optional("dilation", A::Int, 1),
               Param::optional("padding_mode", A::Text, "zeros")});
}

const char* kPythonClasses =
    "class Conv:\n"
    "    def __init__(self, c1, c2, kernel_size, stride=1, padding=None, use_batchnorm=True,\n"
    "                 activation='leakyrelu', groups=1, dilation=1, padding_mode='zeros'): pass\n"
    "class Mux:\n"
    "    def __init__(self): pass\n"
    "class Slice:\n"
    "    def __init__(self, start, stop, step=1): pass\n"
    "class BaseLayer:\n"
    "    @staticmethod\n"
    "    def init(base_model, sub_module, id, input_id, layer_type, args): pass\n";

struct ArityCase {
  std::string call;  // Python: Conv, Mux, Slice or BaseLayer.init
  Value positional;
  Value named;
};

Signature signatureFor(const std::string& call) {
  if (call == "Conv") return convLike();
  if (call == "Mux") return Signature::init("Mux", {});
  if (call == "Slice") {
    return Signature::init("Slice", {Param::required("start", A::Int | A::None), Param::required("stop", A::Int | A::None),
                                     Param::optional("step", A::Int | A::None, 1)});
  }
  std::vector<Param> p;
  for (const char* n : {"base_model", "sub_module", "id", "input_id", "layer_type", "args"}) {
    p.push_back(Param::required(n, A::Any));
  }
  return Signature("BaseLayer.init", p, SignatureOptions{false, false, false});
}

std::vector<Value> count(int n) {
  std::vector<Value> v;
  for (int i = 0; i < n; ++i) v.push_back(i + 1);
  return v;
}

TEST(ArgumentBinder, ArityErrorsAreCPythonsTexts) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<ArityCase> cases = {
      {"Conv", Value::list(count(11)), Value::dict()},
      {"Conv", Value::list(count(2)), Value::dict()},
      {"Conv", Value::list(), Value::dict()},
      {"Conv", Value::list(count(1)), Value::dict()},
      {"Conv", Value::list(count(3)), Value::dict({{"c1", 5}})},
      {"Conv", Value::list(count(3)), Value::dict({{"foo", 1}})},
      {"Conv", Value::list(count(1)), Value::dict({{"foo", 1}})},
      {"Conv", Value::list(count(12)), Value::dict({{"c1", 5}})},
      {"Conv", Value::list(count(12)), Value::dict({{"groups", 5}})},
      {"Conv", Value::list(), Value::dict({{"c2", 1}})},
      {"Mux", Value::list(count(1)), Value::dict()},
      {"Mux", Value::list(count(2)), Value::dict()},
      {"Mux", Value::list(), Value::dict({{"x", 1}})},
      {"Slice", Value::list(count(1)), Value::dict()},
      {"Slice", Value::list(count(4)), Value::dict()},
      {"BaseLayer.init", Value::list(count(5)), Value::dict()},
      {"BaseLayer.init", Value::list(count(7)), Value::dict()},
  };
  test::PyOracle oracle;
  for (const auto& c : cases) {
    oracle.add("torch_bytes", {std::string(kPythonClasses) + "try:\n    " + c.call + "(*" +
                                   utils::pyRepr(c.positional) + ", **" + utils::pyRepr(c.named) +
                                   ")\n    out = b'no error'\nexcept TypeError as e:\n    out = str(e).encode()\n"});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.call + utils::pyRepr(c.positional) + utils::pyRepr(c.named));
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    CallArgs call;
    call.positional = c.positional.items();
    for (const auto& [k, v] : c.named.asDict()) call.named.emplace_back(k.asStr(), v);
    EXPECT_THROW_MSG(signatureFor(c.call).bind(call), TypeError, answers[i].bytes);
  }
}

struct KindCase {
  std::string param;
  Value given;
  Value bound;          // None when the call fails
  std::string message;  // the failure's text
};

TEST(ArgumentBinder, ValuesConvertAsPythonUsesThemOrFailNamingTheParameter) {
  const std::vector<KindCase> cases = {
      {"c1", true, 1, ""},
      {"c1", "a", Value(), "Conv.__init__() argument 'c1' must be int, not str"},
      {"c1", 2.5, Value(), "Conv.__init__() argument 'c1' must be int, not float"},
      {"c1", Value(), Value(), "Conv.__init__() argument 'c1' must be int, not NoneType"},
      {"kernel_size", Value::list({3, 5}), Value::tuple({3, 5}), ""},
      {"kernel_size", Value::list({3, true}), Value::tuple({3, 1}), ""},
      {"kernel_size", Value::list({3, 3, 3}), Value(),
       "Conv.__init__() argument 'kernel_size' must be int or a pair of ints, not list"},
      {"kernel_size", Value::list({3, 1.5}), Value(),
       "Conv.__init__() argument 'kernel_size' must be int or a pair of ints, not list"},
      {"padding", Value(), Value(), ""},
      {"padding", "same", Value(), "Conv.__init__() argument 'padding' must be int, a pair of ints or None, not str"},
      {"use_batchnorm", 0, false, ""},
      {"use_batchnorm", "yes", Value(), "Conv.__init__() argument 'use_batchnorm' must be bool, not str"},
      {"padding_mode", 3, Value(), "Conv.__init__() argument 'padding_mode' must be str, not int"},
      {"activation", 5, 5, ""},
      {"activation", Value::dict({{"a", 1}}), Value::dict({{"a", 1}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param + " = " + utils::pyRepr(c.given));
    CallArgs call{{1, 2}, {}};
    if (c.param != "kernel_size") call.named.emplace_back("kernel_size", 3);
    if (c.param == "c1") {
      call.positional[0] = c.given;
    } else {
      call.named.emplace_back(c.param, c.given);
    }
    if (!c.message.empty()) {
      EXPECT_THROW_MSG(convLike().bind(call), TypeError, c.message);
    } else {
      EXPECT_TRUE(identical(convLike().bind(call).value(c.param), c.bound));
    }
  }
  // Reals take ints; an int beyond 64 bits is no int of a layer's.
  Signature scale = Signature::init("Upsample", {Param::optional("scale_factor", A::Float | A::FloatPair | A::None, Value())});
  EXPECT_TRUE(identical(scale.bind({{2}, {}}).value("scale_factor"), Value(2.0)));
  EXPECT_TRUE(identical(scale.bind({{Value::list({2, 1.5})}, {}}).value("scale_factor"), Value::tuple({2.0, 1.5})));
  EXPECT_THROW(convLike().bind({{Value::integer("1180591620717411303424"), 2, 3}, {}}), std::overflow_error);
}

TEST(ArgumentBinder, DefaultsAndVariadicCallsBind) {
  BoundArgs b = convLike().bind({{8, 16, 3}, {{"activation", "relu"}}});
  EXPECT_EQ(b.ints("kernel_size"), std::vector<std::int64_t>{3});
  EXPECT_EQ(b.ints("stride"), std::vector<std::int64_t>{1});
  EXPECT_FALSE(b.optInts("padding"));
  EXPECT_TRUE(b.flag("use_batchnorm"));
  EXPECT_EQ(b.value("activation").asStr(), "relu");
  EXPECT_EQ(b.text("padding_mode"), "zeros");
  Signature any("Identity.__init__", {}, SignatureOptions{true, true, true});
  BoundArgs v = any.bind({{1, "x"}, {{"k", 2}}});
  EXPECT_EQ(v.extraPositional().size(), 2u);
  ASSERT_EQ(v.extraNamed().size(), 1u);
  EXPECT_EQ(v.extraNamed()[0].first, "k");
}

TEST(ArgumentBinder, RowArgumentListsSplitIntoPositionalAndNamedValues) {
  // Maps anywhere give named values, a later one winning; the rest keep order.
  CallArgs c = CallArgs::fromRow(Value::list({Value::dict({{"a", 1}}), 5, Value::dict({{"a", 2}, {"b", 3}})}));
  ASSERT_EQ(c.positional.size(), 1u);
  EXPECT_EQ(c.positional[0], Value(5));
  ASSERT_EQ(c.named.size(), 2u);
  EXPECT_EQ(c.named[0].first, "a");
  EXPECT_EQ(c.named[0].second, Value(2));
  EXPECT_EQ(c.named[1].first, "b");
  CallArgs none = CallArgs::fromRow(Value::list());
  EXPECT_TRUE(none.positional.empty());
  EXPECT_TRUE(none.named.empty());
  EXPECT_THROW_MSG(CallArgs::fromRow(Value()), TypeError, "'NoneType' object is not iterable");
}

TEST(PythonArithmetic, FloorDivisionAndModuloRoundTowardsMinusInfinity) {
  struct Case {
    long long a, b, div, mod;
  };
  for (const Case& c : std::vector<Case>{{-3, 2, -2, 1}, {3, -2, -2, -1}, {-4, 2, -2, 0}, {7, 3, 2, 1}, {-7, -3, 2, -1}}) {
    EXPECT_EQ(floorDiv(c.a, c.b), c.div) << c.a << " // " << c.b;
    EXPECT_EQ(floorMod(c.a, c.b), c.mod) << c.a << " % " << c.b;
  }
  EXPECT_THROW_MSG(floorDiv(1, 0), ZeroDivisionError, "integer division or modulo by zero");
  EXPECT_THROW_MSG(floorMod(1, 0), ZeroDivisionError, "integer modulo by zero");
}

}  // namespace
}  // namespace tavixsdk::torchconf
