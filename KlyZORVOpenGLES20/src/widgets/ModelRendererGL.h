#ifndef ZORV_GLES_MODEL_RENDERER_H
#define ZORV_GLES_MODEL_RENDERER_H

#include "rendercore/RenderCore.h"
#include "widgets/WidgetDraw.h"
#include "widgets/PhongVariants.h"
#include "zorv/ModelRenderer.h"

namespace zorv {
namespace gles20 {

// 3D models: each widget's scene is drawn with Phong lighting into the
// widget's own framebuffer, which one textured quad then shows on the
// widget.
class ModelRenderer : public WidgetRenderer, public zorv::ModelRenderer
{
public:
    // What the generic half hands back to compositeWidget and drawScene.
    struct Frame
    {
        RenderView* view;
        DataStore* store;
        CommandBuffer* buffer;
        Allocator* allocator;
    };

    bool init(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView& view,
                DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                CommandBuffer& buffer, Allocator& allocator) override;
    void release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer) override;

    bool compositeWidget(WidgetCache const& widget, ModelCache& cache, void* backend) override;
    void drawScene(WidgetCache const& widget, ModelCache& cache, int32_t const viewport[4],
                   TraversalCache const& traversal, void* backend) override;

    static ModelResourceContext resourceContext(DataStore& store);
    // The projection's focal scale for a field of view in degrees. The
    // tangent is applied twice, 1 / tan(tan(fov / 2)), as every back-end of
    // the renderer does, so that models look the same on all of them.
    static float doubledTangentFocalScale(float fieldOfViewDegrees);
    // Perspective projection with y flipped (the off-screen image is shown
    // with its first row at the widget's top) and depth 0..1.
    static Matrix4 projection(float focalScale, float aspect, float nearPlane, float farPlane);
    // The layer of the scene passes: above the main view's, so that they
    // run before the composites that read them.
    static uint8_t sceneLayer(uint8_t viewLayer) { return viewLayer < 255 ? static_cast<uint8_t>(viewLayer + 1) : 255; }

    ModelDrawCommandFactory& variants() { return m_variants; }

private:
    WidgetPipelines m_pipes;
    Buffer* m_quad = nullptr;
    ModelDrawCommandFactory m_variants;
};

} // namespace gles20
} // namespace zorv

#endif
