#pragma once

// The OpenGL types and the enumerants that the toolkit's public API takes,
// without the GL loader: public headers never include <epoxy/gl.h> (or Qt's
// OpenGL headers), because a translation unit that sees both compiles only
// when epoxy comes first. Code that calls GL includes epoxy itself and may
// pass epoxy's GL_* macros wherever these constants are taken; the values
// are those of the OpenGL registry (checked against epoxy in the tests).

#include <cstdint>

namespace tavixsdk::vistane {

using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
using GLfloat = float;
using GLboolean = unsigned char;

namespace gl {

// Element types of vertex attributes and pixel data.
inline constexpr GLenum kUnsignedByte = 0x1401;
inline constexpr GLenum kInt = 0x1404;
inline constexpr GLenum kUnsignedInt = 0x1405;
inline constexpr GLenum kFloat = 0x1406;
inline constexpr GLenum kHalfFloat = 0x140B;

// Primitive modes of draw calls (GL_QUADS needs a compatibility context).
inline constexpr GLenum kPoints = 0x0000;
inline constexpr GLenum kLines = 0x0001;
inline constexpr GLenum kTriangles = 0x0004;
inline constexpr GLenum kQuads = 0x0007;

// Buffer targets and usage hints.
inline constexpr GLenum kArrayBuffer = 0x8892;
inline constexpr GLenum kElementArrayBuffer = 0x8893;
inline constexpr GLenum kStreamDraw = 0x88E0;
inline constexpr GLenum kStaticDraw = 0x88E4;
inline constexpr GLenum kDynamicDraw = 0x88E8;

// Texture filters and wrap modes.
inline constexpr GLenum kNearest = 0x2600;
inline constexpr GLenum kLinear = 0x2601;
inline constexpr GLenum kLinearMipmapLinear = 0x2703;
inline constexpr GLenum kRepeat = 0x2901;
inline constexpr GLenum kClampToBorder = 0x812D;
inline constexpr GLenum kClampToEdge = 0x812F;
inline constexpr GLenum kMirroredRepeat = 0x8370;

// Pixel formats.
inline constexpr GLenum kDepthComponent = 0x1902;
inline constexpr GLenum kRed = 0x1903;
inline constexpr GLenum kRGB = 0x1907;
inline constexpr GLenum kRGBA = 0x1908;
inline constexpr GLenum kRG = 0x8227;
inline constexpr GLenum kRGB16F = 0x881B;

}  // namespace gl
}  // namespace tavixsdk::vistane
