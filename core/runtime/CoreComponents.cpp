/*
 * Holds what the users of one model share and takes it up and down in stages: loaded files, then
 * resourcer and context, then the integrators' cores. The load calls fill the datapool and map the
 * model files, and build makes the resourcer and context from the result. createCores, startCores
 * and stopCores each act in one value of m_state and otherwise do nothing, so calls made out of
 * order have no effect. Teardown runs the other way, with destroyCores before destroyContext,
 * because the cores are created with the context.
 */
#include "CoreComponents.h"

#include <new>

#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreRuntimeIntegrator.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContextImpl.h"
#include "KlyResourceTrace.h"
#include "KlyResourcerImpl.h"
#include "KlyStateMachineModel.h"
#include "KlyWidgetLibrary.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "messenger/KlyMessenger.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// Joins text and path into one message, so "Could not find " and "/a/b" become "Could not find
// /a/b". The callers pass the path through shown or have already checked it for null.
void reportError(char const* text, char const* path)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyCoreRuntime");
    r.text.appendUTF8(text);
    r.text.appendUTF8(path);
}

// Turns null into an empty string, so that the trace, report and path calls are handed a real
// string.
char const* shown(char const* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// The memory comes from KlyMemoryManager and the constructor runs in place, so a record must go
// back through destroy and not through delete. Returns null when the allocation fails.
CoreComponents* CoreComponents::create(uint32_t modelId)
{
    void* block = KlyMemoryManager::allocMem(sizeof(CoreComponents));
    return block != nullptr ? new (block) CoreComponents(modelId) : nullptr;
}

void CoreComponents::destroy(CoreComponents* record)
{
    if (record == nullptr)
        return;
    record->~CoreComponents();
    KlyMemoryManager::freeMem(record);
}

// m_datapool takes the addresses of m_datapoolAccess and m_debugDatabase. Both are declared before
// it in the class, so they are built earlier and destroyed later than the datapool; keep that
// order when adding members.
CoreComponents::CoreComponents(uint32_t modelId)
    : m_modelId(modelId)
    , m_state(Loaded)
    , m_datapool(&m_datapoolAccess, &m_debugDatabase)
    , m_model(nullptr)
    , m_context(nullptr)
    , m_resourcer(nullptr)
    , m_viewFactory(nullptr)
{
}

// The order matters. The cores go while m_context still exists, then the context and resourcer,
// then the integrator records. The state machine model follows the context, which was given a
// pointer to it, but goes before m_stateMachineFile, over whose bytes it was constructed.
CoreComponents::~CoreComponents()
{
    destroyCores();
    destroyContext();
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        KlyCoreRuntimeIntegrator::destroy(i);
    m_integrators.clear();
    if (m_model != nullptr)
    {
        m_model->~KlyStateMachineModel();
        KlyMemoryManager::freeMem(m_model);
    }
    // The members follow in reverse order: the folder, the debug database,
    // both mapped files, the datapool, its access object and the event
    // system.
}

bool CoreComponents::loadDeclaration(char const* path, KlyTypeManager* typeManager)
{
    // A second call keeps the first declaration and its type manager, whatever path it is given,
    // and counts as a success.
    if (m_datapool.isDeclarationLoaded())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BDF: already loaded");
        return true;
    }
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BDF: ", shown(path));
    // Set before the load, so that the type manager is in place while the declaration is read.
    m_datapool.setTypeManager(typeManager);
    return path != nullptr && m_datapool.loadDeclaration(path) == KlyDatapoolStatus::OK;
}

void CoreComponents::loadValues(char const* path, char const* pattern)
{
    if (!m_datapool.isDeclarationLoaded())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BVF: no items declared");
        return;
    }
    if (path == nullptr)
        return;
    KlyPath file(path);
    if (file.isFile())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BVF: ", path);
        m_datapool.loadValues(path);
        return;
    }
    // A path that is not a file is walked as a folder. Each match is appended to the path, and
    // matches that are not files are skipped. Without a pattern "*.bvf" applies, so a folder with
    // a.bvf and b.txt loads a.bvf alone.
    for (KlyPathRange range(file, kly::container::String(pattern != nullptr ? pattern : "*.bvf")); !range.empty();
         range.popFront())
    {
        KlyPath entry(file);
        entry += range;
        if (!entry.isFile())
            continue;
        char const* text = entry.getString().getUTF8();
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BVF: ", shown(text));
        if (text != nullptr)
            m_datapool.loadValues(text);
    }
}

// Needs declared items; without them the call is traced and dropped. A null path is traced as an
// empty one and loads nothing.
void CoreComponents::loadPartition(uint8_t fileIndex, char const* path)
{
    if (!m_datapool.hasDeclaredItems())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BPF: no items declared");
        return;
    }
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[CoreComponents] loading BPF: ", shown(path));
    if (path != nullptr)
        m_datapool.loadPartition(fileIndex, path);
}

