#pragma once

// A bare-GL copy of whatever a kit frame draws, for baselines of views whose
// items are too many or too private to rebuild one by one. While a
// DrawRecorder is alive, every glDrawArrays / glDrawElements (and their
// instanced forms) made through libepoxy is noted with what GL needs to
// repeat it: the program and every uniform's value, the textures its
// samplers read, the switches and functions the kit's GL options touch, the
// vertex arrays' layout and the bytes of every buffer they read. A
// BareReplay built from the notes of several frames owns vertex arrays and
// buffers of its own; drawing frame f uploads, in place, only the buffers
// whose bytes differ between frames, sets the uniforms and draws. Programs
// and textures stay the kit's: they are made once and never change here.

#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/vistane/gl_uniforms.h"

namespace tavixsdk::bench {

struct RecordedAttribute {
  GLuint index = 0;
  bool enabled = false;
  GLint size = 4;
  GLenum type = GL_FLOAT;
  bool normalized = false;
  bool integer = false;
  GLsizei stride = 0;
  std::uintptr_t offset = 0;
  GLuint divisor = 0;
  GLuint buffer = 0;              // the kit's, when enabled
  std::vector<float> constant;    // the generic value, when disabled
};

struct RecordedDraw {
  enum Kind { Arrays, Elements };
  Kind kind = Arrays;
  GLenum mode = GL_TRIANGLES;
  GLint first = 0;
  GLsizei count = 0;
  GLenum index_type = GL_UNSIGNED_INT;
  std::uintptr_t index_offset = 0;
  GLsizei instances = 0;  // 0: not instanced
  GLuint program = 0;
  GLuint element_buffer = 0;  // the kit's
  std::vector<RecordedAttribute> attributes;
  std::vector<Uniform> uniforms;
  std::vector<std::pair<GLint, std::pair<GLenum, GLuint>>> textures;  // unit, (target, texture)
  bool depth_test = true, blend = false, cull = false, line_smooth = false, depth_write = true;
  GLint blend_src_rgb = GL_ONE, blend_dst_rgb = GL_ZERO, blend_src_alpha = GL_ONE, blend_dst_alpha = GL_ZERO;
  GLint cull_mode = GL_BACK;
  GLint polygon_mode = GL_FILL;
  GLfloat line_width = 1;
};

using Bytes = std::shared_ptr<const std::vector<std::byte>>;

/// What one frame drew, in order, and the bytes of every buffer it read
/// (the kit's buffer name → its store at the frame's first draw from it;
/// shared with the first frame's where they are the same).
struct RecordedFrame {
  std::vector<RecordedDraw> draws;
  std::map<GLuint, Bytes> buffers;
};

namespace detail {

inline std::vector<std::byte> bufferBytes(GLenum target, GLuint buffer) {
  GLint previous = 0;
  glGetIntegerv(target == GL_ARRAY_BUFFER ? GL_ARRAY_BUFFER_BINDING : GL_ELEMENT_ARRAY_BUFFER_BINDING,
                &previous);
  glBindBuffer(target, buffer);
  GLint64 size = 0;
  glGetBufferParameteri64v(target, GL_BUFFER_SIZE, &size);
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  if (size > 0) glGetBufferSubData(target, 0, size, out.data());
  glBindBuffer(target, static_cast<GLuint>(previous));
  return out;
}

inline GLint integer(GLenum pname) {
  GLint v = 0;
  glGetIntegerv(pname, &v);
  return v;
}

}  // namespace detail

/// Notes the draws of the frames drawn while it lives (one RecordedFrame
/// per nextFrame()). One at a time; made and ended on the drawing thread
/// with the kit's context current.
class DrawRecorder {
 public:
  /// Needs the recorded context current.
  DrawRecorder() {
    if (active() != nullptr) throw std::logic_error("one draw recorder at a time");
    active() = this;
    // libepoxy resolves an entry point at its first call, and its stub only
    // does so while the pointer still names the stub: resolve all four
    // (empty draws) before taking the pointers.
    glDrawArrays(GL_POINTS, 0, 0);
    glDrawElements(GL_POINTS, 0, GL_UNSIGNED_INT, nullptr);
    glDrawArraysInstanced(GL_POINTS, 0, 0, 0);
    glDrawElementsInstanced(GL_POINTS, 0, GL_UNSIGNED_INT, nullptr, 0);
    arrays_ = epoxy_glDrawArrays;
    elements_ = epoxy_glDrawElements;
    arrays_instanced_ = epoxy_glDrawArraysInstanced;
    elements_instanced_ = epoxy_glDrawElementsInstanced;
    epoxy_glDrawArrays = &drawArrays;
    epoxy_glDrawElements = &drawElements;
    epoxy_glDrawArraysInstanced = &drawArraysInstanced;
    epoxy_glDrawElementsInstanced = &drawElementsInstanced;
  }
  ~DrawRecorder() {
    epoxy_glDrawArrays = arrays_;
    epoxy_glDrawElements = elements_;
    epoxy_glDrawArraysInstanced = arrays_instanced_;
    epoxy_glDrawElementsInstanced = elements_instanced_;
    active() = nullptr;
  }
  DrawRecorder(const DrawRecorder&) = delete;
  DrawRecorder& operator=(const DrawRecorder&) = delete;

