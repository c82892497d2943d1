/*
 * Puts the scene-graph item through its life: it takes a number, joins a tree, gets a transform
 * and GL options, and is initialised. Numbers come from one pool shared by the living items, so
 * the label tests expect no item left over from elsewhere. Tree changes decide the order of walks
 * and the chain of parents from which world transforms are multiplied. The cached model matrix
 * follows only when it is updated, parent first. Option maps are plain data until setupGLState
 * sends them to GL, so only the tests on the GL fixture need a context.
 */
#include "tavixsdk/vistane/GLGraphicsItem.h"

#include <epoxy/gl.h>

#include <Eigen/LU>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

using ItemPtr = std::shared_ptr<GLGraphicsItem>;
using test::GLCallDelta;
using test::GLTest;

// The depth is the value by which siblings are sorted, not a level in the tree. Without a parent
// the item is a root.
ItemPtr make(const ItemPtr& parent = nullptr, int depth = 0) {
  return GLGraphicsItem::create({parent, depth});
}

// Two living items never share a label, so the list of labels tells exactly which items a walk
// visited and in which order.
std::vector<int> labels(ItemWalk walk) {
  std::vector<int> out;
  for (const auto& item : walk) out.push_back(item->label());
  return out;
}

// Plain pointers are enough to compare identity and order, and they keep no item alive after the
// call.
std::vector<const GLGraphicsItem*> children(const ItemPtr& item) {
  std::vector<const GLGraphicsItem*> out;
  for (const auto& child : item->childItems()) out.push_back(child.get());
  return out;
}

Eigen::Vector3d position(const Matrix4x4& m) { return m.xyz(); }

// The argument is evaluated once into v_, which matters for calls that change state, such as
// update_model_matrix. Being a macro, it reports a failure at the line of the caller, and the
// do-while makes it a single statement.
#define EXPECT_VEC3_NEAR(actual, ex, ey, ez)          \
  do {                                                \
    const Eigen::Vector3d v_ = (actual);              \
    EXPECT_NEAR(v_.x(), (ex), 1e-5) << "x of " #actual; \
    EXPECT_NEAR(v_.y(), (ey), 1e-5) << "y of " #actual; \
    EXPECT_NEAR(v_.z(), (ez), 1e-5) << "z of " #actual; \
  } while (false)

// Entries are compared one by one with a tolerance, because rotations leave rounding errors that
// an exact comparison would reject.
void expectMatrixNear(const Matrix4x4& a, const Matrix4x4& b, double tol = 1e-5) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "(" << r << ", " << c << ")";
  }
}

// --- labels -----------------------------------------------------------------------

TEST(GLGraphicsItemLabels, SmallestFreeLabelFirstAndBackOnDestruction) {
  std::vector<ItemPtr> items;
  for (int i = 0; i < 6; ++i) items.push_back(make());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(items[i]->label(), i);
  // Dropping the only reference destroys the item and frees 3 while 0, 1, 2, 4 and 5 stay in use,
  // so 3 is the smallest free label.
  items[3].reset();
  EXPECT_EQ(make()->label(), 3);  // the temporary gives it back at once
  EXPECT_EQ(make()->label(), 3);
}

TEST(GLGraphicsItemLabels, All2001LabelsInUseRefusesTheNextItemBeforeAttaching) {
  auto parent = make();
  std::vector<ItemPtr> items;
  // The parent holds label 0 and these items take 1 to 2000, which makes 2001 labels in use.
  for (int i = 0; i < 2000; ++i) items.push_back(make());
  EXPECT_EQ(items.back()->label(), 2000);
  EXPECT_THROW_MSG(make(parent), std::runtime_error, "No more numbers available");
  // An empty child list shows that the label is drawn before the item is attached, so a refused
  // item leaves no trace in the tree.
  EXPECT_TRUE(parent->childItems().empty());
  // This frees label 2000, the only free one, and creation works again.
  items.pop_back();
  EXPECT_EQ(make(parent)->label(), 2000);
}

// --- tree -------------------------------------------------------------------------

