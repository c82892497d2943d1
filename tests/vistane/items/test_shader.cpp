/*
 * Builds shader programs on a live GL context and checks compilation, linking, error messages,
 * uniform upload, scoped use and release. A uniform set while its program is not in use waits in
 * an ordered pending map, which use() flushes; one set while in use goes straight to GL. Results
 * are read back from the driver by the fixture's helpers instead of being taken from the shader's
 * own state, and call-count deltas show where GL must not be touched at all. The last test has no
 * fixture and covers what works without a context.
 */
#include "tavixsdk/vistane/items/shader.h"

#include <epoxy/gl.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "tavixsdk/utils/fileio.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using test::GLCallDelta;
using test::StdoutCapture;

// The destructor releases the GL program, so a copy would leave two owners of one name. A move
// that cannot throw lets std::vector relocate shaders when it grows.
static_assert(!std::is_copy_constructible_v<Shader> && std::is_nothrow_move_constructible_v<Shader>);

constexpr const char* kVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
uniform mat4 model;
uniform vec3 offset;
void main() { gl_Position = model * vec4(aPos + offset, 1.0); }
)";

// main() reads every uniform declared here, because a linker may drop an unused one and its
// location would then be -1. Reading tint[0] alone is enough to keep the whole matrix active.
constexpr const char* kFragment = R"(#version 330 core
out vec4 FragColor;
uniform vec4 color;
uniform float gain;
uniform int mode;
uniform bool flag;
uniform mat3 tint;
uniform vec2 shift;
uniform sampler2D image;
void main() {
  vec4 c = color * gain + vec4(tint[0] * float(mode), 0.0) + vec4(shift, 0.0, 0.0);
  if (flag) c += texture(image, vec2(0.5));
  FragColor = c;
}
)";

constexpr const char* kGeometry = R"(#version 330 core
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
void main() {
  for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }
  EndPrimitive();
}
)";

class ShaderGL : public test::GLTest {
 protected:
  // n must be at least the uniform's component count (16 for a mat4): glGetUniformfv writes them
  // all, whatever the size of the buffer.
  static std::vector<float> uniformFloats(GLuint program, const char* name, int n) {
    std::vector<float> values(static_cast<std::size_t>(n));
    glGetUniformfv(program, glGetUniformLocation(program, name), values.data());
    return values;
  }
  static GLint uniformInt(GLuint program, const char* name) {
    // Starting at -1 keeps a query that wrote nothing from passing as 0 or false.
    GLint value = -1;
    glGetUniformiv(program, glGetUniformLocation(program, name), &value);
    return value;
  }
  static GLint currentProgram() {
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return program;
  }
  static std::vector<std::string> pendingNames(const Shader& shader) {
    std::vector<std::string> names;
    for (const auto& entry : shader.uniform_data()) names.push_back(entry.name);
    return names;
  }
};

TEST_F(ShaderGL, StagesCompileInOrderFromTextsOrFiles) {
  // A delta counts from its construction, so it has to exist before the shader whose compiles it
  // measures.
  const GLCallDelta two(kit());
  Shader plain(kVertex, kFragment);
  EXPECT_EQ(two(GLCall::CompileShader), 2u);
  EXPECT_NE(plain.ID(), 0u);
  EXPECT_TRUE(glIsProgram(plain.ID()));
  EXPECT_FALSE(plain.inUse());

  const GLCallDelta three(kit());
  Shader with_geometry(kVertex, kFragment, kGeometry);
  EXPECT_EQ(three(GLCall::CompileShader), 3u);
  GLint stages = 0;
  glGetProgramiv(with_geometry.ID(), GL_ATTACHED_SHADERS, &stages);
  EXPECT_EQ(stages, 0) << "the stage objects are detached once linked";

  test::TempDir dir;
  const auto vertex_file = dir.write("lit.vert", kVertex);
  Shader from_file(vertex_file.string(), kFragment);
  EXPECT_TRUE(glIsProgram(from_file.ID()));
  EXPECT_EQ(Shader::_load(vertex_file.string()), kVertex);
  EXPECT_EQ(Shader::_load(kFragment), kFragment);
  // A path that names no file comes back unchanged, so it is treated as if it were GLSL text.
  EXPECT_EQ(Shader::_load((dir.path() / "missing.vert").string()),
            (dir.path() / "missing.vert").string());
  EXPECT_NO_GL_ERROR();
}

