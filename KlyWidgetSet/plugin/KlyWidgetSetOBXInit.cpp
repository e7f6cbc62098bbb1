/*
 * Connects the widget set to its core by reacting to announced interfaces and to run levels. Each
 * announced scene gets layout and input managers, and a focus manager and an animator if it has
 * none. Announced managers queue until installPolicies gives them their policies, which needs the
 * view factory and this plug-in's own library announcement. Input managers are made with their
 * scene but start listening at WidgetInputLevel, and on the way down they are destroyed first.
 * Managers and list entries come from KlyMemoryManager, so teardown calls destructors by hand
 * before freeMem.
 */
#include "KlyWidgetSetOBXInit.h"

#include <new>

#include "KlyCoreRuntime.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourcer.h"
#include "KlySceneConfigurationMap.h"
#include "KlySceneRoot.h"
#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetProps.h"
#include "KlyUserActionRegistry.h"
#include "features/KlyWidgetScriptFunctions.h"
#include "focus/KlyFocusManagerImpl.h"
#include "focus/KlyFocusPolicies.h"
#include "input/KlyInputManagerImpl.h"
#include "layout/KlyLayoutManagerImpl.h"
#include "layout/KlyLayoutPolicies.h"
#include "layout/KlyLayoutPolicyList.h"
#include "params/KlyParameterStack.h"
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

// The managers may already be gone through the run level on the way down; their lists are then
// empty and the first two calls find nothing to do.
KlyWidgetSetOBXInit::~KlyWidgetSetOBXInit()
{
    destroyInputManagers();
    destroyManagers();
    clearAnnounced(m_focusManagers);
    clearAnnounced(m_layoutManagers);
    // The head is read anew each turn, so the loop depends on the destructor moving it on before
    // the memory is freed.
    while (KlyAnimatorImpl* a = m_animators.head.load())
    {
        // The destructor unlinks the animator from the list.
        a->~KlyAnimatorImpl();
        KlyMemoryManager::freeMem(a);
    }
    klyws::forgetAllCaches();
}

// A positive direction is the way up, a negative one the way down. The return value is
// WidgetInputLevel whatever the arguments are.
uint16_t KlyWidgetSetOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    // The announcement is also meant for this object: HandleInterface recognises m_library and
    // sets m_ownLibrarySeen, without which no policies are installed.
    if (direction > 0 && level == 1 && m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, &m_library);
    if (direction > 0 && level == WidgetInputLevel)
        connectInputManagers();
    if (direction < 0 && level == WidgetInputLevel)
    {
        // The input managers use the focus managers: they go first.
        destroyInputManagers();
        destroyManagers();
    }
    // Tested at each run level call, not at one fixed level, because the factory, the library and
    // the managers may be announced in any order. A manager announced later clears the flag and is
    // served by the next call.
    if (!m_policiesInstalled && m_viewFactory != nullptr && m_ownLibrarySeen)
        installPolicies();
    return WidgetInputLevel;
}

// Gives the animator's timer period in milliseconds from the scene's "maxFPS" entry: 60 gives 1000
// / 60 = 16, and 2000 gives 0, which is raised to 1. A missing configuration, a missing scene or a
// value below 1 gives DefaultPeriodMs.
uint32_t KlyWidgetSetOBXInit::periodFor(KlySceneRoot* scene)
{
    if (m_configurations == nullptr || scene == nullptr)
        return DefaultPeriodMs;
    KlyCoreContext* context = scene->getWidgetContext();
    kly::container::String name;
    // The configuration is looked up by the name of the scene's widget.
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

// A scene that already has an animator keeps it, so announcing it again starts no second one. If
// memory runs out, the scene is left without an animator.
void KlyWidgetSetOBXInit::createAnimator(KlySceneRoot* scene)
{
    if (scene->getAnimator() != nullptr)
        return;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyAnimatorImpl));
    if (block == nullptr)
        return;
    // The animator gets the list as well as the scene; the destructor of this plug-in later finds
    // it there and frees it.
    KlyAnimatorImpl* animator = new (block) KlyAnimatorImpl(scene, periodFor(scene), &m_animators);
    scene->setAnimator(animator);
}

