#pragma once

// GLInstancedMeshItem: one Mesh drawn once per pose in a single instanced
// call, lit by the item's lights, in per-instance or per-vertex colours or
// in the mesh's material. Poses and colours are replaced, appended and faded
// from any thread under the item's lock; the drawing thread uploads what
// changed right before each draw. It draws nothing in depth and shadow
// passes. The item has its own vertex array over the mesh's buffers and its
// per-instance buffers, so a mesh shared with other items is never drawn
// with another item's instance attributes.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane::items {

class Shader;

/// Poses as callers give them: one matrix, a list of matrices, or an array
/// of shape (3), (n, 3) (translations) or (n, 4, 4) (read in stored order).
using PoseArg = std::variant<Matrix4x4, std::vector<Matrix4x4>, cv::Mat>;

/// The constructor's settings after the mesh, in the constructor's order.
struct InstancedMeshOptions {
  std::optional<PoseArg> pose = std::nullopt;
  std::vector<std::shared_ptr<PointLight>> lights = {};
  /// Anything make_color takes (one colour or n rows, 0..1 or 0..255).
  std::optional<cv::Mat> color = std::nullopt;
  /// 1: a colour row per instance; 0: per mesh vertex; N: per N instances.
  int color_divisor = 1;
  GLOptionsArg glOptions = std::string("translucent_cull");
};

class TAVIX_EXPORT GLInstancedMeshItem : public GLGraphicsItem,
                                         public LightMixin,
                                         public PointMarker {
 public:
  using Options = InstancedMeshOptions;

  /// The instanced vertex stage: the mesh's inputs at 0..2, the pose's
  /// columns at 3..6, the colour at 7; outputs as the lit vertex stage's.
  static const char* const vertex_shader;

  /// Made through GLGraphicsItem::create<GLInstancedMeshItem>({parent},
  /// mesh, options). The mesh is used itself, not copied.
  /// \throws std::invalid_argument for a null mesh, a negative divisor, and
  /// what setData throws.
  GLInstancedMeshItem(Passkey key, std::shared_ptr<Mesh> mesh, Options options = {});
  ~GLInstancedMeshItem() override;

  /// Pose rows (n x 16 float32, column-major) of any accepted input; none
  /// for none.
  /// \throws std::invalid_argument "Invalid pose data" for an array of
  /// another shape.
  static std::optional<cv::Mat> _make_pose(const std::optional<PoseArg>& pose);
  static cv::Mat _make_pose(const Matrix4x4& pose);
  static cv::Mat _make_pose(const std::vector<Matrix4x4>& poses);
  static cv::Mat _make_pose(const cv::Mat& poses);

  /// Under the lock: the colours (through make_color), then the poses;
  /// none keeps a block. A refused pose leaves the new colours in place.
  /// \throws std::invalid_argument "Invalid pose data"; what make_color
  /// throws (nothing changed then).
  void setData(const std::optional<PoseArg>& pose = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt);
  /// The same, appending.
  void addData(const std::optional<PoseArg>& pose = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt);
  /// An array of poses (a Mat would fit the marker's overload as well).
  void setData(const cv::Mat& pose, const std::optional<cv::Mat>& color = std::nullopt) {
    setData(std::optional<PoseArg>(pose), color);
  }
  void addData(const cv::Mat& pose, const std::optional<cv::Mat>& color = std::nullopt) {
    addData(std::optional<PoseArg>(pose), color);
  }
  /// Sets the alpha of every colour row (stored as float16, not clamped).
  /// \throws std::logic_error when the item has no colour rows.
  void setOpacity(double opacity);

  /// As a line's marker: one instance at each point (n x 3). Call with no
  /// argument, not std::nullopt, to keep both blocks.
  void setData(const std::optional<TypedArray>& pos) override;
  void addData(const std::optional<TypedArray>& pos) override;

  void initializeGL() override;
  /// Uploads the pending pose and colour rows under the lock.
  void updateGL();
  /// All instances in one draw; nothing without poses.
  void paint(Camera& camera) override;

  const std::shared_ptr<Mesh>& mesh() const { return _mesh; }
  int colorDivisor() const { return _color_divisor; }
  /// Snapshots of the CPU-side rows (poses float32 n x 16, colours float16 n x 4).
  cv::Mat poses() const;
  cv::Mat colors() const;
  /// The program; null before initializeGL.
  Shader* shader() const { return shader_.get(); }

 protected:
  void created() override;

 private:
  void setMeshAttributes();

  mutable std::mutex _lock;  // guards _pose, _color and vbo_pose's uploads
  int _color_divisor;
  std::shared_ptr<Mesh> _mesh;
  std::shared_ptr<GLDataBlock> _pose;
  std::shared_ptr<GLDataBlock> _color;
  std::vector<std::shared_ptr<PointLight>> initial_lights_;
  std::atomic<bool> color_warned_{false};
  // GL objects, made by initializeGL; the buffers before the vertex array
  // they are recorded in, so they go first.
  std::unique_ptr<Shader> shader_;
  std::unique_ptr<VAO> vao_;
  std::unique_ptr<VBO> vbo_pose;
};

}  // namespace tavixsdk::vistane::items
