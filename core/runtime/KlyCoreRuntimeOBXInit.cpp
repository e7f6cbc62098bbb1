/*
 * Turns messages, published interfaces and run levels into running core runtimes, with one
 * CoreComponents record for each load message. The loader pointer has to arrive through
 * setInterface before initialize, which then subscribes to the messenger. From there HandleMessage
 * fills the records with integrators, datapool and model files, while HandleInterface collects the
 * type manager, widget libraries, view factories and scene configuration. HandleRunlevel uses
 * both: going up it builds, creates and starts, going down it undoes this in reverse. What a step
 * needs must therefore have arrived before its run level.
 */
#include "KlyCoreRuntimeOBXInit.h"

#include <new>

#include "CoreComponents.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContextImpl.h"
#include "KlyCoreRuntime.h"
#include "KlyResourcerImpl.h"
#include "KlyOpcodes.h"
#include "KlyResourceTrace.h"
#include "KlyScriptTraceFlag.h"
#include "KlyViewFactory.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "report/KlyReport.h"
#include "trace/KlyProgramState.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace {

// Supplies the message name for the traces. An id without a case gives an empty text, so a message
// newly reported through traceError needs its own case here.
char const* messageName(uint32_t id)
{
    switch (id)
    {
    case KLY_MID_KLY_CORE_LOAD_MODEL: return "KLY_MID_KLY_CORE_LOAD_MODEL";
    case KLY_MID_KLY_CORE_CREATE_CORE: return "KLY_MID_KLY_CORE_CREATE_CORE";
    case KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP: return "KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP";
    case KLY_MID_KLY_CORE_CREATE_CORE_HOOK_OBX_WORKLOOP: return "KLY_MID_KLY_CORE_CREATE_CORE_HOOK_OBX_WORKLOOP";
    case KLY_MID_KLY_ENABLE_STATE_MACHINE: return "KLY_MID_KLY_ENABLE_STATE_MACHINE";
    default: return "";
    }
}

// The subscribed core messages, in subscription order.
uint32_t const g_subscribed[] = {300, 303, 304, 306, 312, 308, 309, 310, 311, 318, 320, 321};
// Unsubscription order.
uint32_t const g_unsubscribed[] = {311, 308, 309, 310, 312, 306, 304, 303, 300, 318, 320, 321};

void reportError(kly::container::String const& text)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyCoreRuntime");
    r.text.append(text);
}

} // namespace

// An object made here has to go back through destroy, because kly_newPluginObject and
// kly_deletePluginObject belong together. The arguments are not used.
KlyPlugin* KlyCoreRuntimeOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyCoreRuntimeOBXInit>();
}

void KlyCoreRuntimeOBXInit::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<KlyCoreRuntimeOBXInit>(plugin);
}

KlyCoreRuntimeOBXInit::KlyCoreRuntimeOBXInit()
    : m_messenger(nullptr)
    , m_loader(nullptr)
    , m_typeManager(nullptr)
    , m_mainLoop(nullptr)
    , m_sceneConfiguration(nullptr)
{
}

// Frees the records when the last downward step of HandleRunlevel was not reached; after a full
// descent the list is already empty.
KlyCoreRuntimeOBXInit::~KlyCoreRuntimeOBXInit()
{
    clearModels();
}

