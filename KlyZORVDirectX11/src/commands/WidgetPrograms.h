#ifndef ZORV_D3D11_WIDGET_PROGRAMS_H
#define ZORV_D3D11_WIDGET_PROGRAMS_H

#include <stdint.h>

// The HLSL declaration of the pass view buffer cbViewCache at a register
// (e.g. "b0"), as the 2D and composite programs read it.
#define KLY_D3D11_VIEW_CACHE_HLSL(slot)                                                                                \
    "cbuffer cbViewCache : register(" slot ")\n"                                                                       \
    "{\n"                                                                                                              \
    "    float4x4 projMat;\n"                                                                                          \
    "    float4x4 viewMat;\n"                                                                                          \
    "    float4x4 viewProjMat;\n"                                                                                      \
    "    float4 viewport;\n"                                                                                           \
    "};\n"

namespace zorv {
namespace d3d11 {

// Resource kinds and stages of a program's resource table.
enum ShaderResourceKind : uint32_t
{
    kResourceConstantBuffer = 0,
    kResourceTexture = 1,
    kResourceSampler = 2,
    kResourceOther = 3
};

// One resource a program reads: name, kind, stage (1 vertex, 2 pixel) and
// the register the source gives it.
struct ProgramBinding
{
    char const* name;
    uint32_t kind;
    uint32_t stage;
    uint32_t registerIndex;
};

// HLSL sources of a 2D program (entry `main` in both stages) and the
// resources its draws bind.
struct WidgetProgram
{
    char const* name;
    char const* vertexSource;
    char const* pixelSource;
    ProgramBinding const* resources;
    uint32_t resourceCount;
};

enum WidgetProgramId
{
    kRectangleProgram,
    kBorderProgram,
    kLabelProgram,
    kImageProgram,
    kOverlayTextProgram,
    kOverlayBackgroundProgram,
    kModelCompositeProgram,
    kWidgetProgramCount
};

WidgetProgram const& widgetProgram(WidgetProgramId id);

} // namespace d3d11
} // namespace zorv

#endif
