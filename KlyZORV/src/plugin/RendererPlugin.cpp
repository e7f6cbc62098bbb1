/*
 * Runs one renderer per visual scene, steered by loader interfaces, messages and run levels. An
 * announced scene becomes a RendererInfo in a linked list; run level 754 then creates its renderer
 * and 755 starts it. Starting, stopping, enabling and disabling go out as tasks on the scene's
 * model work loop, and each posts a completion task back to the main work loop, where the
 * counters, answers and run level locks are kept. The loader must be set before initialize, and
 * the display factory and scene configurations must have arrived before a scene is announced. A
 * separate tracker collects the ids of external textures from the resourcer.
 */
#include "zorv/RendererPlugin.h"

#include <stdio.h>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourcer.h"
#include "KlySceneConfigurationMap.h"
#include "KlySceneRoot.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "events/KlyEvent.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "report/KlyReport.h"
#include "workloop/KlyWorkLoop.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {

// Starts, stops, switches and their completions are all posted with this one priority, so none is
// favoured over another. The queues of windows and tickets rely on one record's switches running
// in posting order.
unsigned const kTaskPriority = 16;
// Creation lies one level below the start, because the start posts a task only for records that
// already have their renderer.
uint16_t const kRunLevelCreate = 754;
uint16_t const kRunLevelStart = 755;
// The rendering-state event of the model event system.
unsigned const kRendererStateGroup = 13;
unsigned const kRendererStateEvent = 1;

// The order has to match the Index enumerators: resolve stores the index found for name i in
// index[i], and the readers pick a slot by enumerator.
char const* const kPropertyNames[VisualSceneProperties::kCount] = {"name",   "x",       "y",           "width",
                                                                   "height", "visible", "projectName", "sceneId"};

KlyCoreContext* contextOf(KlySceneRoot* scene)
{
    return scene != nullptr ? scene->getWidgetContext() : nullptr;
}

void infoReport(char const* sender, kly::container::String const& text)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
    r.sender.appendUTF8(sender);
    r.text.append(text);
}

kly::container::String numberText(char const* prefix, unsigned long value)
{
    // 24 characters hold the 20 digits of the largest 64-bit value and the terminator.
    char digits[24];
    snprintf(digits, sizeof digits, "%lu", value);
    kly::container::String s;
    s.appendUTF8(prefix);
    s.appendUTF8(digits);
    return s;
}

} // namespace

// --- visual scene properties ------------------------------------------------------

void VisualSceneProperties::resolve(KlySceneRoot* scene)
{
    KlyCoreContext* context = contextOf(scene);
    KlyViewFactory* factory = context != nullptr ? context->getViewFactory() : nullptr;
    // Without a factory the indices keep whatever they held before; no slot is touched.
    if (factory == nullptr)
        return;
    sceneClass = factory->getWidgetClassIndex("KlyVisualScene");
    for (int i = 0; i < kCount; ++i)
    {
        // The names are resolved one by one, so a name the factory does not know marks only its
        // own slot with 0xFFFF and the others stay usable.
        PropertyRef ref = {"KlyVisualScene", 0xFFFF, kPropertyNames[i], 0xFFFF};
        factory->resolveProperties(&ref, 1);
        index[i] = ref.isResolved() ? ref.propertyIndex : 0xFFFF;
    }
}

int32_t VisualSceneProperties::readInt(KlySceneRoot* scene, Index which, int32_t fallback) const
{
    KlyWidgetModel* widget = scene != nullptr ? scene->getWidget() : nullptr;
    int32_t v = fallback;
    // The fallback is returned rather than v when the read fails, so a partly written v cannot get
    // out.
    if (widget == nullptr ||
        widget->readValue(contextOf(scene), index[which], 7, &v, sizeof v) != KlyPropertyStatus::OK)
        return fallback;
    return v;
}

bool VisualSceneProperties::writeInt(KlySceneRoot* scene, Index which, int32_t value) const
{
    KlyWidgetModel* widget = scene != nullptr ? scene->getWidget() : nullptr;
    return widget != nullptr &&
           widget->writeValue(contextOf(scene), index[which], 7, &value, sizeof value) == KlyPropertyStatus::OK;
}

bool VisualSceneProperties::readText(KlySceneRoot* scene, Index which, kly::container::String& out) const
{
    // Clearing first means a failed read leaves an empty text and not the caller's old one.
    out.clear();
    KlyWidgetModel* widget = scene != nullptr ? scene->getWidget() : nullptr;
    return widget != nullptr && widget->readObject(contextOf(scene), index[which], 11, &out) == KlyPropertyStatus::OK;
}

// --- tasks ------------------------------------------------------------------------

void RendererInfo::InfoTask::execute()
{
    // deleteInfos clears armed before it cancels the task, so a task executed between those two
    // steps does nothing.
    if (armed && info != nullptr && info->owner != nullptr)
        info->owner->runTask(*info, kind);
}

// --- receiver ---------------------------------------------------------------------

