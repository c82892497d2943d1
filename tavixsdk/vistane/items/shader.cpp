/*
 * Turns GLSL sources into a linked program and feeds it uniforms by name. Construction loads and
 * compiles each stage, links them and stores the given uniforms without sending them. The in-use
 * flag then steers the data: set_uniform writes to the pending map while the flag is down and
 * straight to GL while it is up, and use() raises the flag and drains the map. Both ways end in
 * applyUniform, which converts the value to floats or integers according to the type name and
 * checks the count before GL sees a pointer.
 */
#include "tavixsdk/vistane/items/shader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/items/detail/elements.h"

namespace tavixsdk::vistane::items {
namespace {

namespace glcall = vistane::detail::glcall;
using detail::convertElements;
using utils::DType;

// The driver's log without the blank lines and spaces it pads it with.
std::string trimmed(std::string log) {
  // A zero byte counts as blank because the log buffer includes room for GL's terminator, which
  // would otherwise end up inside the message. The unsigned char parameter keeps bytes above 127
  // from reaching std::isspace as negative values.
  const auto not_space = [](unsigned char c) { return c != '\0' && !std::isspace(c); };
  log.erase(log.begin(), std::find_if(log.begin(), log.end(), not_space));
  log.erase(std::find_if(log.rbegin(), log.rend(), not_space).base(), log.end());
  return log;
}

// Returns the stage as an owning handle, so a throw after create() leaves no shader object for the
// caller to delete.
ShaderHandle compileStage(GLenum stage, const char* stage_name, std::string_view text) {
  const std::string source = Shader::_load(text);
  ShaderHandle shader = ShaderHandle::create(stage);
  const char* sources[] = {source.c_str()};
  // The length is passed explicitly, so GL does not look for a terminator in the text.
  const GLint lengths[] = {static_cast<GLint>(source.size())};
  glcall::ShaderSource(shader.id(), 1, sources, lengths);
  glcall::CompileShader(shader.id());
  GLint ok = GL_FALSE;
  glcall::GetShaderiv(shader.id(), GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint size = 0;
    glcall::GetShaderiv(shader.id(), GL_INFO_LOG_LENGTH, &size);
    // The reported length counts the terminator and is 0 when there is no log; at least one byte
    // keeps the buffer usable in both cases.
    std::string log(static_cast<std::size_t>(std::max(size, 1)), '\0');
    glcall::GetShaderInfoLog(shader.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
    throw std::runtime_error(
        fmt::format("{} shader compilation failed: {}", stage_name, trimmed(std::move(log))));
  }
  return shader;
}

// How many values one element of each uniform type takes.
int valuesPerElement(std::string_view type) {
  if (type == "bool" || type == "int" || type == "sampler2D" || type == "sampler1D" ||
      type == "float") {
    return 1;
  }
  if (type == "vec2") return 2;
  if (type == "vec3") return 3;
  if (type == "vec4") return 4;
  if (type == "mat3") return 9;
  if (type == "mat4") return 16;
  // Zero marks a type name that is not handled; applyUniform takes it as the sign to do nothing.
  return 0;
}

// Guards the pointer handed to GL, which reads a fixed number of values and cannot see the
// vector's end. Surplus values pass: a "vec3" given 4 values uses the first 3, while one given 2
// throws.
template <typename T>
std::vector<T> checkedValues(std::vector<T> values, const std::string& name,
                             const std::string& type, std::size_t needed) {
  if (values.size() < needed) {
    throw std::invalid_argument(fmt::format("Uniform '{}' of type {} needs {} values, got {}", name,
                                            type, needed, values.size()));
  }
  return values;
}

}  // namespace

// Call it from inside a catch block: only there does std::current_exception() hold the exception
// to report.
void printScopeException() noexcept {
  try {
    utils::printLine("An exception occurred: " + exceptionSummary(std::current_exception()));
  } catch (...) {
    // Reporting must not replace the exception that is on its way out.
  }
}

// ---------------------------------------------------------------------------
// Uniform values

UniformValue::UniformValue(const Matrix4x4& m) : UniformValue(m.glData()) {}

// Gives the values in one flat run, whichever alternative is held. Doubles are narrowed to float
// here, not when the value is stored.
std::vector<float> UniformValue::toFloat32() const {
  return std::visit(
      [](const auto& v) -> std::vector<float> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return {v ? 1.0f : 0.0f};
        } else if constexpr (std::is_same_v<V, double>) {
          return {static_cast<float>(v)};
        } else if constexpr (std::is_same_v<V, std::vector<float>>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          return std::vector<float>(v.begin(), v.end());
        } else {
          // The converter reads n consecutive elements, so a Mat with gaps between its rows, such
          // as a region of a larger one, is packed first. Channels count as values: 2 x 2 with 3
          // channels gives 12. The held Mat shares its pixels with the one it was made from, so
          // what is read is their content at this moment.
          const cv::Mat m = v.isContinuous() ? v : v.clone();
          const std::size_t n = m.total() * static_cast<std::size_t>(m.channels());
          std::vector<float> out(n);
          convertElements(m.data, detail::dtypeOfDepth(m.depth()), out.data(), DType::Float32, n);
          return out;
        }
      },
      value_);
}