// Stores or acts on an announced interface; one with a foreign token is ignored. The view factory
// and the configuration map may become null here, so code that uses them checks first.
void KlyWidgetSetOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    (void)version;
    if (token != KLY_INTERFACE_TOKEN)
        return;
    switch (id)
    {
    case KLY_IID_WIDGET_LIBRARY:
        // Another library announced under the same id does not count, as the address must be that
        // of this plug-in's own member.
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
    case KLY_IID_FOCUS_MANAGER:
        if (object != nullptr)
        {
            announce(m_focusManagers, object);
            // Policies may have been installed already for earlier managers. Clearing the flag
            // makes the next run level call serve this one too.
            m_policiesInstalled = false;
        }
        break;
    case KLY_IID_LAYOUT_MANAGER:
        if (object != nullptr)
        {
            announce(m_layoutManagers, object);
            m_policiesInstalled = false;
        }
        break;
    case KLY_IID_VISUAL_SCENE:
        if (object != nullptr)
        {
            KlySceneRoot* scene = static_cast<KlySceneRoot*>(object);
            // The managers are made before the input manager, which relies on the scene's focus
            // manager.
            createManagers(scene);
            createInputManager(scene);
            createAnimator(scene);
            bindFocusFunctions(scene);
        }
        break;
    default:
        break;
    }
}

// Appends, so managers get their policies in the order of their announcement. Starting at the
// address of the list head makes an empty list no special case. If memory runs out, the manager is
// not queued and gets no policies from here.
void KlyWidgetSetOBXInit::announce(Announced*& list, void* manager)
{
    void* block = KlyMemoryManager::allocMem(sizeof(Announced));
    if (block == nullptr)
        return;
    Announced** link = &list;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = new (block) Announced{manager, nullptr};
}

// Frees the queue entries but not the managers they point to.
void KlyWidgetSetOBXInit::clearAnnounced(Announced*& list)
{
    while (Announced* a = list)
    {
        list = a->next;
        KlyMemoryManager::freeMem(a);
    }
}

// Counts managers rather than scenes: a pair with both counts as 2, and one whose scene brought
// its own focus manager counts as 1.
unsigned KlyWidgetSetOBXInit::managerCount() const
{
    unsigned n = 0;
    for (ListenerPair* p = m_listeners; p != nullptr; p = p->next)
        n += (p->focus != nullptr ? 1u : 0u) + (p->layout != nullptr ? 1u : 0u);
    return n;
}

// Null means either that the scene is unknown or that its layout manager could not be allocated.
KlyLayoutManager* KlyWidgetSetOBXInit::layoutManagerOf(KlySceneRoot* scene) const
{
    for (ListenerPair* p = m_listeners; p != nullptr; p = p->next)
        if (p->scene == scene)
            return p->layout;
    return nullptr;
}

void KlyWidgetSetOBXInit::createManagers(KlySceneRoot* scene)
{
    KlyCoreContext* context = scene->getWidgetContext();
    // One focus and one layout manager per scene: a scene announced again
    // keeps its managers (a second layout manager would lay every container
    // out twice).
    for (ListenerPair* p = m_listeners; p != nullptr; p = p->next)
        if (p->scene == scene)
            return;
    void* pairBlock = KlyMemoryManager::allocMem(sizeof(ListenerPair));
    if (pairBlock == nullptr)
        return;
    ListenerPair* pair = new (pairBlock) ListenerPair{scene, nullptr, nullptr, m_listeners};
    // Linked in before anything is published, so code reached through PublishInterface can already
    // find the scene. New pairs go to the front, and destroyManagers therefore starts with the
    // newest scene.
    m_listeners = pair;
    // A focus manager set by someone else stays. pair->focus is then null, and destroyManagers
    // leaves the foreign one alone.
    if (scene->getFocusManager() == nullptr)
    {
        // The managers register themselves as listeners of the scene.
        if (void* block = KlyMemoryManager::allocMem(sizeof(KlyFocusManagerImpl)))
        {
            pair->focus = new (block) KlyFocusManagerImpl(scene, context);
            scene->setFocusManager(pair->focus);
            // The cast to the base class matters: the interface travels as a void pointer, and
            // installPolicies casts it back to KlyFocusManager, not to the implementation class.
            if (m_messenger != nullptr)
                m_messenger->PublishInterface(KLY_IID_FOCUS_MANAGER, KLY_INTERFACE_TOKEN, 0,
                                              static_cast<KlyFocusManager*>(pair->focus));
        }
    }
    // The layout manager does not depend on the focus manager having been made; each may be
    // missing from the pair if memory runs out.
    if (void* block = KlyMemoryManager::allocMem(sizeof(KlyLayoutManagerImpl)))
    {
        pair->layout = new (block) KlyLayoutManagerImpl(scene, context);
        if (m_messenger != nullptr)
            m_messenger->PublishInterface(KLY_IID_LAYOUT_MANAGER, KLY_INTERFACE_TOKEN, 0,
                                          static_cast<KlyLayoutManager*>(pair->layout));
    }
}

