/*
 * Loads plug-ins from libraries or from functions linked into the host, runs the main work loop
 * for them and unloads them again. A load first lets the loop work off pending messages in sync(),
 * then fills an entry, creates the plug-in, checks its version and token, hands it the interfaces
 * and initialises it; only an entry that passes all this joins the list. Control messages reach
 * KlyLoaderReceiver, whose quit flag, hold count and failure flag decide when the loop stops and
 * what run() answers. Loads are refused while the loop runs, and unloading goes from the newest
 * plug-in to the oldest.
 */
#include "loader/KlyPluginLoaderImpl.h"

#include <new>

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyUniquePtr.h"
#include "pd/KlyDynamicModulePD.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceChannels.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

kly::tracing::TraceChannel s_trace("KLY_PluginLoader", kly::tracing::KLY_TRACE_ID_PluginLoader, 0);

char const* const SenderName = "KlyPluginLoader";
char const* const MainLoopName = "Main@KLY";
char const* const Prefix = "[KlyPluginLoaderImpl::loadPlugin] ";

// Subscribing and unsubscribing both walk this table, so they stay in step. A new control message
// needs an entry here and a case in HandleMessage().
uint32_t const s_loaderMessages[] = {KLY_MID_LOADER_QUIT,       KLY_MID_LOADER_REBOOT,
                                     KLY_MID_LOADER_HOLD,       KLY_MID_LOADER_RELEASE,
                                     KLY_MID_LOADER_RUN_FAILED, KLY_MID_LOADER_MEMORY_REPORT};

void trace(unsigned level, String const& text)
{
    TraceServer::trace(s_trace, level, text);
}

void traceText(unsigned level, char const* first, String const& second, char const* third = nullptr)
{
    // Tests the level before any string is built, so a disabled channel costs no concatenation.
    if (!s_trace.isEnabled(level))
        return;
    String text(first);
    text.append(second);
    if (third != nullptr)
        text.appendUTF8(third);
    trace(level, text);
}

void report(KlyReportMsgData::EMsgType type, String const& text)
{
    KlyReportMsg r(type);
    r.sender.appendUTF8(SenderName);
    r.text.append(text);
}

void appendHex(String& s, void const* p)
{
    s.append(p);
}

} // namespace

// ---------------------------------------------------------------------------
// Loader receiver

KlyLoaderReceiver::KlyLoaderReceiver(KlyPluginLoaderImpl& loader, KlyWorkLoop& loop)
    : m_messenger(nullptr),
      m_loader(loader),
      m_quit(false),
      m_runFailed(false),
      m_holdCount(0),
      m_period(0),
      m_loop(loop),
      m_report()
{
}