std::vector<std::int32_t> UniformValue::toInt32() const {
  return std::visit(
      [](const auto& v) -> std::vector<std::int32_t> {
        using V = std::decay_t<decltype(v)>;
        std::vector<std::int32_t> out;
        if constexpr (std::is_same_v<V, bool>) {
          out = {v ? 1 : 0};
        } else if constexpr (std::is_same_v<V, double>) {
          out.resize(1);
          // A single number goes through the same converter as the sequences, so both follow one
          // rule for float to integer.
          convertElements(&v, DType::Float64, out.data(), DType::Int32, 1);
        } else if constexpr (std::is_same_v<V, std::vector<float>>) {
          out.resize(v.size());
          convertElements(v.data(), DType::Float32, out.data(), DType::Int32, v.size());
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          out.resize(v.size());
          convertElements(v.data(), DType::Float64, out.data(), DType::Int32, v.size());
        } else {
          const cv::Mat m = v.isContinuous() ? v : v.clone();
          const std::size_t n = m.total() * static_cast<std::size_t>(m.channels());
          out.resize(n);
          convertElements(m.data, detail::dtypeOfDepth(m.depth()), out.data(), DType::Int32, n);
        }
        return out;
      },
      value_);
}

// Goes through set(), so a name listed twice keeps its first position and its last value: a=1,
// b=2, a=3 becomes a=3, b=2.
UniformMap::UniformMap(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.name, entry.value, entry.type);
}

void UniformMap::set(std::string name, UniformValue value, std::string type) {
  for (Entry& entry : entries_) {
    if (entry.name == name) {
      entry.value = std::move(value);
      entry.type = std::move(type);
      return;
    }
  }
  entries_.push_back(Entry{std::move(name), std::move(value), std::move(type)});
}

// The pointer leads into the vector; a later set() of a new name may move the entries and clear()
// ends them, so don't keep it.
const UniformMap::Entry* UniformMap::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Shader

std::string Shader::_load(std::string_view shader_source) {
  const std::filesystem::path path(shader_source);
  std::error_code error;
  // A GLSL text is no path (too long, or naming nothing): the text itself.
  if (std::filesystem::exists(path, error)) return utils::readFileBytes(path);
  return std::string(shader_source);
}

Shader::Shader(std::string_view vertex_str, std::string_view fragment_str,
               std::optional<std::string_view> geometry_str,
               std::optional<UniformMap> uniform_data) {
  // The vector owns the finished stages, so when a later one fails to compile the earlier ones are
  // released as the exception leaves.
  std::vector<ShaderHandle> stages;
  stages.push_back(compileStage(GL_VERTEX_SHADER, "vertex", vertex_str));
  stages.push_back(compileStage(GL_FRAGMENT_SHADER, "fragment", fragment_str));
  if (geometry_str) stages.push_back(compileStage(GL_GEOMETRY_SHADER, "geometry", *geometry_str));

  ProgramHandle program = ProgramHandle::create();
  for (const ShaderHandle& stage : stages) glcall::AttachShader(program.id(), stage.id());
  glcall::LinkProgram(program.id());
  GLint ok = GL_FALSE;
  glcall::GetProgramiv(program.id(), GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint size = 0;
    glcall::GetProgramiv(program.id(), GL_INFO_LOG_LENGTH, &size);
    std::string log(static_cast<std::size_t>(std::max(size, 1)), '\0');
    glcall::GetProgramInfoLog(program.id(), static_cast<GLsizei>(log.size()), nullptr, log.data());
    throw std::runtime_error("Shader program linking failed: " + trimmed(std::move(log)));
  }
  // The program keeps what it needs; the stage objects go with their owners.
  for (const ShaderHandle& stage : stages) glcall::DetachShader(program.id(), stage.id());
  // The members are filled only once linking has succeeded. id_ is a copy of the name, which is
  // why ID() still answers after destroy().
  program_ = std::move(program);
  id_ = program_.id();
  if (uniform_data) uniform_data_ = std::move(*uniform_data);
}