RendererReceiver::RendererReceiver(Names const& names)
    : m_names(names), m_messenger(nullptr), m_loader(nullptr), m_remote(nullptr), m_mainWorkLoop(nullptr),
      m_displayFactory(nullptr), m_sceneConfigurations(nullptr), m_head(nullptr), m_tail(nullptr),
      m_modelEvents(nullptr), m_disabled(false), m_pastCreation(false), m_switchesPending(0),
      m_switchIsDisable(false), m_nextDisableTicket(0), m_disablesOutstanding(0)
{
    // These sizes hold until a font cache message replaces them; each start copies the values of
    // its moment into the record.
    m_glyphCache.width = 256;
    m_glyphCache.height = 512;
    m_glyphCache.count = 1000;
}

RendererReceiver::~RendererReceiver()
{
    // The derived receiver deleted the records (and their renderers).
}

// The loader must not be null, as it is used at once. A missing work loop is accepted here and
// reported only when a scene arrives.
void RendererReceiver::attach(KlyPluginLoader* loader)
{
    m_loader = loader;
    m_messenger = static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    m_mainWorkLoop = static_cast<KlyTaskPerformer*>(loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
    // Without a messenger nothing is subscribed, and send later drops its messages silently.
    if (m_messenger == nullptr)
        return;
    m_messenger->SubscribeSysMsg(this);
    uint32_t const ids[] = {KLY_MID_KLY_RENDERER_DISABLE, KLY_MID_KLY_RENDERER_ENABLE,
                            KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION, KLY_MID_KLY_RENDERER_DISPLAY,
                            KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION};
    // The font cache message is subscribed only for receivers whose names ask for it; detach uses
    // the same condition, so the two stay paired.
    for (uint32_t id : ids)
        if (id != KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION || m_names.fontCacheMessage)
            m_messenger->SubscribeMsg(id, this);
}

void RendererReceiver::detach()
{
    if (m_messenger != nullptr)
    {
        // The switch messages are unsubscribed before the records go, so that no enable or disable
        // posts a task of a record about to be freed.
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_RENDERER_DISABLE, this);
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_RENDERER_ENABLE, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    // The records are deleted while m_messenger is still set, because destroying a renderer can
    // still send a shutdown request.
    deleteInfos();
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION, this);
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_RENDERER_DISPLAY, this);
        if (m_names.fontCacheMessage)
            m_messenger->UnsubscribeMsg(KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION, this);
    }
    m_modelEvents = nullptr;
    m_loader = nullptr;
}

unsigned RendererReceiver::infoCount() const
{
    unsigned n = 0;
    for (RendererInfo* i = m_head; i != nullptr; i = i->next)
        ++n;
    return n;
}

void RendererReceiver::deleteRenderer(RendererInfo& info)
{
    if (info.renderer != nullptr)
    {
        // The record forgets the renderer before it is destroyed, so code reached from the
        // destruction finds none in the record and cannot delete it twice.
        RendererInstance* r = info.renderer;
        info.renderer = nullptr;
        // A renderer with a display asks for a shutdown as the display goes.
        destroyRenderer(r);
    }
}

// A renderer goes only while none of its record's switches is queued or
// running on the model work loop, since those read and call it there. With
// switches in flight the record holds the run level (105) and the completion
// that takes its last switch does the release and lets the run level go
// (switchCompleted).
void RendererReceiver::releaseRenderer(RendererInfo& info, RendererInfo::Release release)
{
    // A record without a renderer never waits here. At its first creation it falls through,
    // deletes nothing and goes straight to makeRenderer.
    if (info.renderer != nullptr && info.switchesInFlight != 0)
    {
        if (info.release == RendererInfo::kReleaseNone)
            send(KLY_MID_RUN_RUNLEVEL_LOCK);
        // A later request replaces the waiting one without a second lock. If a recreate waits and
        // the run level then goes down through 754, the record holds one lock and ends with a
        // delete.
        info.release = release;
        return;
    }
    deleteRenderer(info);
    if (release == RendererInfo::kReleaseRecreate)
        makeRenderer(info);
}

// On failure the record stays in the list with a null renderer. The start at run level 755 then
// finds none, reports it and asks for a shutdown.
void RendererReceiver::makeRenderer(RendererInfo& info)
{
    info.renderer = createRenderer(info, this);
    if (info.renderer == nullptr)
        errorReport("Out of memory - cannot create renderer");
    else
        publishRenderer(info);
}

// One switch of the record completed on the main work loop (its own task or
// a refused completion taken). The last one of a record whose release waits
// does it and unlocks the run level; nothing of the renderer is used after.
void RendererReceiver::switchCompleted(RendererInfo& info)
{
    // The check keeps a surplus completion from wrapping the count around.
    if (info.switchesInFlight != 0)
        --info.switchesInFlight;
    if (info.switchesInFlight != 0 || info.release == RendererInfo::kReleaseNone)
        return;
    // The request is copied and cleared before it is carried out, so the record is back to normal,
    // and open to new switches, once the renderer has been replaced.
    RendererInfo::Release const release = info.release;
    info.release = RendererInfo::kReleaseNone;
    deleteRenderer(info);
    if (release == RendererInfo::kReleaseRecreate)
        makeRenderer(info);
    // This answers the single lock sent by releaseRenderer. It goes last, so the run level moves
    // on only when the old renderer is gone and any new one is published.
    send(KLY_MID_RUN_RUNLEVEL_UNLOCK);
}

