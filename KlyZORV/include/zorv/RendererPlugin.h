#ifndef ZORV_RENDERER_PLUGIN_H
#define ZORV_RENDERER_PLUGIN_H

#include <stdint.h>

#include "KlyRendererDisplay.h"
#include "KlyResourceDataCache.h"
#include "KlyTask.h"
#include "container/KlyMap.h"
#include "loader/KlyMessengerSubPlugin.h"
#include "loader/KlyPlugin.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyTraceServer.h"
#include "zorv/RendererConfig.h"

class KlyEventSystem;
class KlyPluginLoader;
class KlyRemoteFramebuffer;
class KlySceneConfiguration;
class KlySceneConfigurationMap;
class KlySceneRoot;
class KlyTaskPerformer;
class KlyWorkLoop;

namespace zorv {

// One renderer of one scene as the plug-in layer drives it; every
// operation runs on the model work loop of the scene's core runtime.
class RendererInstance
{
public:
    virtual ~RendererInstance() {}
    // glyphCache: the plug-in's glyph-cache settings as they were when the
    // start was posted; a renderer that takes them keeps them for the run.
    virtual bool start(KlyWorkLoop* modelWorkLoop, GlyphCacheSettings const& glyphCache) = 0;
    virtual void shutdown() = 0;
    // Rendering enabled again with a new native window.
    virtual void renew(uintptr_t nativeWindow) = 0;
    // Rendering disabled: caches and contexts released.
    virtual void disable() = 0;
};

class RendererReceiver;

// The properties of a visual scene the layer reads, resolved through the
// scene's view factory; 0xFFFF when unknown.
struct VisualSceneProperties
{
    enum Index
    {
        kName,
        kX,
        kY,
        kWidth,
        kHeight,
        kVisible,
        kProjectName,
        kSceneId,
        kCount
    };
    uint16_t sceneClass = 0xFFFF;
    uint16_t index[kCount] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

    void resolve(KlySceneRoot* scene);
    int32_t readInt(KlySceneRoot* scene, Index which, int32_t fallback) const;
    bool writeInt(KlySceneRoot* scene, Index which, int32_t value) const;
    bool readText(KlySceneRoot* scene, Index which, kly::container::String& out) const;
};

// One scene this plug-in draws.
struct RendererInfo
{
    enum TaskKind
    {
        kStart,
        kStarted,
        kStop,
        kStopped,
        kRenew,
        kDisable,
        kSwitched,
        kDisabled,
        kTaskCount
    };

    class InfoTask : public kly::Task
    {
    public:
        void execute() override;
        RendererInfo* info = nullptr;
        TaskKind kind = kStart;
        bool armed = true;
    };

    RendererInfo* next = nullptr;
    KlySceneRoot* scene = nullptr;
    KlyTaskPerformer* mainWorkLoop = nullptr;
    RendererReceiver* owner = nullptr;
    RendererConfig config = {};
    KlyRendererDisplayFactory* displayFactory = nullptr;
    KlyRemoteFramebuffer* remote = nullptr;
    RendererInstance* renderer = nullptr;
    KlyWorkLoop* modelWorkLoop = nullptr;
    InfoTask tasks[kTaskCount];
    bool started = false;
    // The glyph-cache settings copied on the main work loop as the start
    // task was posted; the start task hands them over.
    GlyphCacheSettings startGlyphCache = {};
    // What each posted rendering switch carries, in posting order, pushed
    // on the main work loop before the task goes out: the native window of
    // each renew, taken by the renew task on the model work loop under
    // switchLock, and the ticket of each disable, taken by its completion
    // on the main work loop.
    KlyUserspaceMutex switchLock;
    kly::memory::GrowArray<uintptr_t> renewWindows;
    kly::memory::GrowArray<uint32_t> disableTickets;
    // Completions the main work loop refused, counted on the model work
    // loop; the main work loop takes them before its next switch or run
    // level.
    KlyAtomicCounter refusedRenews;
    KlyAtomicCounter refusedDisables;
    // Switches posted to the model work loop whose completion the main work
    // loop has not taken yet (counted on the main work loop). The renderer
    // is deleted or replaced only while none is in flight.
    unsigned switchesInFlight = 0;
    // What run level 754 left to the completion that brings
    // switchesInFlight to zero; the run-level lock is held until then.
    enum Release
    {
        kReleaseNone,
        kReleaseDelete,
        kReleaseRecreate
    };
    Release release = kReleaseNone;
    kly::container::String sceneName;
    kly::container::String projectName;
    kly::container::String caption;
};

// The messenger side of a renderer plug-in: collects the interfaces a
// renderer needs, makes one RendererInfo per published visual scene whose
// configuration names this renderer, drives the renderers through run
// levels 754 and 755 and handles the renderer configuration messages.
// Messages, run levels and interfaces arrive on the main work loop.
class RendererReceiver : public KlyMsgReceiver, public KlyShutdownRequester
{
public:
    struct Names
    {
        // The value of the configuration key `renderer` this plug-in draws.
        char const* renderer;
        // The sender of the configuration reports.
        char const* configSender;
        // The text of the resource cache report before the display id.
        char const* cacheReportText = "Configure resource cache for ZORV OpenGL displayID: ";
        // Whether the glyph cache configuration (519) is taken.
        bool fontCacheMessage = true;
        // The cache size of a scene without a configured one.
        uint32_t defaultCacheSize = 0x2000000;
        // Whether a display message (552) is traced.
        bool traceDisplayMessage = true;
        // The handler's own trace channel; null: the shared layer's
        // `KLY_Renderer_Plugin`.
        kly::tracing::TraceChannel* handlerTrace = nullptr;
    };