// The first loader is kept: further calls change nothing while m_loader is set. shutdown sets it
// back to null, after which a loader is accepted again.
void KlyCoreRuntimeOBXInit::setInterface(uint32_t id, uint32_t token, void* object)
{
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

// Only a missing loader makes this fail. Without a messenger or task performer it still returns
// true and leaves m_messenger or m_mainLoop null, which is why HandleMessage, endRun, buildModels
// and createCores test m_messenger themselves.
bool KlyCoreRuntimeOBXInit::initialize()
{
    if (m_loader == nullptr)
        return false;
    m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        for (uint32_t id : g_subscribed)
            m_messenger->SubscribeMsg(id, this);
    }
    KlyTaskPerformer* performer =
        static_cast<KlyTaskPerformer*>(m_loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
    if (performer != nullptr)
    {
        m_mainLoop = performer->GetMainWorkLoop();
        dumpOpcodeTable();
    }
    return true;
}

// The unsubscribing needs m_messenger, so the pointer is cleared last; from then on HandleMessage
// and endRun return at once. The model records are left alone here and are freed by clearModels.
void KlyCoreRuntimeOBXInit::shutdown()
{
    if (m_messenger != nullptr)
    {
        for (uint32_t id : g_unsubscribed)
            m_messenger->UnsubscribeMsg(id, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    m_messenger = nullptr;
    m_loader = nullptr;
}

// Searches in load order, so of two records with the same id the earlier one is returned. An
// unknown id gives null without any report; modelOrEnd is the variant that treats this as fatal.
CoreComponents* KlyCoreRuntimeOBXInit::findModel(uint32_t modelId) const
{
    for (CoreComponents* m : m_models)
        if (m->getModelId() == modelId)
            return m;
    return nullptr;
}

// Publishes the failure message before the shutdown message. It returns normally and does not stop
// the caller, which has to leave its own work afterwards.
void KlyCoreRuntimeOBXInit::endRun()
{
    if (m_messenger == nullptr)
        return;
    uint32_t const ids[] = {KLY_MID_LOADER_RUN_FAILED, KLY_MID_RUN_SHUTDOWN};
    for (uint32_t id : ids)
    {
        KlyMsgHandle h = m_messenger->CreateMsg(id, 0);
        // If one message cannot be created, it is skipped and the other is still published. The
        // handle is destroyed only after publishing, since PublishMsg needs it.
        if (h.isValid())
        {
            m_messenger->PublishMsg(h);
            m_messenger->DestroyMsg(h);
        }
    }
}

// When this returns null, the error has been traced and reported and endRun has been called, so
// the caller only has to return. For model 7 the report reads "Could not find model:7".
CoreComponents* KlyCoreRuntimeOBXInit::modelOrEnd(uint32_t modelId)
{
    CoreComponents* model = findModel(modelId);
    if (model != nullptr)
        return model;
    klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelError, "Could not find model:", modelId);
    kly::container::String text;
    text.appendUTF8("Could not find model:");
    text.append(modelId);
    reportError(text);
    endRun();
    return nullptr;
}

void KlyCoreRuntimeOBXInit::traceError(char const* name)
{
    klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelError, "Error receiving ", name);
}

void KlyCoreRuntimeOBXInit::HandleMessage(KlyMsgHandle message)
{
    uint32_t id = 0;
    // handle dereferences m_messenger without a test of its own and relies on this one.
    if (m_messenger == nullptr || !m_messenger->GetMsgId(message, id))
        return;
    if (id >= KLY_MID_KLY_CORE_LOAD_MODEL && id <= KLY_MID_KLY_CORE_DISABLE_SCRIPT_TRACE)
        handle(id, message);
}

// Each case reads its parameters by position and gives up before it touches a record when a
// required one is missing. Such a message is dropped, with or without a trace, and the run goes
// on; an id that matches no record ends the run through modelOrEnd instead.
void KlyCoreRuntimeOBXInit::handle(uint32_t id, KlyMsgHandle message)
{
    KlyMessenger& m = *m_messenger;
    uint32_t model = 0;
    uint8_t user = 0, host = 0;
    void* pointer = nullptr;
    switch (id)
    {
    case KLY_MID_KLY_CORE_LOAD_MODEL:
    {
        if (!m.GetMsgParamUInt32(message, 0, model))
            return traceError(messageName(id));
        klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelInfo, "Message KLY_MID_KLY_CORE_CREATE_MODEL ", model);
        // A repeated id is only warned about, and a second record is still added. Two load
        // messages for model 3 leave two records: integrators and datapool files go to the first,
        // yet the run level steps walk over both.
        if (findModel(model) != nullptr)
            klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelWarning, "Model ", model,
                          " is loaded already; later messages reach the first record");
        CoreComponents* record = CoreComponents::create(model);
        // m_models is what owns the records, so one that cannot be appended is destroyed on the
        // spot. The run is not ended here; a later message for this id does that if no earlier
        // record carries it.
        if (record == nullptr || !m_models.tryAppend(record))
        {
            CoreComponents::destroy(record);
            klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelError, "Could not create model:", model);
        }
        return;
    }
    case KLY_MID_KLY_CORE_CREATE_CORE:
    case KLY_MID_KLY_CORE_CREATE_CORE_HOOK_OBX_WORKLOOP:
    case KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP:
    {
        // Only this id carries a host in parameter 2. For the other two the short-circuit below
        // skips that read, so parameters 0 and 1 are enough for them.
        bool hook = id == KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP;
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamUInt8(message, 1, user) ||
            (hook && !m.GetMsgParamUInt8(message, 2, host)))
            return traceError(messageName(id));
        klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelInfo, "Message ", messageName(id), " ( model: ", model,
                      " user: ", static_cast<unsigned>(user), " )");
        CoreComponents* record = modelOrEnd(model);
        if (record == nullptr)
            return;
        // The id decides where the integrator is attached: by user alone, behind the given host,
        // or on m_mainLoop, which is null if initialize found no task performer.
        if (id == KLY_MID_KLY_CORE_CREATE_CORE)
            record->addIntegrator(user);
        else if (hook)
            record->addIntegratorBehindHost(user, host);
        else
            record->addIntegratorOnMainLoop(user, m_mainLoop);
        return;
    }
    case KLY_MID_KLY_CORE_DATAPOOL_DECLARATION:
    {
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamPtr(message, 1, pointer))
            return;
        CoreComponents* record = modelOrEnd(model);
        if (record == nullptr)
            return;
        // Both failures below finish this one text. For model 7 it ends either as "(model:7)
        // because the type manager is not available." or as "(model:7).".
        kly::container::String text;
        text.appendUTF8("Could not load the datapool BDF (model:");
        text.append(model);
        // The type manager comes in through HandleInterface and must have been published before
        // this message. The declaration is not kept for a later attempt; the run ends.
        if (m_typeManager == nullptr)
        {
            text.appendUTF8(") because the type manager is not available.");
            if (KLY_CoreRuntime_OBXInit.isEnabled(TraceLevelError))
                kly::tracing::TraceServer::trace(KLY_CoreRuntime_OBXInit, TraceLevelError, text);
            reportError(text);
            endRun();
            return;
        }
        if (!record->loadDeclaration(static_cast<char const*>(pointer), m_typeManager))
        {
            text.appendUTF8(").");
            reportError(text);
            endRun();
        }
        return;
    }
    case KLY_MID_KLY_CORE_DATAPOOL_VALUES:
    {
        void* pattern = nullptr;
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamPtr(message, 1, pointer))
            return;
        // The pattern is optional: a missing or null parameter 2 selects "*.bvf". The const_cast
        // only lets the literal share the void* variable, which is read as const char* below.
        if (!m.GetMsgParamPtr(message, 2, pattern) || pattern == nullptr)
            pattern = const_cast<char*>("*.bvf");
        CoreComponents* record = modelOrEnd(model);
        if (record != nullptr)
            record->loadValues(static_cast<char const*>(pointer), static_cast<char const*>(pattern));
        return;
    }
    case KLY_MID_KLY_CORE_DATAPOOL_PARTITION:
    {
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamUInt8(message, 1, user) ||
            !m.GetMsgParamPtr(message, 2, pointer))
            return;
        CoreComponents* record = modelOrEnd(model);
        if (record != nullptr)
            record->loadPartition(user, static_cast<char const*>(pointer));
        return;
    }
    case KLY_MID_KLY_CORE_STATEMACHINE_MODEL:
    case KLY_MID_KLY_CORE_RESOURCE_MODEL:
    {
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamPtr(message, 1, pointer))
            return;
        CoreComponents* record = modelOrEnd(model);
        if (record == nullptr)
            return;
        char const* path = static_cast<char const*>(pointer);
        // Both messages have the same layout and differ only in the load call. A failed load ends
        // the run, and no report text is written at this point.
        bool ok = id == KLY_MID_KLY_CORE_STATEMACHINE_MODEL ? record->loadStateMachineModel(path)
                                                             : record->loadResourceModel(path);
        if (!ok)
            endRun();
        return;
    }
    case KLY_MID_KLY_CORE_DEBUG_DATABASE:
    {
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamPtr(message, 1, pointer))
            return;
        klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelInfo, "using debug database ",
                      pointer != nullptr ? static_cast<char const*>(pointer) : "");
        CoreComponents* record = modelOrEnd(model);
        if (record != nullptr)
            record->openDebugDatabase(static_cast<char const*>(pointer));
        return;
    }
    case KLY_MID_KLY_ENABLE_STATE_MACHINE:
    {
        // The name is traced and handed on as a string, so a null pointer counts as a missing
        // parameter.
        if (!m.GetMsgParamUInt32(message, 0, model) || !m.GetMsgParamPtr(message, 1, pointer) || pointer == nullptr)
            return traceError(messageName(id));
        char const* name = static_cast<char const*>(pointer);
        klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelInfo, "Message KLY_MID_KLY_ENABLE_STATE_MACHINE ( model: ",
                      model, " state machine: ", name, " )");
        CoreComponents* record = modelOrEnd(model);
        if (record != nullptr)
            record->enableStateMachine(name);
        return;
    }
    // Reads no parameter and looks up no model, so it also works before the first load message.
    case KLY_MID_KLY_CORE_DISABLE_SCRIPT_TRACE:
        kly_disableScriptTrace();
        return;
    default:
        return;
    }
}

