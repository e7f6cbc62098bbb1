// Lit 3D models through the Direct3D 11 back-end, each against a
// hand-written program of the same work in the same run; every frame ends
// in a staging read-back of the back buffer. Windows builds; run under
// wine with a window:
//   tools/wine-window-test.sh build/windows-x86_64/bin/d3d11_model_bench.exe
//
// The model frame: a 400 x 400 model widget of a 12,288-triangle sphere
// (camera on -X, a directional and a point light) through the model
// renderer (scene pass into the widget's frame buffer, composite onto the
// window) against the same Phong variant drawing the same mesh into a
// 400 x 400 texture by hand, then one textured quad of it onto the window.
// Goal: within 1.5x.
//
// The renderer frame: a whole frame of the renderer object (walk, cache
// update, render, execute, read-back for the viewer, present) over an
// 800 x 480 scene of the sample's rectangles (a red one with a blue border,
// a green one), a 64 x 64 image and the sphere as a 200 x 200 model widget,
// against the rectangle, image and model baselines drawing the same
// widgets together by hand (fills and borders instanced, the image quad,
// the Phong pass and its composite), read back and presented. Goal: within
// 1.5x.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "D3dRendererRig.h"
#include "D3dTestDisplay.h"
#include "d3d11_bench_support.h"
#include "KlyMiniBench.h"
#include "Qw3dWriter.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "commands/DrawSteps.h"
#include "commands/TextureCommands.h"
#include "commands/WidgetPipelines.h"
#include "commands/WidgetDrawCommands.h"
#include "commands/WidgetPrograms.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"
#include "io/KlyMemoryStream.h"
#include "rendercontext/RenderContextImpl.h"
#include "widgets/D3d11ModelPipelines.h"
#include "widgets/D3d11ModelPrograms.h"
#include "widgets/D3d11ModelRenderer.h"
#include "zorv/QW3DReader.h"

using namespace zorv::d3d11;
using zorvtest::Qw3dWriter;

