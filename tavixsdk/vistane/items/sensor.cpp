/*
 * Takes pictures with cameras that draw into their own frame buffer instead of a window. Once
 * built, a camera joins its host through setView, which copies the host's groups, so it draws its
 * own list of members. A render call works inside the host's scoped block, makes the frame buffer
 * if needed, draws the members and returns a cv::Mat. RGBCamera can refresh the lights' shadow
 * maps first; DepthCamera reads back depth and can convert it to distances.
 */
#include "tavixsdk/vistane/items/sensor.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

namespace {

CameraOptions cameraOptions(const SensorOptions& o) {
  CameraOptions c;
  c.eye = o.eye;
  c.center = o.center;
  c.up = o.up;
  c.aspect = o.aspect;
  c.fov = o.fov;
  c.ortho_space = o.ortho_space;
  c.proj_type = o.proj_type;
  // Near and far are measured from the camera itself.
  c.near_far_wrt_distance = false;
  c.glOptions = o.glOptions;
  c.frustum_visible = o.frustum_visible;
  return c;
}

}  // namespace

OffscreenCamera::OffscreenCamera(Passkey key, const SensorOptions& options)
    : Camera(key, cameraOptions(options)), img_size(options.img_size), pending_view_(nullptr) {}

OffscreenCamera::~OffscreenCamera() = default;

void OffscreenCamera::created() {
  Camera::created();
  // The view waits until here because setView needs shared_from_this and the derived copyGroups,
  // and neither works from the base constructor. The exchange empties the pending view, so it is
  // applied once.
  setView(std::exchange(pending_view_, nullptr));
}

OffscreenHost* OffscreenCamera::host() const { return dynamic_cast<OffscreenHost*>(view()); }

OffscreenHost& OffscreenCamera::requireHost() const {
  OffscreenHost* h = host();
  if (!h) throw std::invalid_argument("view is None");
  return *h;
}

void OffscreenCamera::setView(GLViewHost* view) {
  // Null is ignored, so it does not detach the camera. The host check below throws before any
  // group has been touched.
  if (!view || view == this->view()) return;
  auto* h = dynamic_cast<OffscreenHost*>(view);
  if (!h) throw std::invalid_argument("an off-screen camera's host must offer its groups");
  // Groups are copied before the camera adds itself to the host's group; the other way round its
  // own render_group would contain it and hold it strongly.
  copyGroups(*h);
  holdAncestorsWeakly();
  h->item_group().addItem(shared_from_this());
  GLGraphicsItem::setView(view);
}

void OffscreenCamera::copyGroups(OffscreenHost& h) {
  render_group = h.item_group().copy();
  weak_members_.clear();
}

// Moves the camera's ancestors out of the strong group, so that a camera does not keep the items
// above it alive. renderMembers puts the living ones back for each pass.
void OffscreenCamera::holdAncestorsWeakly() {
  std::vector<ItemPtr> ancestors;
  for (auto item = parentItem(); item; item = item->parentItem()) {
    if (render_group.contains(item)) ancestors.push_back(item);
  }
  for (const ItemPtr& item : ancestors) {
    render_group.removeItem(item);
    weak_members_.push_back(item);
  }
}

void OffscreenCamera::renderMembers(Shader* shader) {
  if (weak_members_.empty()) {
    render_group.render(*this, shader);
    return;
  }
  std::vector<ItemPtr> members(render_group.begin(), render_group.end());
  for (const auto& weak : weak_members_) {
    if (ItemPtr item = weak.lock()) members.push_back(std::move(item));
  }
  // Ancestors were appended last, so the order has to be restored. Being stable, the sort draws an
  // ancestor after group members of equal depth: 0, 5 plus an ancestor at 0 gives 0, ancestor, 5.
  std::stable_sort(members.begin(), members.end(), [](const ItemPtr& a, const ItemPtr& b) {
    return a->depthValue() < b->depthValue();
  });
  RenderGroup::renderItems(members, *this, shader);
}

bool OffscreenCamera::needsInit(const GLContext& current) const {
  // A frame buffer made in another host's context is no name here.
  return !_fbo || made_in_.lock().get() != &current;
}

// ---------------------------------------------------------------------------
// RGBCamera

RGBCamera::RGBCamera(Passkey key, GLViewHost* view, const SensorOptions& options)
    : OffscreenCamera(key, options) {
  pendingView(view);
}

RGBCamera::~RGBCamera() = default;

void RGBCamera::copyGroups(OffscreenHost& h) {
  OffscreenCamera::copyGroups(h);
  light_group = h.light_group().copy();
}

void RGBCamera::init_fbo() {
  _fbo = std::make_unique<FBO>(img_size[0], img_size[1], FBO::Type::RGB);
  made_in_ = requireHost().kitContext();
}