// Turns control messages into loader state. The flags set here are read by sync() and run() once
// the loop has returned.
void KlyLoaderReceiver::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    uint32_t id;
    if (!m_messenger->GetMsgId(message, id))
        return;
    switch (id)
    {
    case KLY_MID_LOADER_QUIT:
        // Set before exit(), so that the code waiting for the loop finds the flag when it resumes.
        m_quit = true;
        m_loader.exit();
        break;
    case KLY_MID_LOADER_HOLD:
        // The count stops at 0xFFFF, since wrapping to 0 would lose every outstanding hold.
        if (m_holdCount != 0xFFFF)
            ++m_holdCount;
        break;
    case KLY_MID_LOADER_RELEASE:
        // A release without a matching hold is ignored; it neither wraps the count nor stops the
        // loop.
        if (m_holdCount != 0)
        {
            --m_holdCount;
            // The last release stops the loop. Once a quit has been received, any counted release
            // does so, and the holds that remain are dropped.
            if (m_holdCount == 0 || m_quit)
            {
                m_holdCount = 0;
                m_loader.exit();
            }
        }
        break;
    case KLY_MID_LOADER_REBOOT:
        m_loader.rebootAfterShutdown();
        break;
    case KLY_MID_LOADER_RUN_FAILED:
        // Only recorded; the loop goes on, and run() reports the failure through its result.
        m_runFailed = true;
        break;
    case KLY_MID_LOADER_MEMORY_REPORT:
        // A non-zero period means that the report task is already under way. Later requests are
        // ignored, so the one task object is not started twice.
        if (m_period == 0)
        {
            uint32_t requested;
            // A missing or zero parameter leaves m_period at 0, so a later request can still start
            // the report.
            if (m_messenger->GetMsgParamUInt32(message, 0, requested) && requested > 0)
            {
                // A request for 1200 ms runs every 1500 ms.
                m_period = KlyMemoryReport::roundPeriod(requested);
                // Must come before PerformTask(), because execute() reads the loop and the period
                // to queue its next run.
                m_report.setup(&m_loop, m_period);
                m_loop.PerformTask(&m_report, 16);
            }
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Loader

KlyPluginLoaderImpl::KlyPluginLoaderImpl()
    : m_first(nullptr),
      m_last(nullptr),
      m_loop(65535),
      m_messenger(&m_loop),
      m_receiver(*this, m_loop),
      m_runManager(),
      m_subscribed(false),
      m_reboot(false),
      m_loopRunning(false)
{
    m_receiver.bindMessenger(&m_messenger);
}

KlyPluginLoaderImpl::~KlyPluginLoaderImpl()
{
    // Plug-ins go first, as their shutdown may still use the messenger and the loop, for example
    // to unsubscribe.
    unloadPlugins();
    m_runManager.unbind();
    // Deliveries still queued refer to the messenger: drop them first.
    m_loop.CancelAll();
}

KlyPluginEntry* KlyPluginLoaderImpl::newEntry()
{
    // release() leaves the caller as owner of the raw pointer until the entry is appended or
    // passed to destroyEntry().
    KlyPluginEntry* e = kly::makeUnique<KlyPluginEntry>().release();
    if (e == nullptr)
        return nullptr;
    e->prev = nullptr;
    e->next = nullptr;
    e->module = nullptr;
    e->create = nullptr;
    e->destroy = nullptr;
    e->plugin = nullptr;
    return e;
}

// The plug-in object must be destroyed before this call, because its code lives in the module.
// Entries of linked-in plug-ins have a null module.
void KlyPluginLoaderImpl::destroyEntry(KlyPluginEntry* entry)
{
    if (entry == nullptr)
        return;
    KlyStdDeleter()(entry->module);
    KlyStdDeleter()(entry);
}

void KlyPluginLoaderImpl::appendEntry(KlyPluginEntry* entry)
{
    // New entries go to the tail, so the list holds the load order that unloadPlugins() walks
    // backwards.
    entry->prev = m_last;
    entry->next = nullptr;
    if (m_last != nullptr)
        m_last->next = entry;
    else
        m_first = entry;
    m_last = entry;
}

unsigned KlyPluginLoaderImpl::getPluginCount() const
{
    unsigned n = 0;
    for (KlyPluginEntry* e = m_first; e != nullptr; e = e->next)
        ++n;
    return n;
}

// Finds the file that a path stands for. A path that exists is taken as it is; otherwise the
// platform's prefix and suffix are put around the name. With "lib" and ".so", "plugins/foo" is
// tried as "plugins/libfoo.so".
KlyPath KlyPluginLoaderImpl::resolveLibraryPath(KlyPath const& path)
{
    if (path.isExisting())
        return path;
    KlyPath parent;
    String name;
    String extension;
    path.splitChildNameExt(parent, name, extension);
    // The extension split off above is not put back; the platform suffix takes its place.
    String child(KlyDynamicModulePD::getLibPrefix());
    child.append(name);
    child.appendUTF8(KlyDynamicModulePD::getLibSuffix());
    KlyPath candidate(parent, child);
    if (candidate.isExisting())
        return candidate;
    // Neither file exists, so the caller's own path is kept and appears in the error report when
    // opening fails.
    return path;
}

// Compares path texts after the resolution that loadPlugin() also applies before storing, so a
// short name matches the library it was resolved to. Linked-in plug-ins have no module and are
// skipped.
bool KlyPluginLoaderImpl::isModuleAlreadyLoaded(KlyPath const& path) const
{
    KlyPath resolved = resolveLibraryPath(path);
    for (KlyPluginEntry* e = m_first; e != nullptr; e = e->next)
    {
        if (e->module != nullptr && e->path.getString().equals(resolved.getString()))
            return true;
    }
    return false;
}

void KlyPluginLoaderImpl::subscribeReceiver()
{
    // sync() comes here before every load and every run, so repeated calls must not subscribe
    // twice.
    if (m_subscribed)
        return;
    for (uint32_t id : s_loaderMessages)
        m_messenger.SubscribeMsg(id, &m_receiver);
    m_subscribed = true;
}

void KlyPluginLoaderImpl::unsubscribeReceiver()
{
    if (!m_subscribed)
        return;
    for (uint32_t id : s_loaderMessages)
        m_messenger.UnsubscribeMsg(id, &m_receiver);
    m_subscribed = false;
}

// Runs the loop until the pending holds are released. The count starts at 1 and the loader
// publishes the release for it, so with no other hold the loop ends when that message arrives. If
// a plug-in's hold is delivered first, the count goes 1, 2, 1 and the loop runs on until the
// plug-in releases it. False means that a quit was received.
bool KlyPluginLoaderImpl::sync()
{
    if (m_receiver.quit())
        return false;
    subscribeReceiver();
    // Set before publishing; with a count of 0 the release would be ignored and the loop would not
    // stop.
    m_receiver.setHoldCount(1);
    KlyMsgHandle release = m_messenger.CreateMsg(KLY_MID_LOADER_RELEASE, 0);
    bool published = m_messenger.PublishMsg(release);
    m_messenger.DestroyMsg(release);
    // Without a published release nothing would bring the count back to 0, so the loop is not
    // entered.
    if (published)
    {
        // While this is set, refuseWhileRunning() turns loads away. A load from inside the loop
        // would otherwise enter sync() again and overwrite the hold count.
        m_loopRunning = true;
        m_loop.RunBlocking(MainLoopName);
        m_loopRunning = false;
    }
    // Asked again, because a quit may have arrived during the loop.
    return !m_receiver.quit();
}

// True means refused, and the error has been reported. A null path stands for a linked-in plug-in,
// which has no path to name.
bool KlyPluginLoaderImpl::refuseWhileRunning(KlyPath const* path)
{
    if (!m_loopRunning)
        return false;
    String text("Plugin ");
    if (path != nullptr)
    {
        text.appendUTF8("'");
        text.append(path->getString());
        text.appendUTF8("' ");
    }
    text.appendUTF8("cannot be loaded while the main loop is running.");
    report(KlyReportMsgData::MsgTypeError, text);
    return true;
}

bool KlyPluginLoaderImpl::loadPlugin(KlyPath const& path, unsigned argc, char const* const* argv)
{
    traceText(kly::tracing::TraceLevelInfo, "[KlyPluginLoaderImpl::loadPlugin] Trying to load ", path.getString());
    if (refuseWhileRunning(&path))
        return false;
    if (!sync())
        return false;
    // A library that is already loaded also answers false, but without an error report.
    if (isModuleAlreadyLoaded(path))
        return false;

    KlyPluginEntry* entry = newEntry();
    if (entry == nullptr)
        return false;
    // The resolved path is stored, since isModuleAlreadyLoaded() compares later requests with it.
    entry->path = resolveLibraryPath(path);
    entry->pathText = entry->path.getString();
    KlyPath parent;
    entry->path.splitChildName(parent, entry->name);

    entry->module = kly::makeUnique<KlyDynamicModulePD>().release();
    if (entry->module != nullptr && entry->module->open(entry->path))
    {
        entry->create =
            reinterpret_cast<KlyCreatePluginFunction>(entry->module->getFunction(KLY_CREATE_PLUGIN_SYMBOL));
        entry->destroy =
            reinterpret_cast<KlyDestroyPluginFunction>(entry->module->getFunction(KLY_DESTROY_PLUGIN_SYMBOL));
        // Only reports. The refusal comes from createAndInitialize(), which tests the same two
        // functions; a library that did not open leaves both null and fails there too.
        if (entry->create == nullptr || entry->destroy == nullptr)
        {
            String text("Missing symbols in shared object file '");
            text.append(entry->name);
            text.appendUTF8("' ('");
            text.append(entry->path.getString());
            text.appendUTF8("').");
            report(KlyReportMsgData::MsgTypeError, text);
        }
    }
    else
    {
        String text("Could not load shared object file '");
        text.append(entry->name);
        text.appendUTF8("' ('");
        text.append(entry->path.getString());
        text.appendUTF8("').");
        report(KlyReportMsgData::MsgTypeError, text);
    }

    if (!createAndInitialize(entry, argc, argv))
    {
        // The entry is not in the list yet and its plug-in, if one was made, is already destroyed,
        // so the module can go with it.
        destroyEntry(entry);
        return false;
    }
    appendEntry(entry);
    return true;
}

// Same steps as for a library but without a module, path or duplicate check: the same pair of
// functions can be loaded more than once.
bool KlyPluginLoaderImpl::loadPlugin(KlyCreatePluginFunction create, KlyDestroyPluginFunction destroy,
                                     unsigned argc, char const* const* argv)
{
    if (s_trace.isEnabled(kly::tracing::TraceLevelInfo))
        trace(kly::tracing::TraceLevelInfo, String("[KlyPluginLoaderImpl::loadPlugin] Trying to load static plugin"));
    if (refuseWhileRunning(nullptr))
        return false;
    if (!sync())
        return false;
    KlyPluginEntry* entry = newEntry();
    if (entry == nullptr)
        return false;
    entry->create = create;
    entry->destroy = destroy;
    if (create == nullptr || destroy == nullptr)
    {
        // Both addresses are printed, which shows which of the two is null.
        String text("Plugin has invalid factory functions '");
        appendHex(text, reinterpret_cast<void const*>(create));
        text.appendUTF8(" : ");
        appendHex(text, reinterpret_cast<void const*>(destroy));
        text.appendUTF8("'.");
        report(KlyReportMsgData::MsgTypeError, text);
    }
    if (!createAndInitialize(entry, argc, argv))
    {
        destroyEntry(entry);
        return false;
    }
    appendEntry(entry);
    return true;
}

// Takes an entry from its two functions to a running plug-in. On failure the plug-in object is
// destroyed here, while the entry stays with the caller.
bool KlyPluginLoaderImpl::createAndInitialize(KlyPluginEntry* entry, unsigned argc, char const* const* argv)
{
    using namespace kly::tracing;
    if (entry->create == nullptr || entry->destroy == nullptr)
    {
        if (s_trace.isEnabled(TraceLevelError))
        {
            String text(Prefix);
            text.append(entry->name);
            text.appendUTF8(" does not provide factory interface");
            trace(TraceLevelError, text);
        }
        return false;
    }
    if (s_trace.isEnabled(TraceLevelDebug))
    {
        String text(Prefix);
        text.append(entry->name);
        text.appendUTF8(" provides factory interface");
        trace(TraceLevelDebug, text);
    }

    KlyPlugin* plugin = entry->create(argc, argv);
    // Linked-in plug-ins come without a name, so the object's address serves as one in the
    // messages below.
    if (entry->name.isEmpty())
        appendHex(entry->name, plugin);

    bool ok = plugin != nullptr;
    // These are the first calls on the new object. Nothing else may be called before they match,
    // because the order of the virtual operations depends on the contract version.
    if (ok && (plugin->getInterfaceVersion() != KLY_PLUGIN_INTERFACE_VERSION ||
               plugin->getInterfaceToken() != KLY_INTERFACE_TOKEN))
    {
        String text;
        // A plug-in from a file is reported with its name and path, a linked-in one by its address
        // alone.
        if (!entry->pathText.isEmpty() && entry->path.isFile())
        {
            text.appendUTF8("Plugin ");
            text.append(entry->name);
            text.appendUTF8(" : ");
            appendHex(text, plugin);
            text.appendUTF8(" has an invalid interface version ('");
            text.append(entry->pathText);
            text.appendUTF8("').");
        }
        else
        {
            text.appendUTF8("Plugin '");
            appendHex(text, plugin);
            text.appendUTF8("' has an invalid interface version.");
        }
        report(KlyReportMsgData::MsgTypeError, text);
        entry->destroy(plugin);
        // Cleared so that the failure path below, which still writes its own report, does not
        // destroy the object a second time.
        plugin = nullptr;
        ok = false;
    }
    if (ok)
    {
        // The interfaces must arrive before initialize(), which may depend on them:
        // KlyMessengerSubPlugin fails there without a loader. Each pointer is cast to its
        // interface first because it travels as void*, and the receiver casts it back to exactly
        // that type.
        plugin->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, static_cast<KlyPluginLoader*>(this));
        plugin->setInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN, static_cast<KlyMessenger*>(&m_messenger));
        plugin->setInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN, static_cast<KlyTaskPerformer*>(this));
        ok = plugin->initialize();
    }
    if (ok)
    {
        // Set on success only; unloadPlugins() takes a non-null plug-in as one that needs
        // shutdown.
        entry->plugin = plugin;
        traceText(TraceLevelInfo, Prefix, entry->pathText, " successfully initialized.");
        String text("Plugin '");
        text.append(entry->name);
        text.appendUTF8("' was successfully loaded and initialized ('");
        text.append(entry->pathText);
        text.appendUTF8("').");
        report(KlyReportMsgData::MsgTypeInformation, text);
        return true;
    }

    traceText(TraceLevelError, Prefix, entry->pathText, " indicates initialization failure");
    String text("Plugin '");
    text.append(entry->name);
    text.appendUTF8(" : ");
    appendHex(text, entry);
    text.appendUTF8("' indicates initialization errors ('");
    text.append(entry->pathText);
    text.appendUTF8("').");
    report(KlyReportMsgData::MsgTypeError, text);
    // A plug-in that failed to initialise is destroyed without shutdown(), as the plug-in contract
    // says.
    if (plugin != nullptr)
        entry->destroy(plugin);
    return false;
}