// The scenes must still exist here, since each one's focus manager pointer is read and possibly
// cleared.
void KlyWidgetSetOBXInit::destroyManagers()
{
    while (ListenerPair* p = m_listeners)
    {
        m_listeners = p->next;
        if (p->focus != nullptr)
        {
            // Clears the scene's pointer before the manager goes, but only if it still names this
            // manager; one set in the meantime is kept.
            if (p->scene->getFocusManager() == p->focus)
                p->scene->setFocusManager(nullptr);
            p->focus->~KlyFocusManagerImpl();
            KlyMemoryManager::freeMem(p->focus);
        }
        if (p->layout != nullptr)
        {
            p->layout->~KlyLayoutManagerImpl();
            KlyMemoryManager::freeMem(p->layout);
        }
        KlyMemoryManager::freeMem(p);
    }
    // Announcements of destroyed managers wait for nothing any more.
    clearAnnounced(m_focusManagers);
    clearAnnounced(m_layoutManagers);
}

KlyViewFactory* KlyWidgetSetOBXInit::factoryOf(void const* manager) const
{
    // Models number their feature classes apart: a manager of this plug-in
    // takes the indices from its own scene's factory; one of another
    // plug-in, whose scene is unknown here, from the announced factory.
    for (ListenerPair* p = m_listeners; p != nullptr; p = p->next)
    {
        // Compared as base class pointers, because that is the form in which the managers were
        // published; an implementation pointer might hold a different address.
        if (manager != static_cast<KlyFocusManager*>(p->focus) && manager != static_cast<KlyLayoutManager*>(p->layout))
            continue;
        KlyCoreContext* context = p->scene != nullptr ? p->scene->getWidgetContext() : nullptr;
        KlyViewFactory* own = context != nullptr ? context->getViewFactory() : nullptr;
        // A scene without a context or factory falls back to the announced factory, so the result
        // is not null as long as m_viewFactory is set.
        return own != nullptr ? own : m_viewFactory;
    }
    return m_viewFactory;
}

// Gives each queued manager one policy object per feature class its model has. Needs m_viewFactory
// to be set, which HandleRunlevel checks before the call, because the factories are used here
// without a null test.
void KlyWidgetSetOBXInit::installPolicies()
{
    struct LayoutKind
    {
        char const* feature;
        unsigned kind;
    } const layouts[] = {{"LayoutPolicyAbsolute", 0}, {"LayoutPolicyFlow", 1}, {"LayoutPolicyGrid", 2},
                         {"LayoutPolicyBox", 3},      {"LayoutPolicyList", 4}};
    for (Announced* a = m_layoutManagers; a != nullptr; a = a->next)
    {
        KlyLayoutManager* manager = static_cast<KlyLayoutManager*>(a->manager);
        KlyViewFactory* factory = factoryOf(a->manager);
        for (LayoutKind const& k : layouts)
        {
            uint16_t type = factory->getFeatureClassIndex(k.feature);
            // 0xFFFF is treated as "no such feature class", and the policy is then not created at
            // all.
            if (type == 0xFFFFu)
                continue;
            KlyLayoutPolicy* policy = nullptr;
            switch (k.kind)
            {
            case 0: policy = new (std::nothrow) KlyLayoutPolicyAbsolute(); break;
            case 1: policy = new (std::nothrow) KlyLayoutPolicyFlow(); break;
            case 2: policy = new (std::nothrow) KlyLayoutPolicyGrid(); break;
            case 3: policy = new (std::nothrow) KlyLayoutPolicyBox(); break;
            default: policy = new (std::nothrow) KlyLayoutPolicyList(); break;
            }
            // A policy that could not be allocated is left out, and the others are still
            // registered.
            if (policy != nullptr)
                manager->registerPolicy(type, policy);
        }
    }
    for (Announced* a = m_focusManagers; a != nullptr; a = a->next)
    {
        KlyFocusManager* manager = static_cast<KlyFocusManager*>(a->manager);
        KlyViewFactory* factory = factoryOf(a->manager);
        // Focus policies are built for one manager and its factory, so every manager needs objects
        // of its own.
        uint16_t autoType = factory->getFeatureClassIndex("AutoFocus");
        if (autoType != 0xFFFFu)
            if (KlyFocusPolicy* p = new (std::nothrow) KlyFocusPolicyAuto(manager, factory))
                manager->registerPolicy(autoType, p);
        uint16_t userType = factory->getFeatureClassIndex("UserDefinedFocus");
        if (userType != 0xFFFFu)
            if (KlyFocusPolicy* p = new (std::nothrow) KlyFocusPolicyUserDefined(manager, factory))
                manager->registerPolicy(userType, p);
    }
    // Emptied so that the next round serves only newly announced managers and registers nothing
    // twice.
    clearAnnounced(m_layoutManagers);
    clearAnnounced(m_focusManagers);
    m_policiesInstalled = true;
}