// A file that is already mapped stays, even if another path is given, and the call returns true.
// The argument what is the trace text put before the path. With resourceModel set, the file's
// parent folder becomes m_modelFolder, which build hands to the resourcer as base path.
bool CoreComponents::mapModel(KlyRomMappedFile& file, char const* path, char const* what, bool resourceModel)
{
    if (file.isReady())
        return true;
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, what, shown(path));
    KlyPath p(shown(path));
    // Null is tested apart from p, because shown has already turned it into an empty path.
    if (path == nullptr || !p.isFile())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelError, "[CoreComponents::loadModel] Could not find ", shown(path));
        reportError("Could not find ", shown(path));
        return false;
    }
    if (resourceModel)
    {
        KlyPath folder(p);
        if (folder.toParent())
            m_modelFolder = folder;
    }
    file.open(p);
    if (!file.isReady())
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelError, "[CoreComponents::loadModel] Could not open ", path);
        reportError("Could not open ", path);
        return false;
    }
    return true;
}

// Keeps the rule that the file stays mapped only together with a reader in m_model: both failures
// after the mapping close the file again, so a later call can start afresh.
bool CoreComponents::loadStateMachineModel(char const* path)
{
    // Without this test mapModel would return true for the mapped file, and a second reader would
    // overwrite m_model without the first being freed.
    if (m_stateMachineFile.isReady())
        return true;
    if (!mapModel(m_stateMachineFile, path, "[CoreComponents] loading SM model: ", false))
        return false;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyStateMachineModel));
    if (block == nullptr)
    {
        m_stateMachineFile.close();
        return false;
    }
    m_model = new (block) KlyStateMachineModel(m_stateMachineFile.data(), m_stateMachineFile.size());
    if (!m_model->isLoaded())
    {
        // A file the reader refuses fails the load like a missing one.
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelError, "[CoreComponents::loadModel] Could not load ", path);
        reportError("Could not load ", path);
        // The reader goes before the file is closed, since it was constructed over the mapped
        // bytes.
        m_model->~KlyStateMachineModel();
        KlyMemoryManager::freeMem(m_model);
        m_model = nullptr;
        m_stateMachineFile.close();
        return false;
    }
    return true;
}

bool CoreComponents::loadResourceModel(char const* path)
{
    return mapModel(m_resourceFile, path, "[CoreComponents] loading resource model: ", true);
}

void CoreComponents::openDebugDatabase(char const* path)
{
    if (path != nullptr)
        m_debugDatabase.open(KlyPath(path));
}

// The enabled flag is set in the model reader, so loadStateMachineModel has to succeed first;
// until then the request is traced and refused.
bool CoreComponents::enableStateMachine(char const* name)
{
    if (m_model == nullptr)
    {
        klyres::trace(KLY_StateMachine_Manager, TraceLevelInfo, "Cannot enable unknown state machine: ", shown(name));
        return false;
    }
    return m_model->setStateMachineEnabled(name, true);
}

// The list owns the integrator once tryAppend succeeds. If it fails, nothing else holds the
// integrator and it is destroyed here.
bool CoreComponents::addIntegrator(uint8_t user)
{
    KlyCoreRuntimeIntegrator* i = KlyCoreRuntimeIntegrator::createOwnLoop(user);
    if (i != nullptr && m_integrators.tryAppend(i))
        return true;
    KlyCoreRuntimeIntegrator::destroy(i);
    return false;
}

// Places the hosted integrator directly behind its host, so that the reverse walk in destroyCores
// reaches it first. With users 1 and 2 in the list, adding 5 behind 1 gives 1, 5, 2; adding 6
// behind 1 then gives 1, 6, 5, 2. The host must already be in the list.
bool CoreComponents::addIntegratorBehindHost(uint8_t user, uint8_t host)
{
    for (size_t at = 0; at < m_integrators.size(); ++at)
    {
        if (m_integrators[at]->getUser() == host)
        {
            KlyCoreRuntimeIntegrator* i = KlyCoreRuntimeIntegrator::createHosted(user, m_integrators[at]);
            if (i != nullptr && m_integrators.tryInsert(at + 1, i))
                return true;
            KlyCoreRuntimeIntegrator::destroy(i);
            return false;
        }
    }
    return false;
}

bool CoreComponents::addIntegratorOnMainLoop(uint8_t user, KlyWorkLoop* mainLoop)
{
    KlyCoreRuntimeIntegrator* i = KlyCoreRuntimeIntegrator::createOnMainLoop(user, mainLoop);
    if (i != nullptr && m_integrators.tryAppend(i))
        return true;
    KlyCoreRuntimeIntegrator::destroy(i);
    return false;
}

// With a context in place it returns true and changes nothing. The datapool is initialised before
// anything is allocated, so a failure there leaves nothing to free.
bool CoreComponents::build()
{
    if (m_context != nullptr)
        return true;
    if (m_datapool.init() != KlyDatapoolStatus::OK)
        return false;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyResourcerImpl));
    if (block == nullptr)
        return false;
    // The mapped bytes and the model folder are read at this point, so loadResourceModel has to
    // come before build.
    m_resourcer = new (block) KlyResourcerImpl(m_resourceFile.data(), m_resourceFile.size());
    m_resourcer->setBasePath(m_modelFolder);
    // The pointers are taken as they stand now; a view factory set later is not handed over by
    // this call. The resourcer has to exist already, as it is one of the parts.
    KlyModelContextImpl::Parts parts = {m_modelId,  m_model,      &m_datapoolAccess, m_viewFactory,
                                        &m_eventSystem, &m_datapool, m_resourcer,      &m_debugDatabase};
    m_context = KlyModelContextImpl::create(parts);
    if (m_context == nullptr)
    {
        // A failed build frees what it made.
        destroyContext();
        return false;
    }
    m_state = Built;
    return true;
}