bool KlyPluginLoaderImpl::loadPlugins(KlyPath const& path, unsigned argc, char const* const* argv)
{
    using namespace kly::tracing;
    // Whatever is not a file is walked as a directory, so a bare library name is not completed
    // with prefix and suffix here.
    if (path.isFile())
    {
        traceText(TraceLevelInfo, "[KlyPluginLoaderImpl::loadPlugins] Trying to load ", path.getString());
        return loadPlugin(path, argc, argv);
    }
    traceText(TraceLevelInfo, "[KlyPluginLoaderImpl::loadPlugins] Loading plugins in ", path.getString());
    bool any = false;
    KlyPathRange range(path, String(KlyDynamicModulePD::getSearchPattern()));
    while (!range.empty())
    {
        KlyPath entry(path);
        entry.toChild(range);
        // Directories whose names match the pattern are skipped.
        if (entry.isFile())
        {
            traceText(TraceLevelInfo, "[KlyPluginLoaderImpl::loadPlugins] Trying to load ", entry.getString());
            // One failure does not end the walk; the answer is true once at least one library was
            // loaded. Libraries loaded earlier do not count, so a second pass over the same
            // directory answers false.
            if (loadPlugin(entry, argc, argv))
                any = true;
        }
        range.popFront();
    }
    return any;
}

