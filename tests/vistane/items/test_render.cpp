// Render groups with items that only record what the pass does to them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using Log = std::vector<std::string>;

// Stands in for a drawable item and needs no GL calls: each hook writes a line to a log shared
// with the other items, so the order of calls across items can be compared as one list.
class Fake : public GLGraphicsItem {
 public:
  // The tests fill this by position, as in {"noinit", log, false, true}, so reordering the fields
  // would silently change which hook fails.
  struct Setup {
    std::string name;
    std::shared_ptr<Log> log;
    bool failPaint = false;
    bool failInit = false;
    bool shaderHook = true;
  };
  Fake(Passkey key, Setup setup) : GLGraphicsItem(key), s_(std::move(setup)) {}

  void initializeGL() override {
    // Written before the throw, so that an attempt that fails still shows in the log.
    s_.log->push_back("init " + s_.name);
    if (s_.failInit) throw std::runtime_error("no GL for " + s_.name);
  }
  void paint(Camera&) override {
    s_.log->push_back("paint " + s_.name);
    if (s_.failPaint) throw std::runtime_error("broken " + s_.name);
  }
  void paintWithShader(Camera&, Shader&, const utils::ValueDict& kwargs) override {
    if (!s_.shaderHook) return;  // as if the base's empty hook were kept
    // The number of settings is part of the entry: a pass with one setting gives "shade lit 1".
    s_.log->push_back("shade " + s_.name + " " + std::to_string(kwargs.size()));
  }

 private:
  Setup s_;
};

class RenderGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<Fake> item(const std::string& name, int depth = 0,
                             std::shared_ptr<GLGraphicsItem> parent = nullptr) {
    // Each item gets the fixture's log. An item made directly with create has to be given it too,
    // or its first call would go through a null pointer.
    return GLGraphicsItem::create<Fake>({parent, depth}, Fake::Setup{name, log});
  }
  Log pass(RenderGroup& group, Shader* shader = nullptr, const utils::ValueDict& kwargs = {}) {
    // Emptied in place because the items hold this same vector. The result is a copy, so a later
    // pass does not alter it. Items keep their state between passes, which is why "init" appears
    // only in the first pass that draws them.
    log->clear();
    group.render(*cam, shader, kwargs);
    return *log;
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<Camera> cam = GLGraphicsItem::create<Camera>();
};

// Depth orders the members b (-1), c (0), a (2), and each member's tree is finished before the
// next begins. A child's depth does not compete outside its tree: c1 with -5 still comes after b,
// and c2 with 3 still comes before a.
TEST_F(RenderGroupTest, OrderIsDepthThenTreeAndHiddenItemsAreSkippedAlone) {
  auto a = item("a", 2);
  auto b = item("b", -1);
  auto c = item("c", 0);
  auto c1 = item("c1", -5, c);   // negative depth: still after its parent
  auto c2 = item("c2", 3, c);
  auto c21 = item("c21", 0, c2);
  RenderGroup group;
  EXPECT_EQ(pass(group), Log{}) << "an empty pass calls nothing";
  group.addItem(a, b, c);
  // A call without items is allowed and changes nothing.
  group.addItem();
  // Each item is initialised right before its own first paint, not all of them ahead of the pass.
  EXPECT_EQ(pass(group), (Log{"init b", "paint b", "init c", "paint c", "init c1", "paint c1",
                              "init c2", "paint c2", "init c21", "paint c21", "init a",
                              "paint a"}));
  // Hidden member with visible children; visible member, hidden child,
  // visible grandchild.
  c->setVisible(false);
  // Hiding c drops its own paint only; c1, c2 and c21 are still drawn.
  EXPECT_EQ(pass(group), (Log{"paint b", "paint c1", "paint c2", "paint c21", "paint a"}));
  c->setVisible(true);
  c2->setVisible(false);
  EXPECT_EQ(pass(group), (Log{"paint b", "paint c", "paint c1", "paint c21", "paint a"}));

  // The walk itself ignores visibility.
  std::vector<std::shared_ptr<GLGraphicsItem>> walked;
  for (const auto& it : group.recursiveItems()) walked.push_back(it);
  // c2 is still hidden at this point and is listed all the same, so a caller of the walk has to
  // check visibility itself.
  EXPECT_EQ(walked, (std::vector<std::shared_ptr<GLGraphicsItem>>{b, c, c1, c2, c21, a}));
}

TEST_F(RenderGroupTest, HiddenParentsChildIsPlacedThroughTheWholeChain) {
  auto root = item("root");
  auto mid = item("mid", 0, root);
  auto leaf = item("leaf", 0, mid);
  root->translate(1, 0, 0);
  mid->translate(0, 2, 0);
  leaf->translate(0, 0, 3);
  mid->setVisible(false);
  RenderGroup group{root};
  EXPECT_EQ(pass(group), (Log{"init root", "paint root", "init leaf", "paint leaf"}));
  // A hidden item is not even initialised, so its set-up waits until it is first drawn.
  EXPECT_FALSE(mid->isInitialized());
  // The three moves add up to (1, 2, 3), the hidden parent's included. The test updates no matrix
  // itself, so the pass must have brought the whole chain up to date.
  EXPECT_EQ(leaf->model_matrix().toTranslation(), Eigen::Vector3d(1, 2, 3));
}