TEST(GLGraphicsItemTree, ChildrenAreOrderedByDepthValueAtInsertion) {
  auto parent = make();
  auto a = make(parent, -5);
  auto b = make(parent, -10);
  // Each was sorted in while its depth value was still 0.
  EXPECT_EQ(children(parent), (std::vector<const GLGraphicsItem*>{a.get(), b.get()}));
  EXPECT_EQ(b->depthValue(), -10);
  // Adding c brings the siblings into order by the values they have now: b at -10, a at -5, c at
  // 0. The values a and b received after their own insertion count only from here on.
  auto c = make(parent, 0);
  EXPECT_EQ(children(parent), (std::vector<const GLGraphicsItem*>{b.get(), a.get(), c.get()}));

  // Equal depth values keep the order of insertion.
  auto d = make(parent, 0);
  auto e = make(parent, 0);
  EXPECT_EQ(children(parent),
            (std::vector<const GLGraphicsItem*>{b.get(), a.get(), c.get(), d.get(), e.get()}));
}

TEST(GLGraphicsItemTree, AddingTwiceChangesNothingAndAddingElsewhereMoves) {
  auto p1 = make();
  auto p2 = make();
  auto child = make(p1);
  auto sibling = make(p1);
  // A repeated add keeps the child in its place, ahead of its sibling, and a null child is
  // ignored.
  p1->addChildItem(child);
  p1->addChildItem(nullptr);
  EXPECT_EQ(children(p1), (std::vector<const GLGraphicsItem*>{child.get(), sibling.get()}));

  auto grandchild = make(child);
  // The value is set before the move, so the child is sorted in at 3, ahead of the item that holds
  // 5 under the new parent.
  child->setDepthValue(3);
  auto other = make(p2, 5);
  p2->addChildItem(child);
  EXPECT_EQ(children(p1), std::vector<const GLGraphicsItem*>{sibling.get()});
  EXPECT_EQ(children(p2), (std::vector<const GLGraphicsItem*>{child.get(), other.get()}));
  EXPECT_EQ(child->parentItem(), p2);
  EXPECT_EQ(grandchild->parentItem(), child) << "the subtree moves along";

  child->setParentItem(nullptr);  // no detaching through this
  EXPECT_EQ(child->parentItem(), p2);
  // With a real parent, setParentItem moves the item just as addChildItem does, and the old parent
  // loses it.
  sibling->setParentItem(p2);
  EXPECT_EQ(sibling->parentItem(), p2);
  EXPECT_TRUE(p1->childItems().empty());
}

TEST(GLGraphicsItemTree, AttachingUnderItselfOrADescendantIsRefused) {
  auto root = make();
  auto mid = make(root);
  auto leaf = make(mid);
  const char* message = "Cannot add an item as a child of itself or of its descendant";
  // The three calls cover the item itself, a descendant, and the same check reached through
  // setParentItem. A cycle would leave a walk of the tree without an end.
  EXPECT_THROW_MSG(root->addChildItem(root), std::invalid_argument, message);
  EXPECT_THROW_MSG(leaf->addChildItem(root), std::invalid_argument, message);
  EXPECT_THROW_MSG(mid->setParentItem(leaf), std::invalid_argument, message);
  // The tree is unchanged after the refusals, so the check has to come before the item is taken
  // from its old parent.
  EXPECT_EQ(labels(root->treeItems()), (std::vector<int>{root->label(), mid->label(), leaf->label()}));
  EXPECT_EQ(mid->parentItem(), root);
  EXPECT_TRUE(leaf->childItems().empty());
}

TEST(GLGraphicsItemTree, WalksArePreOrderAndLazy) {
  auto p = make();
  auto a = make(p);
  auto b = make(p);
  auto a1 = make(a);
  // It also stays behind a1: it was sorted in before its -7 was set, and nothing is added under a
  // afterwards.
  auto a2 = make(a, -7);  // negative depth values still come after the parent
  EXPECT_EQ(labels(p->treeItems()),
            (std::vector<int>{p->label(), a->label(), a1->label(), a2->label(), b->label()}));
  // The same order without the starting item, so a leaf gives an empty walk here but a walk of one
  // item above.
  EXPECT_EQ(labels(p->recursiveChildItems()),
            (std::vector<int>{a->label(), a1->label(), a2->label(), b->label()}));
  EXPECT_EQ(labels(a1->treeItems()), std::vector<int>{a1->label()});
  EXPECT_TRUE(labels(a1->recursiveChildItems()).empty());

  // A child list is read when the walk reaches it.
  std::vector<int> seen;
  ItemPtr late;
  for (const auto& item : p->treeItems()) {
    seen.push_back(item->label());
    // The new item goes under b while the walk is still at a. The list of b is read later, so the
    // walk ends with p, a, a1, a2, b, late. A walk that collected its items up front would miss
    // it.
    if (item == a) late = make(b);
  }
  EXPECT_EQ(seen.back(), late->label());
}