void* KlyPluginLoaderImpl::getInterface(uint32_t id, uint32_t token)
{
    if (token != KLY_INTERFACE_TOKEN)
        return nullptr;
    if (id == KLY_IID_MESSENGER)
        return static_cast<KlyMessenger*>(&m_messenger);
    if (id == KLY_IID_TASK_PERFORMER)
        return static_cast<KlyTaskPerformer*>(this);
    // The loader's own id ends here too: plug-ins receive the loader through setInterface().
    return nullptr;
}

// The return value says that the run started, result that it also went well: a component that
// reports failure gives true with result false.
bool KlyPluginLoaderImpl::run(bool& result, bool force)
{
    bool published = false;
    // Messages left from loading are worked off first, and a quit among them prevents the run. An
    // empty list needs force.
    if (sync() && (m_first != nullptr || force))
    {
        // Bound before the startup message is published, so that the run manager is in place when
        // it is delivered.
        m_runManager.bind(&m_messenger);
        KlyMsgHandle start = m_messenger.CreateMsg(KLY_MID_RUN_STARTUP, 0);
        published = m_messenger.PublishMsg(start);
        m_messenger.DestroyMsg(start);
        if (published && !m_receiver.quit())
        {
            m_loopRunning = true;
            m_loop.RunBlocking(MainLoopName);
            m_loopRunning = false;
            // Drops tasks that are still queued, such as a memory report waiting for its next
            // period.
            m_loop.CancelAll();
        }
        m_runManager.unbind();
    }
    unsubscribeReceiver();
    result = published && !m_receiver.runFailed();
    return published;
}

