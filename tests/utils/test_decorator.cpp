/*
 * Pins down how singleton, infer_singleton and the deprecation helpers treat repeated calls.
 * singleton keeps one object per class and constructs it anew on each call, while infer_singleton
 * keeps one object per distinct argument list and constructs it once. Small types with static
 * counters show how often a constructor ran. The deprecation tests install a WarningRecorder,
 * which collects the category, text and line of each warning until it is destroyed.
 */
#include "tavixsdk/utils/decorator.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

struct Config {
  explicit Config(int v = 0) : value(v) { ++inits; }
  int value;
  static inline int inits = 0;
};
struct DerivedConfig : Config {
  using Config::Config;
};

TEST(Singleton, EveryConstructionReinitialisesTheOneInstance) {
  // Other tests construct Config too, so the counter is reset before counting.
  Config::inits = 0;
  Config& first = singleton<Config>(1);
  Config& second = singleton<Config>(2);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(Config::inits, 2);
  // The reference taken before the second call sees the new value, since both name the same
  // object.
  EXPECT_EQ(first.value, 2);
}

// One instance per class, whatever form the arguments take.
TEST(Singleton, EveryArgumentFormReachesTheSameInstance) {
  // Local to this test, so no other test can have touched its instance.
  struct Counted {
    explicit Counted(int v = 0) : value(v) {}
    int value;
  };
  int variable = 5;
  const int constant = 6;
  Counted& from_lvalue = singleton<Counted>(variable);
  Counted& from_const = singleton<Counted>(constant);
  Counted& from_literal = singleton<Counted>(2);
  Counted& from_rvalue = singleton<Counted>(std::move(variable));
  Counted& from_nothing = singleton<Counted>();
  for (Counted* other : {&from_const, &from_literal, &from_rvalue, &from_nothing}) {
    EXPECT_EQ(other, &from_lvalue);
  }
  EXPECT_EQ(from_lvalue.value, 0);  // the last construction's
}

TEST(Singleton, DerivedTypeHasItsOwnInstance) {
  Config& base = singleton<Config>(3);
  DerivedConfig& derived = singleton<DerivedConfig>(4);
  EXPECT_NE(static_cast<void*>(&base), static_cast<void*>(&derived));
  // Constructing the derived instance with 4 must not write through to the base one.
  EXPECT_EQ(base.value, 3);
  EXPECT_EQ(derived.value, 4);
}

struct Engine {
  Engine(int w, int h) : width(w), height(h) { ++constructed; }
  int width;
  int height;
  static inline int constructed = 0;
};

TEST(InferSingleton, EqualArgumentsShareOneInstanceConstructedOnce) {
  Engine::constructed = 0;
  auto a = infer_singleton<Engine>(144, 240);
  auto b = infer_singleton<Engine>(144, 240);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Engine::constructed, 1);
  auto c = infer_singleton<Engine>(144, 241);
  // One differing argument, 241 instead of 240, is enough for a second instance.
  EXPECT_NE(a, c);
  EXPECT_EQ(Engine::constructed, 2);
}

struct Named {
  explicit Named(std::string n) : name(std::move(n)) { ++built; }
  std::string name;
  static inline int built = 0;
};

// Equal values share one instance however they are passed; the key holds
// the decayed values, so a literal string and a std::string are one key.
TEST(InferSingleton, EqualValuesInAnyArgumentFormShareOneInstance) {
  struct Sized {
    Sized(int w, int h) : width(w), height(h) {}
    int width, height;
  };
  int w = 144, h = 240;
  const int cw = 144, ch = 240;
  const auto a = infer_singleton<Sized>(w, h);
  EXPECT_EQ(infer_singleton<Sized>(144, 240), a);
  EXPECT_EQ(infer_singleton<Sized>(cw, ch), a);
  EXPECT_EQ(infer_singleton<Sized>(std::move(w), h), a);
  EXPECT_EQ(infer_singleton<Sized>(cw, 240), a);
  EXPECT_NE(infer_singleton<Sized>(240, 144), a);

  const std::string name = "Ölmotor";
  const auto n = infer_singleton<Named>(name);
  // The literal is compared by its text, not by its address, so it finds the instance made from
  // name.
  EXPECT_EQ(infer_singleton<Named>("Ölmotor"), n);
  EXPECT_EQ(infer_singleton<Named>(std::string("Ölmotor")), n);
  EXPECT_EQ(Named::built, 1);
}