TEST(GLGraphicsItemTree, VisibilityAndViewArePerItem) {
  auto p = make();
  auto c = make(p);
  auto g = make(c);
  p->setVisible(false);
  EXPECT_FALSE(p->visible());
  EXPECT_TRUE(c->visible());
  // The second argument carries the flag down to all descendants, here c and g. Without it only
  // the item itself changes, as the calls before and after show.
  p->setVisible(false, true);
  EXPECT_FALSE(c->visible());
  EXPECT_FALSE(g->visible());
  p->setVisible(true);
  EXPECT_TRUE(p->visible());
  EXPECT_FALSE(g->visible());

  GLViewHost host;
  p->setView(&host);
  EXPECT_EQ(p->view(), &host);
  // The view is not handed down by setView; a child keeps its own.
  EXPECT_EQ(c->view(), nullptr);
  // The host is declared after p and so is destroyed first. Clearing the view here keeps p from
  // naming a host that is gone.
  p->setView(nullptr);
  EXPECT_EQ(p->view(), nullptr);
}

TEST(GLGraphicsItemTree, ParentLinkNeverNamesADeadParent) {
  auto parent = make();
  auto child = make(parent);
  // This drops the last owning reference. The child's link does not keep the parent alive, and it
  // reads as null once the parent is gone.
  parent.reset();
  EXPECT_EQ(child->parentItem(), nullptr);
  // It is a root now: its world transform is its own.
  child->moveTo(1, 2, 3);
  EXPECT_VEC3_NEAR(position(child->transform(false)), 1, 2, 3);
}

// --- transforms ---------------------------------------------------------------------

TEST(GLGraphicsItemTransform, NewItemIsTheIdentityAndWorldEqualsLocalForARoot) {
  auto item = make();
  // A default Matrix4x4 is the identity.
  expectMatrixNear(item->transform(), Matrix4x4());
  expectMatrixNear(item->model_matrix(), Matrix4x4());
  item->rotate(30, 1, 2, 3).translate(1, 2, 3);
  // With false the parents are multiplied in, with true only the item's own matrix is returned; a
  // root has no parents, so both agree.
  expectMatrixNear(item->transform(false), item->transform(true));
}

