// The GLSL sources of the light module.

#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items::light {

// Places the marker in the world with model, then in clip space with proj_view, the camera's
// projection and view already multiplied together. The shadow stage takes those two apart, so the
// two vertex stages need different uniforms set. Only a position is read, at location 0.
const char* const vertex_shader = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 proj_view;
uniform mat4 model;
void main() {
    gl_Position = proj_view * model * vec4(aPos, 1.0);
}
)";

// Paints the marker in one unshaded colour with alpha 1.0. No light record is read, so the marker
// shows its light's colour at full strength whatever attenuation or shadow applies around it.
const char* const fragment_shader = R"(#version 330 core
uniform vec3 _lightColor;
out vec4 FragColor;
void main() {
    FragColor = vec4(_lightColor, 1.0);
}
)";

// Dividing by w here leaves gl_Position with w = 1, so the range test sees normalised depth under
// an orthographic or a perspective projection alike. A vertex in front of the near plane, say at z
// = -1.2, is moved to 1.0 instead of being clipped. The test runs per vertex, so a triangle that
// crosses a plane is kept, with its outer corners on the far plane.
const char* const shadow_vertex_shader = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
void main() {
    vec4 pos = proj * view * model * vec4(aPos, 1.0);
    pos = pos / pos.w;
    // Geometry outside the light volume's depth range shadows nothing.
    if (pos.z < -1.0 || pos.z > 1.0) pos.z = 1.0;
    gl_Position = pos;
}
)";

// Writes no colour: the depth of each fragment comes from gl_Position, which is all a shadow map
// or a depth picture needs. DepthCamera pairs it with shadow_vertex_shader too.
const char* const empty_fragment_shader = R"(#version 330 core
void main() {
}
)";

// MAX_POINT_LIGHTS must equal the constant in light.h, and the record's field names those
// set_uniform writes. Attenuation scales ambient too: with 1.0, 0.01 and 0.001 at distance 10 it
// is 1 / 1.2, about 0.83. Each blocked shadow sample adds 0.9, so 3 of 6 give 0.45 and leave 55%
// of diffuse and specular. Samples are seeded by position, so a still point keeps its pattern
// between frames. Shininess is raised to at least 1 because pow(0, 0) is undefined. With no lights
// the plain colour is shown unlit.
const char* const light_fragment_shader = R"(#version 330 core
#define MAX_POINT_LIGHTS 10
struct Material {
    bool disable;
    float opacity;
    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    float shininess;
    bool use_texture;
    sampler2D tex_diffuse;
};
struct PointLight {
    int type;
    vec3 position;
    vec3 position2;
    float constant;
    float linear;
    float quadratic;
    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    bool directional;
    bool renderShadow;
    sampler2D shadowMap;
    mat4 lightSpaceMatrix;
    float bias;
    float sampleNum;
};

in vec2 TexCoords;
in vec3 FragPos;
in vec3 Normal;
in vec4 oColor;
out vec4 FragColor;

uniform Material material;
uniform PointLight pointLight[MAX_POINT_LIGHTS];
uniform int nr_point_lights;
uniform vec3 ViewPos;

const vec2 poissonDisk[16] = vec2[](
    vec2(-0.94201624, -0.39906216), vec2(0.94558609, -0.76890725),
    vec2(-0.094184101, -0.92938870), vec2(0.34495938, 0.29387760),
    vec2(-0.91588581, 0.45771432), vec2(-0.81544232, -0.87912464),
    vec2(-0.38277543, 0.27676845), vec2(0.97484398, 0.75648379),
    vec2(0.44323325, -0.97511554), vec2(0.53742981, -0.47373420),
    vec2(-0.26496911, -0.41893023), vec2(0.79197514, 0.19090188),
    vec2(-0.24188840, 0.99706507), vec2(-0.81409955, 0.91437590),
    vec2(0.19984126, 0.78641367), vec2(0.14383161, -0.14100790));

float random(vec3 seed, int i) {
    vec4 seed4 = vec4(seed, i);
    float dot_product = dot(seed4, vec4(12.9898, 78.233, 45.164, 94.673));
    return fract(sin(dot_product) * 43758.5453);
}

vec3 closestPointOnLine(vec3 a, vec3 b, vec3 p) {
    vec3 u = normalize(b - a);
    float t = clamp(dot(p - a, u), 0.0, length(b - a));
    return a + u * t;
}

float ShadowCalculation(PointLight light, vec3 fragPos) {
    vec4 h = light.lightSpaceMatrix * vec4(fragPos, 1.0);
    vec3 c = h.xyz / h.w;
    c = c * 0.5 + 0.5;
    vec2 texelSize = 1.0 / vec2(textureSize(light.shadowMap, 0));
    float shadow = 0.0;
    for (int i = 0; float(i) < light.sampleNum; ++i) {
        int k = int(16.0 * random(floor(fragPos * 1000.0), i)) % 16;
        float z = texture(light.shadowMap, c.xy + poissonDisk[k] * texelSize).r;
        if (c.z - light.bias > z) shadow += 0.9;
    }
    shadow /= light.sampleNum;
    if (c.z > 1.0) shadow = 0.0;
    return shadow;
}

vec3 CalcPointLight(PointLight light, vec3 normal, vec3 fragPos, vec3 viewPos) {
    vec3 viewDir = normalize(viewPos - fragPos);
    vec3 lightPos = vec3(0.0);
    if (light.type == 0) {
        lightPos = light.position;
    } else if (light.type == 1) {
        lightPos = closestPointOnLine(light.position, light.position2, fragPos);
    }
    vec3 lightDir;
    float attenuation = 1.0;
    if (light.directional) {
        lightDir = normalize(lightPos);
    } else {
        lightDir = normalize(lightPos - fragPos);
        float d = length(lightPos - fragPos);
        attenuation = 1.0 / (light.constant + light.linear * d + light.quadratic * d * d);
    }
    vec3 reflectDir = reflect(-lightDir, normal);
    float diff = max(dot(normal, lightDir), 0.0);
    float spec = pow(max(dot(viewDir, reflectDir), 0.0), max(material.shininess, 1.0));
    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    if (material.disable) {
        vec3 c = oColor.rgb;
        ambient = light.ambient * c * 0.4;
        diffuse = light.diffuse * diff * c * 0.6;
        specular = light.specular * spec * c * 0.2;
    } else if (material.use_texture) {
        vec3 t = texture(material.tex_diffuse, TexCoords).rgb;
        ambient = light.ambient * t;
        diffuse = light.diffuse * diff * t;
        specular = light.specular * spec * t;
    } else {
        ambient = light.ambient * material.ambient;
        diffuse = light.diffuse * diff * material.diffuse;
        specular = light.specular * spec * material.specular;
    }
    float shadow = light.renderShadow ? ShadowCalculation(light, fragPos) : 0.0;
    return attenuation * (ambient + (1.0 - shadow) * (specular + diffuse));
}

void main() {
    vec3 result = vec3(0.0);
    for (int i = 0; i < nr_point_lights && i < MAX_POINT_LIGHTS; ++i) {
        result += CalcPointLight(pointLight[i], Normal, FragPos, ViewPos);
    }
    if (nr_point_lights == 0) {
        if (material.disable) {
            result = oColor.rgb;
        } else if (material.use_texture) {
            result = texture(material.tex_diffuse, TexCoords).rgb;
        } else {
            result = material.diffuse;
        }
    }
    float opacity = material.disable ? oColor.a : material.opacity;
    FragColor = clamp(vec4(result, opacity), 0.0, 1.0);
}
)";

}  // namespace tavixsdk::vistane::items::light