// Works in two passes, both from newest to oldest. Every plug-in is shut down and destroyed before
// the first module is released, so no library goes away while another plug-in may still use it.
void KlyPluginLoaderImpl::unloadPlugins()
{
    for (KlyPluginEntry* e = m_last; e != nullptr; e = e->prev)
    {
        if (e->plugin != nullptr)
        {
            e->plugin->shutdown();
            e->destroy(e->plugin);
            e->plugin = nullptr;
        }
    }
    while (m_last != nullptr)
    {
        KlyPluginEntry* e = m_last;
        // Both ends of the list are corrected before the entry is destroyed, so the list never
        // refers to a freed entry.
        m_last = e->prev;
        if (m_last != nullptr)
            m_last->next = nullptr;
        else
            m_first = nullptr;
        destroyEntry(e);
    }
    unsubscribeReceiver();
}

void KlyPluginLoaderImpl::exit()
{
    m_loop.Shutdown();
}

bool KlyPluginLoaderImpl::PerformTask(kly::Task* task, unsigned priority)
{
    return m_loop.PerformTask(task, priority);
}

void KlyPluginLoaderImpl::PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority)
{
    m_loop.PerformTaskDelayed(task, delayMs, priority);
}

void KlyPluginLoaderImpl::Cancel(kly::Task* task)
{
    m_loop.Cancel(task);
}