void RendererReceiver::deleteInfos()
{
    while (m_head != nullptr)
    {
        RendererInfo* info = m_head;
        // The head moves on before the record is freed, since next lies inside the record.
        m_head = info->next;
        kly::tracing::TraceChannel& channel =
            m_names.handlerTrace != nullptr ? *m_names.handlerTrace : KLY_Renderer_Plugin;
        if (channel.isEnabled(TraceLevelDebug))
        {
            char text[96];
            snprintf(text, sizeof text, "[RendererPlugin::shutdown] deleting renderer info %p",
                     static_cast<void*>(info->renderer));
            traceText(channel, TraceLevelDebug, text);
        }
        // The model work loop went with its core before the plug-in shuts
        // down (its queued tasks were finished then); the main loop may still
        // hold a started or stopped task, or a switch's completion. A
        // release that waited for one is done here; the run it held is over.
        for (RendererInfo::InfoTask& t : info->tasks)
        {
            t.armed = false;
            if (info->mainWorkLoop != nullptr)
                info->mainWorkLoop->Cancel(&t);
        }
        // This deletes directly and does not go through releaseRenderer, which would wait for
        // completions that have just been cancelled.
        deleteRenderer(*info);
        // createScene built the record with placement new in memory from KlyMemoryManager, so the
        // destructor is called by hand and the block goes back to the same manager.
        info->~RendererInfo();
        KlyMemoryManager::freeMem(info);
    }
    m_tail = nullptr;
}

// Sends a message without parameters. With no messenger or no valid handle it is dropped, and the
// caller is not told.
void RendererReceiver::send(uint32_t id)
{
    if (m_messenger == nullptr)
        return;
    KlyMsgHandle h = m_messenger->CreateMsg(id, 0);
    if (!h.isValid())
        return;
    m_messenger->PublishMsg(h);
    m_messenger->DestroyMsg(h);
}

void RendererReceiver::errorReport(char const* text) const
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyRenderer");
    r.text.appendUTF8(text);
}

// Publishes the rendering state to the model: 1 when a scene is accepted or rendering is enabled,
// 0 when it is disabled. Before the model context has arrived, and after detach, it does nothing.
void RendererReceiver::sendRendererState(int32_t state)
{
    if (m_modelEvents == nullptr)
        return;
    KlyEventTractor* record = m_modelEvents->Create(*m_modelEvents, kRendererStateGroup, kRendererStateEvent, 1);
    if (record == nullptr)
        return;
    KlyEvent event(record);
    m_modelEvents->AppendValue(event, 7, &state, sizeof state);
    m_modelEvents->Publish(event, nullptr);
    // The reference is given up only after Publish, because event refers to the record until then.
    m_modelEvents->DecrementRef(*record);
}

// Renderers get this function together with the receiver as a plain pointer through their config.
// The cast is right only because readRendererConfig stores a RendererReceiver pointer there.
void RendererReceiver::onCriticalFailure(void* self)
{
    static_cast<RendererReceiver*>(self)->send(KLY_MID_LOADER_RUN_FAILED);
}

// Both kinds end in a run shutdown. A critical one first reports a signal and tells the loader
// that the run failed.
void RendererReceiver::requestShutdown(bool critical)
{
    if (critical)
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeSignal);
        r.number = 2;
        send(KLY_MID_LOADER_RUN_FAILED);
    }
    send(KLY_MID_RUN_SHUTDOWN);
}

// --- messages ---------------------------------------------------------------------

void RendererReceiver::switchRendering(bool enable, uintptr_t window)
{
    // The direction is kept once for all pending switches, so the latest call decides the state
    // that is sent. If a disable and then an enable go to two records before any completes, four
    // switches are pending and a single state 1 follows the fourth.
    m_switchIsDisable = !enable;
    unsigned posted = 0;
    for (RendererInfo* info = m_head; info != nullptr; info = info->next)
    {
        // A renderer whose release waits for its switches gets no more.
        if (info->renderer == nullptr || info->release != RendererInfo::kReleaseNone)
            continue;
        if (!postSwitch(*info, enable, window))
        {
            errorReport("No model work loop for the renderer - cannot switch rendering");
            continue;
        }
        ++posted;
        // Counted for each posted switch only; while this is not zero, releaseRenderer puts off
        // the deletion of the renderer.
        ++info->switchesInFlight;
        if (!enable)
        {
            // postSwitch has just queued the current number as this disable's ticket, so the
            // counter now stands one past the last ticket given out. answerDisable relies on that.
            ++m_nextDisableTicket;
            ++m_disablesOutstanding;
        }
    }
    m_switchesPending += posted;
    // With nothing posted and nothing older pending, no completion would ever send the state. One
    // made-up switch is counted and completed at once, which sends it now.
    if (m_switchesPending == 0)
    {
        ++m_switchesPending;
        switchDone();
    }
}

// The posting's value goes into the record's queue before its task goes
// out and comes out again when the task could not be posted; a posting
// without room for its value is refused.
bool RendererReceiver::postSwitch(RendererInfo& info, bool enable, uintptr_t window)
{
    // Returns false, with the queues as they were, when there is no work loop, no room for the
    // value or the task is refused. The caller counts a switch only on true.
    if (info.modelWorkLoop == nullptr)
        return false;
    if (enable)
    {
        {
            // The lock is needed because the renew task takes windows from the front on the model
            // work loop. The inner block releases it before the task is posted.
            KlyUserspaceMutexLock lock(info.switchLock);
            if (!info.renewWindows.tryAppend(window))
                return false;
        }
        if (info.modelWorkLoop->PerformTask(&info.tasks[RendererInfo::kRenew], kTaskPriority))
            return true;
        // The model work loop takes the windows of posted renews only, from
        // the front: the last one is still this posting's.
        KlyUserspaceMutexLock lock(info.switchLock);
        info.renewWindows.popBack();
        return false;
    }
    // No lock here, unlike the windows: tickets are added and removed on the main work loop only.
    if (!info.disableTickets.tryAppend(m_nextDisableTicket))
        return false;
    if (info.modelWorkLoop->PerformTask(&info.tasks[RendererInfo::kDisable], kTaskPriority))
        return true;
    info.disableTickets.popBack();
    return false;
}