cv::Mat RGBCamera::render(bool update_shadow, Shader* shader) {
  OffscreenHost& h = requireHost();
  return h.scoped([&]() -> cv::Mat {
    // Shadow maps come first, since each light draws into a frame buffer of its own and the
    // picture then samples the result.
    if (update_shadow) {
      for (const auto& item : light_group) {
        if (auto* light = dynamic_cast<PointLight*>(item.get())) light->renderShadow();
      }
    }
    if (needsInit(GLContext::current())) init_fbo();
    _fbo->scoped([&](FBO&) {
      // glClear obeys the depth mask, so with depth writes left off by an earlier item the old
      // depth would survive the clear.
      glcall::DepthMask(GL_TRUE);
      glcall::Clear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
      renderMembers(shader);
    });
    return _fbo->rgb_texture()->getTexture();
  });
}

// ---------------------------------------------------------------------------
// DepthCamera

DepthCamera::DepthCamera(Passkey key, GLViewHost* view, const SensorOptions& options)
    : OffscreenCamera(key, options), _actual_depth(options.actual_depth) {
  pendingView(view);
}

DepthCamera::~DepthCamera() = default;

void DepthCamera::init_fbo() {
  _fbo = std::make_unique<FBO>(img_size[0], img_size[1], FBO::Type::DEPTH);
  _shader = std::make_unique<Shader>(light::shadow_vertex_shader, light::empty_fragment_shader);
  made_in_ = requireHost().kitContext();
}

cv::Mat DepthCamera::render(Shader* shader) {
  OffscreenHost& h = requireHost();
  // The planes of the projection the picture is taken with, at this pose.
  const double d = get_distance();
  double near = 0;
  double far = 0;
  if (_perspective) {
    // At d = 5 near is 0.05; below d = 0.1 the floor of 0.001 takes over, which also keeps the
    // division in the depth conversion away from zero.
    near = std::max(0.001, 0.01 * d);
    far = d + perspective_far;
  } else {
    if (_ortho_space.size() != 6) get_proj_matrix();  // fails with the unpacking error
    near = _ortho_space[4];
    far = _ortho_space[5];
    // Planes given relative to the look distance are shifted to count from the camera: -20 and 20
    // at d = 5 become -15 and 25.
    if (_near_far_wrt_distance) {
      near += d;
      far += d;
    }
  }
  return h.scoped([&]() -> cv::Mat {
    if (needsInit(GLContext::current())) init_fbo();
    _fbo->scoped([&](FBO& fbo) {
      glcall::DepthMask(GL_TRUE);
      glcall::Clear(GL_DEPTH_BUFFER_BIT);
      glcall::Enable(GL_DEPTH_TEST);
      renderMembers(shader ? shader : _shader.get());
      // Read straight from the frame buffer into a buffer kept between
      // renders: a fresh one per picture costs more in page faults than the
      // read itself.
      readback_.create(fbo.height(), fbo.width(), CV_32F);
      // Alignment 4 packs float rows without padding, as readback_ stores them. Under 8, a row of
      // 3 floats would take 16 bytes instead of 12. The earlier value is put back because it is
      // context state shared with other code.
      const GLint pack = glcall::getInteger(GL_PACK_ALIGNMENT);
      glcall::PixelStorei(GL_PACK_ALIGNMENT, 4);
      glcall::ReadPixels(0, 0, fbo.width(), fbo.height(), GL_DEPTH_COMPONENT, GL_FLOAT,
                         readback_.data);
      glcall::PixelStorei(GL_PACK_ALIGNMENT, pack);
    });
    // GL's rows run bottom-up; they are turned over while being converted,
    // in the one pass that writes the picture handed out.
    cv::Mat out(readback_.size(), CV_32F);
    const int rows = readback_.rows;
    if (!_actual_depth) {
      cv::flip(readback_, out, 0);
    } else if (_perspective) {
      // The perspective depth buffer is not linear in distance: undo the
      // projection with the planes it used. With z = 2 d - 1 the distance
      // 2 n f / (f + n - z (f - n)) is n f / (f - d (f - n)).
      const double nf = near * far;
      const double span = far - near;
      // With near 1 and far 11, depth 0 gives 11 / 11 = 1, depth 0.5 gives 11 / 6 = 1.83 and depth
      // 1 gives 11, the far plane.
      for (int r = 0; r < rows; ++r) {
        const float* in = readback_.ptr<float>(rows - 1 - r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) {
          o[c] = static_cast<float>(nf / (far - static_cast<double>(in[c]) * span));
        }
      }
    } else {
      // Orthographic depth is already linear: with planes 2 and 10, a stored 0.25 becomes 0.25 * 8
      // + 2 = 4.
      const double span = far - near;
      for (int r = 0; r < rows; ++r) {
        const float* in = readback_.ptr<float>(rows - 1 - r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) {
          o[c] = static_cast<float>(static_cast<double>(in[c]) * span + near);
        }
      }
    }
    // A picture one pixel wide or high is returned as a single row, so 480 x 1 becomes 1 x 480.
    if (out.rows == 1 || out.cols == 1) out = out.reshape(1, 1);
    return out;
  });
}

}  // namespace tavixsdk::vistane::items