// Needs a successful build, as the descriptors go into the context and the resourcer. Each library
// call writes count anew, so one list is walked to its end before the next is fetched.
void CoreComponents::registerDescriptors(KlyWidgetLibrary* library)
{
    if (library == nullptr || m_context == nullptr)
        return;
    uint32_t count = 0;
    StateDescriptor const* states = library->getStateDescriptors(count);
    for (uint32_t i = 0; states != nullptr && i < count; ++i)
        m_context->registerStateDescriptor(&states[i]);
    PopupStackDescriptor const* stacks = library->getPopupStackDescriptors(count);
    for (uint32_t i = 0; stacks != nullptr && i < count; ++i)
    {
        // The functions a popup stack lists are registered along with it, in addition to the
        // library's own function list below.
        m_context->registerPopupStackDescriptor(&stacks[i]);
        for (unsigned f = 0; stacks[i].functions != nullptr && f < stacks[i].functionCount(); ++f)
            m_context->registerFunctionDescriptor(&stacks[i].functions[f]);
    }
    FunctionDescriptor const* functions = library->getFunctionDescriptors(count);
    for (uint32_t i = 0; functions != nullptr && i < count; ++i)
        m_context->registerFunctionDescriptor(&functions[i]);
    KlyResourceDescriptor const* resources = library->getResourceDescriptors(count);
    for (uint32_t i = 0; resources != nullptr && i < count && m_resourcer != nullptr; ++i)
        m_resourcer->registerResourceType(&resources[i]);
}

// Null is ignored and so cannot clear an earlier type manager. The resourcer exists only after
// build, so an earlier call does not reach it.
void CoreComponents::setTypeManager(KlyTypeManager* typeManager)
{
    if (typeManager == nullptr)
        return;
    m_eventSystem.SetTypeManager(*typeManager);
    if (m_resourcer != nullptr)
        m_resourcer->setTypeManager(typeManager);
    m_datapool.setTypeManager(typeManager);
}

void CoreComponents::createCores(KlyMessenger* messenger, KlyWorkLoop* mainLoop, KlyTypeManager* typeManager,
                                 KlySceneConfigurationMap* sceneConfiguration)
{
    if (m_state != Built || m_context == nullptr)
        return;
    // Each integrator makes its loop, core and timer and publishes the core;
    // the caller then puts the resourcer into each core's registry.
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        i->create(messenger, m_context, mainLoop, typeManager, sceneConfiguration);
    m_state = CoresCreated;
}

unsigned CoreComponents::getCoreCount() const
{
    unsigned n = 0;
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        n += i->getCore() != nullptr ? 1u : 0u;
    return n;
}

// The index is a place in the integrator list, not a rank among the cores. If the second of three
// integrators has no core, getCoreCount gives 2, yet the third core is at index 2.
KlyCoreRuntime* CoreComponents::getCore(unsigned index) const
{
    return index < m_integrators.size() ? m_integrators[index]->getCore() : nullptr;
}

void CoreComponents::startCores()
{
    if (m_state != CoresCreated)
        return;
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        i->start();
    m_state = CoresStarted;
}

// Goes back to CoresCreated, so startCores can start the same cores again.
void CoreComponents::stopCores(KlyMessenger* messenger)
{
    if (m_state != CoresStarted)
        return;
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        i->stop(messenger);
    m_state = CoresCreated;
}

// Passes m_context on, so it has to run before destroyContext. The integrator records stay in the
// list and the state falls back to Built, from which createCores can run again.
void CoreComponents::destroyCores()
{
    // Every own loop stops (and its thread ends) before anything goes, then
    // each integrator in reverse order takes down timer, core and loop: a
    // hosted core goes before the loop of its host.
    for (KlyCoreRuntimeIntegrator* i : m_integrators)
        i->haltLoop();
    for (size_t n = m_integrators.size(); n > 0; --n)
        m_integrators[n - 1]->destroy(m_context);
    if (m_state > Built)
        m_state = Built;
}

void CoreComponents::unloadDatapool()
{
    m_datapool.unload();
}

// The context goes first, as it was built with a pointer to the resourcer. The state returns to
// Loaded from any higher value, so destroyCores has to come before; build can then make both
// objects anew.
void CoreComponents::destroyContext()
{
    KlyModelContextImpl::destroy(m_context);
    m_context = nullptr;
    if (m_resourcer != nullptr)
    {
        m_resourcer->~KlyResourcerImpl();
        KlyMemoryManager::freeMem(m_resourcer);
        m_resourcer = nullptr;
    }
    if (m_state >= Built)
        m_state = Loaded;
}