// Uses the libraries and the type manager known at this moment. A library that arrives later is
// stored but not registered with models already built.
void KlyCoreRuntimeOBXInit::buildModels()
{
    for (CoreComponents* record : m_models)
    {
        // A model that fails to build is neither given libraries nor published, but it stays in
        // the list and the remaining models are still built.
        if (!record->build())
            continue;
        for (KlyWidgetLibrary* library : m_libraries)
            record->registerDescriptors(library);
        if (m_typeManager != nullptr)
            record->setTypeManager(m_typeManager);
        if (m_messenger != nullptr)
        {
            // Receivers get a plain void* and cast it straight to the interface type, as
            // HandleInterface does, so the pointer must have exactly that type before it is passed
            // on.
            m_messenger->PublishInterface(KLY_IID_MODEL_CONTEXT, KLY_INTERFACE_TOKEN, KLY_IVERSION_MODEL_CONTEXT,
                                          static_cast<KlyModelContext*>(record->getModelContext()));
            m_messenger->PublishInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN, KLY_IVERSION_MODEL_CONTEXT,
                                          static_cast<KlyResourcer*>(record->getResourcer()));
        }
    }
}

// Needs the type manager and the messenger by now. If either is missing, no model gets cores, and
// only models that have integrators produce a report, since the others had nothing to create.
void KlyCoreRuntimeOBXInit::createCores()
{
    for (CoreComponents* record : m_models)
    {
        if (record->getState() != CoreComponents::Built)
            continue;
        if (m_typeManager == nullptr || m_messenger == nullptr)
        {
            if (record->getIntegratorCount() != 0)
            {
                kly::container::String text;
                text.appendUTF8("Could not create the core runtimes (model:");
                text.append(record->getModelId());
                text.appendUTF8(") because the type manager is not available.");
                reportError(text);
            }
            continue;
        }
        // The main loop and the scene configuration may both be null here. The loop below skips
        // each index for which getCore returns null.
        record->createCores(m_messenger, m_mainLoop, m_typeManager, m_sceneConfiguration);
        // Every core of the model finds the model's resourcer in its registry.
        for (unsigned i = 0; i < record->getIntegratorCount(); ++i)
            if (KlyCoreRuntime* core = record->getCore(i))
                core->registerInterface(static_cast<KlyResourcer*>(record->getResourcer()), KLY_IID_MODEL_RESOURCER,
                                        KLY_INTERFACE_TOKEN);
    }
}

