/*
 * Holds the HLSL sources of the 2D and compositing programs as string constants, with tables that
 * tell which constant buffer, texture or sampler a stage reads at which register. A row of
 * kPrograms joins a vertex source, a pixel source and a binding table, and widgetProgram hands out
 * the row for an id. Nothing is compiled here, and the C++ compiler does not compare the text with
 * the tables, so a register changed in a source must be changed in its table too. Vertex input
 * semantics must likewise match the input layouts in WidgetPipelines.cpp.
 */
#include "commands/WidgetPrograms.h"

namespace zorv {
namespace d3d11 {

namespace {

// The sources keep to what every Direct3D compiler of the targets takes: no
// functions besides `main`, no conditional operator.
char const kRectangleVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") "struct VertexIn\n"
                                                     "{\n"
                                                     "    float2 rectpos : POSITION0;\n"
                                                     "    float4x4 object2World : TEXCOORD0;\n"
                                                     "    float4 color : COLOR0;\n"
                                                     "};\n"
                                                     "struct VertexOut\n"
                                                     "{\n"
                                                     "    float4 position : SV_POSITION;\n"
                                                     "    nointerpolation float4 color : COLOR0;\n"
                                                     "};\n"
                                                     "VertexOut main(VertexIn input)\n"
                                                     "{\n"
                                                     "    VertexOut output;\n"
                                                     "    float4 local = float4(input.rectpos, 0.0, 1.0);\n"
                                                     "    output.position = mul(mul(local, input.object2World), "
                                                     "viewProjMat);\n"
                                                     "    output.color = input.color;\n"
                                                     "    return output;\n"
                                                     "}\n";

// Builds the frame from the strip in kBorderStripVertices2D: position picks a corner of the widget
// and displacement moves the inner vertices inwards by the border width. For a 100 by 40 widget
// with width 2, the inner vertex (1, 1) with displacement (-1, -1) lands on (98, 38), while its
// outer partner with displacement (0, 0) stays on (100, 40). The width is applied before
// object2World, so a matrix that scales the widget scales its border as well.
char const kBorderVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") "struct VertexIn\n"
                                                  "{\n"
                                                  "    float2 position : POSITION0;\n"
                                                  "    float2 displacement : TEXCOORD0;\n"
                                                  "    float borderwidth : TEXCOORD1;\n"
                                                  "    float2 widgetsize : TEXCOORD2;\n"
                                                  "    float4x4 object2World : TEXCOORD3;\n"
                                                  "    float4 color : COLOR0;\n"
                                                  "};\n"
                                                  "struct VertexOut\n"
                                                  "{\n"
                                                  "    float4 position : SV_POSITION;\n"
                                                  "    nointerpolation float4 color : COLOR0;\n"
                                                  "};\n"
                                                  "VertexOut main(VertexIn input)\n"
                                                  "{\n"
                                                  "    VertexOut output;\n"
                                                  "    float2 xy = input.position * input.widgetsize + "
                                                  "input.displacement * input.borderwidth;\n"
                                                  "    float4 local = float4(xy, 0.0, 1.0);\n"
                                                  "    output.position = mul(mul(local, input.object2World), "
                                                  "viewProjMat);\n"
                                                  "    output.color = input.color;\n"
                                                  "    return output;\n"
                                                  "}\n";

// Shared by the rectangle and border programs, so its input has to match the VertexOut of both,
// including nointerpolation. The vertices of one instance carry the same color, so taking it from
// a single vertex loses nothing.
char const kFlatColorPixel[] = "struct PixelIn\n"
                               "{\n"
                               "    float4 position : SV_POSITION;\n"
                               "    nointerpolation float4 color : COLOR0;\n"
                               "};\n"
                               "float4 main(PixelIn input) : SV_TARGET0\n"
                               "{\n"
                               "    return input.color;\n"
                               "}\n";

// One constant buffer matrix places the whole run of glyphs, where the rectangle programs read a
// matrix per instance. The vector stands on the left of mul, so object2World applies first and
// viewProjMat second. With HLSL's default column packing of constant buffers, this order needs a
// column-major matrix to be uploaded transposed, which is how LabelDrawCommand holds it.
char const kLabelVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") "cbuffer cbLabelParams : register(b1)\n"
                                                 "{\n"
                                                 "    float4x4 object2World;\n"
                                                 "};\n"
                                                 "struct VertexIn\n"
                                                 "{\n"
                                                 "    float2 pos : POSITION0;\n"
                                                 "    float2 tex : TEXCOORD0;\n"
                                                 "};\n"
                                                 "struct VertexOut\n"
                                                 "{\n"
                                                 "    float4 position : SV_POSITION;\n"
                                                 "    float2 tex : TEXCOORD0;\n"
                                                 "};\n"
                                                 "VertexOut main(VertexIn input)\n"
                                                 "{\n"
                                                 "    VertexOut output;\n"
                                                 "    float4 local = float4(input.pos, 0.0, 1.0);\n"
                                                 "    output.position = mul(mul(local, object2World), viewProjMat);\n"
                                                 "    output.tex = input.tex;\n"
                                                 "    return output;\n"
                                                 "}\n";

// The label atlases hold coverage in their one (red) channel, the overlay
// font texture in alpha.
#define KLY_GLYPH_PIXEL(channel)                                                                                       \
    "Texture2D glyphTexture : register(t0);\n"                                                                         \
    "SamplerState glyphSampler : register(s0);\n"                                                                      \
    "cbuffer cbGlyphColor : register(b0)\n"                                                                            \
    "{\n"                                                                                                              \
    "    float4 color;\n"                                                                                              \
    "};\n"                                                                                                             \
    "struct PixelIn\n"                                                                                                 \
    "{\n"                                                                                                              \
    "    float4 position : SV_POSITION;\n"                                                                             \
    "    float2 tex : TEXCOORD0;\n"                                                                                    \
    "};\n"                                                                                                             \
    "float4 main(PixelIn input) : SV_TARGET0\n"                                                                        \
    "{\n"                                                                                                              \
    "    float alpha = glyphTexture.Sample(glyphSampler, input.tex)." channel ";\n"                                    \
    "    return float4(1.0, 1.0, 1.0, alpha) * color;\n"                                                               \
    "}\n"

char const kLabelPixel[] = KLY_GLYPH_PIXEL("r");
// Differs from the label shader just in the channel sampled, so both share the resource names and
// registers that their binding tables list.
char const kOverlayTextPixel[] = KLY_GLYPH_PIXEL("a");

// Here the image parameters take b0 and the view cache moves to b1, the reverse of the usual
// placing, and kImageResources repeats that swap. The block is 64 + 16 + 16 = 96 bytes and must
// keep the field order of ImageParameters. Texture coordinates are scaled by xy and then shifted
// by zw: scale 0.5 with offset 0.25 maps 0 to 1 onto 0.25 to 0.75, and scale -1 with offset 1
// flips the axis.
char const kImageVertex[] = "cbuffer cbImageParams : register(b0)\n"
                            "{\n"
                            "    float4x4 object2World;\n"
                            "    float4 texScaleOffset;\n"
                            "    float4 coloration;\n"
                            "};\n" KLY_D3D11_VIEW_CACHE_HLSL("b1") "struct VertexIn\n"
                                                        "{\n"
                                                        "    float2 pos : POSITION0;\n"
                                                        "    float2 tex : TEXCOORD0;\n"
                                                        "};\n"
                                                        "struct VertexOut\n"
                                                        "{\n"
                                                        "    float4 position : SV_POSITION;\n"
                                                        "    float2 tex : TEXCOORD0;\n"
                                                        "    float4 coloration : COLOR0;\n"
                                                        "};\n"
                                                        "VertexOut main(VertexIn input)\n"
                                                        "{\n"
                                                        "    VertexOut output;\n"
                                                        "    float4 local = float4(input.pos, 0.0, 1.0);\n"
                                                        "    output.position = mul(mul(local, object2World), "
                                                        "viewProjMat);\n"
                                                        "    output.tex = input.tex * texScaleOffset.xy + "
                                                        "texScaleOffset.zw;\n"
                                                        "    output.coloration = coloration;\n"
                                                        "    return output;\n"
                                                        "}\n";

// Stages are linked by semantic and not by name, so uv here receives the vertex shader's tex
// through TEXCOORD0. The coloration multiplies all four channels: white with alpha 1 leaves the
// texel unchanged, and alpha 0.5 halves its alpha.
char const kImagePixel[] = "Texture2D tex : register(t0);\n"
                           "SamplerState texSampler : register(s0);\n"
                           "struct PixelIn\n"
                           "{\n"
                           "    float4 position : SV_POSITION;\n"
                           "    float2 uv : TEXCOORD0;\n"
                           "    float4 coloration : COLOR0;\n"
                           "};\n"
                           "float4 main(PixelIn input) : SV_TARGET0\n"
                           "{\n"
                           "    return tex.Sample(texSampler, input.uv) * input.coloration;\n"
                           "}\n";

// There is no object matrix, so the text vertices must already be in the space that viewProjMat
// takes as input. It reads the same 16-byte vertex as the label and image programs.
char const kOverlayTextVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") "struct VertexIn\n"
                                                       "{\n"
                                                       "    float2 pos : POSITION0;\n"
                                                       "    float2 tex : TEXCOORD0;\n"
                                                       "};\n"
                                                       "struct VertexOut\n"
                                                       "{\n"
                                                       "    float4 position : SV_POSITION;\n"
                                                       "    float2 tex : TEXCOORD0;\n"
                                                       "};\n"
                                                       "VertexOut main(VertexIn input)\n"
                                                       "{\n"
                                                       "    VertexOut output;\n"
                                                       "    output.position = mul(float4(input.pos, 0.0, 1.0), "
                                                       "viewProjMat);\n"
                                                       "    output.tex = input.tex;\n"
                                                       "    return output;\n"
                                                       "}\n";

// Passes on nothing but the position, since the background has one color for the whole draw; its
// input is the lone POSITION element of backgroundInputLayout.
char const kOverlayBackgroundVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") "float4 main(float2 pos : POSITION0) : SV_POSITION\n"
                                                             "{\n"
                                                             "    return mul(float4(pos, 0.0, 1.0), viewProjMat);\n"
                                                             "}\n";

// The output color is used as it is, so its alpha alone decides how strongly the blend of
// overlayStates covers the scene: alpha 0.25 keeps three quarters of what lies beneath.
char const kOverlayBackgroundPixel[] = "cbuffer cbBackColor : register(b0)\n"
                                       "{\n"
                                       "    float4 color;\n"
                                       "};\n"
                                       "float4 main() : SV_TARGET0\n"
                                       "{\n"
                                       "    return color;\n"
                                       "}\n";

#undef KLY_GLYPH_PIXEL

// Declares one block for both stages of the composite program. The slot is a parameter because the
// vertex stage has the view cache at b0 and needs b1, while the pixel stage uses b0. Sharing the
// text keeps the field offsets equal, so the same 80 bytes can serve both stages.
#define KLY_MODEL_PARAMS(slot)                                                                                         \
    "cbuffer cbModelParams : register(" slot ")\n"                                                                     \
    "{\n"                                                                                                              \
    "    float4x4 object2World;\n"                                                                                     \
    "    float4 color;\n"                                                                                              \
    "};\n"

// Uses just object2World from the model block; color is declared so that the layout agrees with
// the pixel stage. The view cache and model declarations are joined to the raw string as adjacent
// literals, so each must end in a complete declaration.
char const kCompositeVertex[] = KLY_D3D11_VIEW_CACHE_HLSL("b0") KLY_MODEL_PARAMS("b1") R"(struct VertexIn
{
    float2 pos : POSITION0;
    float2 tex : TEXCOORD0;
};
struct VertexOut
{
    float4 position : SV_POSITION;
    float2 tex : TEXCOORD0;
};
VertexOut main(VertexIn input)
{
    VertexOut output;
    output.position = mul(mul(float4(input.pos, 0.0, 1.0), object2World), viewProjMat);
    output.tex = input.tex;
    return output;
}
)";

// Reads just color from the model block, which starts at byte 64, after the matrix. The matrix has
// to stay declared even though it is unused here, or color would move to offset 0 and pick up
// matrix values.
char const kCompositePixel[] = KLY_MODEL_PARAMS("b0") R"(Texture2D tex : register(t0);
SamplerState texSampler : register(s0);
struct PixelIn
{
    float4 position : SV_POSITION;
    float2 tex : TEXCOORD0;
};
float4 main(PixelIn input) : SV_TARGET0
{
    return tex.Sample(texSampler, input.tex) * color;
}
)";

#undef KLY_MODEL_PARAMS

// The last two numbers in a row are the stage, 1 for vertex and 2 for pixel in these tables, and
// the register index. Registers are counted separately per stage and per kind, so a vertex buffer
// at 0, a pixel buffer at 0, a texture at 0 and a sampler at 0 do not collide.
ProgramBinding const kViewOnly[] = {{"cbViewCache", kResourceConstantBuffer, 1, 0}};
ProgramBinding const kLabelResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0},  {"cbLabelParams", kResourceConstantBuffer, 1, 1},
    {"cbGlyphColor", kResourceConstantBuffer, 2, 0}, {"glyphTexture", kResourceTexture, 2, 0},
    {"glyphSampler", kResourceSampler, 2, 0},
};
// The view cache is at register 1 and the parameters at 0, following kImageVertex. Copying the
// label's order here would make the shader read its object matrix from the view data.
ProgramBinding const kImageResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 1},
    {"cbImageParams", kResourceConstantBuffer, 1, 0},
    {"tex", kResourceTexture, 2, 0},
    {"texSampler", kResourceSampler, 2, 0},
};
// The label's list without cbLabelParams, as the overlay text vertex shader has no object matrix
// to read.
ProgramBinding const kOverlayTextResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0},
    {"cbGlyphColor", kResourceConstantBuffer, 2, 0},
    {"glyphTexture", kResourceTexture, 2, 0},
    {"glyphSampler", kResourceSampler, 2, 0},
};
// Both buffers sit at register 0, but in different stages, so they are separate bindings.
ProgramBinding const kOverlayBackgroundResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0},
    {"cbBackColor", kResourceConstantBuffer, 2, 0},
};