// Takes one switch off the pending count and sends the state when the last one goes. A call with
// nothing pending is ignored.
void RendererReceiver::switchDone()
{
    if (m_switchesPending == 0 || --m_switchesPending != 0)
        return;
    sendRendererState(m_switchIsDisable ? 0 : 1);
}

// The answer's slot was reserved before the 517's disables went out.
void RendererReceiver::answerDisable()
{
    // An answer queues even when nothing of its own was posted, as for a repeated disable, so it
    // cannot overtake earlier answers.
    if (m_disablesOutstanding != 0 || m_disabledAnswers.size() != 0)
    {
        // The ticket lies one past the newest disable. With two records and a first disable
        // message, tickets 0 and 1 are out and the answer is {2, 2, 1}: it waits for two
        // completions and then sends one message.
        DisabledAnswer const answer = {m_nextDisableTicket, m_disablesOutstanding, 1};
        if (m_disabledAnswers.tryAppend(answer))
            return;
    }
    // Nothing queued: the answer goes at once.
    send(KLY_MID_KLY_RENDERER_DISABLED);
}

// The completion of the record's oldest disable not completed yet: the
// disables of one record run and complete in posting order.
void RendererReceiver::disableRan(RendererInfo& info)
{
    if (info.disableTickets.empty())
        return;
    uint32_t const ticket = info.disableTickets[0];
    info.disableTickets.removeAt(0);
    if (m_disablesOutstanding != 0)
        --m_disablesOutstanding;
    // An answer counts only disables posted before it. Take answers with tickets 2 and 4 over
    // disables 0 to 3: if ticket 2 completes before ticket 1, only the second answer counts down,
    // and the first still waits for ticket 1.
    for (DisabledAnswer& answer : m_disabledAnswers)
        if (answer.ticket > ticket && answer.waiting != 0)
            --answer.waiting;
    // An answer waits at least for what an earlier one still waits for:
    // they leave in order.
    while (m_disabledAnswers.size() != 0 && m_disabledAnswers[0].waiting == 0)
    {
        // The count is read before the entry is removed. It is above 1 when disable messages that
        // found no room were added to this answer.
        uint32_t const count = m_disabledAnswers[0].count;
        m_disabledAnswers.removeAt(0);
        for (uint32_t i = 0; i < count; ++i)
            send(KLY_MID_KLY_RENDERER_DISABLED);
    }
}

// Completions the main work loop refused were only counted where their
// task ran; they complete here, on the main work loop.
void RendererReceiver::takeRefusedCompletions()
{
    for (RendererInfo* info = m_head; info != nullptr; info = info->next)
    {
        // The counter is taken down before the completion is handled. The calls are those of the
        // kDisabled and kSwitched tasks, so a refused completion has the same effect as a
        // delivered one, only later.
        while (info->refusedDisables.get() != 0)
        {
            info->refusedDisables.decrement();
            disableRan(*info);
            switchDone();
            switchCompleted(*info);
        }
        while (info->refusedRenews.get() != 0)
        {
            info->refusedRenews.decrement();
            switchDone();
            switchCompleted(*info);
        }
    }
}