namespace {

// Moves the focus from the focused widget, forwards for 1 and backwards for -1. Without a focus
// manager or a focused widget nothing happens, so this cannot set a first focus.
void stepFocus(void* target, int32_t direction)
{
    KlyFocusManager* manager = static_cast<KlySceneRoot*>(target)->getFocusManager();
    if (manager == nullptr)
        return;
    if (KlyWidgetModel* focused = manager->getFocusedWidget())
        manager->stepUpInHierarchy(focused, direction);
}

// The target is the scene that bindFocusFunctions passed when binding; stepFocus casts it back to
// KlySceneRoot.
void fnFocusNext(void* target, KlyParameterStackImpl& stack)
{
    (void)stack;
    stepFocus(target, 1);
}

void fnFocusPrevious(void* target, KlyParameterStackImpl& stack)
{
    (void)stack;
    stepFocus(target, -1);
}

} // namespace

// Makes "focusNext" and "focusPrevious" callable for this scene. Without a context, both the core
// and the registry are passed on as null. The count in the last argument must match the bindings
// array.
void KlyWidgetSetOBXInit::bindFocusFunctions(KlySceneRoot* scene)
{
    KlyCoreContext* context = scene->getWidgetContext();
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    klyws::FunctionBinding const bindings[] = {{"focusNext", &fnFocusNext}, {"focusPrevious", &fnFocusPrevious}};
    // The scene's own registry serves the scene's scripts; a core-wide
    // binding would serve only the last scene of the core.
    klyws::bindFunctions(core, context != nullptr ? context->userActionRegistry : nullptr, scene, bindings, 2);
}

// Null when the scene has no input manager yet, which is how createInputManager recognises a new
// scene.
KlyInputManagerImpl* KlyWidgetSetOBXInit::inputManagerOf(KlySceneRoot* scene) const
{
    for (InputEntry* e = m_inputs; e != nullptr; e = e->next)
        if (e->scene == scene)
            return e->manager;
    return nullptr;
}

unsigned KlyWidgetSetOBXInit::inputManagerCount() const
{
    unsigned n = 0;
    for (InputEntry* e = m_inputs; e != nullptr; e = e->next)
        ++n;
    return n;
}

void KlyWidgetSetOBXInit::createInputManager(KlySceneRoot* scene)
{
    // A scene announced again keeps its input manager: a second one would
    // run every reaction twice.
    if (inputManagerOf(scene) != nullptr)
        return;
    void* entryBlock = KlyMemoryManager::allocMem(sizeof(InputEntry));
    if (entryBlock == nullptr)
        return;
    // Both blocks are obtained before anything is constructed, so a failure only has to give back
    // the first one and the list stays as it was.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyInputManagerImpl));
    if (block == nullptr)
    {
        KlyMemoryManager::freeMem(entryBlock);
        return;
    }
    InputEntry* entry = new (entryBlock) InputEntry{scene, new (block) KlyInputManagerImpl(scene), nullptr};
    *m_inputsTail = entry;
    // m_inputsTail holds the address of the last entry's next pointer, or of m_inputs when the
    // list is empty. Appending thus needs no walk and keeps the order of announcement.
    m_inputsTail = &entry->next;
}

// Registers the touch listeners in the order the scenes were announced.
void KlyWidgetSetOBXInit::connectInputManagers()
{
    for (InputEntry* e = m_inputs; e != nullptr; e = e->next)
        e->manager->registerTouchListener();
}

// Each entry leaves the list before its manager is destroyed, so the list never names a manager
// that is gone.
void KlyWidgetSetOBXInit::destroyInputManagers()
{
    while (InputEntry* e = m_inputs)
    {
        m_inputs = e->next;
        e->manager->~KlyInputManagerImpl();
        KlyMemoryManager::freeMem(e->manager);
        KlyMemoryManager::freeMem(e);
    }
    // Without this the tail would still point into a freed entry, and the next scene would be
    // linked there instead of into the list.
    m_inputsTail = &m_inputs;
}
