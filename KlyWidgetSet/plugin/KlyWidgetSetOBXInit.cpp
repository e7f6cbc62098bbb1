#include "KlyWidgetSetOBXInit.h"

#include <new>

#include "KlyCoreRuntime.h"
#include "KlyInterfaceIds.h"
#include "KlyResourcer.h"
#include "KlySceneConfigurationMap.h"
#include "KlySceneRoot.h"
#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetProps.h"
#include "features/KlyWidgetScriptFunctions.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "memory/KlyMemoryManager.h"

KlyPlugin* KlyWidgetSetOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyWidgetSetOBXInit>();
}

void KlyWidgetSetOBXInit::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<KlyWidgetSetOBXInit>(plugin);
}

KlyWidgetSetOBXInit::~KlyWidgetSetOBXInit()
{
    while (KlyAnimatorImpl* a = m_animators.head.load())
    {
        // The destructor unlinks the animator from the list.
        a->~KlyAnimatorImpl();
        KlyMemoryManager::freeMem(a);
    }
    klyws::forgetAllCaches();
}

void KlyWidgetSetOBXInit::setInterface(uint32_t id, uint32_t token, void* object)
{
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

bool KlyWidgetSetOBXInit::initialize()
{
    if (m_loader == nullptr)
        return false;
    m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (m_messenger != nullptr)
        m_messenger->SubscribeSysMsg(this);
    return true;
}

void KlyWidgetSetOBXInit::shutdown()
{
    if (m_messenger != nullptr)
        m_messenger->UnsubscribeSysMsg(this);
    m_loader = nullptr;
}

uint16_t KlyWidgetSetOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0 && level == 1 && m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, &m_library);
    return WidgetInputLevel;
}

uint32_t KlyWidgetSetOBXInit::periodFor(KlySceneRoot* scene)
{
    if (m_configurations == nullptr || scene == nullptr)
        return DefaultPeriodMs;
    KlyCoreContext* context = scene->getWidgetContext();
    kly::container::String name;
    klyws::widgetName(context, scene->getSceneWidget(), name);
    KlySceneConfiguration* configuration = m_configurations->findScene(name.isEmpty() ? "" : name.getUTF8());
    if (configuration == nullptr)
        return DefaultPeriodMs;
    int32_t fps = configuration->getInt32("maxFPS", 0);
    if (fps < 1)
        return DefaultPeriodMs;
    // More than 1000 frames a second would give a timer of 0 ms that spins.
    uint32_t period = 1000u / static_cast<uint32_t>(fps);
    return period < 1 ? 1 : period;
}

void KlyWidgetSetOBXInit::createAnimator(KlySceneRoot* scene)
{
    if (scene->getAnimator() != nullptr)
        return;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyAnimatorImpl));
    if (block == nullptr)
        return;
    KlyAnimatorImpl* animator = new (block) KlyAnimatorImpl(scene, periodFor(scene), &m_animators);
    scene->setAnimator(animator);
}

void KlyWidgetSetOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    (void)version;
    if (token != KLY_INTERFACE_TOKEN)
        return;
    switch (id)
    {
    case KLY_IID_WIDGET_LIBRARY:
        if (object == &m_library)
            m_ownLibrarySeen = true;
        break;
    case KLY_IID_TYPE_MANAGER:
        m_library.ResolveTypes(static_cast<KlyTypeManager*>(object));
        break;
    case KLY_IID_VIEW_FACTORY:
        // A factory announced at the address of a destroyed one starts with
        // fresh references.
        klyws::forgetCache(static_cast<KlyViewFactory*>(object));
        m_viewFactory = static_cast<KlyViewFactory*>(object);
        break;
    case KLY_IID_SCENE_CONFIGURATION_MAP:
        m_configurations = static_cast<KlySceneConfigurationMap*>(object);
        break;
    case KLY_IID_CORE_RUNTIME:
        if (object != nullptr)
            klyws::bindWidgetFunctions(static_cast<KlyCoreRuntime*>(object));
        break;
    case KLY_IID_VISUAL_SCENE:
        if (object != nullptr)
            createAnimator(static_cast<KlySceneRoot*>(object));
        break;
    default:
        break;
    }
}
