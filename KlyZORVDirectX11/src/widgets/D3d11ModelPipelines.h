#ifndef ZORV_D3D11_MODEL_PIPELINES_H
#define ZORV_D3D11_MODEL_PIPELINES_H

#include <stdint.h>

#include <d3d11.h>

#include "zorv/MaterialKey.h"
#include "zorv/Matrix.h"

namespace zorv {
struct TraversalCache;
}

namespace zorv {
namespace d3d11 {

// The most lights of one kind the light buffer holds.
static constexpr uint32_t kModelMaxLights = MaterialKey::kMaxLights;

// The projection of a model camera. The tangent is applied twice
// (f = 1 / tan(tan(fov / 2))), as the other back-end does, so both draw a
// model alike; column-major, right-handed, depth 0..1.
Matrix4 makePerspective(float fovRadians, float aspect, float nearPlane, float farPlane);

// The #define lines of a material key's Phong variant, one per define, the
// light counts clamped to 7. The length written, or 0 when the buffer is too
// small (out then holds an empty text).
uint32_t writeModelDefines(uint64_t key, char* out, uint32_t size);

// The input elements of a vertex format in vertex order (position, normal,
// the tangent frame, the coordinate sets), all per vertex in slot 0; the
// count, at most kMaxModelInputElements.
static constexpr uint32_t kMaxModelInputElements = 6;
uint32_t modelInputElements(uint32_t vertexFormat, D3D11_INPUT_ELEMENT_DESC out[kMaxModelInputElements]);

// The light buffer cbCameraAndLights: ten arrays of seven float4 in the
// order directLightDir, directLightIntensity, pointLightPos,
// pointLightIntensity, pointLightAtt, spotLightPos, spotLightDir,
// spotLightIntensity, spotLightAtt, spotLightCon.
static constexpr uint32_t kLightBufferBytes = 1120;
static constexpr uint32_t kLightBufferFloats = kLightBufferBytes / 4;

struct LightCounts
{
    uint32_t directional;
    uint32_t point;
    uint32_t spot;
};

// Writes the lights of a traversal, at most seven of each kind in list
// order, into a zeroed block of kLightBufferFloats floats; the counts
// written.
LightCounts fillLightBlock(TraversalCache const& traversal, float* block);

} // namespace d3d11
} // namespace zorv

#endif