void KlyCoreRuntimeOBXInit::clearModels()
{
    for (CoreComponents* record : m_models)
        CoreComponents::destroy(record);
    m_models.clear();
}

// Does the work of the given level and returns the next level to visit. Up from 0 the path is 500,
// 750, 1000; down from 1000 it is 999, 750, 500, 0. A level in between moves to the next step in
// its direction without work: 600 becomes 750 going up and 500 going down.
uint16_t KlyCoreRuntimeOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction == 0)
        return level;
    if (direction > 0)
    {
        if (level < 500)
            return 500;
        if (level == 500)
        {
            buildModels();
            return 750;
        }
        if (level < 750)
            return 750;
        if (level == 750)
        {
            createCores();
            return 1000;
        }
        if (level < 1000)
            return 1000;
        if (level == 1000)
        {
            for (CoreComponents* record : m_models)
                record->startCores();
            return 1000;
        }
        return level;
    }
    if (level > 1000)
        return 1000;
    if (level == 1000)
    {
        for (CoreComponents* record : m_models)
            record->stopCores(m_messenger);
        return 999;
    }
    // This test must stay ahead of the one for levels above 750, which would otherwise send 999 to
    // 750 and skip the unloading.
    if (level == 999)
    {
        // Network threads that still read the datapool after this level
        // would see it unloaded; the cores have stopped by now.
        for (CoreComponents* record : m_models)
            record->unloadDatapool();
        return 750;
    }
    if (level > 750)
        return 750;
    if (level == 750)
    {
        // The cores go before the contexts, which are destroyed one step later at 500, mirroring
        // the order in which they were made.
        for (CoreComponents* record : m_models)
            record->destroyCores();
        return 500;
    }
    if (level > 500)
        return 500;
    if (level == 500)
    {
        for (CoreComponents* record : m_models)
            record->destroyContext();
        return 0;
    }
    if (level > 0)
        return 0;
    // Reached only at level 0, when the steps above have already taken down cores and contexts.
    clearModels();
    return 0;
}

void KlyCoreRuntimeOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    (void)version;
    if (token != KLY_INTERFACE_TOKEN)
        return;
    switch (id)
    {
    case KLY_IID_TYPE_MANAGER:
        // A null object is ignored, so a type manager once received stays. One that arrives
        // between levels 500 and 750 misses setTypeManager in buildModels but is still passed to
        // createCores.
        if (object != nullptr)
            m_typeManager = static_cast<KlyTypeManager*>(object);
        return;
    case KLY_IID_VIEW_FACTORY:
    {
        if (object == nullptr)
            return;
        KlyViewFactory* factory = static_cast<KlyViewFactory*>(object);
        // A factory whose model has no record ends the run, so the load message must come before
        // the factory is published.
        CoreComponents* record = modelOrEnd(factory->getModelId());
        if (record == nullptr)
            return;
        if (record->getModelContext() != nullptr)
            klyres::trace(KLY_CoreRuntime_OBXInit, TraceLevelWarning, "View factory of model ", record->getModelId(),
                          " arrived after the model was built; its cores do not see it");
        record->setViewFactory(factory);
        return;
    }
    case KLY_IID_WIDGET_LIBRARY:
        if (object != nullptr)
            m_libraries.tryAppend(static_cast<KlyWidgetLibrary*>(object));
        return;
    case KLY_IID_SCENE_CONFIGURATION_MAP:
        // Null is stored as well, so publishing a null object removes an earlier map.
        m_sceneConfiguration = static_cast<KlySceneConfigurationMap*>(object);
        return;
    case KLY_IID_PROGRAM_STATE_OBSERVER:
        if (object != nullptr)
            kly::tracing::TraceServer::registerProgramStateObserver(
                static_cast<kly::tracing::programstate::ProgramStateObserver*>(object));
        return;
    default:
        return;
    }
}