void RendererReceiver::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    uint32_t id = 0;
    if (!m_messenger->GetMsgId(message, id))
        return;
    // Every message is a chance to take them: a record whose release waits
    // for a refused completion holds the run level until then.
    takeRefusedCompletions();
    if (id == KLY_MID_KLY_RENDERER_ENABLE)
    {
        void* window = nullptr;
        // An enable counts only after a disable, and m_disabled starts out false. If the window
        // parameter is missing, the message is ignored and rendering stays disabled.
        if (m_disabled && m_messenger->GetMsgParamPtr(message, 0, window))
        {
            m_disabled = false;
            switchRendering(true, reinterpret_cast<uintptr_t>(window));
        }
    }
    else if (id == KLY_MID_KLY_RENDERER_DISABLE)
    {
        // The answer's slot is taken before any disable goes out, so that a
        // 518 never leaves before the disables it answers ran. Without it
        // the 517 is refused, nothing posted: its 518 goes with the last
        // queued answer, which needs no memory, and at once only when
        // nothing is outstanding.
        if (!m_disabledAnswers.tryReserve(m_disabledAnswers.size() + 1))
        {
            errorReport("Out of memory - cannot switch rendering");
            if (m_disabledAnswers.size() != 0)
                ++m_disabledAnswers.back().count;
            else
                send(KLY_MID_KLY_RENDERER_DISABLED);
            return;
        }
        // A repeated disable posts no switches but still gets its answer below.
        if (!m_disabled)
        {
            m_disabled = true;
            switchRendering(false, 0);
        }
        answerDisable();
    }
    if (id == KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION && m_names.fontCacheMessage)
    {
        uint16_t width = 0, height = 0;
        uint32_t count = 0;
        // The three parameters are taken together or not at all; if one is missing, the old sizes
        // stay.
        if (!m_messenger->GetMsgParamUInt16(message, 0, width) || !m_messenger->GetMsgParamUInt16(message, 1, height) ||
            !m_messenger->GetMsgParamUInt32(message, 2, count))
        {
            traceText(KLY_ZORV_Warning, TraceLevelWarning,
                      "[RendererPlugin] font cache configuration without its three parameters: ignored\n");
            return;
        }
        infoReport(m_names.configSender, kly::container::String("Received font cache config"));
        // Width and height are raised to at least 128 and the count to at least 1, so 64 by 300
        // with count 0 becomes 128 by 300 with count 1.
        m_glyphCache.width = width > 128 ? width : 128;
        m_glyphCache.height = height > 128 ? height : 128;
        m_glyphCache.count = count > 1 ? count : 1;
    }
    else if (id == KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION)
    {
        uint32_t display = 0, bytes = 0;
        if (!m_messenger->GetMsgParamUInt32(message, 0, display) || !m_messenger->GetMsgParamUInt32(message, 1, bytes))
            return;
        // A second message for the same display overwrites the first. Display 0 is the entry
        // resourceCacheSizeFor falls back on. The map is read when a scene is announced, so the
        // message should come before the scene.
        uint32_t* slot = m_resourceCacheSizes.findOrInsert(display);
        if (slot == nullptr)
            return;
        *slot = bytes;
        kly::container::String text = numberText(m_names.cacheReportText, display);
        text.append(numberText(" size: ", bytes));
        infoReport(m_names.configSender, text);
    }
    else if (id == KLY_MID_KLY_RENDERER_DISPLAY)
    {
        uint32_t display = 0;
        void* pointer = nullptr;
        // Entries are only added, never replaced; nativeDisplayFor lets the last one for a display
        // win. Without room the pointer is dropped.
        if (m_messenger->GetMsgParamUInt32(message, 0, display) && m_messenger->GetMsgParamPtr(message, 1, pointer))
            m_displayPointers.tryAppend(DisplayPointer{display, pointer});
        if (m_names.traceDisplayMessage)
            traceText(KLY_ZORV_Init, TraceLevelInfo,
                  "[ZORVOpenGLES20OBXInit::HandleMessage] received KLY_MID_KLY_RENDERER_DISPLAY");
    }
}

// --- interfaces and scenes --------------------------------------------------------

void RendererReceiver::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    // Interfaces with another token are ignored, since the static casts below depend on the object
    // being of the type its id names.
    if (object == nullptr || token != KLY_INTERFACE_TOKEN)
        return;
    switch (id)
    {
    case KLY_IID_MODEL_CONTEXT:
        m_modelEvents = static_cast<KlyModelContext*>(object)->getEventSystem();
        break;
    case KLY_IID_REMOTE_FRAMEBUFFER:
        // The first remote framebuffer is kept and later ones are ignored. Records made before it
        // arrived get it here, later ones in createScene.
        if (m_remote == nullptr)
        {
            m_remote = static_cast<KlyRemoteFramebuffer*>(object);
            for (RendererInfo* info = m_head; info != nullptr; info = info->next)
                info->remote = m_remote;
        }
        break;
    case KLY_IID_RENDERER_DISPLAY_FACTORY:
        m_displayFactory = static_cast<KlyRendererDisplayFactory*>(object);
        break;
    case KLY_IID_VISUAL_SCENE:
        // The scene is handled at once with what has arrived so far. If the factory or the
        // configurations are still missing, it is reported and not tried again when they come.
        createScene(static_cast<KlySceneRoot*>(object));
        break;
    case KLY_IID_SCENE_CONFIGURATION_MAP:
        m_sceneConfigurations = static_cast<KlySceneConfigurationMap*>(object);
        break;
    default:
        break;
    }
}

// Looks for the scene's own size, then for the entry of display 0, then takes the default. With
// 100 stored for 3 and 800 for 0, scene 3 gets 100 and scene 5 gets 800.
uint32_t RendererReceiver::resourceCacheSizeFor(uint32_t sceneId) const
{
    uint32_t const* own = m_resourceCacheSizes.find(sceneId);
    if (own != nullptr)
        return *own;
    uint32_t const* all = m_resourceCacheSizes.find(0);
    return all != nullptr ? *all : m_names.defaultCacheSize;
}

void* RendererReceiver::nativeDisplayFor(uint32_t sceneId) const
{
    // The search runs on after a hit, so the newest pointer for the display is returned, or null
    // when there is none.
    void* found = nullptr;
    for (DisplayPointer const& d : m_displayPointers)
        if (d.displayId == sceneId)
            found = d.pointer;
    return found;
}

