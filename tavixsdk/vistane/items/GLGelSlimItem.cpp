/*
 * Assembles a gel pad from three child items and passes later data on to them. The constructor
 * just keeps the lights; created builds the body, gel and markers, and setDepth and setMaterial
 * dereference those children, so they need created to have run. Depth values 0, 1 and 2 order the
 * body, gel and markers.
 */
#include "tavixsdk/vistane/items/GLGelSlimItem.h"

#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"

namespace tavixsdk::vistane::items {

GLGelSlimItem::GLGelSlimItem(Passkey key, std::vector<std::shared_ptr<PointLight>> lights)
    : GLGraphicsItem(key), lights_(std::move(lights)) {}

GLGelSlimItem::~GLGelSlimItem() = default;

void GLGelSlimItem::created() {
  // The children hang under the item, so it must be shared first.
  auto self = shared_from_this();
  gelslim_base = GLGraphicsItem::create<GLModelItem>(
      {self}, get_path() / kModelPath,
      ModelItemOptions{.lights = lights_, .glOptions = std::string("translucent_cull")});
  gelslim_base->scale(0.1, 0.1, 0.1);
  // Mesh 1 is painted before mesh 0.
  gelslim_base->setPaintOrder({1, 0});
  gelslim_base->setDepthValue(0);
  // The second mesh's texture is shown ten times larger than the file gives it.
  GLDataBlock& uv = *gelslim_base->meshes.at(1)->_texcoords;
  cv::Mat scaled;
  // A texture coordinate of 0.5 becomes 0.05. The scaled values go to a separate matrix and return
  // through set_data.
  uv.data().convertTo(scaled, CV_32F, 1.0 / 10);
  uv.set_data(TypedArray(scaled));

  // A flat 30 x 40 map stands in until setDepth brings a real one.
  gelslim_gel = GLGraphicsItem::create<GLSurfacePlotItem>(
      {}, SurfacePlotOptions{.zmap = cv::Mat::zeros(30, 40, CV_32F), .x_size = 1.35,
                             .lights = lights_, .glOptions = std::string("translucent_cull")});
  gelslim_gel->rotate(90, 0, 0, 1);
  gelslim_gel->setMaterial(gelslim_base->getMaterial(0));
  gelslim_gel->setDepthValue(1);

  marker = GLGraphicsItem::create<GLScatterPlotItem>(
      {}, ScatterPlotOptions{.size = 0.8f, .color = cv::Mat((cv::Mat_<double>(1, 4) << 0, 0, 0, 1)),
                             .glOptions = std::string("ontop")});
  // Turned like the gel so both share a frame; 20.36 marker units scale to 1.35, the gel's x_size.
  marker->rotate(90, 0, 0, 1).scale(kMarkerScale, kMarkerScale, kMarkerScale);
  marker->setDepthValue(2);

  // Attached last, once their transforms and depth values are set.
  addChildItem(gelslim_gel);
  addChildItem(marker);
  // The children were created with the lights, so the item drops its own references.
  lights_.clear();
}

void GLGelSlimItem::setDepth(const std::optional<cv::Mat>& zmap,
                             const std::optional<TypedArray>& marker_pos) {
  gelslim_gel->setData(zmap);
  marker->setData(marker_pos);
}

void GLGelSlimItem::setMaterial(const MaterialSource& material) {
  gelslim_gel->setMaterial(material);
  gelslim_base->setMaterial(0, material);
}

}  // namespace tavixsdk::vistane::items