KlyWorkLoop* KlyPluginLoaderImpl::GetMainWorkLoop()
{
    // The loop is a member of the loader, so the pointer is valid only as long as the loader
    // exists.
    return &m_loop;
}

extern "C" {

KlyPluginLoaderImpl* kly_createPluginLoader(unsigned argc, char const* const* argv)
{
    if (s_trace.isEnabled(kly::tracing::TraceLevelInfo))
        trace(kly::tracing::TraceLevelInfo, String("kly_createPluginLoader"));
    // The loader is constructed in memory from KlyMemoryManager, so it has to be released through
    // kly_destroyPluginLoader() and not with delete.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyPluginLoaderImpl));
    if (block == nullptr)
        return nullptr;
    KlyPluginLoaderImpl* loader = new (block) KlyPluginLoaderImpl();
    kly_preparePluginCreation(argc, argv);
    return loader;
}

void kly_destroyPluginLoader(KlyPluginLoaderImpl* loader)
{
    if (s_trace.isEnabled(kly::tracing::TraceLevelInfo))
        trace(kly::tracing::TraceLevelInfo, String("kly_destroyPluginLoader"));
    if (loader == nullptr)
        return;
    // The destructor unloads the plug-ins that are left, so it must finish before the memory is
    // given back.
    loader->~KlyPluginLoaderImpl();
    KlyMemoryManager::freeMem(loader);
}
}