RendererConfig RendererReceiver::readRendererConfig(KlySceneRoot* scene, VisualSceneProperties const& p,
                                                    KlySceneConfiguration const& record) const
{
    typedef VisualSceneProperties V;
    RendererConfig c = {};
    // The configuration record wins over the widget's property, and that over 0. The config keeps
    // 16 bits, so position and size must lie between -32768 and 32767.
    c.x = static_cast<int16_t>(record.getInt32("x", p.readInt(scene, V::kX, 0)));
    c.y = static_cast<int16_t>(record.getInt32("y", p.readInt(scene, V::kY, 0)));
    c.width = static_cast<int16_t>(record.getInt32("width", p.readInt(scene, V::kWidth, 0)));
    c.height = static_cast<int16_t>(record.getInt32("height", p.readInt(scene, V::kHeight, 0)));
    uint32_t flags = 0;
    if (record.getBool("enableRemoteFramebuffer", false))
        flags |= kWindowEnableRemoteFramebuffer;
    // The frame setting is read only when the window is shown; showWindowFrame alone sets no flag.
    if (record.getBool("showWindow", false))
    {
        flags |= kWindowShow;
        if (record.getBool("showWindowFrame", false))
            flags |= kWindowShowFrame;
    }
    if (record.getBool("disableVSync", false))
        flags |= kWindowDisableVSync;
    if (record.getBool("swapThread", false))
        flags |= kWindowSwapThread;
    c.windowFlags = flags;
    c.showFPS = static_cast<uint32_t>(record.getInt32("showFPS", 0));
    c.maxFPS = record.getInt32("maxFPS", 0);
    c.multisampling = static_cast<uint32_t>(record.getInt32("multisampling", 2));
    c.windowCaption = record.getText("windowCaption", "");
    c.projectName = record.getText("projectName", "");
    c.colorMode = static_cast<uint32_t>(record.getInt32("colorMode", 0));
    c.hwLayerId = static_cast<uint32_t>(record.getInt32("hwLayerId", 0));
    c.editModeActive = record.getBool("editModeActive", false) ? 1 : 0;
    // The id comes from the widget and not from the record, because createScene has already
    // written the merged id there. The two lookups below depend on it, so that write has to come
    // first.
    c.sceneId = static_cast<uint32_t>(p.readInt(scene, V::kSceneId, 0));
    c.nativeDisplay = nativeDisplayFor(c.sceneId);
    c.resourceCacheSize = resourceCacheSizeFor(c.sceneId);
    // This method is const but the failure function needs a receiver it can send from, hence the
    // cast. The pointer is handed back to onCriticalFailure, so the receiver has to outlive the
    // renderers.
    c.failureContext = const_cast<RendererReceiver*>(this);
    c.failureFunction = &RendererReceiver::onCriticalFailure;
    // This points at the receiver's own sizes, which a font cache message changes later; the
    // record's startGlyphCache is the fixed copy for a start.
    c.glyphCache = &m_glyphCache;
    return c;
}

void RendererReceiver::createScene(KlySceneRoot* scene)
{
    // The three checks come before the scene or its widget is touched, so a scene refused here is
    // left unchanged.
    if (m_displayFactory == nullptr)
    {
        errorReport("No KlyRendererDisplayFactory received - cannot create renderer");
        return;
    }
    if (m_mainWorkLoop == nullptr)
    {
        errorReport("No KlyMainWorkLoop received - cannot create renderer");
        return;
    }
    if (m_sceneConfigurations == nullptr)
    {
        errorReport("No SceneConfigurationMap received - cannot create renderer");
        return;
    }
    VisualSceneProperties properties;
    properties.resolve(scene);
    kly::container::String name;
    properties.readText(scene, VisualSceneProperties::kName, name);
    // A name that could not be read is empty, and the lookup then runs with the empty text.
    KlySceneConfiguration* record = m_sceneConfigurations->findScene(name.getUTF8());
    if (record == nullptr)
    {
        char text[128];
        snprintf(text, sizeof text, "No scene configuration available for scene '%p' - cannot create renderer",
                 static_cast<void*>(scene));
        errorReport(text);
        return;
    }
    char const* renderer = record->getText("renderer", nullptr);
    // Not an error: the configuration names no renderer or a different one, so this receiver
    // leaves the scene alone without a report.
    if (renderer == nullptr || strcmp(renderer, m_names.renderer) != 0)
        return;
    scene->setConfiguration(record);
    int32_t sceneId = properties.readInt(scene, VisualSceneProperties::kSceneId, 0);
    // The configured id wins and the widget's own is the fallback. With 4 in the record and 2 in
    // the widget, 4 is written back, and readRendererConfig then picks up 4.
    sceneId = record->getInt32("sceneId", sceneId);
    properties.writeInt(scene, VisualSceneProperties::kSceneId, sceneId);

    void* block = KlyMemoryManager::allocMem(sizeof(RendererInfo));
    if (block == nullptr)
    {
        errorReport("Out of memory - cannot create renderer");
        return;
    }
    RendererInfo* info = new (block) RendererInfo();
    info->scene = scene;
    info->mainWorkLoop = m_mainWorkLoop;
    info->owner = this;
    info->config = readRendererConfig(scene, properties, *record);
    if (KLY_Renderer_Plugin.isEnabled(TraceLevelDebug))
    {
        // The renderers keep their own frame statistics; the record tells
        // which output its showFPS asks for (on the shared layer's channel
        // for every renderer).
        char text[40];
        snprintf(text, sizeof text, "[getFPS : %u", static_cast<unsigned>(info->config.showFPS));
        traceText(KLY_Renderer_Plugin, TraceLevelDebug, text);
    }
    info->sceneName = name;
    info->displayFactory = m_displayFactory;
    info->remote = m_remote;
    KlyCoreContext* context = contextOf(scene);
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    // This may stay null. The record is kept all the same, and the missing loop is reported when a
    // switch or the start needs it.
    info->modelWorkLoop = core != nullptr ? core->getWorkLoop() : nullptr;
    // The tasks are members of the record and lead back to it, so the record must not move or be
    // freed while one is queued.
    for (int k = 0; k < RendererInfo::kTaskCount; ++k)
    {
        info->tasks[k].info = info;
        info->tasks[k].kind = static_cast<RendererInfo::TaskKind>(k);
    }
    // Appending at the tail keeps the records in the order of their scenes; creation, start,
    // switches and stop walk the list in that order.
    if (m_tail != nullptr)
        m_tail->next = info;
    else
        m_head = info;
    m_tail = info;
    if (m_pastCreation)
        traceText(KLY_Renderer, TraceLevelWarning,
                  "[RendererPlugin] a scene was announced after the renderers were created: it is drawn from the "
                  "next start on\n");
    sendRendererState(1);
}

