#include "trace/KlyTraceServer.h"

#include <new>
#include <string.h>
#include "container/KlyHash.h"
#include "container/KlyString.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyUniquePtr.h"
#include "pd/KlyDynamicModulePD.h"
#include "system/KlyTime.h"
#include "trace/KlyProgramState.h"
#include "trace/KlyTracerConfig.h"
#include "trace/KlyTraceServerInternal.h"

namespace kly {
namespace tracing {

struct TraceChannelAccess
{
    static void setMask(TraceChannel& channel, unsigned mask)
    {
        channel.m_mask.store(mask, std::memory_order_relaxed);
    }
};

namespace {

// A list of pointers.
template <typename T>
using PtrList = kly::memory::GrowArray<T*>;

// Removes the first entry equal to item, keeping the order.
template <typename T>
bool removeFirst(PtrList<T>& list, T* item)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == item)
            return list.removeAt(i);
    return false;
}

// The configuration: default mask and the masks per channel name (hash,
// name copy, mask).
struct ConfigEntry
{
    unsigned hash;
    unsigned length;
    char* name;
    unsigned mask;
};

struct Config
{
    unsigned defaultMask;
    kly::memory::GrowArray<ConfigEntry> entries;

    void init()
    {
        defaultMask = 0;
        entries.clear();
    }
    void clearNames()
    {
        for (ConfigEntry& e : entries)
            KlyMemoryManager::freeMem(e.name);
        entries.clear();
    }
    ConfigEntry* find(char const* name, unsigned length, unsigned hash)
    {
        for (ConfigEntry& e : entries)
        {
            if (e.hash == hash && e.length == length && memcmp(e.name, name, length) == 0)
                return &e;
        }
        return nullptr;
    }
    // Sets or replaces the mask of a name; an allocation failure drops the
    // entry.
    void set(char const* name, unsigned length, unsigned mask)
    {
        unsigned hash = kly_hashBytes(name, length);
        ConfigEntry* e = find(name, length, hash);
        if (e != nullptr)
        {
            e->mask = mask;
            return;
        }
        char* copy = static_cast<char*>(KlyMemoryManager::allocMem(length + 1));
        if (copy == nullptr)
            return;
        memcpy(copy, name, length);
        copy[length] = 0;
        ConfigEntry n;
        n.hash = hash;
        n.length = length;
        n.name = copy;
        n.mask = mask;
        if (!entries.tryAppend(n))
            KlyMemoryManager::freeMem(copy);
    }
    unsigned maskOf(char const* name) const
    {
        unsigned length = static_cast<unsigned>(strlen(name));
        unsigned hash = kly_hashBytes(name, length);
        ConfigEntry* e = const_cast<Config*>(this)->find(name, length, hash);
        return e != nullptr ? e->mask : defaultMask;
    }
};

// The server. Created on first use (typically the registration of the first
// static channel) and destroyed at process exit after every channel that was
// registered before it existed; a call that comes after its destruction
// does nothing.
struct Server
{
    KlyUserspaceMutex lock;
    PtrList<TraceChannel> channels;
    PtrList<TraceOutput> outputs;
    PtrList<KlyDynamicModulePD> libraries;
    Config config;
    bool configExists;
    unsigned startCount;
    bool programStateCreated;
    alignas(programstate::ProgramStateOutput) unsigned char programStateStorage[sizeof(programstate::ProgramStateOutput)];

    Server() : configExists(false), startCount(0), programStateCreated(false) { config.init(); }
    ~Server();