  /// Starts a new frame's notes.
  void nextFrame() {
    // Bytes the first frame already holds are kept once: most buffers
    // (the shell, the grid, the glyphs' meshes) never change.
    if (frames_.size() >= 2) {
      for (auto& [kit, bytes] : frames_.back().buffers) {
        const auto first = frames_.front().buffers.find(kit);
        if (first != frames_.front().buffers.end() && *first->second == *bytes) bytes = first->second;
      }
    }
    frames_.emplace_back();
  }

  std::vector<RecordedFrame> take() { return std::move(frames_); }

 private:
  using Arrays = void(EPOXY_CALLSPEC*)(GLenum, GLint, GLsizei);
  using Elements = void(EPOXY_CALLSPEC*)(GLenum, GLsizei, GLenum, const void*);
  using ArraysInstanced = void(EPOXY_CALLSPEC*)(GLenum, GLint, GLsizei, GLsizei);
  using ElementsInstanced = void(EPOXY_CALLSPEC*)(GLenum, GLsizei, GLenum, const void*, GLsizei);

  static DrawRecorder*& active() {
    static DrawRecorder* recorder = nullptr;
    return recorder;
  }

  static void EPOXY_CALLSPEC drawArrays(GLenum mode, GLint first, GLsizei count) {
    DrawRecorder& r = *active();
    RecordedDraw d{.kind = RecordedDraw::Arrays, .mode = mode, .first = first, .count = count};
    r.note(d);
    r.arrays_(mode, first, count);
  }
  static void EPOXY_CALLSPEC drawElements(GLenum mode, GLsizei count, GLenum type, const void* at) {
    DrawRecorder& r = *active();
    RecordedDraw d{.kind = RecordedDraw::Elements, .mode = mode, .count = count, .index_type = type,
                   .index_offset = reinterpret_cast<std::uintptr_t>(at)};
    r.note(d);
    r.elements_(mode, count, type, at);
  }
  static void EPOXY_CALLSPEC drawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei n) {
    DrawRecorder& r = *active();
    RecordedDraw d{.kind = RecordedDraw::Arrays, .mode = mode, .first = first, .count = count, .instances = n};
    r.note(d);
    r.arrays_instanced_(mode, first, count, n);
  }
  static void EPOXY_CALLSPEC drawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const void* at,
                                                   GLsizei n) {
    DrawRecorder& r = *active();
    RecordedDraw d{.kind = RecordedDraw::Elements, .mode = mode, .count = count, .index_type = type,
                   .index_offset = reinterpret_cast<std::uintptr_t>(at), .instances = n};
    r.note(d);
    r.elements_instanced_(mode, count, type, at, n);
  }

  void keepBuffer(GLenum target, GLuint buffer) {
    if (buffer == 0) return;
    if (frames_.empty()) nextFrame();
    auto& buffers = frames_.back().buffers;
    auto bytes = std::make_shared<const std::vector<std::byte>>(detail::bufferBytes(target, buffer));
    auto [at, added] = buffers.try_emplace(buffer, bytes);
    // A buffer refilled between two draws of a frame would need a store per
    // draw; no item of the kit does that today.
    if (!added && *at->second != *bytes) {
      throw std::runtime_error("a buffer changes between two draws of one frame");
    }
  }

  void note(RecordedDraw& d) {
    if (frames_.empty()) nextFrame();
    d.program = static_cast<GLuint>(detail::integer(GL_CURRENT_PROGRAM));
    if (d.program == 0) throw std::runtime_error("a draw without a program");
    d.uniforms = captureUniforms(d.program);
    for (const Uniform& u : d.uniforms) {
      GLenum binding = 0, target = 0;
      switch (u.type) {
        case GL_SAMPLER_1D: binding = GL_TEXTURE_BINDING_1D; target = GL_TEXTURE_1D; break;
        case GL_SAMPLER_2D:
        case GL_SAMPLER_2D_SHADOW: binding = GL_TEXTURE_BINDING_2D; target = GL_TEXTURE_2D; break;
        case GL_SAMPLER_2D_MULTISAMPLE:
          binding = GL_TEXTURE_BINDING_2D_MULTISAMPLE;
          target = GL_TEXTURE_2D_MULTISAMPLE;
          break;
        case GL_SAMPLER_CUBE: binding = GL_TEXTURE_BINDING_CUBE_MAP; target = GL_TEXTURE_CUBE_MAP; break;
        default: continue;
      }
      const GLint previous = detail::integer(GL_ACTIVE_TEXTURE);
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u.i[0]));
      d.textures.push_back({u.i[0], {target, static_cast<GLuint>(detail::integer(binding))}});
      glActiveTexture(static_cast<GLenum>(previous));
    }
    d.depth_test = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    d.blend = glIsEnabled(GL_BLEND) == GL_TRUE;
    d.cull = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    d.line_smooth = glIsEnabled(GL_LINE_SMOOTH) == GL_TRUE;
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    d.depth_write = mask == GL_TRUE;
    d.blend_src_rgb = detail::integer(GL_BLEND_SRC_RGB);
    d.blend_dst_rgb = detail::integer(GL_BLEND_DST_RGB);
    d.blend_src_alpha = detail::integer(GL_BLEND_SRC_ALPHA);
    d.blend_dst_alpha = detail::integer(GL_BLEND_DST_ALPHA);
    d.cull_mode = detail::integer(GL_CULL_FACE_MODE);
    GLint polygon[2] = {GL_FILL, GL_FILL};
    glGetIntegerv(GL_POLYGON_MODE, polygon);
    d.polygon_mode = polygon[0];
    glGetFloatv(GL_LINE_WIDTH, &d.line_width);

    std::vector<GLint> used;  // the program's attribute locations
    for (const Active& a : activeVariables(d.program, GL_ACTIVE_ATTRIBUTES)) {
      const GLint location = glGetAttribLocation(d.program, a.name.c_str());
      if (location < 0) continue;  // built-ins
      const GLint columns = a.type == GL_FLOAT_MAT4 ? 4 : a.type == GL_FLOAT_MAT3 ? 3 : 1;
      for (GLint c = 0; c < columns * a.size; ++c) used.push_back(location + c);
    }
    for (const GLint index : used) {
      RecordedAttribute a;
      a.index = static_cast<GLuint>(index);
      GLint v = 0;
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &v);
      a.enabled = v != 0;
      if (!a.enabled) {
        a.constant.resize(4);
        glGetVertexAttribfv(a.index, GL_CURRENT_VERTEX_ATTRIB, a.constant.data());
        d.attributes.push_back(std::move(a));
        continue;
      }
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_SIZE, &a.size);
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_TYPE, &v);
      a.type = static_cast<GLenum>(v);
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &v);
      a.normalized = v != 0;
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_INTEGER, &v);
      a.integer = v != 0;
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &v);
      a.stride = v;
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_DIVISOR, &v);
      a.divisor = static_cast<GLuint>(v);
      glGetVertexAttribiv(a.index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &v);
      a.buffer = static_cast<GLuint>(v);
      void* pointer = nullptr;
      glGetVertexAttribPointerv(a.index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
      a.offset = reinterpret_cast<std::uintptr_t>(pointer);
      keepBuffer(GL_ARRAY_BUFFER, a.buffer);
      d.attributes.push_back(std::move(a));
    }
    if (d.kind == RecordedDraw::Elements) {
      d.element_buffer = static_cast<GLuint>(detail::integer(GL_ELEMENT_ARRAY_BUFFER_BINDING));
      if (d.element_buffer == 0) throw std::runtime_error("indices from client memory");
      keepBuffer(GL_ELEMENT_ARRAY_BUFFER, d.element_buffer);
    }
    frames_.back().draws.push_back(std::move(d));
  }

  std::vector<RecordedFrame> frames_;
  Arrays arrays_;
  Elements elements_;
  ArraysInstanced arrays_instanced_;
  ElementsInstanced elements_instanced_;
};

