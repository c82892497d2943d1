/*
 * Checks helpers that limit how often something is built or run, and one that picks a function by
 * an object's class. singleton and multiton keep their instances per class for the whole process,
 * so counters in the test classes reveal how many constructions took place. call_once keeps its
 * record per object and method. dispatchmethod starts with a default function and answers with the
 * entry of the closest registered class.
 */
#include "tavixsdk/vistane/functions/decorators.h"

#include <stdexcept>
#include <string>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

// Each test uses its own classes: the instances live for the whole process.
struct Config {
  static inline int constructed = 0;
  explicit Config(int v) : value(v) { ++constructed; }
  int value;
};

TEST(Singleton, LaterArgumentsAreIgnored) {
  Config& first = singleton<Config>(1);
  Config& second = singleton<Config>(2L);  // other argument types, same instance
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.value, 1);
  EXPECT_EQ(Config::constructed, 1);
}

struct Flaky {
  static inline int attempts = 0;
  // Throws on the first attempt only, so a later success proves that the helper tried again.
  Flaky() {
    if (++attempts == 1) throw std::runtime_error("not yet");
  }
};

TEST(Singleton, FailedConstructionStoresNothing) {
  EXPECT_THROW(singleton<Flaky>(), std::runtime_error);
  singleton<Flaky>();
  EXPECT_EQ(Flaky::attempts, 2);
}

struct Worker {
  explicit Worker(int v) : value(v) {}
  int value;
};

TEST(Multiton, FirstInstanceOnceTheBoundIsReached) {
  Worker& a = multiton<Worker, 2>(1);
  Worker& b = multiton<Worker, 2>(short{2});
  EXPECT_NE(&a, &b);
  // With a bound of 2, the third and later calls construct nothing and return the first instance,
  // not the latest. Their arguments are dropped, and calls with int, short and double share one
  // list.
  EXPECT_EQ(&(multiton<Worker, 2>(3)), &a);
  EXPECT_EQ(&(multiton<Worker, 2>(4.0)), &a);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 2);
}

struct Never {
  static inline int constructed = 0;
  Never() { ++constructed; }
};

TEST(Multiton, BoundZeroNeverConstructs) {
  // With a bound of zero nothing may be built and there is no first instance to fall back on, so
  // the call throws.
  EXPECT_THROW_MSG((multiton<Never, 0>()), std::out_of_range, "list index out of range");
  EXPECT_EQ(Never::constructed, 0);
}

struct OnceItem {
  // The record travels with the object: a second OnceItem runs both methods again.
  CalledOnce _called_once;
  int init_runs = 0;
  int setup_runs = 0;
  bool fail = false;
  int init(int v) {
    ++init_runs;
    return v * 2;
  }
  void setup() {
    ++setup_runs;
    if (fail) throw std::runtime_error("setup failed");
  }
};

TEST(CallOnce, OncePerMethodAndObject) {
  OnceItem item;
  EXPECT_EQ(call_once<&OnceItem::init>(item, 4), 8);
  // The result is optional: the first call gives 4 * 2 = 8, and a skipped call gives nullopt
  // instead of repeating the 8.
  EXPECT_EQ(call_once<&OnceItem::init>(item, 5), std::nullopt);
  call_once<&OnceItem::setup>(item);
  call_once<&OnceItem::setup>(item);
  EXPECT_EQ(item.init_runs, 1);
  EXPECT_EQ(item.setup_runs, 1);

  OnceItem other;
  EXPECT_EQ(call_once<&OnceItem::init>(other, 1), 2);
  call_once<&OnceItem::setup>(other);
  EXPECT_EQ(other.setup_runs, 1);
}

TEST(CallOnce, FailedRunIsNotRecorded) {
  OnceItem item;
  item.fail = true;
  EXPECT_THROW(call_once<&OnceItem::setup>(item), std::runtime_error);
  item.fail = false;
  call_once<&OnceItem::setup>(item);
  call_once<&OnceItem::setup>(item);
  // Two runs are counted, the one that threw and the one that succeeded; the third call is
  // skipped.
  EXPECT_EQ(item.setup_runs, 2);
}

// A small class tree: Shape <- Polygon <- Square, Shape <- Circle.
struct Shape {
  // A virtual member makes Shape polymorphic, without which the run-time class could not be found
  // through a Shape reference.
  virtual ~Shape() = default;
};
struct Polygon : Shape {};
struct Square : Polygon {};
struct Circle : Shape {};
struct Ellipse : Circle {};

TEST(DispatchMethod, NearestRegisteredClassAnswers) {
  dispatchmethod<Shape, std::string(int)> describe(
      [](const Shape&, int n) { return "shape " + std::to_string(n); });
  EXPECT_EQ(describe(Square(), 1), "shape 1");  // nothing registered: the default

  describe.register_<Polygon>([](const Shape&, int n) { return "polygon " + std::to_string(n); });
  describe.register_<Circle>([](const Shape&, int) { return std::string("circle"); });
  const Square square;
  const Shape& as_shape = square;
  EXPECT_EQ(describe(as_shape, 2), "polygon 2");  // the run-time class decides
  // Ellipse has no entry of its own, so its base Circle answers. The two-step path to the default
  // on Shape is longer.
  EXPECT_EQ(describe(Ellipse(), 0), "circle");
  EXPECT_EQ(describe(Shape(), 3), "shape 3");

  // A more derived class registered later comes before its base.
  describe.register_<Square>([](const Shape&, int) { return std::string("square"); });
  EXPECT_EQ(describe(square, 0), "square");
  EXPECT_EQ(describe(Polygon(), 4), "polygon 4");

  // Entering a class again replaces its implementation.
  describe.register_<Circle>([](const Shape&, int) { return std::string("round"); });
  EXPECT_EQ(describe(Ellipse(), 0), "round");
  // func() returns the default function itself, bypassing the lookup even for a Circle that has an
  // entry.
  EXPECT_EQ(describe.func()(Circle(), 5), "shape 5");
}

TEST(DispatchMethod, RegisterHandsTheImplementationBack) {
  dispatchmethod<Shape, int()> count([](const Shape&) { return 0; });
  const auto impl = count.register_<Circle>([](const Shape&) { return 7; });
  EXPECT_EQ(impl(Circle()), 7);
  EXPECT_EQ(count(Ellipse()), 7);
  // dispatch only chooses the function and leaves the call to the caller. Square has no registered
  // class above it here, so the default returns 0.
  EXPECT_EQ(count.dispatch(Square())(Square()), 0);
}

}  // namespace
}  // namespace tavixsdk::vistane