namespace {

constexpr float kPi = 3.1415927f;

// A sphere of 12,288 triangles, untextured, lit by the sun and the lamp.
std::vector<uint8_t> const& sphereModel()
{
    // Built on the first call and kept for the whole run, so the renderer's loader, the
    // hand-written baseline and the file written for the scene rig all get the same bytes.
    static std::vector<uint8_t> const bytes = [] {
        Qw3dWriter::LitMesh o;
        // 64 x 96 cells of two triangles give 12,288 triangles.
        o.mesh = Qw3dWriter::sphereMesh(64, 96);
        o.coordinateSystem = false;
        o.textureTable = false;
        o.textured = false;
        o.rotation[0] = o.rotation[1] = o.rotation[2] = 0;
        // HandModel's constants repeat these colours as fractions of 255 (0xD0 gives 0.8157, 0x40
        // gives 0.251), so a change here needs the same change in its material block, or the two
        // frames stop matching.
        o.diffuse = 0xD04040FFu;
        o.emissive = 0x100808FFu;
        o.sunRotation = 0;
        return Qw3dWriter::litMesh(o);
    }();
    return bytes;
}

// Sorts and executes what has been recorded, then puts a new, empty buffer in its place. The
// pointer is passed by reference because the caller's buffer is destroyed here; a copy of the old
// pointer kept elsewhere would dangle.
void runBuffer(zorv::CommandBuffer*& commands, DataStore& store, RenderContext& context, zorv::Allocator& frame,
               bool& ok)
{
    zorv::CommandStatus status = 0;
    zorv::CommandBuffer::sort(*commands);
    zorv::CommandBuffer::execute(status, *commands, &store, nullptr, &context, &frame);
    // Failures stick: once ok is false, a later successful run does not set it back to true.
    ok = ok && status == zorv::kCommandDone;
    zorv::CommandBuffer::destroy(frame, commands);
    zorv::CommandBuffer::create(frame, commands);
}

std::vector<uint8_t> readBack(RenderContextImpl& context)
{
    // The copy to memory makes the CPU wait for the GPU to finish, so a timed frame that ends here
    // includes the drawing itself and not just the issuing of calls.
    return d3d11bench::readBackBuffer(context);
}

// The pixels of two frames that differ by more than 2 in a channel, and
// the pixels that are not black in the first.
void compareFrames(char const* what, std::vector<uint8_t> const& a, std::vector<uint8_t> const& b)
{
    size_t differ = 0;
    size_t lit = 0;
    // The bounds stop at the shorter of the two frames and skip a trailing partial pixel. If
    // either frame is empty the loop does not run and both counts print as 0, so "0 differ" means
    // a match only when the drawn count is above 0.
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    {
        bool d = false;
        // The smaller value is taken from the larger, so the difference is not negative. 100
        // against 102 counts as equal, 100 against 103 as different. Alpha is left out, as the
        // loop covers three channels.
        for (size_t c = 0; c < 3; ++c)
            d = d || (a[i + c] > b[i + c] ? a[i + c] - b[i + c] : b[i + c] - a[i + c]) > 2;
        differ += d ? 1 : 0;
        lit += (a[i] | a[i + 1] | a[i + 2]) != 0 ? 1 : 0;
    }
    printf("%s: %zu pixels drawn, %zu differ by hand (of %zu)\n", what, lit, differ, a.size() / 4);
}

// The hand-written model baseline on a device: the Phong variant of the
// sphere's material key (position, normal, texture coordinates; one
// directional and one point light; opaque) with its own constant buffers,
// the mesh in the renderer's vertex layout, a colour texture and depth
// buffer of the widget's size, and the composite program's quad.
class HandModel
{
public:
    // Creates everything once, so that the timed frames only upload constants and draw. A step
    // that fails leaves its members null instead of stopping the constructor, and ready() reports
    // it afterwards. The context is held by reference and must outlive this object.
    HandModel(RenderContextImpl& context, uint32_t width, uint32_t height) : m_context(context), m_width(width), m_height(height)
    {
        ID3D11Device* device = context.getDevice();
        zorv::HeapAllocator heap;
        // The three flags land in the upper half of the key, at bits 45, 53 and 57, and 19 is the
        // lower half. The same 19 is passed to modelInputElements below; the shader variant and
        // the input layout must be changed together or the layout will not fit the vertex shader.
        uint64_t const key = (static_cast<uint64_t>((1u << 13) | (1u << 21) | (1u << 25)) << 32) | 19u;
        char defines[1024];
        writeModelDefines(key, defines, sizeof defines);
        // The macro list comes from the local heap and is used by both compiles, so it is freed
        // after the second one.
        D3D_SHADER_MACRO* macros = definesToMacros(defines, heap);
        WidgetProgram const& phong = modelPhongProgram();
        ID3DBlob* code = nullptr;
        // The compiled vertex code is kept just long enough to create the input layout, which
        // Direct3D checks against the shader's input signature. The pixel code goes to a member
        // and is released by the destructor.
        m_vertexShader = context.compileVertexShader(phong.vertexSource, macros, &code, nullptr);
        m_pixelShader = context.compilePixelShader(phong.pixelSource, macros, &m_pixelCode, nullptr);
        D3D11_INPUT_ELEMENT_DESC elements[kMaxModelInputElements];
        uint32_t const count = modelInputElements(19u, elements);
        if (code != nullptr)
        {
            device->CreateInputLayout(elements, count, code->GetBufferPointer(), code->GetBufferSize(), &m_layout);
            code->Release();
        }
        heap.free(macros);
        WidgetProgram const& composite = widgetProgram(kModelCompositeProgram);
        // Reset because the earlier blob has been released: if this compile yields no code, the
        // test below must see null and not the old pointer.
        code = nullptr;
        m_compositeVertex = context.compileVertexShader(composite.vertexSource, nullptr, &code, nullptr);
        m_compositePixel = context.compilePixelShader(composite.pixelSource, nullptr, &m_compositeCode, nullptr);
        InputLayout const textured = texturedInputLayout();
        if (code != nullptr)
        {
            device->CreateInputLayout(textured.elements, textured.count, code->GetBufferPointer(),
                                      code->GetBufferSize(), &m_compositeLayout);
            code->Release();
        }
        D3D11_RASTERIZER_DESC raster = defaultRasterizerDescription();
        // The scene pass draws the triangles whichever way they wind; the composite uses the
        // default rasterizer state created next.
        raster.CullMode = D3D11_CULL_NONE;
        device->CreateRasterizerState(&raster, &m_noCull);
        D3D11_RASTERIZER_DESC const plain = defaultRasterizerDescription();
        device->CreateRasterizerState(&plain, &m_raster);
        D3D11_DEPTH_STENCIL_DESC const depth = defaultDepthStencilDescription();
        device->CreateDepthStencilState(&depth, &m_depth);
        D3D11_BLEND_DESC const opaque = opaqueBlendDescription();
        device->CreateBlendState(&opaque, &m_opaque);
        D3D11_BLEND_DESC const alpha = alphaBlendDescription();
        device->CreateBlendState(&alpha, &m_alpha);
        D3D11_SAMPLER_DESC const sampler = imageSamplerDescription();
        device->CreateSamplerState(&sampler, &m_sampler);

        // The mesh as the renderer uploads it.
        zorv::scenegraph::NameCounters counters;
        // The sphere goes through the same reader and prepareMesh as a loaded model, so vertex
        // layout, stride and index size come from the renderer's code and are not repeated by
        // hand. The scene is needed just for this step and is destroyed below.
        zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(heap, counters);
        kly::utils::io::Memory stream(kly::container::String("sphere"));
        stream.open();
        stream.write(sphereModel().data(), static_cast<unsigned>(sphereModel().size()), nullptr);
        zorv::QW3DReader::read(stream, *scene, nullptr);
        zorv::MeshData mesh = {};
        auto* object = static_cast<zorv::scenegraph::Mesh*>(scene->findObject(zorv::scenegraph::KindMesh, "Mesh"));
        // If the file could not be read or has no such mesh, the vertex and index buffers stay
        // null, the index count stays 0 and ready() returns false.
        if (object != nullptr && zorv::ModelRenderer::prepareMesh(*object, true, heap, mesh))
        {
            m_stride = mesh.stride;
            // The count follows from the size in bytes: with 2-byte indices, 73,728 bytes are
            // 36,864 indices, or 12,288 triangles.
            m_indexCount = mesh.indexBytes / mesh.indexSize;
            m_indexFormat = mesh.indexSize == 4 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
            m_vertices = buffer(mesh.vertices, mesh.vertexBytes, D3D11_BIND_VERTEX_BUFFER, false);
            m_indices = buffer(mesh.indices, mesh.indexBytes, D3D11_BIND_INDEX_BUFFER, false);
            // The prepared arrays can go now, since the GPU buffers were created with their own
            // copy of the data.
            zorv::ModelRenderer::releaseMeshData(mesh, heap);
        }
        zorv::scenegraph::Scene::destroy(scene);
        // Four vertices of x, y, u, v in triangle strip order, 16 bytes each. Positions equal
        // texture coordinates, so scaling this unit square to the widget's size maps the whole
        // texture onto it.
        float const quad[16] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1};
        m_quad = buffer(quad, sizeof quad, D3D11_BIND_VERTEX_BUFFER, false);
        // 256 bytes hold the 64 floats of m_block, and the 80 bytes of m_compositeParams hold a
        // matrix of 16 floats and a colour of 4. Constant buffer sizes must be multiples of 16.
        m_parameters = buffer(nullptr, 256, D3D11_BIND_CONSTANT_BUFFER, true);
        m_lights = buffer(nullptr, kLightBufferBytes, D3D11_BIND_CONSTANT_BUFFER, true);
        m_compositeParams = buffer(nullptr, 80, D3D11_BIND_CONSTANT_BUFFER, true);