// --- run levels and tasks ---------------------------------------------------------

uint16_t RendererReceiver::HandleRunlevel(uint16_t level, int8_t direction)
{
    // Returns the next level this receiver has work at. Going up, 100 gives 754, 754 gives 755,
    // and anything above comes back unchanged. Going down, 900 gives 755, 755 gives 754, and 754
    // and below come back unchanged.
    takeRefusedCompletions();
    if (direction > 0)
    {
        if (level < kRunLevelCreate)
            return kRunLevelCreate;
        if (level == kRunLevelCreate)
        {
            m_pastCreation = true;
            // Coming up through 754 again replaces a renderer that is still there. Without one,
            // this simply creates it.
            for (RendererInfo* info = m_head; info != nullptr; info = info->next)
                releaseRenderer(*info, RendererInfo::kReleaseRecreate);
            return kRunLevelStart;
        }
        if (level == kRunLevelStart)
        {
            for (RendererInfo* info = m_head; info != nullptr; info = info->next)
            {
                // The start takes the settings of this moment: a 519 while it
                // runs changes only the plug-in's.
                info->startGlyphCache = m_glyphCache;
                // The lock goes with a posted start only, so that every lock
                // has its unlock.
                bool posted = info->renderer != nullptr && info->modelWorkLoop != nullptr &&
                              info->modelWorkLoop->PerformTask(&info->tasks[RendererInfo::kStart], kTaskPriority);
                if (posted)
                {
                    send(KLY_MID_RUN_RUNLEVEL_LOCK);
                    continue;
                }
                // A failed start asks for the shutdown but does not end the loop, so the remaining
                // records still get their start and their lock.
                errorReport(info->renderer == nullptr ? "No renderer for the scene - cannot start rendering"
                                                      : "No model work loop for the scene - cannot start rendering");
                send(KLY_MID_LOADER_RUN_FAILED);
                send(KLY_MID_RUN_SHUTDOWN);
            }
            return kRunLevelStart;
        }
        return level;
    }
    if (direction < 0)
    {
        if (level > kRunLevelStart)
            return kRunLevelStart;
        if (level == kRunLevelStart)
        {
            for (RendererInfo* info = m_head; info != nullptr; info = info->next)
            {
                // As with the start, only a posted stop takes a lock, which its kStopped task
                // gives back. Records without a renderer have nothing to stop.
                if (info->renderer != nullptr && info->modelWorkLoop != nullptr &&
                    info->modelWorkLoop->PerformTask(&info->tasks[RendererInfo::kStop], kTaskPriority))
                    send(KLY_MID_RUN_RUNLEVEL_LOCK);
            }
            return kRunLevelCreate;
        }
        if (level == kRunLevelCreate)
        {
            // The renderers go one level below the stop, whose locks hold the run level at 755
            // until the shutdown tasks have completed.
            for (RendererInfo* info = m_head; info != nullptr; info = info->next)
                releaseRenderer(*info, RendererInfo::kReleaseDelete);
            return kRunLevelCreate;
        }
        return level;
    }
    return level;
}

// Runs for every renderer created, so after a recreate the new pointer is announced as well.
void RendererReceiver::publishRenderer(RendererInfo& info)
{
    if (m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_RENDERER, 0, KLY_IVERSION_RENDERER, info.renderer);
}

