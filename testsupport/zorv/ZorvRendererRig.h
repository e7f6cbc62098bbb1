// One renderer rig over a back-end: a scene the view factory builds from a
// view file, a resourcer with the given image and model records, a text
// engine, a display factory, render contexts and the back-end's renderer
// over them. The back-end (`Backend`) gives the types `Renderer`,
// `TextEngine`, `Displays` and `Contexts`, `kResourcerMakesFonts` (the
// model's resourcer makes font resources for files), `configure(rig)` for
// its own settings and `makeRenderer(rig, systemContext)`.
#ifndef ZORV_RENDERER_RIG_H
#define ZORV_RENDERER_RIG_H

#include <memory>
#include <string>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvRendererRigParts.h"
#include "ZorvTextEngineDouble.h"
#include "loader/KlyInterfaceToken.h"
#include "property_test_support.h"
#include "view_test_support.h"
#include "zorv/RendererConfig.h"
#include "zorv/ResourceLoader.h"

namespace zorvtest {

struct RigOptions
{
    std::vector<uint8_t> viewFile;
    std::vector<std::string> images;
    std::vector<std::string> models;
    // The text engine lays nothing out (labels are never laid out).
    bool nullTextEngine = false;
    bool systemContext = false;
    uint32_t windowFlags = 0;
    uint32_t showFPS = 0;
    // The native window the displays answer (0: none), where they take one.
    uintptr_t window = 0;
    // Font records of the model, after the image and model records; the
    // type "font" is then the model's.
    std::vector<imgtest::FontRecord> fonts;
    // A text engine of the test's in place of the back-end's (null: the
    // back-end's).
    KlyTextEngine* textEngine = nullptr;
};

template <class Backend>
struct RendererRigOver
{
    typedef typename Backend::Renderer Renderer;

    explicit RendererRigOver(RigOptions const& o) : model(folder, o.images, {}, o.models, o.fonts), view(o.viewFile)
    {
        core.runtime.registerInterface(&model.resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        KlyTextEngine* text =
            o.nullTextEngine ? static_cast<KlyTextEngine*>(&nullEngine) : static_cast<KlyTextEngine*>(&engine);
        if (o.textEngine != nullptr)
            text = o.textEngine;
        core.runtime.registerInterface(text, KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        core.types.setResourceManager("font", &fonts);
        // The scene's image and model properties name the resourcer's records.
        if (!o.images.empty())
            core.types.setResourceManager("image", &model.resourcer);
        if (!o.models.empty())
            core.types.setResourceManager("model", &model.resourcer);
        if (!o.fonts.empty())
            core.types.setResourceManager("font", &model.resourcer);
        if (Backend::kResourcerMakesFonts)
            model.resourcer.setTypeManager(&core.types);
        core.ctx()->viewFactory = view.factory.get();
        core.ctx()->coreRuntime = &core.runtime;
        scene.record.widgetContext = core.ctx();
        scene.root = view.factory->createView(0, &scene.record);
        config.width = 100;
        config.height = 50;
        config.sceneId = 3;
        config.windowFlags = o.windowFlags;
        config.showFPS = o.showFPS;
        config.resourceCacheSize = 0x100000;
        config.failureContext = this;
        config.failureFunction = [](void* self) { ++static_cast<RendererRigOver*>(self)->failures; };
        remote.acceptKey = 3;
        Backend::configure(*this, o);
        renderer.reset(Backend::makeRenderer(*this, o.systemContext));
    }
    ~RendererRigOver()
    {
        renderer.reset();
        if (scene.root != nullptr)
        {
            view.factory->prepareWidgetForDeletion(scene.root, &scene.record);
            view.factory->destroyView(scene.root, &scene.record);
        }
        if (Backend::kResourcerMakesFonts)
            model.resourcer.setTypeManager(nullptr);
    }
    // Starts the renderer as the plug-in layer's start task does, with the
    // rig's glyph-cache settings.
    bool start(KlyWorkLoop* modelWorkLoop = nullptr) { return renderer->start(modelWorkLoop, glyphs); }
    // One processing step of the core runtime: the renderer's frame.
    void step()
    {
        core.publish(5, 2);
        core.events.DeliverEvents();
    }
    std::vector<std::string>& log() { return contexts.current->log; }
    // The first line of the current context's log starting with prefix; -1
    // for none.
    long indexOf(std::string const& prefix)
    {
        auto const& l = log();
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<long>(i);
        return -1;
    }

    zorv::FormatRecognizerTable recognizers;
    imgtest::TempFolder folder;
    imgtest::ImageModel model;
    typename Backend::TextEngine engine;
    TextEngineDouble nullEngine;
    proptest::PropCore core;
    klytest::CountingResourceMgr fonts;
    dmtest::LoadedView view;
    RigScene scene;
    RemoteFramebufferDouble remote;
    typename Backend::Displays displays;
    RigRequester requester;
    typename Backend::Contexts contexts;
    // The plug-in's own defaults (a 256 x 512 atlas, eviction age 1000).
    zorv::GlyphCacheSettings glyphs = {256, 512, 1000};
    zorv::RendererConfig config = {};
    int failures = 0;
    std::unique_ptr<Renderer> renderer;
};

} // namespace zorvtest

#endif
