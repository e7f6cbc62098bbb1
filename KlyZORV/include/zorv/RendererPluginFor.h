#ifndef ZORV_RENDERER_PLUGIN_FOR_H
#define ZORV_RENDERER_PLUGIN_FOR_H

#include <new>

#include "loader/KlyPluginHolder.h"
#include "memory/KlyMemoryManager.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ResourceLoader.h"

namespace zorv {

// The receiver of a renderer plug-in over one back-end: draws each scene
// whose `renderer` names it with one RendererT, made with the back-end's
// render context factory. RendererT(scene, remote, config, requester,
// display factory, format recognizers, contexts) is a RendererInstance.
template <class RendererT, class ContextFactoryT>
class RendererReceiverFor : public RendererReceiver
{
public:
    RendererReceiverFor(Names const& names, ContextFactoryT contexts) : RendererReceiver(names), m_contexts(contexts)
    {
    }
    ~RendererReceiverFor() override { deleteInfos(); }

protected:
    RendererInstance* createRenderer(RendererInfo& info, KlyShutdownRequester* requester) override
    {
        void* block = KlyMemoryManager::allocMem(sizeof(RendererT));
        if (block == nullptr)
            return nullptr;
        return new (block) RendererT(info.scene, info.remote, info.config, requester, info.displayFactory,
                                     m_recognizers, m_contexts);
    }
    void destroyRenderer(RendererInstance* renderer) override
    {
        RendererT* r = static_cast<RendererT*>(renderer);
        r->~RendererT();
        KlyMemoryManager::freeMem(r);
    }

private:
    ContextFactoryT m_contexts;
    // Shared by the renderers' resource loaders; outlives them.
    FormatRecognizerTable m_recognizers;
};

// The renderer sub-plug-in around one such receiver.
template <class Receiver>
class RendererPluginFor : public RendererPlugin
{
public:
    RendererPluginFor() : RendererPlugin(m_init) {}
    template <class ContextFactoryT>
    explicit RendererPluginFor(ContextFactoryT contexts) : RendererPlugin(m_init), m_init(contexts)
    {
    }
    Receiver& receiver() { return m_init; }

    static KlyPlugin* create(unsigned, char const* const*) { return kly_newPluginObject<RendererPluginFor>(); }
    static void destroy(KlyPlugin* plugin) { kly_deletePluginObject<RendererPluginFor>(plugin); }

private:
    Receiver m_init;
};

} // namespace zorv

#endif