        D3D11_TEXTURE2D_DESC d = {};
        d.Width = width;
        d.Height = height;
        d.MipLevels = d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc.Count = 1;
        // Bound both ways because the scene pass draws into this texture and the composite then
        // samples it.
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        device->CreateTexture2D(&d, nullptr, &m_color);
        // The description is reused with another format and binding, so the depth buffer has
        // exactly the size and sample count of the colour texture, as Direct3D requires of targets
        // bound together.
        d.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
        d.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        device->CreateTexture2D(&d, nullptr, &m_depthTexture);
        if (m_color != nullptr)
        {
            device->CreateRenderTargetView(m_color, nullptr, &m_target);
            device->CreateShaderResourceView(m_color, nullptr, &m_view);
        }
        if (m_depthTexture != nullptr)
            device->CreateDepthStencilView(m_depthTexture, nullptr, &m_depthView);

        // The frame's constants, as the scene pass computes them.
        float const eye[3] = {-5, 0, 0}, dir[3] = {1, 0, 0}, up[3] = {0, 1, 0};
        // Projection times view, with the sphere at the origin and the eye 5 units away on -X
        // looking along +X. The field of view is 45 degrees, or 0.785 radians, and a 400 x 400
        // widget gives an aspect ratio of 1.
        zorv::Matrix4 const mvp =
            makePerspective(45.0f * kPi / 180.0f, static_cast<float>(width) / static_cast<float>(height), 0.5f, 20.0f) *
            zorv::ModelRenderer::lookAt(eye, dir, up);
        zorv::Matrix4 const identity = zorv::Matrix4::identity();
        // Layout of the 64 floats: 0 to 3 the camera position, 4 to 19 the combined matrix, 20 to
        // 35 and 36 to 51 two identity matrices, 52 to 63 the material. The offsets must match the
        // shader's constant buffer.
        float* p = m_block;
        float const camera[4] = {-5, 0, 0, 1};
        memcpy(p, camera, 16);
        writeTransposed(mvp.m, p + 4);
        writeTransposed(identity.m, p + 20);
        writeTransposed(identity.m, p + 36);
        // The first two groups are the model's emissive and diffuse colours: 0x10 / 255 = 0.0627
        // and 0xD0 / 255 = 0.8157.
        float const material[12] = {0.0627f, 0.0314f, 0.0314f, 1, 0.8157f, 0.251f, 0.251f, 1, 0.5f, 0.5f, 0.5f, 20};
        memcpy(p + 52, material, sizeof material);
        // Arrays of seven float4: 0 sun direction, 1 its radiance, 2 lamp
        // position, 3 its radiance, 4 its attenuation.
        float const sun[8] = {0, -1, 0, 0, 0.8f, 0.8f, 0.8f, 0};
        // Each array takes 7 x 4 = 28 floats, so the five arrays start at 0, 28, 56, 84 and 112.
        // With one light of each kind, just the first entry of each is filled and the rest keep
        // the zeros from the member's initializer.
        memcpy(m_lightBlock, sun, 16);
        memcpy(m_lightBlock + 28, sun + 4, 16);
        float const lamp[12] = {-3, 2, 2, 0, 0.6f, 0.48f, 0.36f, 0, 1, 0, 0, 0};
        memcpy(m_lightBlock + 56, lamp, 16);
        memcpy(m_lightBlock + 84, lamp + 4, 16);
        memcpy(m_lightBlock + 112, lamp + 8, 16);
    }
    ~HandModel()
    {
        // Lists each COM pointer this class owns; a new one must be added here to be released.
        // Null entries are skipped, so a partly built object can be destroyed too.
        IUnknown* const objects[] = {m_vertexShader, m_pixelShader, m_layout, m_compositeVertex, m_compositePixel,
                                     m_compositeLayout, m_noCull, m_raster, m_depth, m_opaque, m_alpha, m_sampler,
                                     m_vertices, m_indices, m_quad, m_parameters, m_lights, m_compositeParams,
                                     m_color, m_depthTexture, m_target, m_view, m_depthView, m_pixelCode,
                                     m_compositeCode};
        for (IUnknown* o : objects)
            if (o != nullptr)
                o->Release();
    }
    bool ready() const
    {
        // The two views also stand for the textures behind them, as they are created only when the
        // texture exists. Non-null vertex and index buffers show that the model was read and
        // prepared.
        return m_vertexShader != nullptr && m_pixelShader != nullptr && m_layout != nullptr &&
               m_compositeVertex != nullptr && m_compositePixel != nullptr && m_compositeLayout != nullptr &&
               m_vertices != nullptr && m_indices != nullptr && m_target != nullptr && m_depthView != nullptr &&
               m_view != nullptr;
    }

