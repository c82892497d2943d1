#pragma once

// The uniforms of a GL program read back after the kit drew with it, and set
// again for a bare-GL baseline that draws with the same program.

#include <epoxy/gl.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavixsdk::bench {

struct Uniform {
  GLint location;
  GLenum type;
  std::vector<float> f;
  std::vector<GLint> i;
};

// One active attribute or uniform of a program as GL names it.
struct Active {
  std::string name;
  GLint size;
  GLenum type;
};

// A program's active attributes (`which` GL_ACTIVE_ATTRIBUTES) or uniforms
// (GL_ACTIVE_UNIFORMS), in GL's order.
inline std::vector<Active> activeVariables(GLuint program, GLenum which) {
  std::vector<Active> out;
  GLint count = 0;
  glGetProgramiv(program, which, &count);
  for (GLint k = 0; k < count; ++k) {
    char name[256];
    GLint size = 0;
    GLenum type = 0;
    if (which == GL_ACTIVE_ATTRIBUTES) {
      glGetActiveAttrib(program, static_cast<GLuint>(k), sizeof name, nullptr, &size, &type, name);
    } else {
      glGetActiveUniform(program, static_cast<GLuint>(k), sizeof name, nullptr, &size, &type, name);
    }
    out.push_back({name, size, type});
  }
  return out;
}

// The values of a program's active uniforms whose names start with
// `prefix` (every one by default).
inline std::vector<Uniform> captureUniforms(GLuint program, std::string_view prefix = {}) {
  std::vector<Uniform> out;
  for (const auto& [name, size, type] : activeVariables(program, GL_ACTIVE_UNIFORMS)) {
    if (!name.starts_with(prefix)) continue;
    std::string base = name;
    if (const auto b = base.find("[0]"); b != std::string::npos && b + 3 == base.size()) {
      base.resize(b);
    }
    for (GLint k = 0; k < size; ++k) {
      const std::string full = size > 1 ? base + "[" + std::to_string(k) + "]" : base;
      Uniform v{glGetUniformLocation(program, full.c_str()), type, {}, {}};
      if (v.location < 0) continue;
      switch (type) {
        case GL_FLOAT: v.f.resize(1); break;
        case GL_FLOAT_VEC2: v.f.resize(2); break;
        case GL_FLOAT_VEC3: v.f.resize(3); break;
        case GL_FLOAT_VEC4: v.f.resize(4); break;
        case GL_FLOAT_MAT3: v.f.resize(9); break;
        case GL_FLOAT_MAT4: v.f.resize(16); break;
        default: v.i.resize(1); break;  // int, bool, sampler
      }
      if (!v.f.empty()) glGetUniformfv(program, v.location, v.f.data());
      if (!v.i.empty()) glGetUniformiv(program, v.location, v.i.data());
      out.push_back(std::move(v));
    }
  }
  return out;
}

inline void setUniforms(const std::vector<Uniform>& uniforms) {
  for (const Uniform& u : uniforms) {
    switch (u.type) {
      case GL_FLOAT: glUniform1fv(u.location, 1, u.f.data()); break;
      case GL_FLOAT_VEC2: glUniform2fv(u.location, 1, u.f.data()); break;
      case GL_FLOAT_VEC3: glUniform3fv(u.location, 1, u.f.data()); break;
      case GL_FLOAT_VEC4: glUniform4fv(u.location, 1, u.f.data()); break;
      case GL_FLOAT_MAT3: glUniformMatrix3fv(u.location, 1, GL_FALSE, u.f.data()); break;
      case GL_FLOAT_MAT4: glUniformMatrix4fv(u.location, 1, GL_FALSE, u.f.data()); break;
      default: glUniform1iv(u.location, 1, u.i.data()); break;
    }
  }
}

}  // namespace tavixsdk::bench