void Shader::set_uniform(const std::string& name, const UniformValue& data,
                         const std::string& type) {
  if (in_use_) {
    applyUniform(name, data, type);
  } else {
    uniform_data_.set(name, data, type);
  }
}

void Shader::applyUniform(const std::string& name, const UniformValue& value,
                          const std::string& type, int cnt) {
  const int per_element = valuesPerElement(type);
  // An unknown type name ends here, before the value is converted or counted.
  if (per_element == 0) return;
  // One "mat4" needs 16 values, an array of two (cnt 2) needs 32.
  const auto needed = static_cast<std::size_t>(per_element) * static_cast<std::size_t>(cnt);
  // Values are converted and counted before GL reads them.
  if (type == "bool" || type == "int") {
    const auto ints = checkedValues(value.toInt32(), name, type, needed);
    glcall::Uniform1iv(glcall::GetUniformLocation(id_, name.c_str()), cnt, ints.data());
  } else if (type == "sampler2D" || type == "sampler1D") {
    // A sampler's value is the number of a texture unit, such as bindTexUnit returns, so one
    // integer is enough whatever cnt is.
    const auto ints = checkedValues(value.toInt32(), name, type, 1);
    glcall::Uniform1i(glcall::GetUniformLocation(id_, name.c_str()), ints[0]);
  } else {
    const auto floats = checkedValues(value.toFloat32(), name, type, needed);
    // For a name the program has no active uniform for, the location is -1, which GL's uniform
    // calls silently ignore.
    const GLint location = glcall::GetUniformLocation(id_, name.c_str());
    if (type == "float") {
      glcall::Uniform1fv(location, cnt, floats.data());
    } else if (type == "vec2") {
      glcall::Uniform2fv(location, cnt, floats.data());
    } else if (type == "vec3") {
      glcall::Uniform3fv(location, cnt, floats.data());
    } else if (type == "vec4") {
      glcall::Uniform4fv(location, cnt, floats.data());
    } else if (type == "mat3") {
      // GL_FALSE means the values are already column by column, the order in which a Matrix4x4 is
      // stored.
      glcall::UniformMatrix3fv(location, cnt, GL_FALSE, floats.data());
    } else {
      glcall::UniformMatrix4fv(location, cnt, GL_FALSE, floats.data());
    }
  }
}

void Shader::use() {
  if (!program_) throw std::logic_error("Shader has no program (never made, or destroyed)");
  // Checked before any GL call, as a program name means nothing in a context that does not share
  // it.
  program_.requireCurrent();
  glcall::UseProgram(id_);
  in_use_ = true;
  try {
    for (const auto& entry : uniform_data_) applyUniform(entry.name, entry.value, entry.type);
    // Reached only when every entry was applied. After an error the whole map stays, so the next
    // use() sends the entries that had succeeded again too.
    uniform_data_.clear();
  } catch (const std::exception& e) {
    glcall::UseProgram(0);
    // Program 0 is bound now: later uniforms are stored, not sent to it.
    in_use_ = false;
    // The error is not passed on: use() returns normally, and a caller can tell from inUse() that
    // the program is not bound.
    utils::printLine(std::string("Error: ") + e.what());
  }
}

void Shader::unuse() {
  // The flag goes down first, so uniforms are stored again even if the GL call throws.
  in_use_ = false;
  glcall::UseProgram(0);
}

Shader::UseGuard::~UseGuard() {
  try {
    // A destructor must not let an exception out, since that would end the process, hence the
    // catch around it.
    shader_.unuse();
  } catch (...) {
    // Only possible outside a ContextScope, where use() already failed.
  }
}

// Afterwards use() throws for want of a program, while set_uniform still works and stores its
// values.
void Shader::destroy() {
  program_.reset();
  in_use_ = false;
}

}  // namespace tavixsdk::vistane::items