    explicit RendererReceiver(Names const& names);
    ~RendererReceiver() override;

    // Takes the messenger and the main task performer from the loader and
    // subscribes the system messages and 517, 516, 519, 552, 520.
    void attach(KlyPluginLoader* loader);
    // Unsubscribes and deletes every RendererInfo.
    void detach();

    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;
    // Critical: signal report 2 and 11; then 101.
    void requestShutdown(bool critical) override;

    // The renderer configuration of a scene from its record.
    RendererConfig readRendererConfig(KlySceneRoot* scene, VisualSceneProperties const& properties,
                                      KlySceneConfiguration const& record) const;

    // Inspection.
    RendererInfo* firstInfo() const { return m_head; }
    unsigned infoCount() const;
    bool renderingDisabled() const { return m_disabled; }
    GlyphCacheSettings const& glyphCache() const { return m_glyphCache; }
    KlyMessenger* messenger() const { return m_messenger; }

    void runTask(RendererInfo& info, RendererInfo::TaskKind kind);

protected:
    virtual RendererInstance* createRenderer(RendererInfo& info, KlyShutdownRequester* requester) = 0;
    virtual void destroyRenderer(RendererInstance* renderer) = 0;
    // Publishes a renderer made at run level 754 (interface 85 unless the
    // plug-in publishes another).
    virtual void publishRenderer(RendererInfo& info);
    // Deletes every RendererInfo and its renderer; a derived receiver calls
    // it in its destructor, while destroyRenderer still reaches it.
    void deleteInfos();

private:
    void createScene(KlySceneRoot* scene);
    void send(uint32_t id);
    void sendRendererState(int32_t state);
    void errorReport(char const* text) const;
    void switchRendering(bool enable, uintptr_t window);
    bool postSwitch(RendererInfo& info, bool enable, uintptr_t window);
    void switchDone();
    void answerDisable();
    void disableRan(RendererInfo& info);
    void takeRefusedCompletions();
    void switchCompleted(RendererInfo& info);
    void makeRenderer(RendererInfo& info);
    void releaseRenderer(RendererInfo& info, RendererInfo::Release release);
    uint32_t resourceCacheSizeFor(uint32_t sceneId) const;
    void* nativeDisplayFor(uint32_t sceneId) const;
    void deleteRenderer(RendererInfo& info);
    static void onCriticalFailure(void* self);

    Names m_names;
    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
    KlyRemoteFramebuffer* m_remote;
    KlyTaskPerformer* m_mainWorkLoop;
    KlyRendererDisplayFactory* m_displayFactory;
    KlySceneConfigurationMap* m_sceneConfigurations;
    RendererInfo* m_head;
    RendererInfo* m_tail;
    KlyEventSystem* m_modelEvents;
    bool m_disabled;
    bool m_pastCreation;
    KlyMap<uint32_t, uint32_t> m_resourceCacheSizes;
    struct DisplayPointer
    {
        uint32_t displayId;
        void* pointer;
    };
    kly::memory::GrowArray<DisplayPointer> m_displayPointers;
    GlyphCacheSettings m_glyphCache;
    // Renderer switches (516, 517) posted and not yet done, and what ends
    // them: 518 after a disable. Answers and counters belong to the main
    // work loop.
    unsigned m_switchesPending;
    bool m_switchIsDisable;
    // Every 517 gets one 518, sent once the disable tasks that were posted
    // up to it (and had not run yet) have run. Disable tasks get ascending
    // tickets; an answer waits for the tasks with a ticket below its own.
    // count is the number of 518s it sends: its own and one for each 517
    // after it that found no room for an answer of its own.
    struct DisabledAnswer
    {
        uint32_t ticket;
        uint32_t waiting;
        uint32_t count;
    };
    kly::memory::GrowArray<DisabledAnswer> m_disabledAnswers;
    uint32_t m_nextDisableTicket;
    uint32_t m_disablesOutstanding;
};

// The first sub-plug-in of a renderer plug-in: the loader side of the
// receiver.
class RendererPlugin : public KlyPlugin
{
public:
    explicit RendererPlugin(RendererReceiver& receiver) : m_loader(nullptr), m_receiver(receiver) {}
    uint32_t getInterfaceVersion() override;
    uint32_t getInterfaceToken() override;
    void setInterface(uint32_t id, uint32_t token, void* object) override;
    bool initialize() override;
    void shutdown() override;

private:
    KlyPluginLoader* m_loader;
    RendererReceiver& m_receiver;
};

// The second sub-plug-in: registers, in the resourcer of every model, the
// object that records external texture ids (id 84).
class ExternalTextureIdTracker : public KlyMessengerSubPlugin
{
public:
    // The registered object: the size measure (answers 0) and the record of
    // ids named "opengl_texture_id" or "directx_texture_id".
    class Records : public KlyResourceSizeMeasure
    {
    public:
        unsigned measure(KlyResourceDataRef data) override;
        virtual void record(uint16_t const* id, char const* name);
        virtual ~Records();
        kly::memory::GrowArray<uint16_t> ids() const;

    private:
        mutable KlyUserspaceMutex m_mutex;
        kly::memory::GrowArray<uint16_t> m_ids;
    };

    void HandleMessage(KlyMsgHandle) override {}
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    Records& records() { return m_records; }

private:
    Records m_records;
};

} // namespace zorv

#endif
