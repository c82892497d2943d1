/*
 * Exercises four containers: a set kept sorted by a key, a ring of the newest items, an endless
 * cycling range and a pool of reusable ids. Small helpers copy results into plain vectors, so each
 * check compares whole sequences. Single-threaded tests pin down order, duplicates, limits and
 * error texts. For the ring, the range and the pool, further tests share one object between
 * threads and check rules that must hold however the calls interleave.
 */
#include "tavixsdk/vistane/functions/containers.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

using Ints = std::vector<int>;

// Reads through begin() and end(), so the iteration order itself is under test, not just
// membership.
template <typename S>
auto contents(const S& set) {
  return std::vector<typename S::value_type>(set.begin(), set.end());
}

// ---------------------------------------------------------------------------
// SortedSet

template <typename A, typename B>
concept Unitable = requires(const A& a, const B& b) {
  // This only has to compile and is never run. A missing operator| makes the concept false instead
  // of breaking the build.
  a | b;
};

// Items identified by their object (equality is identity), ordered by a
// depth that may change after insertion, as scene items are.
struct Item {
  std::string name;
  double depth = 0;
};
using ItemPtr = std::shared_ptr<Item>;
ItemPtr item(std::string name, double depth) {
  return std::make_shared<Item>(Item{std::move(name), depth});
}
// Comparing names instead of pointers makes a failed order check readable.
std::vector<std::string> names(const std::vector<ItemPtr>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->name);
  return out;
}
double depthOf(const ItemPtr& i) { return i->depth; }

// A subclass as the render group is one: operators and copy build it.
class DepthGroup : public SortedSet<ItemPtr, double, DepthGroup> {
 public:
  // The KeyFunc parameter is accepted and dropped, so a DepthGroup sorts by depthOf whatever key
  // is passed in.
  explicit DepthGroup(const std::vector<ItemPtr>& items = {}, KeyFunc = {})
      : SortedSet(items, depthOf) {}
};

TEST(SortedSet, ConstructionSortsDistinctItems) {
  const SortedSet<int> empty;
  EXPECT_TRUE(contents(empty).empty());
  EXPECT_EQ(empty.repr(), "SortedSet([])");

  const SortedSet<int> s({3, 1, 2, 3});
  EXPECT_EQ(contents(s), (Ints{1, 2, 3}));
  EXPECT_EQ(s.repr(), "SortedSet([1, 2, 3])");
  EXPECT_TRUE(s.contains(2));
  EXPECT_FALSE(s.contains(4));

  // Sorting is ascending by key, not by value: keys -3, -2 and -1 give 3, 2, 1, and the repeated 3
  // is dropped.
  const SortedSet<int> negated({3, 1, 2, 3}, [](const int& v) { return -v; });
  EXPECT_EQ(contents(negated), (Ints{3, 2, 1}));

  EXPECT_EQ((SortedSet<std::string>({"b", "a"}).repr()), "SortedSet(['a', 'b'])");
}

TEST(SortedSet, AddKeepsOrderAndSkipsPresentItems) {
  SortedSet<int> s({1, 2, 3});
  s.add(2);
  EXPECT_EQ(contents(s), (Ints{1, 2, 3}));
  s.add(0);
  EXPECT_EQ(contents(s), (Ints{0, 1, 2, 3}));
}

