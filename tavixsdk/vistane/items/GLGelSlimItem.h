#pragma once

// GLGelSlimItem: a gel pad of the GelSlim design: the shipped body model,
// a lit height-map surface standing for the gel, and black marker points
// drawn over everything. It draws nothing itself; its three children do.

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {

class GLModelItem;
class GLSurfacePlotItem;
class GLScatterPlotItem;

class TAVIX_EXPORT GLGelSlimItem : public GLGraphicsItem {
 public:
  /// The body model below the kit's directory.
  static constexpr const char* kModelPath = "resources/objects/GelSlim_obj/GelSlim.obj";
  /// 1.35 / 20.36: the marker frame's units to the gel's.
  static constexpr double kMarkerScale = 0.0663064833005894;

  /// Made through GLGraphicsItem::create<GLGelSlimItem>({parent}, lights).
  /// \throws what loading the model throws (the parent then has no child).
  GLGelSlimItem(Passkey key, std::vector<std::shared_ptr<PointLight>> lights);
  ~GLGelSlimItem() override;

  /// The height map to the gel surface, then the marker positions (rows of
  /// three) to the markers; none leaves a child untouched.
  void setDepth(const std::optional<cv::Mat>& zmap = std::nullopt,
                const std::optional<TypedArray>& marker = std::nullopt);
  /// To the gel surface, then to body mesh 0: a shared material is shared by
  /// both, a record makes one new material for each.
  void setMaterial(const MaterialSource& material);

  std::shared_ptr<GLModelItem> gelslim_base;
  std::shared_ptr<GLSurfacePlotItem> gelslim_gel;
  std::shared_ptr<GLScatterPlotItem> marker;

 protected:
  void created() override;

 private:
  std::vector<std::shared_ptr<PointLight>> lights_;
};

}  // namespace tavixsdk::vistane::items
