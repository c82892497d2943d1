#pragma once

// Shader: GLSL source texts (or files holding them) linked into one program,
// with uniforms set by name and GLSL type name. A uniform set while the
// program is not in use waits in an ordered pending map and is applied at
// the next use; one set while it is in use goes to GL at once.
//
// Items make their shaders in initializeGL and draw inside shader.scoped(...)
// (or a useScope() guard); everything runs on the drawing thread inside a
// ContextScope. The program is deleted when the Shader dies; destroy() does
// it early.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tavixsdk/vistane/items/scoped.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane::items {

/// A uniform's value as items pass it, kept unconverted until applied: a
/// number or boolean, a flat sequence of numbers, a Mat (read in row-major
/// element order), a Vector3 (x, y, z) or a Matrix4x4 (its 16 elements column
/// by column, as glData gives them).
class TAVIX_EXPORT UniformValue {
 public:
  UniformValue(bool value) : value_(value) {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  UniformValue(T value) : value_(static_cast<double>(value)) {}
  UniformValue(std::initializer_list<double> values) : value_(std::vector<double>(values)) {}
  UniformValue(std::vector<double> values) : value_(std::move(values)) {}
  UniformValue(std::vector<float> values) : value_(std::move(values)) {}
  UniformValue(std::span<const float> values)
      : value_(std::vector<float>(values.begin(), values.end())) {}
  UniformValue(const std::array<float, 16>& values)
      : value_(std::vector<float>(values.begin(), values.end())) {}
  UniformValue(const cv::Mat& values) : value_(values) {}
  UniformValue(const Vector3& v) : value_(std::vector<float>{v.x(), v.y(), v.z()}) {}
  UniformValue(const Matrix4x4& m);

  /// The value as 32-bit floats or integers (float to integer truncates,
  /// false and true are 0 and 1).
  std::vector<float> toFloat32() const;
  std::vector<std::int32_t> toInt32() const;

 private:
  std::variant<bool, double, std::vector<double>, std::vector<float>, cv::Mat> value_;
};

/// Uniforms waiting for the program's next use, by name in the order names
/// were first entered; entering a present name replaces its value and type
/// in place.
class TAVIX_EXPORT UniformMap {
 public:
  struct Entry {
    std::string name;
    UniformValue value;
    std::string type;
  };
  UniformMap() = default;
  UniformMap(std::initializer_list<Entry> entries);

  void set(std::string name, UniformValue value, std::string type);
  /// The entry of `name`, or nullptr.
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

class TAVIX_EXPORT Shader {
 public:
  /// Compiles the vertex, fragment and (when given) geometry stage in that
  /// order, each loaded just before it is compiled, and links them.
  /// `uniform_data` becomes the pending map.
  /// \throws tavixsdk::utils::OSError for a source path that exists but cannot be read
  /// (a directory); std::runtime_error "<stage> shader compilation failed:
  /// <log>" or "Shader program linking failed: <log>" with the driver's log.
  /// \throws std::logic_error outside a ContextScope.
  Shader(std::string_view vertex_str, std::string_view fragment_str,
         std::optional<std::string_view> geometry_str = std::nullopt,
         std::optional<UniformMap> uniform_data = std::nullopt);
  /// Empty: no program, no context needed (a member filled in later).
  explicit Shader(NoCreateT) noexcept {}
  Shader(Shader&&) noexcept = default;
  Shader& operator=(Shader&&) noexcept = default;

  /// The source of one stage: the text of the file at `shader_source` when
  /// that names an existing file-system entry, else the text itself.
  static std::string _load(std::string_view shader_source);

  /// Applied at once while in use (its errors reach the caller), else stored
  /// in the pending map; no GL call then.
  /// \throws std::invalid_argument when applied with fewer values than the
  /// type needs ("vec3" 3, "mat4" 16 ...). Type names outside "bool", "int",
  /// "sampler2D", "sampler1D", "float", "vec2", "vec3", "vec4", "mat3",
  /// "mat4" have no effect.
  void set_uniform(const std::string& name, const UniformValue& data, const std::string& type);
  /// Binds the program and applies and empties the pending map. An error
  /// while applying is printed ("Error: <message>"), program 0 is bound and
  /// the shader is no longer in use; the pending map keeps every pair.
  /// \throws std::logic_error for a shader without program, or where its
  /// context is not current.
  void use();
  /// Not in use, then program 0 bound.
  void unuse();
  /// use(); f(*this); unuse() — reporting an exception that leaves f
  /// ("An exception occurred: ...") before unuse, then passing it on.
  template <typename F>
  decltype(auto) scoped(F&& f) {
    return runScoped(*this, &Shader::use, &Shader::unuse, std::forward<F>(f));
  }
  /// In use while it lives (no report on an exception).
  class TAVIX_EXPORT UseGuard {
   public:
    explicit UseGuard(Shader& shader) : shader_(shader) { shader.use(); }
    ~UseGuard();
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;

   private:
    Shader& shader_;
  };
  [[nodiscard]] UseGuard useScope() { return UseGuard(*this); }

  /// Deletes the program now; ID, flag and pending map stay. A second call
  /// does nothing.
  void destroy();

  /// The program's name (also after destroy).
  GLuint ID() const { return id_; }
  bool inUse() const { return in_use_; }
  const UniformMap& uniform_data() const { return uniform_data_; }

 private:
  void applyUniform(const std::string& name, const UniformValue& value, const std::string& type,
                    int cnt = 1);

  ProgramHandle program_;
  GLuint id_ = 0;
  UniformMap uniform_data_;
  bool in_use_ = false;
};

}  // namespace tavixsdk::vistane::items