TEST(InferSingleton, ArgumentOrderCounts) {
  // Keyed by the ordered arguments: swapped sizes are a different engine.
  auto a = infer_singleton<Engine>(96, 160);
  auto b = infer_singleton<Engine>(160, 96);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->width, 96);
  EXPECT_EQ(b->width, 160);
}

struct Flaky {
  explicit Flaky(const std::string& name) {
    // Counted before the throw, so the first attempt fails and the second, seeing 2, succeeds.
    ++attempts;
    if (attempts == 1) throw std::runtime_error("init failed: " + name);
  }
  static inline int attempts = 0;
};

TEST(InferSingleton, FailedConstructionStoresNothing) {
  EXPECT_THROW_MSG(infer_singleton<Flaky>(std::string("x")), std::runtime_error, "init failed: x");
  // The same argument has to run the constructor again: the failed attempt must not have left an
  // entry behind.
  auto ok = infer_singleton<Flaky>(std::string("x"));
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(Flaky::attempts, 2);
  EXPECT_EQ(infer_singleton<Flaky>(std::string("x")), ok);
  // Still 2, because the third request was served by the stored instance.
  EXPECT_EQ(Flaky::attempts, 2);
}

class WarningRecorder {
 public:
  WarningRecorder() {
    // The handler captures this, so the recorder must stay in place while it is installed.
    previous_ = setWarningHandler([this](WarningCategory c, const std::string& text,
                                         const std::source_location& where) {
      categories.push_back(c);
      texts.push_back(text);
      lines.push_back(where.line());
    });
  }
  // Puts the previous handler back; otherwise later warnings would be written into a destroyed
  // recorder.
  ~WarningRecorder() { setWarningHandler(std::move(previous_)); }
  std::vector<WarningCategory> categories;
  std::vector<std::string> texts;
  std::vector<unsigned> lines;

 private:
  WarningHandler previous_;
};

TEST(Deprecated, MessageText) {
  struct Case {
    std::optional<std::string> reason;
    const char* text;
  };
  // An empty reason reads like none at all: the full stop that would lead into it is left out as
  // well.
  const Case cases[] = {
      {"Use _cal_force_approx instead", "函数 _cal_force 已弃用。Use _cal_force_approx instead"},
      {std::nullopt, "函数 _cal_force 已弃用"},
      {std::string(), "函数 _cal_force 已弃用"},
  };
  for (const auto& c : cases) EXPECT_EQ(deprecationMessage("_cal_force", c.reason), c.text);
}

TEST(Deprecated, EveryCallWarnsThenRunsUnchanged) {
  WarningRecorder recorder;
  auto add = deprecated{"Use plus instead"}("add", [](int a, int b) { return a + b; });
  EXPECT_EQ(add(1, 2), 3);
  EXPECT_EQ(add(2, 2), 4);
  EXPECT_EQ(add(3, 2), 5);
  // Three calls give three warnings; repeats are not suppressed.
  ASSERT_EQ(recorder.texts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.categories[i], WarningCategory::Deprecation);
    EXPECT_EQ(recorder.texts[i], "函数 add 已弃用。Use plus instead");
  }
}

TEST(Deprecated, ErrorsPassThroughAfterTheWarning) {
  WarningRecorder recorder;
  auto fail = deprecated{}("fail", [] { throw std::logic_error("inner"); });
  EXPECT_THROW_MSG(fail(), std::logic_error, "inner");
  // The warning goes out before the wrapped call, so it is recorded although that call throws.
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_EQ(recorder.texts[0], "函数 fail 已弃用");
}

// The default argument is evaluated where oldOperation is called, so it carries the caller's line
// into the warning.
void oldOperation(const std::source_location& caller = std::source_location::current()) {
  warnDeprecated("oldOperation", "reason", caller);
}

TEST(Deprecated, WarningPointsAtTheCaller) {
  WarningRecorder recorder;
  // The + 1 stands for the line right below, so nothing may come between this line and the call.
  const unsigned line = std::source_location::current().line() + 1;
  oldOperation();
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(recorder.lines[0], line);
}

}  // namespace
}  // namespace tavixsdk::utils