// An operation in the parent frame is multiplied from the left and so moves the position too: 90
// degrees about z takes (1, 0, 0) to (0, 1, 0). In the own frame it is multiplied from the right,
// so a rotation, scale or flip leaves the position alone, while a translation runs along the
// turned axes.
TEST(GLGraphicsItemTransform, OperationsInTheOwnAndTheParentFrame) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*apply)(GLGraphicsItem&);
    Eigen::Vector3d start;
    Eigen::Vector3d expected;
  };
  const Case cases[] = {
      {"rotate about z in the parent frame", [](GLGraphicsItem& i) { i.rotate(90, 0, 0, 1); },
       {1, 0, 0}, {0, 1, 0}},
      {"rotate in the own frame turns in place",
       [](GLGraphicsItem& i) { i.rotate(90, 0, 0, 1, true); }, {1, 0, 0}, {1, 0, 0}},
      {"scale in the own frame (default)", [](GLGraphicsItem& i) { i.scale(2, 2, 2); },
       {1, 0, 0}, {1, 0, 0}},
      {"scale in the parent frame", [](GLGraphicsItem& i) { i.scale(2, 2, 2, false); },
       {1, 0, 0}, {2, 0, 0}},
      {"translate in the parent frame (default)",
       [](GLGraphicsItem& i) { i.rotate(90, 0, 0, 1, true).translate(1, 0, 0); }, {0, 0, 0},
       {1, 0, 0}},
      {"translate in the own frame follows the rotation",
       [](GLGraphicsItem& i) { i.rotate(90, 0, 0, 1, true).translate(1, 0, 0, true); },
       {0, 0, 0}, {0, 1, 0}},
      {"flip along z in the parent frame mirrors the position",
       [](GLGraphicsItem& i) { i.flip(0, 0, 1); }, {0, 0, 2}, {0, 0, -2}},
      {"flip in the own frame mirrors in place",
       [](GLGraphicsItem& i) { i.flip(0, 0, 1, true); }, {0, 0, 2}, {0, 0, 2}},
      {"applyTransform in the parent frame",
       [](GLGraphicsItem& i) { i.applyTransform(Matrix4x4::fromScale(3, 1, 1)); }, {1, 1, 1},
       {3, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = make();
    // Each case begins with a fresh identity, so start is the only thing in the matrix before the
    // operation runs.
    item->moveTo(c.start.x(), c.start.y(), c.start.z());
    c.apply(*item);
    EXPECT_VEC3_NEAR(position(item->transform()), c.expected.x(), c.expected.y(),
                     c.expected.z());
  }
}

TEST(GLGraphicsItemTransform, MoveToKeepsTheRotationAndWorldTransformChains) {
  auto parent = make();
  auto child = make(parent);
  parent->moveTo(1, 2, 3);
  child->moveTo(1, 0, 0);
  // The parent's (1, 2, 3) plus the child's (1, 0, 0) gives (2, 2, 3); neither is rotated yet.
  EXPECT_VEC3_NEAR(position(child->transform(false)), 2, 2, 3);

  child->rotate(90, 0, 0, 1, true);
  child->moveTo(5, 6, 7);
  const Matrix4x4 t = child->transform();
  EXPECT_VEC3_NEAR(position(t), 5, 6, 7);
  // For 90 degrees about z this entry is -sin(90) = -1. moveTo replaces the translation column and
  // nothing else.
  EXPECT_NEAR(t(0, 1), -1.0, 1e-6) << "the rotation stays";

  // The copy handed out is the caller's own.
  Matrix4x4 copy = child->transform();
  copy.moveto(0, 0, 0);
  EXPECT_VEC3_NEAR(position(child->transform()), 5, 6, 7);

  // The 16 values are read row by row, so the translation 4, 5, 6 stands at the end of the first
  // three rows. A list of another length, like the three values below, is refused.
  child->setTransform(std::vector<double>{1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1});
  EXPECT_VEC3_NEAR(position(child->transform()), 4, 5, 6);
  EXPECT_THROW(child->setTransform(std::vector<double>{1, 2, 3}), std::invalid_argument);
  child->resetTransform();
  expectMatrixNear(child->transform(), Matrix4x4());
}

TEST(GLGraphicsItemTransform, FlipNeedsAnAxisAndTwoFlipsRestore) {
  auto item = make();
  item->rotate(30, 1, 1, 0).translate(1, -2, 0.5);
  const Matrix4x4 before = item->transform();
  // A zero vector gives no direction to mirror along. The check comes before the matrix is
  // touched, as the comparison after it shows.
  EXPECT_THROW_MSG(item->flip(0, 0, 0), std::invalid_argument,
                   "Cannot flip along a zero-length vector.");
  expectMatrixNear(item->transform(), before);

  auto a = make();
  auto b = make();
  // Only the direction of the axis counts: 5 along z gives the same mirror as 1 along z.
  a->flip(0, 0, 5);
  b->flip(0, 0, 1);
  expectMatrixNear(a->transform(), b->transform());

  // A mirror is its own inverse, so the second flip must undo the first, also for an item that is
  // already rotated and moved.
  item->flip(1, 2, 3).flip(1, 2, 3);
  expectMatrixNear(item->transform(), before);
  // A determinant of -1 means a pure mirror: handedness is reversed and lengths stay the same.
  EXPECT_NEAR(a->transform().matrix33().determinant(), -1.0, 1e-6);
}

TEST(GLGraphicsItemTransform, ModelMatrixIsACacheThatTrustsAVisibleParent) {
  auto parent = make();
  auto child = make(parent);
  child->translate(1, 0, 0);
  EXPECT_VEC3_NEAR(position(child->transform(false)), 1, 0, 0);
  // Not before the update.
  EXPECT_VEC3_NEAR(position(child->model_matrix()), 0, 0, 0);
  // The returned reference is the cache itself and not a copy, so a later update shows through it.
  const Matrix4x4& cached = child->update_model_matrix();
  EXPECT_EQ(&cached, &child->model_matrix());
  EXPECT_VEC3_NEAR(position(child->model_matrix()), 1, 0, 0);

  // A visible parent's stale cache is used as it is...
  parent->moveTo(0, 10, 0);
  // The parent now stands at y = 10, but its cache is still the identity, so the child gets (1, 0,
  // 0). Matrices therefore have to be updated from the root down.
  EXPECT_VEC3_NEAR(position(child->update_model_matrix()), 1, 0, 0);
  // ...a hidden parent's is not: the child walks the whole chain.
  parent->setVisible(false);
  EXPECT_VEC3_NEAR(position(child->update_model_matrix()), 1, 10, 0);
  parent->setVisible(true);
  // Once the parent is visible again, its cache has to be refreshed before the child's. The child
  // then reaches (1, 10, 0) from that cache, without walking the chain.
  parent->update_model_matrix();
  EXPECT_VEC3_NEAR(position(child->update_model_matrix()), 1, 10, 0);
}

// --- GL options ----------------------------------------------------------------------

TEST(GLGraphicsItemOptions, PresetsHoldTheirEntriesInOrder) {
  // The order is part of the contract here, because the checks below pick presets by index.
  std::vector<std::string> names;
  for (const auto& [name, options] : GLOptions()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"opaque", "translucent", "translucent_cull",
                                             "additive", "ontop", "polygon"}));
  const GLOptionMap& cull = GLOptions()[2].second;
  // A key is either a capability to enable or disable, or the name of a GL function. The first
  // kind takes a boolean, the second a list of arguments.
  std::vector<GLOptionKey> keys;
  for (const auto& entry : cull) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<GLOptionKey>{GL_DEPTH_TEST, GL_BLEND, GL_CULL_FACE, "glCullFace",
                                            "glDepthMask", "glBlendFunc", "glPolygonMode"}));
  EXPECT_EQ(*cull.find("glBlendFunc"), GLOptionValue({GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
  // "additive" tests no depth but writes it; "ontop" does neither.
  EXPECT_EQ(*GLOptions()[3].second.find(GL_DEPTH_TEST), GLOptionValue(false));
  EXPECT_EQ(*GLOptions()[3].second.find("glDepthMask"), GLOptionValue({GL_TRUE}));
  EXPECT_EQ(*GLOptions()[4].second.find("glDepthMask"), GLOptionValue({GL_FALSE}));
  EXPECT_EQ(*GLOptions()[5].second.find("glPolygonMode"),
            GLOptionValue({GL_FRONT_AND_BACK, GL_LINE}));
  for (const auto& [name, options] : GLOptions()) {
    SCOPED_TRACE(name);
    // Every preset sets these five, so an item using one does not inherit them from the item drawn
    // before it.
    for (GLOptionKey key : {GLOptionKey(GL_DEPTH_TEST), GLOptionKey(GL_BLEND),
                            GLOptionKey(GL_CULL_FACE), GLOptionKey("glDepthMask"),
                            GLOptionKey("glPolygonMode")}) {
      EXPECT_NE(options.find(key), nullptr);
    }
    // The blend function and the face to cull are given only where blending or culling is switched
    // on; elsewhere they would have no effect.
    EXPECT_EQ(options.find("glBlendFunc") != nullptr, options.find(GL_BLEND)->isTrue());
    EXPECT_EQ(options.find("glCullFace") != nullptr, options.find(GL_CULL_FACE)->isTrue());
  }
}

TEST(GLGraphicsItemOptions, ItemsKeepCopiesAndMergeInPlace) {
  auto item = make();
  item->setGLOptions("translucent");
  // A key that is already there keeps its place and gets the new value, while a new key goes to
  // the end. Culling thus stays third and the line width comes last.
  item->updateGLOptions({{GL_CULL_FACE, true}, {"glLineWidth", {2.0}}});
  std::vector<GLOptionKey> keys;
  for (const auto& entry : item->glOptions()) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<GLOptionKey>{GL_DEPTH_TEST, GL_BLEND, GL_CULL_FACE, "glDepthMask",
                                            "glBlendFunc", "glPolygonMode", "glLineWidth"}));
  EXPECT_TRUE(item->glOptions().find(GL_CULL_FACE)->isTrue());
  EXPECT_FALSE(GLOptions()[1].second.find(GL_CULL_FACE)->isTrue()) << "the preset is untouched";

  GLOptionMap mine{{GL_BLEND, true}};
  item->setGLOptions(mine);
  // The item copied the map, so changing the caller's map afterwards does not reach it.
  mine.set(GL_BLEND, false);
  EXPECT_TRUE(item->glOptions().find(GL_BLEND)->isTrue());
  // Setting options replaces the whole map: the seven entries from before are gone.
  EXPECT_EQ(item->glOptions().size(), 1u);

  EXPECT_THROW_MSG(item->setGLOptions("shiny"), std::out_of_range,
                   "No GL options preset named 'shiny'");
  // The name is looked up before anything is replaced, so the item still has its single entry.
  EXPECT_EQ(item->glOptions().size(), 1u);
  EXPECT_THROW(GLOptionKey(-1), std::invalid_argument);
}