TEST_F(RenderGroupTest, SortingHappensOnAdditionOnly) {
  auto first = item("first", 1);
  auto second = item("second", 1);
  RenderGroup group;
  group.addItem(first, second);
  EXPECT_EQ(pass(group), (Log{"init first", "paint first", "init second", "paint second"}));
  // Now second has depth 0 and first 1, but the group keeps its stored order until a new member
  // arrives.
  second->setDepthValue(0);
  EXPECT_EQ(pass(group), (Log{"paint first", "paint second"})) << "not re-sorted yet";
  group.addItem(first);  // a member: no change, no sort
  EXPECT_EQ(pass(group), (Log{"paint first", "paint second"}));
  auto third = item("third", 5);
  group.addItem(third);
  // Adding third sorts the whole list, so the earlier change of depth takes effect here as well.
  EXPECT_EQ(pass(group), (Log{"paint second", "paint first", "init third", "paint third"}));
  // Removing an item that was never a member is ignored, and the rest of the same call still
  // applies.
  group.removeItem(first, item("stranger"));
  EXPECT_EQ(pass(group), (Log{"paint second", "paint third"}));
  EXPECT_EQ(group.repr(), "RenderGroup([" + second->repr() + ", " + third->repr() + "])");
  EXPECT_EQ(RenderGroup().repr(), "RenderGroup([])");

  // A copy is a render group with the same members and the depth key.
  RenderGroup copy = group.copy();
  copy.addItem(first);
  // The copy has its own list, so adding first leaves the group at two members, but the items
  // themselves are shared: the front is the same object.
  EXPECT_EQ(copy.items().size(), 3u);
  EXPECT_EQ(group.items().size(), 2u);
  EXPECT_EQ(copy.items().front(), second);
}

// The child is reached once through its parent and once as a member, and the group does not filter
// the repeat. Only the item's initialised state keeps the set-up from running twice.
TEST_F(RenderGroupTest, AMemberInsideAnotherMembersTreeIsDrawnTwiceInitialisedOnce) {
  auto parent = item("p");
  auto child = item("k", 0, parent);
  RenderGroup group{parent, child};
  const Log log1 = pass(group);
  EXPECT_EQ(std::count(log1.begin(), log1.end(), "paint k"), 2);
  EXPECT_EQ(std::count(log1.begin(), log1.end(), "init k"), 1);
}

TEST_F(RenderGroupTest, FailuresAreReportedOncePerPassAndThePassGoesOn) {
  auto good = item("good", 1);
  auto bad = GLGraphicsItem::create<Fake>({}, Fake::Setup{"bad", log, true});
  auto noinit = GLGraphicsItem::create<Fake>({nullptr, 2}, Fake::Setup{"noinit", log, false, true});
  RenderGroup group;
  // Added out of order on purpose: depths 0, 1 and 2 put bad first, so good shows that the pass
  // goes on after a failure.
  group.addItem(good, bad, noinit);
  const std::string bar_open = "  ==============================>>\n";
  const std::string bar_close = "  ==============================<<\n";
  const std::string bad_line = "Error while drawing item: " + bad->repr() +
                               ", label: " + std::to_string(bad->label()) + ", shader: None.\n";
  const std::string init_line = "Error while initializing item: " + noinit->repr() +
                                ", label: " + std::to_string(noinit->label()) + ".\n";
  for (int frame = 0; frame < 2; ++frame) {
    // The capture has to begin before the pass, since the messages are printed while it runs.
    test::StdoutCapture out;
    const Log log1 = pass(group);
    const std::string text = out.text();
    if (frame == 0) {
      // After its failed set-up noinit is still painted in the same pass.
      EXPECT_EQ(log1, (Log{"init bad", "paint bad", "init good", "paint good", "init noinit",
                           "paint noinit"}));
      EXPECT_EQ(text, bar_open + bar_close + bad_line + bar_open + bar_close + init_line);
    } else {
      // The set-up that failed is not tried again, so only the paint error is printed in the
      // second pass.
      EXPECT_EQ(log1, (Log{"paint bad", "paint good", "paint noinit"}));
      EXPECT_EQ(text, bar_open + bar_close + bad_line);
    }
  }
}

TEST_F(RenderGroupTest, ShaderPassesReachOnlyItemsWithAGeometryHook) {
  auto lit = item("lit");
  auto plain = GLGraphicsItem::create<Fake>({}, Fake::Setup{"plain", log, false, false, false});
  RenderGroup group{lit, plain};
  // The items' hook ignores the shader it is given, so this one only has to exist for the pass to
  // take the shader path.
  Shader shader(NoCreate);
  utils::ValueDict kwargs;
  kwargs.set(utils::Value(std::string("pass")), utils::Value(std::string("shadow")));
  const Log log1 = pass(group, &shader, kwargs);
  // With a shader the hook replaces paint: lit is shaded once and not painted.
  EXPECT_EQ(std::count(log1.begin(), log1.end(), "shade lit 1"), 1);
  EXPECT_EQ(std::count(log1.begin(), log1.end(), "paint lit"), 0);
  EXPECT_EQ(std::count(log1.begin(), log1.end(), "shade plain 1"), 0);
  // Without a shader the settings are ignored and paint gets the camera.
  const Log log2 = pass(group, nullptr, kwargs);
  EXPECT_EQ(std::count(log2.begin(), log2.end(), "paint lit"), 1);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