/// The recorded frames drawn again with GL objects of its own. Every frame
/// must draw the same sequence of programs and vertex layouts (what the
/// uniforms and buffer bytes say may change). Made, and its GL objects
/// freed by release(), with the recording's context current.
class BareReplay {
 public:
  explicit BareReplay(std::vector<RecordedFrame> frames) : frames_(std::move(frames)) {
    if (frames_.empty() || frames_.front().draws.empty()) throw std::runtime_error("nothing was drawn");
    const RecordedFrame& first = frames_.front();
    for (const RecordedFrame& f : frames_) {
      if (f.draws.size() != first.draws.size()) {
        throw std::runtime_error("the frames draw different numbers of things");
      }
      for (std::size_t k = 0; k < f.draws.size(); ++k) {
        if (f.draws[k].program != first.draws[k].program) {
          throw std::runtime_error("the frames draw in different orders");
        }
      }
    }
    // One buffer of ours per buffer of the kit's; it moves when its bytes
    // differ in some frame.
    for (const auto& [kit, bytes] : first.buffers) {
      Store s;
      glGenBuffers(1, &s.name);
      for (const RecordedFrame& f : frames_) {
        const auto at = f.buffers.find(kit);
        if (at == f.buffers.end()) throw std::runtime_error("a buffer is read in some frames only");
        if (*at->second != *bytes) s.moves = true;
      }
      glBindBuffer(GL_ARRAY_BUFFER, s.name);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes->size()), bytes->data(),
                   s.moves ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
      s.size = bytes->size();
      stores_[kit] = s;
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (const RecordedDraw& d : first.draws) {
      GLuint vao = 0;
      glGenVertexArrays(1, &vao);
      glBindVertexArray(vao);
      for (const RecordedAttribute& a : d.attributes) {
        if (!a.enabled) continue;
        glBindBuffer(GL_ARRAY_BUFFER, stores_.at(a.buffer).name);
        glEnableVertexAttribArray(a.index);
        const auto* offset = reinterpret_cast<const void*>(a.offset);
        if (a.integer) {
          glVertexAttribIPointer(a.index, a.size, a.type, a.stride, offset);
        } else {
          glVertexAttribPointer(a.index, a.size, a.type, a.normalized ? GL_TRUE : GL_FALSE, a.stride, offset);
        }
        glVertexAttribDivisor(a.index, a.divisor);
      }
      if (d.element_buffer != 0) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, stores_.at(d.element_buffer).name);
      glBindVertexArray(0);
      vaos_.push_back(vao);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  BareReplay(const BareReplay&) = delete;
  BareReplay& operator=(const BareReplay&) = delete;

  std::size_t frameCount() const { return frames_.size(); }
  std::size_t drawCount() const { return frames_.front().draws.size(); }
  std::size_t movingBuffers() const {
    std::size_t n = 0;
    for (const auto& [kit, s] : stores_) n += s.moves ? 1 : 0;
    return n;
  }

  /// Frame `f`'s draws into the bound frame buffer (cleared by the caller).
  void draw(std::size_t f) {
    const RecordedFrame& frame = frames_[f];
    for (auto& [kit, s] : stores_) {
      if (!s.moves) continue;
      const std::vector<std::byte>& bytes = *frame.buffers.at(kit);
      glBindBuffer(GL_ARRAY_BUFFER, s.name);
      if (bytes.size() <= s.size) {
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
      } else {
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_DYNAMIC_DRAW);
        s.size = bytes.size();
      }
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (std::size_t k = 0; k < frame.draws.size(); ++k) {
      const RecordedDraw& d = frame.draws[k];
      d.depth_test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
      d.blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
      d.cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
      d.line_smooth ? glEnable(GL_LINE_SMOOTH) : glDisable(GL_LINE_SMOOTH);
      glDepthMask(d.depth_write ? GL_TRUE : GL_FALSE);
      glBlendFuncSeparate(static_cast<GLenum>(d.blend_src_rgb), static_cast<GLenum>(d.blend_dst_rgb),
                          static_cast<GLenum>(d.blend_src_alpha), static_cast<GLenum>(d.blend_dst_alpha));
      glCullFace(static_cast<GLenum>(d.cull_mode));
      glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(d.polygon_mode));
      glLineWidth(d.line_width);
      glUseProgram(d.program);
      setUniforms(d.uniforms);
      for (const auto& [unit, texture] : d.textures) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        glBindTexture(texture.first, texture.second);
      }
      glBindVertexArray(vaos_[k]);
      for (const RecordedAttribute& a : d.attributes) {
        if (!a.enabled) glVertexAttrib4fv(a.index, a.constant.data());
      }
      const auto* indices = reinterpret_cast<const void*>(d.index_offset);
      if (d.kind == RecordedDraw::Arrays) {
        d.instances > 0 ? glDrawArraysInstanced(d.mode, d.first, d.count, d.instances)
                        : glDrawArrays(d.mode, d.first, d.count);
      } else {
        d.instances > 0 ? glDrawElementsInstanced(d.mode, d.count, d.index_type, indices, d.instances)
                        : glDrawElements(d.mode, d.count, d.index_type, indices);
      }
    }
    glBindVertexArray(0);
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
    glDepthMask(GL_TRUE);
  }

  void release() {
    for (GLuint& vao : vaos_) glDeleteVertexArrays(1, &vao);
    vaos_.clear();
    for (auto& [kit, s] : stores_) glDeleteBuffers(1, &s.name);
    stores_.clear();
  }

 private:
  struct Store {
    GLuint name = 0;
    std::size_t size = 0;
    bool moves = false;
  };
  std::vector<RecordedFrame> frames_;
  std::map<GLuint, Store> stores_;
  std::vector<GLuint> vaos_;
};

}  // namespace tavixsdk::bench