TEST_F(ShaderGL, FailuresNameTheStageAndKeepTheDriversLog) {
  test::TempDir dir;
  const std::string directory = dir.path().string();
  // A directory does exist, so it is reported as a read error and not passed on as source text.
  EXPECT_THROW_MSG(Shader(directory, kFragment), utils::OSError,
                   "[Errno 21] Is a directory: '" + directory + "'");
  try {
    Shader("#version 330 core\nvoid main() { gl_Position = nonsense; }\n", kFragment);
    ADD_FAILURE() << "compiled";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("vertex shader compilation failed: ", 0), 0u) << what;
    EXPECT_NE(what.find("nonsense"), std::string::npos) << what;
    // Driver logs often end in a newline; the message must not.
    EXPECT_NE(what.back(), '\n');
  }
  // The geometry stage is read only after the fragment stage compiled: a
  // broken fragment stage is reported, not the directory.
  try {
    Shader(kVertex, "#version 330 core\nvoid main() { oops }\n", directory);
    ADD_FAILURE() << "compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("fragment shader compilation failed: ", 0), 0u)
        << e.what();
  }
  try {
    // This fragment text has an output but no main(), which still compiles, so the failure only
    // appears at the link.
    Shader(kVertex, "#version 330 core\nout vec4 c;\n");
    ADD_FAILURE() << "linked";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Shader program linking failed: ", 0), 0u) << e.what();
  }
  // Stages compiled before the failing step must be released too, as must the program whose link
  // failed.
  EXPECT_EQ(kit().liveObjects(), 0) << "nothing of a failed shader is left";
  glGetError();
}

