/*
 * Renders 3D model widgets in two stages: a lit scene into a framebuffer owned by the widget's
 * cache, then a quad that shows this image on the widget. The generic base class runs update,
 * render and release, and calls back into compositeWidget and drawScene with a Frame that carries
 * the view, store, command buffer and allocator. drawScene turns the traversal's lights, cameras
 * and submeshes into draw commands whose shader variants come from m_variants. Both stages add
 * commands to the same buffer, and the scene's higher layer puts it ahead of the composite that
 * reads it.
 */
#include "widgets/ModelRendererGL.h"

#include <math.h>
#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "ModelRendererGL.cpp";
VertexAttributeDescriptor const kAttributes[] = {{"a_position0", gl::FLOAT_VEC2, 0, 0},
                                                 {"a_texcoord0", gl::FLOAT_VEC2, 0, 8}};
// The matrix takes bytes 0 to 63 and the colour bytes 64 to 79, the 80 bytes that compositeWidget
// asks for.
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0},
                                       {"u_coloration", gl::FLOAT_VEC4, 1, 64}};
SamplerDescriptor const kSamplers[] = {{"u_texture0", gl::SAMPLER_2D, 0}};
SamplerState const kCompositeSampler = {gl::LINEAR, gl::LINEAR, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};
// Four corners of a unit square in triangle strip order, each a position followed by an equal
// texture coordinate. The matrix in compositeWidget has to bring the square to the widget's size
// and place.
float const kQuad[16] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1};
float const kPi = 3.1415927f;

// The offset is in bytes. Copying with memcpy avoids writing floats through a byte pointer that
// may not be aligned for them.
void putVec4(uint8_t* data, uint32_t offset, float x, float y, float z, float w)
{
    float v[4] = {x, y, z, w};
    memcpy(data + offset, v, sizeof v);
}

// Any nonzero wrap flag repeats the texture along that axis and zero clamps it to the edge.
// Minification blends between mipmap levels.
SamplerState modelSampler(TextureSlot const& slot)
{
    SamplerState s = {gl::LINEAR, gl::LINEAR_MIPMAP_LINEAR, slot.wrapS != 0 ? gl::REPEAT : gl::CLAMP_TO_EDGE,
                      slot.wrapT != 0 ? gl::REPEAT : gl::CLAMP_TO_EDGE};
    return s;
}
} // namespace

float ModelRenderer::doubledTangentFocalScale(float fieldOfViewDegrees)
{
    // Converts to radians and halves. For 90 degrees half is 0.785, its tangent 1, the tangent of
    // that 1.557, and the result about 0.642, where a single tangent would give 1.
    float half = fieldOfViewDegrees * kPi / 180.0f / 2.0f;
    return 1.0f / tanf(tanf(half));
}

Matrix4 ModelRenderer::projection(float focalScale, float aspect, float nearPlane, float farPlane)
{
    Matrix4 p;
    memset(&p, 0, sizeof p);
    float depth = nearPlane - farPlane;
    // An aspect of zero, or equal near and far planes below, yields zero entries instead of a
    // division by zero.
    p.at(0, 0) = aspect != 0.0f ? focalScale / aspect : 0.0f;
    p.at(1, 1) = -focalScale;
    // With near 1 and far 101 both depth terms are -1.01. A point at z = -1 gives 1.01 - 1.01 = 0,
    // and one at z = -101 gives 102.01 - 1.01 = 101, which divided by w = 101 is 1.
    p.at(2, 2) = depth != 0.0f ? farPlane / depth : 0.0f;
    p.at(2, 3) = depth != 0.0f ? nearPlane * farPlane / depth : 0.0f;
    // Puts -z into w, so points in front of the camera, which looks down negative z, get a
    // positive divisor.
    p.at(3, 2) = -1.0f;
    return p;
}

ModelResourceContext ModelRenderer::resourceContext(DataStore& store)
{
    ModelResourceContext c;
    c.allocator = &store.allocator();
    c.textures = &store.textureManager();
    c.framebuffers = &store.framebufferManager();
    c.buffers = &store.bufferManager();
    // OpenGL ES 2.0 draws with 32-bit indices only where an extension allows it, so the generic
    // code is told what this device can do.
    c.supports32BitIndices = (store.capabilities().flags & kCapElementIndexUint) != 0;
    c.rgbaTexturesOnly = false;
    c.texturePitches = false;
    return c;
}