void RendererReceiver::runTask(RendererInfo& info, RendererInfo::TaskKind kind)
{
    // The tasks that run on the main work loop take the completions it
    // refused before, like its messages and run levels.
    if (kind == RendererInfo::kStarted || kind == RendererInfo::kStopped || kind == RendererInfo::kSwitched ||
        kind == RendererInfo::kDisabled)
        takeRefusedCompletions();
    // kStart, kStop, kRenew and kDisable run on the model work loop and call the renderer; the
    // other four run on the main work loop and do the bookkeeping. Keep that split, as the
    // counters have no lock.
    switch (kind)
    {
    case RendererInfo::kStart:
        // The result is stored in the record for the kStarted task, which is posted only after it
        // has been written.
        info.started = info.renderer != nullptr && info.renderer->start(info.modelWorkLoop, info.startGlyphCache);
        if (info.mainWorkLoop != nullptr)
            info.mainWorkLoop->PerformTask(&info.tasks[RendererInfo::kStarted], kTaskPriority);
        break;
    case RendererInfo::kStarted:
        if (!info.started)
            requestShutdown(true);
        // The unlock goes out after a failed start too, otherwise the lock would hold up the
        // shutdown just requested.
        send(KLY_MID_RUN_RUNLEVEL_UNLOCK);
        break;
    case RendererInfo::kStop:
        // Only the shutdown happens here, on the loop the renderer was started with. Its deletion
        // follows at run level 754.
        if (info.renderer != nullptr)
            info.renderer->shutdown();
        if (info.mainWorkLoop != nullptr)
            info.mainWorkLoop->PerformTask(&info.tasks[RendererInfo::kStopped], kTaskPriority);
        break;
    case RendererInfo::kStopped:
        send(KLY_MID_RUN_RUNLEVEL_UNLOCK);
        break;
    case RendererInfo::kRenew:
    case RendererInfo::kDisable:
    {
        if (kind == RendererInfo::kRenew)
        {
            // This renew's own window: the renews of a record run in
            // posting order.
            uintptr_t window = 0;
            // The flag tells an empty queue from a window whose value is 0, which is still passed
            // on to renew.
            bool have = false;
            {
                KlyUserspaceMutexLock lock(info.switchLock);
                if (!info.renewWindows.empty())
                {
                    window = info.renewWindows[0];
                    info.renewWindows.removeAt(0);
                    have = true;
                }
            }
            if (have && info.renderer != nullptr)
                info.renderer->renew(window);
        }
        else if (info.renderer != nullptr)
            info.renderer->disable();
        // Back on the main work loop; a disable's own task, so that a renew
        // queued behind it does not share it. A refused completion is only
        // counted here: answers and counters are the main work loop's.
        RendererInfo::TaskKind const done = kind == RendererInfo::kRenew ? RendererInfo::kSwitched : RendererInfo::kDisabled;
        if (info.mainWorkLoop == nullptr || !info.mainWorkLoop->PerformTask(&info.tasks[done], kTaskPriority))
        {
            if (done == RendererInfo::kDisabled)
                info.refusedDisables.increment();
            else
                info.refusedRenews.increment();
        }
        break;
    }
    case RendererInfo::kSwitched:
        switchDone();
        switchCompleted(info);
        break;
    case RendererInfo::kDisabled:
        // The order matters: the disable answers leave first, then the state, and last
        // switchCompleted, which may delete the renderer and unlock the run level.
        disableRan(info);
        switchDone();
        switchCompleted(info);
        break;
    default:
        break;
    }
}

// --- sub-plug-ins -----------------------------------------------------------------

uint32_t RendererPlugin::getInterfaceVersion()
{
    return KLY_PLUGIN_INTERFACE_VERSION;
}

uint32_t RendererPlugin::getInterfaceToken()
{
    return KLY_INTERFACE_TOKEN;
}

void RendererPlugin::setInterface(uint32_t id, uint32_t token, void* object)
{
    // The first loader is kept and others are ignored until shutdown clears it.
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

bool RendererPlugin::initialize()
{
    // setInterface must have delivered the loader before; without it nothing is attached.
    if (m_loader == nullptr)
        return false;
    m_receiver.attach(m_loader);
    return true;
}

void RendererPlugin::shutdown()
{
    // The receiver detaches first, while the loader and its messenger can still be used.
    m_receiver.detach();
    m_loader = nullptr;
}

unsigned ExternalTextureIdTracker::Records::measure(KlyResourceDataRef)
{
    // The handed reference goes with the argument.
    return 0;
}

void ExternalTextureIdTracker::Records::record(uint16_t const* id, char const* name)
{
    if (id == nullptr || name == nullptr)
        return;
    // Only these two exact names are collected. An id recorded twice is listed twice, and one that
    // finds no room is dropped.
    if (strcmp(name, "opengl_texture_id") != 0 && strcmp(name, "directx_texture_id") != 0)
        return;
    KlyUserspaceMutexLock lock(m_mutex);
    m_ids.tryAppend(*id);
}

ExternalTextureIdTracker::Records::~Records() {}

// Hands out a copy made under the lock, so the caller can walk it while record goes on adding. An
// entry that cannot be copied for lack of memory is left out.
kly::memory::GrowArray<uint16_t> ExternalTextureIdTracker::Records::ids() const
{
    KlyUserspaceMutexLock lock(m_mutex);
    kly::memory::GrowArray<uint16_t> copy;
    for (uint16_t id : m_ids)
        copy.tryAppend(id);
    return copy;
}

uint16_t ExternalTextureIdTracker::HandleRunlevel(uint16_t level, int8_t direction)
{
    // Only the way up from level 0 gives another level, 1; every other call returns the level it
    // was given.
    return direction > 0 && level == 0 ? 1 : level;
}

void ExternalTextureIdTracker::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    if (id != KLY_IID_MODEL_RESOURCER || token != KLY_INTERFACE_TOKEN || object == nullptr)
        return;
    // The resourcer gets a pointer to the member m_records, so the tracker has to live as long as
    // the resourcer may call it.
    static_cast<KlyResourcer*>(object)->registerInterface(static_cast<KlyResourceSizeMeasure*>(&m_records),
                                                         KLY_LOADER_EXTERNAL_TEXTURE, KLY_INTERFACE_TOKEN);
}

} // namespace zorv