TEST_F(ShaderGL, UniformsWaitWhileNotInUseAndKeepTheirFirstPlace) {
  Shader shader(kVertex, kFragment);
  const Matrix4x4 model = Matrix4x4::fromTranslation(1, 2, 3);
  const GLCallDelta stored(kit());
  shader.set_uniform("model", model, "mat4");
  shader.set_uniform("gain", 2, "float");
  shader.set_uniform("color", {1, 0, 0, 1}, "vec4");
  // Setting gain again replaces its value but not its place: the order stays model, gain, color,
  // ivec, and only 0.5 is uploaded.
  shader.set_uniform("gain", 0.5, "float");
  // No upload exists for ivec2. The entry is stored without complaint, then dropped by the flush
  // before any lookup, hence four pending names but three location queries.
  shader.set_uniform("ivec", {1, 2}, "ivec2");
  EXPECT_EQ(stored.total(), 0u) << "no context work while not in use";
  EXPECT_EQ(pendingNames(shader), (std::vector<std::string>{"model", "gain", "color", "ivec"}));

  const GLCallDelta used(kit());
  shader.use();
  EXPECT_EQ(used(GLCall::UseProgram), 1u);
  EXPECT_EQ(used(GLCall::GetUniformLocation), 3u) << "none for a type outside the table";
  EXPECT_EQ(used(GLCall::UniformMatrix4fv), 1u);
  EXPECT_TRUE(shader.uniform_data().empty());
  EXPECT_TRUE(shader.inUse());
  EXPECT_EQ(currentProgram(), static_cast<GLint>(shader.ID()));
  EXPECT_EQ(uniformFloats(shader.ID(), "gain", 1), std::vector<float>{0.5f});
  // Column-major values arrive untransposed: the translation is column 3.
  const auto stored_model = uniformFloats(shader.ID(), "model", 16);
  const auto expected = model.glData();
  EXPECT_EQ(stored_model, std::vector<float>(expected.begin(), expected.end()));
  // Element 12 is column 3, row 0 (3 * 4 + 0), the x of the translation.
  EXPECT_EQ(stored_model[12], 1.0f);

  // In use: straight to GL, the pending map untouched.
  shader.set_uniform("offset", Vector3(4, 5, 6), "vec3");
  shader.set_uniform("flag", true, "bool");
  shader.set_uniform("mode", 3.9, "int");
  shader.set_uniform("image", 7, "sampler2D");
  shader.set_uniform("tint", cv::Mat(cv::Mat::eye(3, 3, CV_64F)), "mat3");
  // Surplus values are ignored: a vec2 takes the first two and 99 goes nowhere. Too few values are
  // an error instead.
  shader.set_uniform("shift", std::vector<float>{0.25f, 0.75f, 99.0f}, "vec2");
  // The program has no such uniform, so its location is -1, which GL ignores silently; the error
  // check at the end stays clean.
  shader.set_uniform("missing", 1.0, "float");
  EXPECT_TRUE(shader.uniform_data().empty());
  EXPECT_EQ(uniformFloats(shader.ID(), "offset", 3), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(uniformInt(shader.ID(), "flag"), 1);
  EXPECT_EQ(uniformInt(shader.ID(), "mode"), 3) << "float to int truncates";
  EXPECT_EQ(uniformInt(shader.ID(), "image"), 7);
  EXPECT_EQ(uniformFloats(shader.ID(), "tint", 9)[4], 1.0f);
  EXPECT_EQ(uniformFloats(shader.ID(), "shift", 2), (std::vector<float>{0.25f, 0.75f}));

  shader.unuse();
  shader.unuse();
  EXPECT_FALSE(shader.inUse());
  EXPECT_EQ(currentProgram(), 0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(ShaderGL, TooFewValuesAreRefusedBeforeGLReadsThem) {
  Shader shader(kVertex, kFragment);
  shader.use();
  // Created after use(), so only the refused calls are counted. A total of zero means the value
  // count is checked even before the location is looked up.
  const GLCallDelta delta(kit());
  EXPECT_THROW_MSG(shader.set_uniform("offset", {1, 2}, "vec3"), std::invalid_argument,
                   "Uniform 'offset' of type vec3 needs 3 values, got 2");
  EXPECT_THROW_MSG(shader.set_uniform("model", Vector3(1, 2, 3), "mat4"), std::invalid_argument,
                   "Uniform 'model' of type mat4 needs 16 values, got 3");
  EXPECT_THROW(shader.set_uniform("image", std::vector<double>{}, "sampler2D"),
               std::invalid_argument);
  EXPECT_EQ(delta.total(), 0u);
  shader.unuse();
}

TEST_F(ShaderGL, AFailedFlushReportsAndStopsSendingToProgramZero) {
  // The flush runs in map order: gain is sent, offset fails with two values for a vec3, and mode
  // is not reached. use() prints the error and unbinds the program, where a direct set_uniform
  // would throw.
  Shader shader(kVertex, kFragment, std::nullopt,
                UniformMap{{"gain", 2.0, "float"}, {"offset", {1.0, 2.0}, "vec3"},
                           {"mode", 1, "int"}});
  StdoutCapture out;
  shader.use();
  EXPECT_EQ(out.text(), "Error: Uniform 'offset' of type vec3 needs 3 values, got 2\n");
  EXPECT_EQ(currentProgram(), 0);
  EXPECT_FALSE(shader.inUse()) << "later uniforms are stored, not sent to program 0";
  // A failed flush keeps all its entries, even gain, which was already sent, so the next use()
  // sends the whole set again.
  EXPECT_EQ(pendingNames(shader), (std::vector<std::string>{"gain", "offset", "mode"}));
  EXPECT_EQ(uniformFloats(shader.ID(), "gain", 1), std::vector<float>{2.0f}) << "applied first";

  const GLCallDelta delta(kit());
  shader.set_uniform("color", {0, 1, 0, 1}, "vec4");
  EXPECT_EQ(delta.total(), 0u);
  // Replacing the bad value under the same name is all the repair needed; the next flush then gets
  // through to mode and color.
  shader.set_uniform("offset", {1, 2, 3}, "vec3");
  StdoutCapture quiet;
  shader.use();
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(uniformFloats(shader.ID(), "color", 4), (std::vector<float>{0, 1, 0, 1}));
  EXPECT_EQ(uniformInt(shader.ID(), "mode"), 1);
  shader.unuse();
  EXPECT_NO_GL_ERROR();
}

TEST_F(ShaderGL, AScopeLeftByAnExceptionReportsOnceAndUnbinds) {
  Shader shader(kVertex, kFragment);
  StdoutCapture out;
  // scoped() prints the exception with its type, unbinds the program and lets the same exception
  // travel on. The uniform set before the throw stays in the program.
  EXPECT_THROW_MSG(shader.scoped([](Shader& s) {
    EXPECT_TRUE(s.inUse());
    s.set_uniform("gain", 3.0, "float");
    throw std::runtime_error("draw failed");
  }),
                   std::runtime_error, "draw failed");
  EXPECT_EQ(out.text(), "An exception occurred: std::runtime_error: draw failed\n");
  EXPECT_FALSE(shader.inUse());
  EXPECT_EQ(currentProgram(), 0);
  EXPECT_EQ(uniformFloats(shader.ID(), "gain", 1), std::vector<float>{3.0f});

  StdoutCapture normal;
  const int answer = shader.scoped([](Shader& s) { return s.inUse() ? 42 : 0; });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(normal.text(), "");
  EXPECT_EQ(currentProgram(), 0);
  {
    // The guard unbinds when it goes out of scope, so the program is current only up to the
    // closing brace.
    auto guard = shader.useScope();
    EXPECT_EQ(currentProgram(), static_cast<GLint>(shader.ID()));
  }
  EXPECT_EQ(currentProgram(), 0);
}

TEST_F(ShaderGL, DestroyIsAnEarlyReleaseAndEmptyShadersRefuseUse) {
  GLuint name = 0;
  {
    Shader shader(kVertex, kFragment);
    name = shader.ID();
    shader.destroy();
    shader.destroy();
    EXPECT_FALSE(glIsProgram(name));
    // ID() keeps the old number after destroy(), so a non-zero ID does not mean that the program
    // still exists.
    EXPECT_EQ(shader.ID(), name);
    EXPECT_THROW(shader.use(), std::logic_error);
    // Both ends of this move are destroyed right after, and neither may release the program again.
    Shader moved(std::move(shader));
  }
  Shader empty(NoCreate);
  EXPECT_THROW(empty.use(), std::logic_error);
  {
    Shader kept(kVertex, kFragment);
    name = kept.ID();
  }
  EXPECT_FALSE(glIsProgram(name)) << "the program dies with its shader";
  EXPECT_EQ(kit().liveObjects(), 0);
  EXPECT_NO_GL_ERROR();
}

TEST(ShaderWithoutContext, PendingUniformsNeedNoContext) {
  Shader shader(NoCreate);
  shader.set_uniform("gain", 1.0, "float");
  // A second set under the same name replaces the type along with the value, leaving one entry.
  shader.set_uniform("gain", true, "bool");
  ASSERT_EQ(shader.uniform_data().size(), 1u);
  EXPECT_EQ(shader.uniform_data().find("gain")->type, "bool");
  EXPECT_EQ(shader.uniform_data().find("gain")->value.toInt32(), std::vector<std::int32_t>{1});
  EXPECT_EQ(UniformValue(Vector3(1, 2, 3)).toFloat32(), (std::vector<float>{1, 2, 3}));
  // Matrix elements are taken row by row and widened from bytes to floats.
  EXPECT_EQ(UniformValue(cv::Mat((cv::Mat_<uchar>(2, 2) << 1, 2, 3, 4))).toFloat32(),
            (std::vector<float>{1, 2, 3, 4}));
  EXPECT_THROW(Shader(kVertex, kFragment), std::logic_error);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