// --- GL state and hooks, with a context --------------------------------------------------

using GLGraphicsItemGL = GLTest;

TEST_F(GLGraphicsItemGL, AnItemWithoutOptionsAppliesLineSmoothingOnly) {
  auto item = make();
  // Smoothing is switched off first so that the check below proves the call switched it on. The
  // counter starts after this line and does not include it.
  glDisable(GL_LINE_SMOOTH);
  const GLCallDelta delta(kit());
  item->setupGLState();
  EXPECT_EQ(delta.total(), 2u);
  EXPECT_EQ(delta(GLCall::Enable), 1u);
  EXPECT_EQ(delta(GLCall::Hint), 1u);
  EXPECT_TRUE(glIsEnabled(GL_LINE_SMOOTH));
  EXPECT_EQ(test::glInteger(GL_LINE_SMOOTH_HINT), GL_NICEST);
  EXPECT_NO_GL_ERROR();
}

TEST_F(GLGraphicsItemGL, OptionsReachGLInOrder) {
  auto item = make();
  item->setGLOptions("translucent");
  item->updateGLOptions({{GL_CULL_FACE, true}});
  // Depth writes and fill mode start out opposite to what the preset asks for, so the checks
  // cannot pass on state that was already right.
  glDepthMask(GL_FALSE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  const GLCallDelta delta(kit());
  item->setupGLState();
  // The preset has six entries and culling only changes one of them, so 2 + 6 = 8.
  EXPECT_EQ(delta.total(), 8u) << "two smoothing calls and one per entry";
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_EQ(test::glInteger(GL_DEPTH_WRITEMASK), GL_TRUE);
  EXPECT_EQ(test::glInteger(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
  EXPECT_EQ(test::glInteger(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
  // Room for two values, since GL may write one mode for front faces and one for back faces.
  GLint modes[2] = {0, 0};
  glGetIntegerv(GL_POLYGON_MODE, modes);
  EXPECT_EQ(modes[0], GL_FILL);

  // An entry with no value leaves the state to the item drawn before; only
  // the boolean true enables.
  item->setGLOptions(GLOptionMap{{GL_BLEND, std::nullopt}, {GL_DEPTH_TEST, 1}});
  // Blending is still on from the setup above, and the null entry leaves it so. The 1 is a number
  // and not the boolean true, so the depth test is switched off.
  item->setupGLState();
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));

  item->setGLOptions("polygon");
  item->setupGLState();
  glGetIntegerv(GL_POLYGON_MODE, modes);
  EXPECT_EQ(modes[0], GL_LINE);
  EXPECT_NO_GL_ERROR();
}

// In each case the bad entry stands between two good ones. Blending on and culling off afterwards
// shows that the entries run in order and stop at the fault.
TEST_F(GLGraphicsItemGL, AFaultyEntryFailsThereWithTheEntriesBeforeItApplied) {
  struct Case {
    GLOptionMap options;
    const char* message;
  };
  const Case cases[] = {
      {{{GL_BLEND, true}, {"glNoSuchCall", {1.0}}, {GL_CULL_FACE, true}},
       "No GL entry point named 'glNoSuchCall'"},
      {{{GL_BLEND, true}, {"glBlendFunc", true}, {GL_CULL_FACE, true}},
       "glBlendFunc takes a sequence of arguments"},
      {{{GL_BLEND, true}, {"glBlendFunc", {GL_ONE}}, {GL_CULL_FACE, true}},
       "glBlendFunc takes 2 arguments, got 1"},
      {{{GL_BLEND, true}, {"glCullFace", {-1.0}}, {GL_CULL_FACE, true}},
       "glCullFace: argument 1 is not a GL enumerant: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // GL state outlives a case, so both switches are reset, or the result of one case could pass
    // for the next.
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    auto item = make();
    item->setGLOptions(c.options);
    EXPECT_THROW_MSG(item->setupGLState(), std::invalid_argument, c.message);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  }
  // The faulty calls are refused before they reach GL, so no GL error is left pending.
  EXPECT_NO_GL_ERROR();
}

// Counts its initialisations and throws in the first few of them, as many as the constructor is
// told.
class InitItem : public GLGraphicsItem {
 public:
  InitItem(Passkey key, int failures) : GLGraphicsItem(key), failures_(failures) {}
  void initializeGL() override {
    ++runs;
    // The count drops on every run. With 1 the first run throws and leaves 0, and the second
    // passes because 0 > 0 is false.
    if (failures_-- > 0) throw std::runtime_error("no shader today");
  }
  int runs = 0;

 private:
  int failures_;
};

TEST(GLGraphicsItemHooks, InitializeRunsOnceAndReportsAFailureOnce) {
  auto ok = GLGraphicsItem::create<InitItem>({}, 0);
  ok->initialize();
  ok->initialize();
  EXPECT_EQ(ok->runs, 1);
  EXPECT_TRUE(ok->isInitialized());

  auto failing = GLGraphicsItem::create<InitItem>({}, 1);
  // The capture has to start before the first call, since the failure is reported on standard
  // output rather than thrown to the caller.
  test::StdoutCapture out;
  failing->initialize();
  failing->initialize();
  const std::string text = out.text();
  EXPECT_EQ(failing->runs, 1) << "not retried on the next frame";
  // A failed item counts as initialised too. That is what keeps the second call from running the
  // hook and printing the report again.
  EXPECT_TRUE(failing->isInitialized());
  const std::string line = "Error while initializing item: " + failing->repr() +
                           ", label: " + std::to_string(failing->label()) + ".\n";
  EXPECT_EQ(text, "  ==============================>>\n  ==============================<<\n" + line);
  EXPECT_NE(failing->repr().find("InitItem object at 0x"), std::string::npos) << failing->repr();

  // Clearing the flag is the way to ask for another attempt. This run succeeds because the single
  // failure is used up.
  failing->setInitialized(false);
  failing->initialize();
  EXPECT_EQ(failing->runs, 2);
}

TEST(GLGraphicsItemHooks, BaseHooksDoNothingAndFactoryPlacesItems) {
  auto parent = make();
  // The braces hold the parent and depth value for the factory; the arguments after them go to the
  // item's constructor.
  auto item = GLGraphicsItem::create<InitItem>({parent, 4}, 0);
  EXPECT_EQ(item->parentItem(), parent);
  EXPECT_EQ(item->depthValue(), 4);
  auto plain = make();
  // The base hook can be called without a GL context, as this test has none.
  plain->initializeGL();
  plain->initialize();
  EXPECT_TRUE(plain->isInitialized());
  EXPECT_TRUE(plain->lights.empty());
}

}  // namespace
}  // namespace tavixsdk::vistane
