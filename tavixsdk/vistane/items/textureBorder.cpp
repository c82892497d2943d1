/*
 * Sets a texture's border colour by binding it first, since TexParameterfv changes whichever
 * texture is bound.
 */
#include "tavixsdk/vistane/items/textureBorder.h"

#include "tavixsdk/vistane/detail/gl.h"

namespace tavixsdk::vistane::items {

void setBorderColor(Texture2D& texture, const std::array<float, 4>& rgba) {
  texture.bind();
  detail::glcall::TexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, rgba.data());
}

}  // namespace tavixsdk::vistane::items
