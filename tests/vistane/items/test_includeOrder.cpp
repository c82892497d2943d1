// Compiles the Qt layer's headers after the colour maps, which declare
// tavixsdk::vistane::utils: a name the headers meant as the core's
// tavixsdk::utils would then be looked up there and fail to compile. Nothing
// runs; building this file is the check.

#include "tavixsdk/vistane/utils/colormap.h"

// After the colour maps on purpose (blocks are kept apart by clang-format).
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/functions/decorators.h"
#include "tavixsdk/vistane/functions/pytext.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLGridShadowItem.h"
#include "tavixsdk/vistane/items/GLImageItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/items/detail/elements.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

#include <type_traits>

static_assert(std::is_same_v<tavixsdk::vistane::items::DType, tavixsdk::utils::DType>);