bool ModelRenderer::init(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    // The composite quad: the label's vertex stage, the image's fragment
    // stage.
    m_pipes.program = store.acquireProgram(kLabelVertexShader, kImageFragmentShader, nullptr, buffer);
    bool ok = m_pipes.program != nullptr;
    // Index 1 is the variant for widgets with a viewport clip. The loop stops at the first
    // failure, and the steps below are skipped through ok.
    for (unsigned i = 0; i < 2 && ok; ++i)
    {
        m_pipes.pso[i] =
            store.acquirePipelineState(describePipeline(m_pipes.program, kAttributes, 2, gl::TRIANGLE_STRIP, true, i == 1),
                                       buffer);
        ok = m_pipes.pso[i] != nullptr;
    }
    if (ok)
    {
        m_pipes.uniforms = store.createUniformBindingTable(m_pipes.program, kUniforms, 2, buffer);
        m_pipes.samplers = store.createTextureBindingTable(m_pipes.program, kSamplers, 1, buffer);
        ok = m_pipes.uniforms != nullptr && m_pipes.samplers != nullptr;
    }
    if (ok)
    {
        BufferRecord* b = nullptr;
        BufferDescriptor d = {kVertexBuffer, kBufferUsageImmutable, sizeof kQuad};
        ok = store.bufferManager().createVertexBuffer(d, kQuad, b, &buffer) && b != nullptr;
        m_quad = static_cast<Buffer*>(b);
    }
    // The variants stand first in the expression, so they are initialised even when the composite
    // objects could not be made.
    return m_variants.init(store) && ok;
}

void ModelRenderer::shutdown(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    m_variants.shutdown(store, buffer);
    if (m_quad != nullptr)
        store.bufferManager().destroyVertexBuffer(m_quad, &buffer);
    m_quad = nullptr;
    m_pipes.release(store, buffer);
}

bool ModelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView&,
                           DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    // The qualified name selects the generic base's update; a plain call would look in this class
    // first. The resource context is built afresh from the store for each call.
    return zorv::ModelRenderer::update(widgets, count, loader, resourceContext(store), buffer, allocator);
}

bool ModelRenderer::render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                           CommandBuffer& buffer, Allocator& allocator)
{
    // Lives on the stack for the length of the generic render. It travels as an untyped pointer,
    // so compositeWidget and drawScene must cast it back to exactly Frame.
    Frame frame = {&view, &store, &buffer, &allocator};
    return zorv::ModelRenderer::render(widgets, count, &frame, allocator);
}

void ModelRenderer::release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer)
{
    zorv::ModelRenderer::release(caches, count, resourceContext(store), buffer);
}

bool ModelRenderer::compositeWidget(WidgetCache const& w, ModelCache& cache, void* backend)
{
    Frame& f = *static_cast<Frame*>(backend);
    RenderView& view = *f.view;
    bool clipped = (w.flags & kFlagViewPortClip) != 0;
    PipelineState* pso = m_pipes.pso[clipped ? 1 : 0];
    DrawCommand* d = newWidgetDraw(*f.buffer, view, pso, m_pipes.uniforms, m_quad, 16, 1, 80);
    if (d == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ModelRenderer::render]: Could not allocate memory for command.\n");
        return false;
    }
    // The draw order serves as the z coordinate, next to the widget's position and size.
    Matrix4 mvp = view.viewProjection *
                  compositeMatrix(w.worldTransform, static_cast<float>(w.x), static_cast<float>(w.y),
                                  static_cast<float>(w.drawOrder), static_cast<float>(w.width),
                                  static_cast<float>(w.height));
    memcpy(d->uniformData(), mvp.m, 64);
    memcpy(d->uniformData() + 64, &w.color, 16);
    d->setTextureBindings(m_pipes.samplers);
    // Slot 0 gets a sampler but no texture, because the image comes from the framebuffer set on
    // the next line.
    d->setTexture(0, nullptr, kCompositeSampler);
    d->setReplacementTexture(static_cast<Framebuffer const*>(cache.framebuffer));
    d->setRange(0, 4);
    if (clipped)
        setWidgetScissor(*d, w);
    if (!queueWidgetDraw(*f.buffer, d, view, false, pso, w.drawOrder))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ModelRenderer::render]: Could not allocate memory for command.\n");
        return false;
    }
    return true;
}

