#ifndef KLY_WIDGET_SET_OBX_INIT_H
#define KLY_WIDGET_SET_OBX_INIT_H

#include <stdint.h>

#include "KlyStandardWidgetLibrary.h"
#include "animation/KlyAnimatorImpl.h"
#include "loader/KlyMessengerSubPlugin.h"
#include "messenger/KlyMessenger.h"

class KlyFocusManager;
class KlyFocusManagerImpl;
class KlyInputManagerImpl;
class KlyLayoutManager;
class KlyLayoutManagerImpl;
class KlyPluginLoader;
class KlySceneConfigurationMap;
class KlySceneRoot;
class KlyViewFactory;

// The standard widget set's sub-plug-in: publishes its widget library at run
// level 1, resolves its types when the type manager arrives, binds the
// widget script functions in every core runtime and gives every visual scene
// its animator (period from the scene's `maxFPS`), its focus and layout
// managers (published as 66 and 67, with the script functions `focusNext`
// and `focusPrevious`) and, once the view factory is known and its own
// library came back, their policies, and its input manager, connected to
// the renderer's touch evaluation at 756 up. It answers 756 to every
// run-level step; going down through 756 it destroys the input managers,
// then the focus and layout managers.
// All on the main work loop.
class KlyWidgetSetOBXInit : public KlyMessengerSubPlugin
{
public:
    static uint16_t const WidgetInputLevel = 756;
    static uint32_t const DefaultPeriodMs = 12;

    KlyWidgetSetOBXInit() {}
    ~KlyWidgetSetOBXInit() override;
    KlyWidgetSetOBXInit(KlyWidgetSetOBXInit const&) = delete;
    KlyWidgetSetOBXInit& operator=(KlyWidgetSetOBXInit const&) = delete;

    void HandleMessage(KlyMsgHandle message) override { (void)message; }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    // The animator period of a scene: 1000 / maxFPS for maxFPS >= 1 (at
    // least 1 ms), else 12.
    uint32_t periodFor(KlySceneRoot* scene);
    KlyWidgetLibrary* library() { return &m_library; }
    bool ownLibrarySeen() const { return m_ownLibrarySeen; }
    KlyAnimatorImpl* firstAnimator() const { return m_animators.head.load(); }
    bool policiesInstalled() const { return m_policiesInstalled; }
    unsigned managerCount() const;
    // The layout manager made for the scene, or null.
    KlyLayoutManager* layoutManagerOf(KlySceneRoot* scene) const;
    // The input manager made for the scene, or null.
    KlyInputManagerImpl* inputManagerOf(KlySceneRoot* scene) const;
    unsigned inputManagerCount() const;

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    // A manager registered as a listener of a scene root, for tear-down.
    struct ListenerPair
    {
        KlySceneRoot* scene;
        KlyFocusManagerImpl* focus;
        KlyLayoutManagerImpl* layout;
        ListenerPair* next;
    };
    // A manager announced as 66 or 67, waiting for its policies.
    struct Announced
    {
        void* manager;
        Announced* next;
    };
    // One input manager per scene, in creation order.
    struct InputEntry
    {
        KlySceneRoot* scene;
        KlyInputManagerImpl* manager;
        InputEntry* next;
    };
    void createInputManager(KlySceneRoot* scene);
    void connectInputManagers();
    void destroyInputManagers();
    void createAnimator(KlySceneRoot* scene);
    void createManagers(KlySceneRoot* scene);
    void bindFocusFunctions(KlySceneRoot* scene);
    void installPolicies();
    void destroyManagers();
    // The view factory whose feature indices the manager's policies take.
    KlyViewFactory* factoryOf(void const* manager) const;
    static void announce(Announced*& list, void* manager);
    static void clearAnnounced(Announced*& list);

    KlyStandardWidgetLibrary m_library;
    KlyAnimatorList m_animators;
    KlyViewFactory* m_viewFactory = nullptr;
    bool m_ownLibrarySeen = false;
    KlySceneConfigurationMap* m_configurations = nullptr;
    bool m_policiesInstalled = false;
    Announced* m_focusManagers = nullptr;
    Announced* m_layoutManagers = nullptr;
    ListenerPair* m_listeners = nullptr;
    InputEntry* m_inputs = nullptr;
    InputEntry** m_inputsTail = &m_inputs;
};

#endif