// cbModelParams is listed twice because both stages read it at different registers: b1 in the
// vertex stage and b0 in the pixel stage. Dropping either row would leave that stage without its
// matrix or its color.
ProgramBinding const kCompositeResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0}, {"cbModelParams", kResourceConstantBuffer, 1, 1},
    {"cbModelParams", kResourceConstantBuffer, 2, 0}, {"tex", kResourceTexture, 2, 0},
    {"texSampler", kResourceSampler, 2, 0},
};

// Takes the array by reference so that its length is deduced at compile time; a plain pointer is
// refused by the compiler instead of yielding a wrong count.
template <uint32_t N>
constexpr uint32_t countOf(ProgramBinding const (&)[N])
{
    return N;
}

// The row position is the program's id, so rows must follow the order of WidgetProgramId; a
// swapped pair would still compile and hand out the wrong shaders. A row left out at the end would
// be zero-filled, with null sources and no bindings. The binding count is taken from the same
// table as the pointer, so adding a binding needs no change here.
WidgetProgram const kPrograms[kWidgetProgramCount] = {
    {"rectangle", kRectangleVertex, kFlatColorPixel, kViewOnly, countOf(kViewOnly)},
    {"rectangle border", kBorderVertex, kFlatColorPixel, kViewOnly, countOf(kViewOnly)},
    {"label", kLabelVertex, kLabelPixel, kLabelResources, countOf(kLabelResources)},
    {"image", kImageVertex, kImagePixel, kImageResources, countOf(kImageResources)},
    {"overlay text", kOverlayTextVertex, kOverlayTextPixel, kOverlayTextResources, countOf(kOverlayTextResources)},
    {"overlay background", kOverlayBackgroundVertex, kOverlayBackgroundPixel, kOverlayBackgroundResources,
     countOf(kOverlayBackgroundResources)},
    {"model composite", kCompositeVertex, kCompositePixel, kCompositeResources, countOf(kCompositeResources)},
};

} // namespace

// Returns a reference into static storage, so callers may keep it and have nothing to release.
WidgetProgram const& widgetProgram(WidgetProgramId id)
{
    // An id at or past kWidgetProgramCount falls back to row 0, the rectangle program, instead of
    // reading beyond the table. The caller gets no sign of this, so a wrong id shows up as a
    // mismatch of layout or resources later on.
    return kPrograms[id < kWidgetProgramCount ? id : 0];
}

} // namespace d3d11
} // namespace zorv