    // The scene pass: the texture cleared transparent, the depth to 1, the
    // constants uploaded, the mesh drawn.
    void scenePass()
    {
        ID3D11DeviceContext* c = m_context.getDeviceContext();
        float const transparent[4] = {0, 0, 0, 0};
        c->ClearRenderTargetView(m_target, transparent);
        c->ClearDepthStencilView(m_depthView, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
        // The constants do not change between frames but are uploaded each time, so that the
        // baseline pays for the upload as part of its frame.
        upload(m_parameters, m_block, sizeof m_block);
        upload(m_lights, m_lightBlock, sizeof m_lightBlock);
        c->OMSetRenderTargets(1, &m_target, m_depthView);
        D3D11_VIEWPORT const viewport = {0, 0, static_cast<float>(m_width), static_cast<float>(m_height), 0, 1};
        c->RSSetViewports(1, &viewport);
        c->RSSetState(m_noCull);
        c->OMSetDepthStencilState(m_depth, 0);
        float const factor[4] = {0, 0, 0, 0};
        // The sample mask has its low 24 bits set; the target has one sample, so bit 0 is the one
        // that counts.
        c->OMSetBlendState(m_opaque, factor, 0xFFFFFF);
        c->IASetInputLayout(m_layout);
        c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        uint32_t const offset = 0;
        // The stride was taken from the prepared mesh, so the draw follows the renderer's vertex
        // layout if that changes.
        c->IASetVertexBuffers(0, 1, &m_vertices, &m_stride, &offset);
        c->IASetIndexBuffer(m_indices, m_indexFormat, 0);
        // Both shader stages get the same pair: slot 0 the parameters, slot 1 the lights.
        ID3D11Buffer* const constants[2] = {m_parameters, m_lights};
        c->VSSetShader(m_vertexShader, nullptr, 0);
        c->VSSetConstantBuffers(0, 2, constants);
        c->PSSetShader(m_pixelShader, nullptr, 0);
        c->PSSetConstantBuffers(0, 2, constants);
        c->DrawIndexed(m_indexCount, 0, 0);
    }

    // The texture as one blended quad at (x, y, z) of the window's view.
    void composite(ID3D11Buffer* viewBuffer, uint32_t windowWidth, uint32_t windowHeight, float x, float y, float z)
    {
        ID3D11DeviceContext* c = m_context.getDeviceContext();
        float block[20];
        // The unit quad is scaled first and moved second. For a 200 x 200 widget at (80, 240), the
        // corner (1, 1) becomes (200, 200) and then (280, 440).
        zorv::Matrix4 const m = zorv::Matrix4::translation(x, y, z) *
                                zorv::Matrix4::scale(static_cast<float>(m_width), static_cast<float>(m_height), 1);
        writeTransposed(m.m, block);
        float const white[4] = {1, 1, 1, 1};
        memcpy(block + 16, white, 16);
        upload(m_compositeParams, block, sizeof block);
        ID3D11RenderTargetView* const window = m_context.getDefaultRenderTargetView();
        // Binding the window takes the widget's texture off the output. This has to come before
        // the texture is set as a shader resource, because Direct3D does not let one texture be
        // bound for writing and reading at once and would bind null instead.
        c->OMSetRenderTargets(1, &window, m_context.getDefaultDepthStencilView());
        D3D11_VIEWPORT const viewport = {0, 0, static_cast<float>(windowWidth), static_cast<float>(windowHeight), 0, 1};
        c->RSSetViewports(1, &viewport);
        c->RSSetState(m_raster);
        float const factor[4] = {0, 0, 0, 0};
        // Blended because the scene pass clears its texture to alpha 0: where the sphere does not
        // cover the widget, the window's own pixels should remain.
        c->OMSetBlendState(m_alpha, factor, 0xFFFFFF);
        c->OMSetDepthStencilState(m_depth, 0);
        c->IASetInputLayout(m_compositeLayout);
        c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        uint32_t const stride = 16;
        uint32_t const offset = 0;
        c->IASetVertexBuffers(0, 1, &m_quad, &stride, &offset);
        // The composite's vertex shader takes the view in slot 0 and the quad's own block in slot
        // 1. The image program in HandScene has them the other way round, so the bindings can't be
        // shared between the two draws.
        ID3D11Buffer* const vertexConstants[2] = {viewBuffer, m_compositeParams};
        c->VSSetShader(m_compositeVertex, nullptr, 0);
        c->VSSetConstantBuffers(0, 2, vertexConstants);
        c->PSSetShader(m_compositePixel, nullptr, 0);
        c->PSSetConstantBuffers(0, 1, &m_compositeParams);
        c->PSSetShaderResources(0, 1, &m_view);
        c->PSSetSamplers(0, 1, &m_sampler);
        c->Draw(4, 0);
        // Drawn into again next frame.
        ID3D11ShaderResourceView* const none = nullptr;
        c->PSSetShaderResources(0, 1, &none);
    }

    uint32_t triangles() const { return m_indexCount / 3; }

private:
    ID3D11Buffer* buffer(void const* data, uint32_t size, uint32_t bind, bool dynamic)
    {
        return d3d11bench::handBuffer(m_context, data, size, bind, dynamic);
    }
    void upload(ID3D11Buffer* b, void const* data, uint32_t size)
    {
        ID3D11DeviceContext* c = m_context.getDeviceContext();
        D3D11_MAPPED_SUBRESOURCE mapped;
        // Discard hands out fresh memory, so the CPU need not wait while the GPU still reads the
        // previous contents. The old contents are lost, so a caller must pass the whole block, and
        // the buffer must have been created dynamic. If Map fails, the buffer is left as it was.
        if (SUCCEEDED(c->Map(b, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
        {
            memcpy(mapped.pData, data, size);
            c->Unmap(b, 0);
        }
    }

    RenderContextImpl& m_context;
    uint32_t m_width;
    uint32_t m_height;
    ID3D11VertexShader* m_vertexShader = nullptr;
    ID3D11PixelShader* m_pixelShader = nullptr;
    ID3D11InputLayout* m_layout = nullptr;
    ID3D11VertexShader* m_compositeVertex = nullptr;
    ID3D11PixelShader* m_compositePixel = nullptr;
    ID3D11InputLayout* m_compositeLayout = nullptr;
    ID3DBlob* m_pixelCode = nullptr;
    ID3DBlob* m_compositeCode = nullptr;
    ID3D11RasterizerState* m_noCull = nullptr;
    ID3D11RasterizerState* m_raster = nullptr;
    ID3D11DepthStencilState* m_depth = nullptr;
    ID3D11BlendState* m_opaque = nullptr;
    ID3D11BlendState* m_alpha = nullptr;
    ID3D11SamplerState* m_sampler = nullptr;
    ID3D11Buffer* m_vertices = nullptr;
    ID3D11Buffer* m_indices = nullptr;
    ID3D11Buffer* m_quad = nullptr;
    ID3D11Buffer* m_parameters = nullptr;
    ID3D11Buffer* m_lights = nullptr;
    ID3D11Buffer* m_compositeParams = nullptr;
    ID3D11Texture2D* m_color = nullptr;
    ID3D11Texture2D* m_depthTexture = nullptr;
    ID3D11RenderTargetView* m_target = nullptr;
    ID3D11ShaderResourceView* m_view = nullptr;
    ID3D11DepthStencilView* m_depthView = nullptr;
    uint32_t m_stride = 0;
    uint32_t m_indexCount = 0;
    DXGI_FORMAT m_indexFormat = DXGI_FORMAT_R16_UINT;
    // Filled once by the constructor and copied to the GPU by each scene pass.
    float m_block[64] = {};
    float m_lightBlock[kLightBufferFloats] = {};
};

// ---------------------------------------------------------------------------
// The model frame

constexpr uint32_t kModelSize = 400;

// Draws the one model widget in two ways on the same device and into the same back buffer. Each
// way clears the window first, so neither depends on what the other left there, and the two can
// run in any order once the constructor is done.
struct ModelRig
{
    zorvd3dtest::TestDisplay display{kModelSize, kModelSize};
    // The context and the data store are created from this heap, while the command buffers and the
    // per-frame work use the one below.
    zorv::HeapAllocator records;
    zorv::HeapAllocator frame;
    RenderContextImpl* context = nullptr;
    DataStore* store = nullptr;
    zorv::CommandBuffer* commands = nullptr;
    ModelRenderer models;
    zorvtest::MemoryModelLoader loader;
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache* widget = nullptr;
    HandModel* hand = nullptr;
    ID3D11Buffer* viewBuffer = nullptr;
    bool ok = true;

    // The order matters: the context, then the store, then the model renderer, which is
    // initialised from the store. Each init is handed the command buffer, and the run() after it
    // executes what was recorded before the next step builds on it.
    ModelRig()
    {
        context = RenderContextImpl::create(records, &display);
        store = new DataStore(records);
        zorv::CommandBuffer::create(frame, commands);
        ok = context != nullptr && store->init(1u << 24, *commands, frame);
        run();
        ok = ok && models.init(*store, *commands, frame);
        run();
        loader.models[1] = {"sphere.qw3d", sphereModel()};
        widget = &widgets.model(0, 0, kModelSize, kModelSize, 1);
        hand = new HandModel(*context, kModelSize, kModelSize);
        ok = ok && hand->ready();
        ViewCache v;
        v.setup(0, 0, kModelSize, kModelSize, 65534);
        D3D11_BUFFER_DESC d = {};
        d.ByteWidth = sizeof v.data;
        // The hand-drawn view stays the same for the whole run, so the buffer is immutable; that
        // usage requires its data at creation.
        d.Usage = D3D11_USAGE_IMMUTABLE;
        d.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
        D3D11_SUBRESOURCE_DATA initial = {&v.data, 0, 0};
        context->getDevice()->CreateBuffer(&d, &initial, &viewBuffer);
        // The first frames compile the pipelines and upload the mesh.
        std::vector<uint8_t> const a = throughRenderer();
        std::vector<uint8_t> const b = byHand();
        // The counts are printed for the reader and do not change ok, so differing pixels alone do
        // not mark the rig as failed.
        compareFrames("model frame", a, b);
        printf("model frame: %u triangles by hand, %u pipelines in the renderer, %s\n", hand->triangles(),
               models.pipelines().count(), ok ? "ok" : "FAILED");
    }
    void run() { runBuffer(commands, *store, *context, frame, ok); }
    void clearWindow()
    {
        float const black[4] = {0, 0, 0, 1};
        context->clearRenderTarget(context->getDefaultRenderTargetView(), black);
        // 3 is the depth flag (1) plus the stencil flag (2), the two that scenePass names in full.
        context->clearDepthStencil(context->getDefaultDepthStencilView(), 3, 1.0f, 0);
    }
    // update() comes before render(), both record into the command buffer, and run() executes them
    // before the pixels are read. After a failure ok stays false and both calls are skipped, so
    // later frames hold just the clear and the read-back; the benchmark prints a message in that
    // case.
    std::vector<uint8_t> throughRenderer()
    {
        clearWindow();
        ViewCache* pass = store->defaultViewCache();
        zorv::WidgetCache* list[1] = {widget};
        ok = ok && pass != nullptr && models.update(list, 1, &loader, *pass, *store, *commands, frame) &&
             models.render(list, 1, *pass, *store, *commands, frame);
        run();
        return readBack(*context);
    }
    std::vector<uint8_t> byHand()
    {
        clearWindow();
        hand->scenePass();
        // Position and depth are taken from the widget itself, so the quad lands where the
        // renderer puts the widget.
        hand->composite(viewBuffer, kModelSize, kModelSize, static_cast<float>(widget->x),
                        static_cast<float>(widget->y), static_cast<float>(widget->drawOrder));
        return readBack(*context);
    }
};

ModelRig& modelRig()
{
    // Made by whichever benchmark runs first and shared with the other, which then finds the
    // pipelines and the mesh in place.
    static ModelRig r;
    return r;
}

void BM_ModelFrameThroughRenderer(klybench::State& state)
{
    // The rig (made once, with its first frames) is not timed.
    state.pause();
    ModelRig& r = modelRig();
    state.resume();
    while (state.keepRunning())
        r.throughRenderer();
    if (!r.ok)
        printf("the model frame failed\n");
}
KLY_BENCH(BM_ModelFrameThroughRenderer);

void BM_ModelFrameByHand(klybench::State& state)
{
    // The rig (made once, with its first frames) is not timed.
    state.pause();
    ModelRig& r = modelRig();
    state.resume();
    while (state.keepRunning())
        r.byHand();
}
KLY_BENCH(BM_ModelFrameByHand);

// ---------------------------------------------------------------------------
// The renderer frame

constexpr uint32_t kSceneWidth = 800;
constexpr uint32_t kSceneHeight = 480;

struct Rect
{
    int x, y, width, height;
};
// The sample's rectangles, a logo image and the model widget.
Rect const kRed = {40, 40, 200, 120};
// The border lies inside the red rectangle, so the hand-drawn fill is inset by this much on each
// side.
constexpr int kRedBorder = 8;
Rect const kGreen = {300, 160, 300, 200};
Rect const kLogo = {0, 200, 64, 64};
// The four widgets lie inside the 800 x 480 window and do not overlap: this one covers x 80 to 280
// and y 240 to 440, left of the green one and below the logo's right edge.
Rect const kModel = {80, 240, 200, 200};
uint32_t const kRedRgba = 0xE03020FFu;
// The hand-drawn border spells this colour out as four bytes in HandScene::frame(), so both must
// change together.
uint32_t const kBlueRgba = 0x2040E0FFu;
uint32_t const kGreenRgba = 0x30C050FFu;

// The logo: 64 x 64 pixels of colour gradients, shown at its own size (RGB).
constexpr uint32_t kLogoSize = 64;
std::vector<uint8_t> logoRgb()
{
    // Rows run from top to bottom with no padding, the order a binary PPM file and a texture
    // upload both use.
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < kLogoSize; ++y)
        for (uint32_t x = 0; x < kLogoSize; ++x)
        {
            rgb.push_back(static_cast<uint8_t>(x * 4));
            rgb.push_back(static_cast<uint8_t>(y * 4));
            // The last pixel gives 255 - 126 - 126 = 3, so the value does not drop below 0; the
            // other two channels reach 63 x 4 = 252.
            rgb.push_back(static_cast<uint8_t>(255 - x * 2 - y * 2));
        }
    return rgb;
}

// Classes: 0 KlyAbstractWidget, 1 KlyAbstractVisualWidget, 2 KlyVisualScene,
// 3 KlyView, 4 KlyRectangle, 5 KlyImage, 6 KlyModel; feature 0 Border.
std::vector<uint8_t> sceneFile()
{
    typedef zorvd3dtest::S S;
    klytest::ViewFileWriter w;
    // The base classes take numbers 0 and 1, and each addClass takes the next, so the order of
    // these calls fixes the class numbers used by addWidget below.
    w.addVisualBaseClasses();
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    // A class's own properties are numbered after the six inherited ones: image is 6,
    // horizontalAlign 7 and verticalAlign 8, and the two constants here set the alignments for the
    // whole class.
    w.addClass("KlyImage", 1, {"image", "horizontalAlign", "verticalAlign"},
               S().overwrite({S::constantInt32(7, 0), S::constantInt32(8, 1)}).gotoParent().bytes());
    w.addClass("KlyModel", 1, {"model"});
    // A feature numbers its properties from 0, apart from the widget's: 0 is the thickness and 1
    // the colour in the overwrite below.
    w.addFeature("Border", {"borderThickness", "borderColor", "borderStyle"});
    // A colour constant (0xRRGGBBAA, stored little-endian).
    auto color = [](uint16_t index, uint32_t rgba) {
        // For example, 0xE03020FF is stored as FF 20 30 E0.
        return S::Property{index, S::header(1, 28),
                           {static_cast<uint8_t>(rgba), static_cast<uint8_t>(rgba >> 8),
                            static_cast<uint8_t>(rgba >> 16), static_cast<uint8_t>(rgba >> 24)}};
    };
    // Properties 2 and 3 are the size, 4 and 5 the position.
    auto place = [](Rect const& r) {
        return std::vector<S::Property>{S::constantInt32(2, r.width), S::constantInt32(3, r.height),
                                        S::constantInt32(4, r.x), S::constantInt32(5, r.y)};
    };
    // The list is taken by value, so the property is added to a copy that is then returned.
    auto with = [](std::vector<S::Property> list, S::Property const& p) {
        list.push_back(p);
        return list;
    };
    S s;
    // The second argument is the number of properties: 6 for the inherited ones, 7 with fillColor
    // or model, 9 with the image's three. Each addWidget steps into the new widget, so the view
    // becomes a child of the scene and what follows goes into the view.
    s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, kSceneWidth), S::constantInt32(3, kSceneHeight)});
    // addFeature steps one level down as well, so this widget needs two gotoParent calls, one for
    // the border and one for itself, where the others need one.
    s.addWidget(4, 7)
        .overwrite(with(place(kRed), color(6, kRedRgba)))
        .addFeature(0, 3)
        .overwrite({S::constantInt32(0, kRedBorder), color(1, kBlueRgba)})
        .gotoParent()
        .gotoParent();
    s.addWidget(4, 7).overwrite(with(place(kGreen), color(6, kGreenRgba))).gotoParent();
    // The logo's resource value is 0 and the sphere's on the next line is 1, both stored low byte
    // first.
    s.addWidget(5, 9).overwrite(with(place(kLogo), S::Property{6, S::header(1, 39), {0, 0, 0, 0}})).gotoParent();
    s.addWidget(6, 7).overwrite(with(place(kModel), S::Property{6, S::header(1, 47), {1, 0, 0, 0}})).gotoParent();
    // Closes the view and then the scene.
    s.gotoParent().gotoParent();
    std::vector<uint8_t> stream = s.bytes();
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}