TEST(SortedSet, AddIsStableAndResortsChangedKeys) {
  // Equal depths do not make items equal: a and b both have depth 1 and both stay, in the order
  // they were added.
  SortedSet<ItemPtr, double> s(std::vector<ItemPtr>{}, depthOf);
  const auto a = item("a", 1);
  const auto b = item("b", 1);
  s.add(a);
  s.add(b);
  EXPECT_EQ(names(s.items()), (std::vector<std::string>{"a", "b"}));

  b->depth = 2;
  a->depth = 3;  // stale until the next sort
  s.add(a);      // present: changes nothing, not even the stale order
  EXPECT_EQ(names(s.items()), (std::vector<std::string>{"a", "b"}));
  // A new item triggers a full sort with the depths as they are now: b at 2, a at 3, c at 5. Only
  // inserting c at its place would have left a before b.
  s.add(item("c", 5));
  EXPECT_EQ(names(s.items()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(SortedSet, RemoveClearAndUpdate) {
  SortedSet<int> s({1, 2, 3});
  // Removing an absent item does nothing and raises no error.
  s.remove(7);
  s.remove(2);
  EXPECT_EQ(contents(s), (Ints{1, 3}));

  // update replaces the contents instead of merging: 1 and 3 are gone afterwards.
  s.update({7, 5});
  EXPECT_EQ(contents(s), (Ints{5, 7}));
  s.update({});
  EXPECT_TRUE(contents(s).empty());

  SortedSet<int> keyed({1, 2}, [](const int& v) { return -v; });
  keyed.clear();
  keyed.add(1);
  keyed.add(2);
  EXPECT_EQ(contents(keyed), (Ints{2, 1}));  // the key function stays
}

TEST(SortedSet, CopyIsIndependentAndKeepsClassAndKey) {
  DepthGroup group;
  const auto near = item("near", 1);
  const auto far = item("far", 9);
  group.add(far);
  group.add(near);
  DepthGroup copy = group.copy();
  EXPECT_EQ(names(copy.items()), (std::vector<std::string>{"near", "far"}));
  // Adding to the copy must leave the group at two items, and "mid" lands between depths 1 and 9
  // because the copy still sorts by depth.
  copy.add(item("mid", 5));
  EXPECT_EQ(group.items().size(), 2u);
  EXPECT_EQ(names(copy.items()), (std::vector<std::string>{"near", "mid", "far"}));
  EXPECT_EQ(copy.items()[0], near);  // the items themselves are shared
}

TEST(SortedSet, Operators) {
  const SortedSet<int> s13({1, 3});
  EXPECT_EQ(contents(s13 | Ints{2, 3}), (Ints{1, 2, 3}));
  EXPECT_EQ(contents(s13), (Ints{1, 3}));

  const SortedSet<int> s123({1, 2, 3});
  EXPECT_EQ(contents(s123 & std::set<int>{2, 3, 4}), (Ints{2, 3}));
  EXPECT_EQ(contents(s123 | SortedSet<int>({5, 0})), (Ints{0, 1, 2, 3, 5}));

  SortedSet<int> grown({1, 2, 3});
  SortedSet<int>& same = (grown |= std::set<int>{2, 3, 4});
  EXPECT_EQ(&same, &grown);
  EXPECT_EQ(contents(grown), (Ints{1, 2, 3, 4}));
  // The right operand is the set's own items, so the union must not disturb its source while it
  // reads it.
  grown |= grown.items();
  EXPECT_EQ(contents(grown), (Ints{1, 2, 3, 4}));
  // The in-place operators return the set itself, and intersecting with an empty list empties it.
  EXPECT_EQ(&(grown &= Ints{}), &grown);
  EXPECT_TRUE(contents(grown).empty());

  // The left operand's key decides the order of every result.
  const SortedSet<int> down({1, 2, 3}, [](const int& v) { return -v; });
  const SortedSet<int> up({2, 3, 4});
  // Both intersections hold 2 and 3. With the negated key of down on the left they come out as 3,
  // 2; with up on the left, as 2, 3.
  EXPECT_EQ(contents(down & up), (Ints{3, 2}));
  EXPECT_EQ(contents(up & down), (Ints{2, 3}));

  // Union takes only a list or a sorted set.
  static_assert(!Unitable<SortedSet<int>, std::set<int>>);
  static_assert(Unitable<SortedSet<int>, Ints>);
}

TEST(SortedSet, OperatorsOnSubclassBuildTheSubclass) {
  const auto a = item("a", 3);
  const auto b = item("b", 1);
  DepthGroup group;
  group.add(a);
  // The result can initialise a DepthGroup, and b at depth 1 is sorted ahead of a at depth 3
  // although it was added later.
  DepthGroup merged = group | std::vector<ItemPtr>{b};
  EXPECT_EQ(names(merged.items()), (std::vector<std::string>{"b", "a"}));
  group |= std::vector<ItemPtr>{b, a};
  EXPECT_EQ(names(group.items()), (std::vector<std::string>{"b", "a"}));
}

// ---------------------------------------------------------------------------
// CircularBuffer

TEST(CircularBuffer, KeepsNewestItems) {
  // A new ring already holds one empty entry, which is why get() gives nullopt here instead of
  // throwing. Seven puts into five places push out that entry and then 1 and 2, leaving 3 to 7.
  CircularBuffer<int> ring(5);
  EXPECT_EQ(ring.size(), 5u);
  EXPECT_EQ(ring.get(), std::nullopt);
  for (int i = 1; i <= 7; ++i) ring.put(i);
  EXPECT_EQ(ring.get(), 7);
  EXPECT_EQ(ring.get(), 7);  // get removes nothing
  EXPECT_EQ(ring.buffer(), (std::vector<std::optional<int>>{3, 4, 5, 6, 7}));

  ring.clear();
  EXPECT_EQ(ring.get(), std::nullopt);
  // Clearing goes back to the starting state, one empty entry, not to zero entries.
  EXPECT_EQ(ring.buffer().size(), 1u);
}

TEST(CircularBuffer, EmptyEntryCountsAgainstCapacity) {
  CircularBuffer<std::string> two(2);
  two.put("x");
  EXPECT_EQ(two.buffer(), (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
  two.put("y");  // drops the empty entry
  EXPECT_EQ(two.buffer(), (std::vector<std::optional<std::string>>{"x", "y"}));

  CircularBuffer<int> one(1);
  one.put(1);
  one.put(2);
  EXPECT_EQ(one.buffer(), (std::vector<std::optional<int>>{2}));
}

TEST(CircularBuffer, SizeZeroAndNegative) {
  // With capacity zero not even the empty entry fits, so put and clear have no effect and get()
  // has nothing to return. This is the case where reading throws.
  CircularBuffer<int> none(0);
  none.put(1);
  none.clear();
  EXPECT_THROW_MSG(none.get(), std::out_of_range, "deque index out of range");
  EXPECT_THROW_MSG(CircularBuffer<int>(-1), std::invalid_argument, "size must be non-negative");
  static_assert(!std::is_constructible_v<CircularBuffer<int>, double>);
}

TEST(CircularBuffer, HoldsFrameHandlesNotCopies) {
  CircularBuffer<cv::Mat> ring(5);
  cv::Mat frame(2, 2, CV_8UC1, cv::Scalar(7));
  ring.put(frame);
  // Equal data pointers show that the ring shares the frame's pixel memory. Writing into the frame
  // later would also change the stored one.
  EXPECT_EQ(ring.get()->data, frame.data);
}

// A grab thread puts numbered frames while a reader gets and clears: every
// get is the empty entry or a whole item, and never older than one it saw
// before unless a clear came in between.
TEST(CircularBuffer, ConcurrentPutGetClear) {
  // Each item is eight copies of one number, so a half-written item would show up as a front that
  // differs from its back.
  CircularBuffer<std::vector<int>> ring(5);
  constexpr int kItems = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ring.put(std::vector<int>(8, i));
    done = true;
  });
  int last = -1;
  int reads = 0;
  // At least 100 reads are made even if the producer finishes first, so the clear on the 97th read
  // always gets its turn.
  while (!done || reads < 100) {
    const auto got = ring.get();
    if (got) {
      ASSERT_EQ(got->size(), 8u);
      ASSERT_EQ(got->front(), got->back());
      ASSERT_GE(got->front(), last);
      // last and reads belong to the reading thread alone, so only done has to be atomic.
      last = got->front();
    }
    if (++reads % 97 == 0) {
      ring.clear();
      last = -1;
    }
  }
  // The join must come before the final put; otherwise a late item from the producer could be the
  // newest one.
  producer.join();
  ring.put(std::vector<int>(8, kItems));
  EXPECT_EQ(ring.get()->front(), kItems);
}

// ---------------------------------------------------------------------------
// LoopRange

std::vector<std::int64_t> take(LoopRange& range, int n) {
  // n must be at least 1, because the count is tested after a value has been stored and the range
  // itself never ends.
  std::vector<std::int64_t> out;
  for (const auto v : range) {
    out.push_back(v);
    // Leaving the loop here skips the iterator's increment, so the range moves on by exactly n
    // values. The test of a second loop depends on that.
    if (static_cast<int>(out.size()) == n) break;
  }
  return out;
}

TEST(LoopRange, CyclesBackToStartExactly) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::int64_t start, end, step;
    V expected;
  };
  // Passing the end returns to start itself, without carrying the excess over: 0, 2, 4 and then 6
  // is past 5, so 0 follows and not 1. A step of zero or below acts as 1, and an end not above
  // start repeats start for ever.
  const Case cases[] = {
      {0, 5, 2, {0, 2, 4, 0, 2, 4, 0}}, {0, 5, 3, {0, 3, 0, 3}}, {0, 3, 0, {0, 1, 2, 0}},
      {0, 3, -2, {0, 1, 2, 0}},         {4, 4, 1, {4, 4, 4}},    {7, 3, 1, {7, 7, 7}},
      {-3, 0, 1, {-3, -2, -1, -3}},
  };
  for (const auto& c : cases) {
    LoopRange range(c.start, c.end, c.step);
    EXPECT_EQ(take(range, static_cast<int>(c.expected.size())), c.expected)
        << c.start << " " << c.end << " " << c.step;
  }
  LoopRange units(0, 32);
  EXPECT_EQ(units.step(), 1);
  const auto first = take(units, 33);
  EXPECT_EQ(first[31], 31);
  EXPECT_EQ(first[32], 0);
}

TEST(LoopRange, SecondLoopContinues) {
  LoopRange range(0, 5);
  EXPECT_EQ(take(range, 3), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(take(range, 3), (std::vector<std::int64_t>{3, 4, 0}));
  // current() is the value the next call will hand out: six were taken (0, 1, 2, 3, 4, 0), so 1 is
  // next.
  EXPECT_EQ(range.current(), 1);
}

TEST(LoopRange, OnlyIntegers) {
  static_assert(std::is_constructible_v<LoopRange, int, long, short>);
  static_assert(!std::is_constructible_v<LoopRange, double, int>);
  // bool has to be excluded explicitly, since C++ counts it as an integral type.
  static_assert(!std::is_constructible_v<LoopRange, int, int, bool>);
}

TEST(LoopRange, HugeStepWrapsInsteadOfOverflowing) {
  // From max - 1 a further step of max - 1 does not fit in 64 bits. The range has to notice this
  // before adding, because signed overflow is undefined, and go back to 0.
  LoopRange range(0, std::numeric_limits<std::int64_t>::max(),
                  std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(range.next(), 0);
  EXPECT_EQ(range.next(), std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(range.next(), 0);
}

// Threads drawing texture units together: the values taken are exactly those
// of the cycle run one call after the other.
TEST(LoopRange, ConcurrentCallersShareOneCycle) {
  LoopRange units(0, 32);
  constexpr int kThreads = 4;
  // Each thread takes a whole number of cycles: 4 x 8000 = 32000 values over 32 units, so each
  // unit comes up exactly 1000 times and the range ends back at 0.
  constexpr int kPerThread = 32 * 250;
  // One vector per thread, sized before the threads start, so the results need no lock and the
  // range is the only shared state.
  std::vector<std::vector<std::int64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        taken[static_cast<std::size_t>(t)].push_back(units.next());
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::int64_t, int> counts;
  for (const auto& values : taken) {
    for (const auto v : values) ++counts[v];
  }
  ASSERT_EQ(counts.size(), 32u);
  for (const auto& [unit, n] : counts) EXPECT_EQ(n, kThreads * kPerThread / 32) << unit;
  EXPECT_EQ(units.current(), 0);
}

// ---------------------------------------------------------------------------
// NumberPool

std::vector<std::int64_t> draw(NumberPool& pool, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(pool.gen_num());
  return out;
}

TEST(NumberPool, HandsOutSmallestFreeId) {
  // The bound is inclusive: a pool of 3 holds the four ids 0 to 3, and a pool of 0 holds just the
  // id 0.
  NumberPool pool(3);
  EXPECT_EQ(draw(pool, 4), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_THROW_MSG(pool.gen_num(), std::runtime_error, "No more numbers available");
  EXPECT_EQ(pool.available(), 0u);

  NumberPool single(0);
  EXPECT_EQ(single.gen_num(), 0);
  // A negative bound is no error at construction; the pool is simply empty and fails at the first
  // draw.
  NumberPool empty(-4);
  EXPECT_THROW_MSG(empty.gen_num(), std::runtime_error, "No more numbers available");
}

TEST(NumberPool, ReturnedIdsComeBackSmallestFirst) {
  NumberPool pool(5);
  draw(pool, 3);
  pool.free_num(1);
  // The freed 1 is handed out before the untouched 3; 0 and 2 are still held.
  EXPECT_EQ(draw(pool, 2), (std::vector<std::int64_t>{1, 3}));

  NumberPool other(5);
  draw(other, 2);
  other.free_num(1);
  other.free_num(0);
  EXPECT_EQ(draw(other, 2), (std::vector<std::int64_t>{0, 1}));
}

TEST(NumberPool, FreeNumChecksNothing) {
  NumberPool pool(2);
  draw(pool, 3);
  pool.free_num(1);
  pool.free_num(1);
  // An id freed twice is in the pool twice, so two holders can get the same number. Callers must
  // free each id exactly once.
  EXPECT_EQ(draw(pool, 2), (std::vector<std::int64_t>{1, 1}));

  NumberPool labels(2000);
  // Numbers outside the pool's range are accepted and take their place by size: -1 comes out
  // first, and 5000 only after all of 0 to 2000.
  pool.free_num(-1);
  EXPECT_EQ(pool.gen_num(), -1);
  labels.free_num(5000);
  EXPECT_EQ(draw(labels, 2001).back(), 2000);
  EXPECT_EQ(labels.gen_num(), 5000);
}

TEST(NumberPool, FreeAllRestoresTheFullPool) {
  NumberPool pool(3);
  draw(pool, 3);
  pool.free_num(99);
  pool.free_all();
  EXPECT_EQ(draw(pool, 4), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_THROW(pool.gen_num(), std::runtime_error);  // 99 is gone
  pool.free_all();
  // A second call in a row adds nothing: the pool is rebuilt as 0 to 3, not extended.
  pool.free_all();
  EXPECT_EQ(pool.available(), 4u);
}

TEST(NumberPool, OnlyIntegers) {
  static_assert(std::is_constructible_v<NumberPool, int>);
  static_assert(!std::is_constructible_v<NumberPool, double>);
  static_assert(!std::is_constructible_v<NumberPool, bool>);
}

// Items created and destroyed on several threads: no id is ever held twice.
TEST(NumberPool, ConcurrentTakeAndReturn) {
  NumberPool pool(2000);
  constexpr int kThreads = 4;
  // One counter per id from 0 to 2000. A thread that draws an id and finds its counter above zero
  // has caught another holder.
  std::atomic<int> held[2001] = {};
  std::atomic<bool> duplicate{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      for (int round = 0; round < 2000; ++round) {
        const auto id = pool.gen_num();
        if (held[id].fetch_add(1) != 0) duplicate = true;
        mine.push_back(id);
        // Each thread holds at most 21 ids at a time, 84 for all four, so the pool of 2001 cannot
        // run dry during the test.
        if (mine.size() > 20) {
          // The counter must drop before the id goes back. In the other order another thread could
          // draw the id while its counter is still 1 and report a duplicate that never happened.
          held[mine.front()].fetch_sub(1);
          pool.free_num(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (const auto id : mine) {
        held[id].fetch_sub(1);
        pool.free_num(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(pool.available(), 2001u);
  EXPECT_EQ(pool.gen_num(), 0);
}

}  // namespace
}  // namespace tavixsdk::vistane