    programstate::ProgramStateOutput& programState()
    {
        return *reinterpret_cast<programstate::ProgramStateOutput*>(programStateStorage);
    }
};

bool s_serverGone = false;

Server* server()
{
    if (s_serverGone)
        return nullptr;
    static Server s;
    return &s;
}

Server::~Server()
{
    // Libraries are not closed at process exit.
    channels.clear();
    outputs.clear();
    // The module objects are freed without closing their libraries.
    for (KlyDynamicModulePD* m : libraries)
        KlyMemoryManager::freeMem(m);
    libraries.clear();
    config.clearNames();
    s_serverGone = true;
}

// Start step, under the lock.
void startStep(Server& s)
{
    if (!s.programStateCreated)
    {
        new (s.programStateStorage) programstate::ProgramStateOutput();
        s.programStateCreated = true;
    }
    if (!s.configExists)
    {
        s.config.init();
        s.configExists = true;
    }
    ++s.startCount;
}

// Release step, under the lock. When the last start reference goes, the
// configuration is dropped and the libraries are handed to the caller in
// detached, to be closed after the lock is released (closing a library runs
// its static destructors, which may remove channels).
void releaseStep(Server& s, PtrList<KlyDynamicModulePD>& detached)
{
    detached.clear();
    if (!s.configExists)
        return;
    if (s.startCount > 0)
        --s.startCount;
    if (s.startCount != 0)
        return;
    s.config.clearNames();
    s.config.init();
    s.configExists = false;
    s.outputs.clear();
    detached = std::move(s.libraries);
}

void closeLibraries(PtrList<KlyDynamicModulePD>& libraries)
{
    for (KlyDynamicModulePD* m : libraries)
    {
        m->~KlyDynamicModulePD();
        KlyMemoryManager::freeMem(m);
    }
    libraries.clear();
}

unsigned registrationMask(Server& s, TraceChannel const& channel)
{
    if (!s.configExists || channel.getName() == nullptr)
        return 0;
    return s.config.maskOf(channel.getName());
}

void applyMasks(Server& s)
{
    for (unsigned i = 0; i < s.channels.size(); ++i)
    {
        TraceChannel* c = s.channels[i];
        TraceChannelAccess::setMask(*c, registrationMask(s, *c));
    }
}

// Collects the entries of a configuration text into the configuration and
// the plug-in paths into a list (copies from the memory manager).
class ConfigCollector : public TracerConfigSink
{
public:
    ConfigCollector(Config& config) : m_config(config) {}

    void onDefaultMask(unsigned mask) override { m_config.defaultMask = mask; }
    void onChannelMask(char const* name, unsigned length, unsigned mask) override
    {
        m_config.set(name, length, mask);
    }
    void onPlugin(char const* path, unsigned length) override
    {
        char* copy = static_cast<char*>(KlyMemoryManager::allocMem(length + 1));
        if (copy == nullptr)
            return;
        memcpy(copy, path, length);
        copy[length] = 0;
        if (!m_paths.tryAppend(copy))
            KlyMemoryManager::freeMem(copy);
    }

    PtrList<char> m_paths;

private:
    Config& m_config;
};

} // namespace


TraceChannel::TraceChannel(char const* name, unsigned short id, unsigned mask)
    : m_name(name), m_id(id), m_mask(mask)
{
    TraceServer::addChannel(*this);
}

TraceChannel::~TraceChannel()
{
    TraceServer::removeChannel(*this);
}

void TraceServer::startup()
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    startStep(*s);
}

void TraceServer::shutdown()
{
    Server* s = server();
    if (s == nullptr)
        return;
    PtrList<KlyDynamicModulePD> detached;
    {
        KlyUserspaceMutexLock guard(s->lock);
        releaseStep(*s, detached);
    }
    closeLibraries(detached);
}

void TraceServer::addChannel(TraceChannel& channel)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    startStep(*s);
    TraceChannelAccess::setMask(channel, registrationMask(*s, channel));
    s->channels.tryAppend(&channel);
}

void TraceServer::removeChannel(TraceChannel& channel)
{
    Server* s = server();
    if (s == nullptr)
        return;
    PtrList<KlyDynamicModulePD> detached;
    {
        KlyUserspaceMutexLock guard(s->lock);
        removeFirst(s->channels, &channel);
        releaseStep(*s, detached);
    }
    closeLibraries(detached);
}

void TraceServer::addOutput(TraceOutput& output)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    startStep(*s);
    s->outputs.tryAppend(&output);
}

// No component removes outputs; like the original interface, this takes a
// start reference and leaves the output list as it is.
void TraceServer::removeOutput(TraceOutput&)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    startStep(*s);
}

void TraceServer::setChannelMask(TraceChannel& channel, unsigned mask)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    TraceChannelAccess::setMask(channel, mask);
}