bool writeFile(std::string const& path, std::vector<uint8_t> const& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool const ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition, so the file is closed even after a short write. Its
    // result counts because buffered bytes may reach the disk only then.
    return fclose(f) == 0 && ok;
}

zorvd3dtest::RigContent sceneContent()
{
    // Gives just the names; SceneRig writes the image and the model under the same names before it
    // starts the renderer.
    zorvd3dtest::RigContent c;
    c.viewFile = sceneFile();
    c.images = {"logo.ppm"};
    c.models = {"sphere.qw3d"};
    return c;
}

// The same widgets drawn by hand on a device of their own: the two fills
// and the border instanced, the logo's quad, the model's pass and
// composite; then read back and presented.
struct HandScene
{
    zorvd3dtest::TestDisplay display{kSceneWidth, kSceneHeight};
    zorv::HeapAllocator records;
    RenderContextImpl* context = nullptr;
    HandModel* model = nullptr;
    PipelineStateRecord fill = {};
    PipelineStateRecord border = {};
    PipelineStateRecord image = {};
    ID3D11Buffer* quad = nullptr;
    ID3D11Buffer* strip = nullptr;
    ID3D11Buffer* imageQuad = nullptr;
    ID3D11Buffer* fills = nullptr;
    ID3D11Buffer* borders = nullptr;
    ID3D11Buffer* view = nullptr;
    ID3D11Buffer* params = nullptr;
    ID3D11ShaderResourceView* texture = nullptr;
    ID3D11SamplerState* sampler = nullptr;

