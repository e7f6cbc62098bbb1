/*
 * Supplies the parts of the four state tables that are not templates: allocation tags, failure
 * texts and the functions that bring a description to canonical bytes. StateTable canonicalises
 * each description before it looks it up, then hashes and compares the result as raw bytes. The
 * stored copy is also what the create command hands to Direct3D, so a field that canonical leaves
 * out would be lost from both the key and the object.
 */
#include "datastore/StateTables.h"

namespace zorv {
namespace d3d11 {

char const* const BlendStateTraits::kTag = "datastore/BlendStateTable";
char const* const BlendStateTraits::kEntryText = "";
char const* const BlendStateTraits::kCreateCommandText = "";
char const* const BlendStateTraits::kDestroyCommandText = "";
char const* const RasterizerStateTraits::kTag = "datastore/RasterizerStateTable";
char const* const RasterizerStateTraits::kEntryText = "";
char const* const RasterizerStateTraits::kCreateCommandText = "";
char const* const RasterizerStateTraits::kDestroyCommandText = "";
char const* const DepthStencilStateTraits::kTag = "datastore/DepthStencilStateTable";
char const* const DepthStencilStateTraits::kEntryText = "";
char const* const DepthStencilStateTraits::kCreateCommandText = "";
char const* const DepthStencilStateTraits::kDestroyCommandText = "";
char const* const SamplerStateTraits::kTag = "datastore/SamplerStateTable";
// StateTable passes these to traceOutOfMemory: the first when an entry cannot be allocated, the
// other two when the create or destroy command cannot be made or queued.
char const* const SamplerStateTraits::kEntryText =
    "[SamplerStateTableTraits::create] Out of memory.                                              "
    "Error allocating memory for table entry!\n";
char const* const SamplerStateTraits::kCreateCommandText =
    "[SamplerStateTableTraits::createCommand] Out of memory.                                              "
    "Error allocating memory for create command!\n";
char const* const SamplerStateTraits::kDestroyCommandText =
    "[SamplerStateTableTraits::destroyCommand] Out of memory.                                              "
    "Error allocating memory for destroy command!\n";

// A null or empty text traces nothing; callers still learn of a failed get from its null result.
void traceOutOfMemory(char const* text)
{
    if (text != nullptr && text[0] != '\0')
        traceText(KLY_ZORV_OutOfMemory, kly::tracing::TraceLevelError, text);
}

// Field by field into zeroed memory: what the compiler leaves as padding
// (after the byte-sized members) is zero in every stored key.
void BlendStateTraits::canonical(Desc const& in, Desc& out)
{
    // Clearing has to come first, as it would wipe the copied fields. Each render target holds 29
    // bytes of fields padded to 32, so the whole is 8 + 8 * 32 = 264 bytes.
    memset(&out, 0, sizeof(out));
    out.AlphaToCoverageEnable = in.AlphaToCoverageEnable;
    out.IndependentBlendEnable = in.IndependentBlendEnable;
    for (unsigned i = 0; i < 8; ++i)
    {
        D3D11_RENDER_TARGET_BLEND_DESC const& s = in.RenderTarget[i];
        D3D11_RENDER_TARGET_BLEND_DESC& d = out.RenderTarget[i];
        d.BlendEnable = s.BlendEnable;
        d.SrcBlend = s.SrcBlend;
        d.DestBlend = s.DestBlend;
        d.BlendOp = s.BlendOp;
        d.SrcBlendAlpha = s.SrcBlendAlpha;
        d.DestBlendAlpha = s.DestBlendAlpha;
        d.BlendOpAlpha = s.BlendOpAlpha;
        d.RenderTargetWriteMask = s.RenderTargetWriteMask;
    }
}

void RasterizerStateTraits::canonical(Desc const& in, Desc& out)
{
    memset(&out, 0, sizeof(out));
    out.FillMode = in.FillMode;
    out.CullMode = in.CullMode;
    out.FrontCounterClockwise = in.FrontCounterClockwise;
    out.DepthBias = in.DepthBias;
    // Floats take part in the key by their bytes, so 0.0f and -0.0f give two separate entries.
    out.DepthBiasClamp = in.DepthBiasClamp;
    out.SlopeScaledDepthBias = in.SlopeScaledDepthBias;
    out.DepthClipEnable = in.DepthClipEnable;
    out.ScissorEnable = in.ScissorEnable;
    out.MultisampleEnable = in.MultisampleEnable;
    out.AntialiasedLineEnable = in.AntialiasedLineEnable;
}

void DepthStencilStateTraits::canonical(Desc const& in, Desc& out)
{
    // The two byte-sized stencil masks are followed by two bytes of padding, which this clears: 4
    // * 4 + 2 + 2 + 2 * 16 = 52.
    memset(&out, 0, sizeof(out));
    out.DepthEnable = in.DepthEnable;
    out.DepthWriteMask = in.DepthWriteMask;
    out.DepthFunc = in.DepthFunc;
    out.StencilEnable = in.StencilEnable;
    out.StencilReadMask = in.StencilReadMask;
    out.StencilWriteMask = in.StencilWriteMask;
    // Each face is four 4-byte enums without padding, so assigning the whole structure brings no
    // stray bytes into the key.
    out.FrontFace = in.FrontFace;
    out.BackFace = in.BackFace;
}

void SamplerStateTraits::canonical(Desc const& in, Desc& out)
{
    memset(&out, 0, sizeof(out));
    out.Filter = in.Filter;
    out.AddressU = in.AddressU;
    out.AddressV = in.AddressV;
    out.AddressW = in.AddressW;
    out.MipLODBias = in.MipLODBias;
    out.MaxAnisotropy = in.MaxAnisotropy;
    out.ComparisonFunc = in.ComparisonFunc;
    for (unsigned i = 0; i < 4; ++i)
        out.BorderColor[i] = in.BorderColor[i];
    out.MinLOD = in.MinLOD;
    out.MaxLOD = in.MaxLOD;
}

// These sizes are the lengths that the tables hash and compare. If one changes, check the matching
// canonical function: a field it does not copy stays zero, and descriptions differing only there
// would share one object.
static_assert(sizeof(D3D11_BLEND_DESC) == 264, "blend description bytes");
static_assert(sizeof(D3D11_RASTERIZER_DESC) == 40, "rasterizer description bytes");
static_assert(sizeof(D3D11_DEPTH_STENCIL_DESC) == 52, "depth-stencil description bytes");
static_assert(sizeof(D3D11_SAMPLER_DESC) == 52, "sampler description bytes");

} // namespace d3d11
} // namespace zorv
