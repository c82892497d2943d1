#pragma once

// Off-screen colour and depth cameras: view cameras that draw a snapshot of
// a host's items into a frame buffer of their own whenever asked, and hand
// back an image (RGBCamera) or a normalised or metric depth map
// (DepthCamera).
//
// A host is anything that offers an item group, a light group and a scope
// that makes its GL context current: the desktop view, the Qt Quick view,
// the stand-alone scene window, a test host. Attaching copies the host's
// groups once and adds the camera to the host's item group.
//
// Threads: no lock, not even the host's. A render makes the host's context
// current on the calling thread for its length, so it is called from the
// thread that may do so and never from inside the host's own frame.

#include <array>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/scoped.h"

namespace tavixsdk::vistane::items {

class FBO;
class Shader;

/// What an off-screen camera needs of its host.
class TAVIX_EXPORT OffscreenHost : public GLViewHost {
 public:
  virtual RenderGroup& item_group() = 0;
  virtual RenderGroup& light_group() = 0;
  /// Makes the host's GL context current on the calling thread.
  virtual void makeCurrent() = 0;
  virtual void doneCurrent() = 0;
  /// The kit's record of the host's context (valid while current).
  virtual std::shared_ptr<GLContext> kitContext() = 0;

  /// enterBlock (makeCurrent), a ContextScope for the host's context, f();
  /// then leaveBlock (doneCurrent), also when f throws (after "An exception
  /// occurred: ...").
  template <typename F>
  decltype(auto) scoped(F&& f) {
    return runScoped(*this, &OffscreenHost::enterBlock, &OffscreenHost::leaveBlock,
                     [&](OffscreenHost&) -> decltype(auto) {
                       ContextScope scope(kitContext());
                       return f();
                     });
  }

 protected:
  /// The ends of a block; a host whose blocks nest (the scene window keeps
  /// the outer block's context current when an inner one ends) replaces them.
  virtual void enterBlock() { makeCurrent(); }
  virtual void leaveBlock() { doneCurrent(); }
};

/// The off-screen cameras' settings: the view camera's, with their own
/// defaults (orthographic, -4..4 by -3..3, near and far from the camera).
struct SensorOptions {
  std::array<int, 2> img_size{640, 480};
  std::array<double, 3> eye{0.0, 0.0, 5.0};
  std::array<double, 3> center{0.0, 0.0, 0.0};
  std::array<double, 3> up{0.0, 1.0, 0.0};
  double aspect = 4.0 / 3.0;
  double fov = 45;
  std::vector<double> ortho_space{-4, 4, -3, 3, -5, 20};
  std::string proj_type = "ortho";
  GLOptionsArg glOptions = std::string("opaque");
  bool frustum_visible = false;
  /// DepthCamera only: distances instead of the normalised depth buffer.
  bool actual_depth = false;
};

class TAVIX_EXPORT OffscreenCamera : public Camera {
 public:
  /// nullptr leaves the camera where it is. The same host again changes
  /// nothing. Another host: its groups are copied and the camera joins its
  /// item group.
  void setView(GLViewHost* view) override;
  /// The host as an off-screen host, or nullptr.
  OffscreenHost* host() const;

  /// Moves the members of render_group that hold this camera themselves
  /// (the camera was placed below one of them) to a weak list: otherwise
  /// the camera and those items keep each other, and everything else the
  /// group holds, alive after the host and every handle are gone. The
  /// passes still draw them while they live. Call after placing the camera
  /// under an item of its own group.
  void holdAncestorsWeakly();

  std::array<int, 2> img_size;
  RenderGroup render_group;
  std::unique_ptr<FBO> _fbo;

 protected:
  /// The pass over render_group and the living weakly held members, by
  /// depth value.
  void renderMembers(Shader* shader);
  OffscreenCamera(Passkey key, const SensorOptions& options);
  ~OffscreenCamera() override;
  void created() override;
  /// The host or std::invalid_argument "view is None".
  OffscreenHost& requireHost() const;
  /// Drops the frame buffer (and shader) made in another context.
  bool needsInit(const GLContext& current) const;
  virtual void copyGroups(OffscreenHost& host);
  /// The host the factory attaches once the camera is shared.
  void pendingView(GLViewHost* view) { pending_view_ = view; }
  std::weak_ptr<GLContext> made_in_;

 private:
  GLViewHost* pending_view_;
  std::vector<std::weak_ptr<GLGraphicsItem>> weak_members_;
};

class TAVIX_EXPORT RGBCamera : public OffscreenCamera {
 public:
  /// Made through GLGraphicsItem::create<RGBCamera>({parent}, host, options).
  RGBCamera(Passkey key, GLViewHost* view, const SensorOptions& options = {});
  ~RGBCamera() override;

  void init_fbo();
  /// Height x width x 3 half floats (CV_16FC3), R, G, B, row 0 at the top.
  /// Shadow passes first unless `update_shadow` is false; `shader` makes
  /// every item draw only its geometry with it.
  /// \throws std::invalid_argument "view is None" without a host.
  cv::Mat render(bool update_shadow = true, Shader* shader = nullptr);

  RenderGroup light_group;

 protected:
  void copyGroups(OffscreenHost& host) override;
};

class TAVIX_EXPORT DepthCamera : public OffscreenCamera {
 public:
  DepthCamera(Passkey key, GLViewHost* view, const SensorOptions& options = {});
  ~DepthCamera() override;

  void init_fbo();
  /// Height x width float32 (an axis of length 1 dropped): the depth buffer
  /// (0 near, 1 far), or with actual_depth the distance along the viewing
  /// direction in world units (empty pixels read far).
  /// \throws std::invalid_argument "view is None" without a host.
  cv::Mat render(Shader* shader = nullptr);

  bool _actual_depth;
  std::unique_ptr<Shader> _shader;

 private:
  cv::Mat readback_;  // the frame buffer's depth, bottom row first
};

}  // namespace tavixsdk::vistane::items