    // Without a context the constructor stops and the other pointers stay null; ready() tests the
    // context first, so it does not touch the missing model.
    HandScene()
    {
        context = RenderContextImpl::create(records, &display);
        if (context == nullptr)
            return;
        model = new HandModel(*context, static_cast<uint32_t>(kModel.width), static_cast<uint32_t>(kModel.height));
        fill = program(kRectangleProgram, rectangleInputLayout(), widgetVariantStates(0));
        border = program(kBorderProgram, borderInputLayout(), widgetVariantStates(0));
        image = program(kImageProgram, texturedInputLayout(), widgetVariantStates(1));
        quad = buffer(kUnitQuadVertices, sizeof(kUnitQuadVertices), D3D11_BIND_VERTEX_BUFFER, false);
        strip = buffer(kBorderStripVertices2D, sizeof(kBorderStripVertices2D), D3D11_BIND_VERTEX_BUFFER, false);
        imageQuad = buffer(kImageQuadVertices, sizeof(kImageQuadVertices), D3D11_BIND_VERTEX_BUFFER, false);
        // Room for exactly two instances, red and green; another rectangle needs a larger buffer
        // and a higher instance count in frame().
        fills = buffer(nullptr, 2 * kRectangleInstanceStride, D3D11_BIND_VERTEX_BUFFER, true);
        borders = buffer(nullptr, kBorderInstanceStride, D3D11_BIND_VERTEX_BUFFER, true);
        ViewCache v;
        v.setup(0, 0, kSceneWidth, kSceneHeight, 65534);
        view = buffer(&v.data, sizeof(v.data), D3D11_BIND_CONSTANT_BUFFER, true);
        params = buffer(nullptr, sizeof(ImageParameters), D3D11_BIND_CONSTANT_BUFFER, true);
        std::vector<uint8_t> const rgb = logoRgb();
        std::vector<uint8_t> pixels;
        // Widens each pixel from three bytes to four with full alpha, as the texture format has
        // four channels: 12,288 bytes become 16,384, in rows of 64 x 4 = 256.
        for (size_t i = 0; i < rgb.size(); i += 3)
            pixels.insert(pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = d.Height = kLogoSize;
        d.MipLevels = d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        D3D11_SUBRESOURCE_DATA data = {pixels.data(), kLogoSize * 4, 0};
        ID3D11Texture2D* t = nullptr;
        context->createTexture2D(d, &data, &t);
        if (t != nullptr)
        {
            context->createShaderResourceView(t, nullptr, &texture);
            // The view holds its own reference to the texture, so this one can be dropped.
            t->Release();
        }
        context->createSamplerState(imageSamplerDescription(), &sampler);
    }
    bool ready() const { return context != nullptr && model->ready() && texture != nullptr; }
    PipelineStateRecord program(WidgetProgramId id, InputLayout layout, PipelineStates const& states)
    {
        return d3d11bench::handPipeline(*context, id, layout, states);
    }
    ID3D11Buffer* buffer(void const* data, uint32_t size, uint32_t bind, bool dynamic)
    {
        return d3d11bench::handBuffer(*context, data, size, bind, dynamic);
    }
    // Writes one rectangle instance: 64 bytes of matrix, then four colour bytes in R, G, B, A
    // order, 68 in all. The inset applies to each side, so the red 200 x 120 rectangle at (40, 40)
    // with inset 8 becomes 184 x 104 at (48, 48).
    static void putFill(uint8_t* at, Rect const& r, int inset, float z, uint32_t rgba)
    {
        zorv::Matrix4 const m =
            zorv::Matrix4::translation(static_cast<float>(r.x + inset), static_cast<float>(r.y + inset), z) *
            zorv::Matrix4::scale(static_cast<float>(r.width - 2 * inset), static_cast<float>(r.height - 2 * inset), 1);
        writeTransposed(m.m, reinterpret_cast<float*>(at));
        uint8_t const color[4] = {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                                  static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)};
        memcpy(at + 64, color, 4);
    }
    std::vector<uint8_t> frame()
    {
        ID3D11DeviceContext* immediate = context->getDeviceContext();
        float const black[4] = {0, 0, 0, 0};
        context->clearRenderTarget(context->getDefaultRenderTargetView(), black);
        context->clearDepthStencil(context->getDefaultDepthStencilView(), 3, 1.0f, 0);
        // The model's scene pass first: its texture is read by the composite.
        model->scenePass();
        D3D11_MAPPED_SUBRESOURCE f, b;
        // Both instance buffers are filled again each frame, so the baseline also pays for writing
        // the data. They must be unmapped before the draws that read them.
        immediate->Map(fills, 0, D3D11_MAP_WRITE_DISCARD, 0, &f);
        immediate->Map(borders, 0, D3D11_MAP_WRITE_DISCARD, 0, &b);
        uint8_t* fp = static_cast<uint8_t*>(f.pData);
        uint8_t* bp = static_cast<uint8_t*>(b.pData);
        // The depths fall in drawing order: 4 for the red rectangle and its border, 3 for the
        // green one, 2 for the logo and 1 for the model.
        putFill(fp, kRed, kRedBorder, 4, kRedRgba);
        putFill(fp + kRectangleInstanceStride, kGreen, 0, 3, kGreenRgba);
        // The border instance starts with thickness, width and height (12 bytes), then the matrix
        // at byte 12 and the colour at byte 76, 80 bytes in all.
        float const head[3] = {static_cast<float>(kRedBorder), static_cast<float>(kRed.width),
                               static_cast<float>(kRed.height)};
        memcpy(bp, head, 12);
        // Translation without scale: the size travels in the three floats before the matrix, so
        // the thickness is not stretched with the rectangle.
        zorv::Matrix4 const world =
            zorv::Matrix4::translation(static_cast<float>(kRed.x), static_cast<float>(kRed.y), 4);
        writeTransposed(world.m, reinterpret_cast<float*>(bp + 12));
        uint8_t const blue[4] = {0x20, 0x40, 0xE0, 0xFF};
        memcpy(bp + 76, blue, 4);
        immediate->Unmap(fills, 0);
        immediate->Unmap(borders, 0);
        D3D11_VIEWPORT const viewport = {0, 0, kSceneWidth, kSceneHeight, 0, 1};
        // The scene pass left its own texture bound as the target, so the window has to be set
        // again before the widgets are drawn.
        context->setRenderTarget(context->getDefaultRenderTargetView(), context->getDefaultDepthStencilView());
        immediate->VSSetConstantBuffers(0, 1, &view);
        uint32_t const offsets[2] = {0, 0};
        setPipeline(*context, fill, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        // Slot 0 holds the four corners of the unit quad, slot 1 the data that advances once per
        // instance. One call therefore draws both rectangles.
        ID3D11Buffer* const fillInputs[2] = {quad, fills};
        uint32_t const fillStrides[2] = {kUnitQuadStride, kRectangleInstanceStride};
        context->setVertexBuffers(fillInputs, fillStrides, offsets, 2);
        context->drawInstanced(4, 2, 0, 0);
        setPipeline(*context, border, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        ID3D11Buffer* const borderInputs[2] = {strip, borders};
        uint32_t const borderStrides[2] = {kBorderStripStride, kBorderInstanceStride};
        context->setVertexBuffers(borderInputs, borderStrides, offsets, 2);
        context->drawInstanced(kBorderStripVertices, 1, 0, 0);
        setPipeline(*context, image, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        // This program takes its own block in slot 0 and the view in slot 1, so the view bound
        // alone in slot 0 for the fills and the border has to be replaced.
        ID3D11Buffer* const imageBuffers[2] = {params, view};
        immediate->VSSetConstantBuffers(0, 2, imageBuffers);
        immediate->PSSetShaderResources(0, 1, &texture);
        immediate->PSSetSamplers(0, 1, &sampler);
        uint32_t const stride = kImageQuadStride;
        context->setVertexBuffers(&imageQuad, &stride, offsets, 1);
        ImageParameters block;
        zorv::Matrix4 const m =
            zorv::Matrix4::translation(static_cast<float>(kLogo.x), static_cast<float>(kLogo.y), 2) *
            zorv::Matrix4::scale(static_cast<float>(kLogo.width), static_cast<float>(kLogo.height), 1);
        writeTransposed(m.m, block.object2World);
        float const rest[8] = {1, 1, 0, 0, 1, 1, 1, 1};
        memcpy(block.texScaleOffset, rest, sizeof(rest));
        context->updateBuffer(&block, sizeof(block), params);
        context->draw(4, 0);
        // The composite sets its own pipeline, viewport and constants, so it does not depend on
        // the state left by the image draw.
        model->composite(view, kSceneWidth, kSceneHeight, static_cast<float>(kModel.x), static_cast<float>(kModel.y), 1);
        // Read before presenting, because the back buffer's contents need not survive a present.
        std::vector<uint8_t> pixels = readBack(*context);
        context->present(0, 0);
        return pixels;
    }
};

// Holds the renderer object and the hand-drawn scene, each with its own device and window, so no
// pipeline state passes between the two ways of drawing.
struct SceneRig
{
    zorvd3dtest::RendererRig* rig = nullptr;
    HandScene* hand = nullptr;
    bool ok = false;

    SceneRig()
    {
        // The remote frame buffer is how the finished pixels come back to this program, and with
        // vertical sync off a frame is not held back to the display's refresh rate, which would
        // hide the cost being measured.
        rig = new zorvd3dtest::RendererRig(true, zorv::kWindowEnableRemoteFramebuffer | zorv::kWindowDisableVSync, 0,
                                           sceneContent());
        // The size is set before start(), and must equal the scene's for the two frames to be
        // compared pixel by pixel.
        rig->config.width = kSceneWidth;
        rig->config.height = kSceneHeight;
        rig->remote.acceptKey = 3;
        // A binary PPM file: this text header, then the raw RGB bytes. The 64 x 64 in it must
        // agree with kLogoSize.
        std::string const ppm = "P6\n64 64\n255\n";
        std::vector<uint8_t> logo(ppm.begin(), ppm.end());
        std::vector<uint8_t> const rgb = logoRgb();
        logo.insert(logo.end(), rgb.begin(), rgb.end());
        // Both files must exist before start(); if either cannot be written, the renderer is not
        // started.
        ok = writeFile(rig->folder.file("logo.ppm"), logo) && writeFile(rig->folder.file("sphere.qw3d"), sphereModel());
        ok = ok && rig->start();
        hand = new HandScene();
        ok = ok && hand->ready();
        // The first frames compile the pipelines, load and upload the model
        // and the image.
        std::vector<uint8_t> const a = throughRenderer();
        std::vector<uint8_t> const b = hand->frame();
        compareFrames("renderer frame", a, b);
        printf("renderer frame: %s, %d failures\n", ok && !a.empty() ? "ok" : "FAILED", rig->failures);
    }
    std::vector<uint8_t> throughRenderer()
    {
        // Dropping the earlier frames keeps the list from growing over the run and ensures that
        // the frame returned comes from this call. An empty result means that no frame arrived,
        // which the constructor reports as FAILED.
        rig->remote.frames.clear();
        rig->renderer->onRenderFrame();
        return rig->remote.frames.empty() ? std::vector<uint8_t>() : rig->remote.frames.back().pixels;
    }
};

SceneRig& sceneRig()
{
    // Shared by both scene benchmarks, so the first one to run builds it and the second starts
    // with everything loaded.
    static SceneRig r;
    return r;
}

void BM_RendererFrame(klybench::State& state)
{
    // The clock stops here because the first call to sceneRig() writes the files, starts the
    // renderer and draws the first frames.
    state.pause();
    SceneRig& r = sceneRig();
    state.resume();
    while (state.keepRunning())
        r.throughRenderer();
}
KLY_BENCH(BM_RendererFrame);

void BM_RendererFrameByHand(klybench::State& state)
{
    state.pause();
    SceneRig& r = sceneRig();
    state.resume();
    while (state.keepRunning())
        r.hand->frame();
}
KLY_BENCH(BM_RendererFrameByHand);

} // namespace

// Stands outside the unnamed namespace, because a program's main has to be a global function.
KLY_BENCH_MAIN()