void TraceServer::setChannelMask(char const* name, unsigned mask)
{
    Server* s = server();
    if (s == nullptr || name == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    for (unsigned i = 0; i < s->channels.size(); ++i)
    {
        TraceChannel* c = s->channels[i];
        if (c->getName() != nullptr && strcmp(c->getName(), name) == 0)
            TraceChannelAccess::setMask(*c, mask & 0xFFu);
    }
}

unsigned TraceServer::getNumberOfChannels()
{
    Server* s = server();
    if (s == nullptr)
        return 0;
    KlyUserspaceMutexLock guard(s->lock);
    return static_cast<unsigned>(s->channels.size());
}

bool TraceServer::getChannelInfo(unsigned index, kly::container::String& name, unsigned& mask)
{
    Server* s = server();
    if (s == nullptr)
        return false;
    KlyUserspaceMutexLock guard(s->lock);
    if (index >= s->channels.size())
        return false;
    TraceChannel* c = s->channels[index];
    internal::appendChannelName(name, c->getName());
    mask = c->getMask();
    return true;
}

void TraceServer::trace(TraceChannel const& channel, unsigned level, kly::container::String const& text)
{
    if (text.isEmpty() || (channel.getMask() & level) == 0)
        return;
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    if (!s->configExists || (channel.getMask() & level) == 0)
        return;
    s->programState().trace(channel, level, text);
    for (unsigned i = 0; i < s->outputs.size(); ++i)
        s->outputs[i]->trace(channel, level, text);
}

void TraceServer::trace(TraceChannel const& channel, unsigned level, TraceData& data)
{
    if ((channel.getMask() & level) == 0)
        return;
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    if (!s->configExists || (channel.getMask() & level) == 0)
        return;
    s->programState().trace(channel, level, data);
    for (unsigned i = 0; i < s->outputs.size(); ++i)
        s->outputs[i]->trace(channel, level, data);
}

void TraceServer::loadConfig(KlyPath const& file, KlyPath const& pluginBase)
{
    internal::loadConfigFile(file, pluginBase);
}

void TraceServer::loadConfigText(char const* data, unsigned size, KlyPath const& pluginBase)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    if (!s->configExists)
        return;
    s->config.clearNames();
    s->config.defaultMask = 31;
    ConfigCollector collector(s->config);
    parseTracerConfig(data, data != nullptr ? size : 0, collector);
    {
        // Libraries are loaded outside the lock: loading runs their static
        // constructors, which may register channels.
        KlyUserspaceMutexUnlock unlocked(s->lock);
        for (unsigned i = 0; i < collector.m_paths.size(); ++i)
        {
            internal::loadPluginRelative(pluginBase, collector.m_paths[i]);
            KlyMemoryManager::freeMem(collector.m_paths[i]);
        }
        collector.m_paths.clear();
    }
    applyMasks(*s);
}

void TraceServer::loadTraceComponent(KlyPath const& library)
{
    internal::loadResolvedLibrary(library);
}

namespace internal {

// Opens one library file and adds the output it gives. Runs without the
// server lock; takes it only to change the lists.
void addLibrary(char const* utf8Path)
{
    Server* s = server();
    if (s == nullptr || utf8Path == nullptr)
        return;
    kly::UniquePtr<KlyDynamicModulePD> owner = kly::makeUnique<KlyDynamicModulePD>();
    if (!owner)
        return;
    KlyDynamicModulePD* module = owner.get();
    TraceOutput* output = nullptr;
    if (module->open(utf8Path))
    {
        KlyGetTraceOutputFunction get =
            reinterpret_cast<KlyGetTraceOutputFunction>(module->getFunction("kly_getTraceOutput"));
        if (get != nullptr)
            output = get();
    }
    if (output == nullptr)
        return;
    // A library loaded a second time (the same configuration read again)
    // gives the output it gave before; it is not added twice, so that no
    // line is written twice.
    bool kept = false;
    {
        KlyUserspaceMutexLock guard(s->lock);
        bool known = false;
        for (unsigned i = 0; i < s->outputs.size(); ++i)
            known = known || s->outputs[i] == output;
        if (s->configExists && !known && s->libraries.tryAppend(module))
        {
            kept = s->outputs.tryAppend(output);
            if (!kept)
                removeFirst(s->libraries, module);
        }
    }
    if (kept)
        owner.release();  // the library list holds it now
}

} // namespace internal

void TraceServer::registerProgramStateObserver(programstate::ProgramStateObserver* observer)
{
    Server* s = server();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    if (s->programStateCreated)
        s->programState().registerObserver(observer);
}

namespace programstate {

void ProgramStateOutput::trace(TraceChannel const&, unsigned, kly::container::String const&) {}

void ProgramStateOutput::trace(TraceChannel const& channel, unsigned, TraceData& data)
{
    if (m_observer == nullptr)
        return;
    unsigned long long t = KlyTime::getPrecisionTimer();
    unsigned const* v = data.getValues();
    if (channel.getId() == KLY_TRACE_ID_PRF_StateMachine_Interpreter_EnterState)
        m_observer->onEnterState(v[0], v[1], v[2], v[3], v[4], t);
    if (channel.getId() == KLY_TRACE_ID_PRF_MemoryReport)
        m_observer->onMemoryReport(v[0], v[1]);
    ProgramStateRecord record;
    record.timeStamp = t;
    record.channelId = channel.getId();
    for (unsigned i = 0; i < TraceData::MaxValues; ++i)
        record.values[i] = v[i];
    m_observer->onTraceRecord(&record);
}

} // namespace programstate

} // namespace tracing
} // namespace kly