void ModelRenderer::drawScene(WidgetCache const&, ModelCache& cache, int32_t const viewport[4],
                              TraversalCache const& traversal, void* backend)
{
    Frame& f = *static_cast<Frame*>(backend);
    CommandBuffer& buffer = *f.buffer;
    Framebuffer const* target = static_cast<Framebuffer const*>(cache.framebuffer);
    // Without a target there is nothing to draw into. The size check also guards the aspect ratio
    // below against a division by zero.
    if (target == nullptr || viewport[2] <= 0 || viewport[3] <= 0)
        return;

    // The clear is queued ahead of the camera loop, so it does not depend on the scene having a
    // camera or a submesh.
    void* raw = buffer.allocator->allocate(sizeof(ClearCommand), kTag, __LINE__);
    if (raw != nullptr)
    {
        ClearCommand* clear = new (raw) ClearCommand();
        clear->mask = gl::COLOR_BUFFER_BIT | gl::STENCIL_BUFFER_BIT | gl::DEPTH_BUFFER_BIT;
        clear->framebuffer = target;
        // 1 is the depth of the far plane in the projection used here, so geometry between the
        // planes lies at or in front of it.
        clear->depth = 1.0f;
        clear->stencil = 0;
        if (!buffer.appendSetup(clear))
        {
            // The buffer did not take the command, so it is still owned here. It was built by
            // placement new, which means destroying it and freeing its memory are separate steps.
            clear->~ClearCommand();
            buffer.allocator->free(raw);
        }
    }

    // The lights of every draw: the first seven of each kind.
    uint8_t lights[kPhongUniformBytes];
    // Zeroing leaves unused light entries and the fields filled in later with defined values.
    memset(lights, 0, sizeof lights);
    uint32_t directional = traversal.directionalLights.count < kPhongMaxLights ? traversal.directionalLights.count
                                                                               : kPhongMaxLights;
    uint32_t point = traversal.pointLights.count < kPhongMaxLights ? traversal.pointLights.count : kPhongMaxLights;
    uint32_t spot = traversal.spotLights.count < kPhongMaxLights ? traversal.spotLights.count : kPhongMaxLights;
    for (uint32_t i = 0; i < directional; ++i)
    {
        DirectionalLightEntry const& l = traversal.directionalLights.entries[i];
        // Each light array has one vec4 per light, hence the step of 16 bytes: light 2 starts 32
        // bytes into its array. Directions are stored with w = 0 and positions with w = 1.
        putVec4(lights, kPhongDirectLightDir + 16 * i, l.direction[0], l.direction[1], l.direction[2], 0);
        putVec4(lights, kPhongDirectLightIntensity + 16 * i, l.radiance[0], l.radiance[1], l.radiance[2], 0);
    }
    for (uint32_t i = 0; i < point; ++i)
    {
        PointLightEntry const& l = traversal.pointLights.entries[i];
        putVec4(lights, kPhongPointLightPos + 16 * i, l.position[0], l.position[1], l.position[2], 1);
        putVec4(lights, kPhongPointLightIntensity + 16 * i, l.radiance[0], l.radiance[1], l.radiance[2], 0);
        memcpy(lights + kPhongPointLightAtt + 16 * i, l.attenuation, 16);
    }
    for (uint32_t i = 0; i < spot; ++i)
    {
        SpotLightEntry const& l = traversal.spotLights.entries[i];
        putVec4(lights, kPhongSpotLightPos + 16 * i, l.position[0], l.position[1], l.position[2], 1);
        putVec4(lights, kPhongSpotLightIntensity + 16 * i, l.radiance[0], l.radiance[1], l.radiance[2], 0);
        putVec4(lights, kPhongSpotLightDir + 16 * i, l.direction[0], l.direction[1], l.direction[2], 0);
        memcpy(lights + kPhongSpotLightAtt + 16 * i, l.attenuation, 16);
        // The two cone values share one vec4, inner in x and outer in y.
        putVec4(lights, kPhongSpotLightCon + 16 * i, l.innerCone, l.outerCone, 0, 0);
    }

    uint8_t layer = sceneLayer(f.view->layer);
    float aspect = static_cast<float>(viewport[2]) / static_cast<float>(viewport[3]);
    // Each camera draws the whole scene into the same target and viewport, so two cameras and five
    // submeshes make ten draws.
    for (uint32_t c = 0; c < traversal.cameras.count; ++c)
    {
        CameraEntry const& camera = traversal.cameras.entries[c];
        Matrix4 view = lookAt(camera.position, camera.direction, camera.up);
        Matrix4 viewProjection =
            projection(doubledTangentFocalScale(camera.fieldOfView), aspect, camera.nearPlane, camera.farPlane) * view;
        for (uint32_t s = 0; s < traversal.subMeshes.count; ++s)
        {
            SubMeshEntry const& e = traversal.subMeshes.entries[s];
            // The light counts are the clamped ones, so the variant chosen matches the number of
            // entries written to the uniform block.
            uint64_t key = shaderKey(e, directional, point, spot);
            DrawCommand* d = m_variants.createDrawCommand(key, *f.store, buffer, *buffer.allocator);
            if (d == nullptr)
            {
                traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                          "[ModelRenderer::drawScene]: Could not allocate memory for command.\n");
                // Only this submesh is lost; the loop goes on with the rest.
                continue;
            }
            uint8_t* u = d->uniformData();
            // This copy covers the entire uniform block and so must come first; done later, it
            // would wipe the camera, matrices and material written below.
            memcpy(u, lights, kPhongUniformBytes);
            putVec4(u, kPhongCamPos, camera.position[0], camera.position[1], camera.position[2], 1);
            Matrix4 mvp = viewProjection * e.objectToWorld;
            memcpy(u + kPhongModelViewProj, mvp.m, 64);
            memcpy(u + kPhongObject2World, e.objectToWorld.m, 64);
            memcpy(u + kPhongNormal2World, e.normalMatrix.m, 64);
            // The opacity travels in the w component of the emissive colour.
            putVec4(u, kPhongEmissive, e.emissive[0], e.emissive[1], e.emissive[2], e.opacity);
            memcpy(u + kPhongDiffuse, e.diffuse, 16);
            memcpy(u + kPhongSpecular, e.specular, 16);
            // Traversal slots by role onto the sampler slots.
            static uint32_t const slotOf[SubMeshEntry::kSlots] = {kPhongLightMapSlot,    kPhongDiffuseSlot,
                                                                   kPhongSpecularSlot,    kPhongNormalMapSlot,
                                                                   kPhongOpacityMaskSlot, kPhongEmissiveSlot,
                                                                   kPhongReflectionSlot};
            for (uint32_t t = 0; t < SubMeshEntry::kSlots; ++t)
            {
                TextureSlot const& slot = e.textures[t];
                // The handle is untyped and is cast to the record type before going down to
                // Texture. The buffers below take the same two steps.
                Texture* texture = static_cast<Texture*>(static_cast<TextureRecord*>(slot.handle));
                d->setTexture(slotOf[t], texture, modelSampler(slot));
            }
            d->setVertexBuffer(0, static_cast<Buffer*>(static_cast<BufferRecord*>(e.vertexBuffer)),
                               vertexStride(e.layout), 0);
            d->setIndexBuffer(static_cast<Buffer*>(static_cast<BufferRecord*>(e.indexBuffer)),
                              e.indexSize == 4 ? gl::UNSIGNED_INT : gl::UNSIGNED_SHORT);
            d->setRange(e.firstIndex, e.indexCount);
            d->setViewport(static_cast<uint32_t>(viewport[0]), static_cast<uint32_t>(viewport[1]),
                           static_cast<uint32_t>(viewport[2]), static_cast<uint32_t>(viewport[3]));
            d->setScissor(static_cast<uint16_t>(viewport[0]), static_cast<uint16_t>(viewport[1]),
                          static_cast<uint16_t>(viewport[2]), static_cast<uint16_t>(viewport[3]));
            d->setTarget(target);
            // Read from the same key that chose the shader, so the sorting class and the variant
            // agree on whether the submesh is opaque.
            bool opaque = MaterialKey::opaque(key);
            // Looked up again only for its pipeline's id, which goes into the sort key; 0 stands
            // in when there is no variant or pipeline.
            PhongVariant* v = m_variants.variant(key, *f.store, buffer);
            uint16_t depth = depthKey(e, view, camera.nearPlane, camera.farPlane);
            CommandKey k = CommandKey::compose(layer, 0, opaque ? CommandKey::kOpaque : CommandKey::kTranslucent,
                                               v != nullptr && v->pso != nullptr ? v->pso->id : 0, depth);
            if (!buffer.appendDraw(k, d))
            {
                // A draw that was not accepted still belongs to this function, so it is destroyed
                // and its memory returned to the buffer's allocator.
                d->~DrawCommand();
                buffer.allocator->free(d);
            }
        }
    }
}

} // namespace gles20
} // namespace zorv
