/*
 * Runs the runtime from start to stop in one call. Tracing comes up first and goes down last; in
 * between, a context on the heap holds the path overrides, the mounted images and the message
 * receivers. The images are mounted before the configuration is read, so the configuration may
 * itself lie in an image. The receivers are bound to the loader before the configuration is parsed
 * and unbound before the loader is destroyed, because their messenger comes from it. The second
 * kly_main converts plain arrays and UTF-8 text and calls the first.
 */
#include "main/KlyMain.h"

#include <new>

#include "container/KlyChunkStringArray.h"
#include "loader/KlyPluginLoaderImpl.h"
#include "main/KlyExceptionFlagsReceiver.h"
#include "main/KlyRomFSMounter.h"
#include "main/KlySingleInstance.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyUniquePtr.h"
#include "startup/KlyStartupConfigReceiver.h"
#include "trace/KlyTraceChannels.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

kly::tracing::TraceChannel s_trace("KLY_Main", kly::tracing::KLY_TRACE_ID_Main, 0);
kly::tracing::TraceChannel s_profile("KLYPRF_StartupTime_Main", kly::tracing::KLY_TRACE_ID_PRF_StartupTime_Main, 0);

char const* const TracerConfigName = "KlyTracer.conf";

void debug(char const* text)
{
    // The level is checked before the String is built, so a disabled channel costs no conversion.
    if (s_trace.isEnabled(kly::tracing::TraceLevelDebug))
        TraceServer::trace(s_trace, kly::tracing::TraceLevelDebug, String(text));
}

void debug(char const* text, String const& value)
{
    if (!s_trace.isEnabled(kly::tracing::TraceLevelDebug))
        return;
    String line(text);
    line.append(value);
    TraceServer::trace(s_trace, kly::tracing::TraceLevelDebug, line);
}

void startupError()
{
    if (s_trace.isEnabled(kly::tracing::TraceLevelError))
        TraceServer::trace(s_trace, kly::tracing::TraceLevelError, String("Startup Error"));
}

// Called right after the tracer configuration is loaded and again just before tracing stops, so
// two marks enclose a run. If the context cannot be created, the second is not written.
void profilingMark()
{
    if (!s_profile.isEnabled(kly::tracing::TraceLevelProfiling))
        return;
    kly::tracing::TraceData data;
    data.append(4294967295u);
    TraceServer::trace(s_profile, kly::tracing::TraceLevelProfiling, data);
}

// The tracer configuration: "KlyTracer.conf" as a relative path, else in the
// base path, else beside the start-up configuration.
void loadTracerConfig(String const& configPath, KlyPath const& basePath)
{
    KlyPath candidate(TracerConfigName);
    if (!candidate.isFile())
    {
        candidate = KlyPath(basePath, TracerConfigName);
        if (!candidate.isFile())
        {
            // The configuration path may name a file or a directory, and only an existing file is
            // cut to its parent: "cfg/klyStartup.cfg" and "cfg" both lead to "cfg/KlyTracer.conf".
            // No image is mounted yet at this point, so an image cannot supply the tracer
            // configuration.
            KlyPath dir(configPath);
            if (dir.isFile())
                dir.toParent();
            candidate = KlyPath(dir, TracerConfigName);
        }
    }
    if (candidate.isFile())
        TraceServer::loadConfig(candidate, basePath);
}

// Everything kly_main keeps for one run.
struct KlyMainContext
{
    KlyMainContext(KlyPath const& basePath)
        : overrides(),
#if defined(_WIN32)
          exceptionFlags(),
#endif
          singleInstance(),
          romfs(),
          startup(basePath, &overrides)
    {
    }

    // Declared before startup, which receives its address. Members are destroyed in reverse order,
    // so the map outlives its user.
    KlyPathOverrideMap overrides;
#if defined(_WIN32)
    KlyExceptionFlagsReceiver exceptionFlags;
#endif
    KlySingleInstance singleInstance;
    KlyRomFSMounter romfs;
    KlyStartupConfigReceiver startup;
};

void applyOverrides(KlyMainContext& context, int overrideCount, kly::main::PathOverride const* overrides)
{
    if (overrides == nullptr)
        return;
    for (int i = 0; i < overrideCount; ++i)
    {
        if (overrides[i].path != nullptr)
            context.overrides.insert(overrides[i].path, overrides[i].replacement);
    }
}

// The images in memory, then the image files.
void mountImages(KlyMainContext& context, KlyMainRomFSParams const& romfs)
{
    // A missing data or size array means no images in memory, whatever imageCount says.
    for (uint32_t i = 0; i < romfs.imageCount && romfs.imageData != nullptr && romfs.imageSizes != nullptr; ++i)
    {
        if (s_trace.isEnabled(kly::tracing::TraceLevelDebug))
        {
            String line("adding rom fs: ");
            line.append(static_cast<void const*>(romfs.imageData[i]));
            line.appendUTF8(" : ");
            line.append(static_cast<unsigned>(romfs.imageSizes[i]));
            TraceServer::trace(s_trace, kly::tracing::TraceLevelDebug, line);
        }
        // The null mapping marks the bytes as the caller's. The result is ignored: an address that
        // is already mounted is refused and the loop goes on.
        context.romfs.mountMemory(romfs.imageData[i], romfs.imageSizes[i], nullptr);
    }
    if (romfs.imageFiles == nullptr)
        return;
    unsigned n = romfs.imageFiles->GetLength();
    for (unsigned i = 0; i < n; ++i)
    {
        String file;
        // An index that yields no string is skipped and the remaining files are still mounted.
        if (!romfs.imageFiles->GetStringEx(i, file))
            continue;
        debug("adding rom fs: ", file);
        context.romfs.mountFile(KlyPath(file));
    }
}

void bindReceivers(KlyMainContext& context, KlyPluginLoaderImpl* loader)
{
#if defined(_WIN32)
    context.exceptionFlags.bind(loader);
    context.singleInstance.bind(loader);
#endif
    context.romfs.bind(loader);
    context.startup.bind(loader);
#if defined(_WIN32)
    // The hold and the name request go out once the configuration listens
    // for requests and the loader counts holds: sent earlier, the request
    // would reach nobody and the release would end another component's
    // hold.
    loader->listen();
    context.singleInstance.start();
#endif
}

void unbindReceivers(KlyMainContext& context)
{
    context.startup.unbind();
    context.romfs.unbind();
    context.singleInstance.unbind();
#if defined(_WIN32)
    context.exceptionFlags.unbind();
#endif
}

// Reads the start-up configuration, loads the static plug-in, runs the
// init actions and, when anything is there to run, the plug-ins; the run's
// result.
bool runPlugins(KlyMainContext& context, KlyPluginLoaderImpl* loader, KlyMainPluginParams const& plugin,
                String const& configPath)
{
    debug("using startup cfg: ", configPath);
    // A failed parse does not end the run here, because a static plug-in can still carry it
    // without a configuration.
    bool parsed = context.startup.parse(configPath);

    bool staticLoaded = false;
    // Both functions are required; with one of them null the static plug-in is left out.
    if (plugin.create != nullptr && plugin.destroy != nullptr)
    {
        debug("calling loadPlugin");
        staticLoaded = loader->loadPlugin(plugin.create, plugin.destroy, 0, nullptr);
    }
    if (parsed)
    {
        debug("calling executeInitActions");
        context.startup.executeInitActions();
    }
    bool result = false;
    if (staticLoaded || parsed)
    {
        debug("Starting plugins");
        // The return value tells whether the run could be started, while result carries how it
        // ended and stays false unless run changes it.
        if (!loader->run(result, false))
            debug("Starting plugins failed");
        debug("Shutdown");
        // Plug-ins are unloaded while the receivers are still bound, so messages sent during
        // shutdown can still reach them.
        loader->unloadPlugins();
    }
    return result;
}

} // namespace

bool kly_main(KlyMainRomFSParams const& romfs, KlyMainPluginParams const& plugin, String const& configPath,
              KlyPath const& basePath, int overrideCount, kly::main::PathOverride const* overrides)
{
    TraceServer::startup();
    loadTracerConfig(configPath, basePath);
    profilingMark();

    kly::UniquePtr<KlyMainContext> context = kly::makeUnique<KlyMainContext>(basePath);
    if (!context)
    {
        startupError();
        TraceServer::shutdown();
        return false;
    }
    // This has to precede the parse in runPlugins, since the start-up receiver works with a
    // pointer to this map.
    applyOverrides(*context, overrideCount, overrides);
    mountImages(*context, romfs);

    bool result = false;
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(0, nullptr);
    if (loader == nullptr)
    {
        startupError();
    }
    else
    {
        debug("KlyPluginLoader created");
        bindReceivers(*context, loader);
        result = runPlugins(*context, loader, plugin, configPath);
        // The receivers hold a messenger obtained from the loader, so they must let go of it
        // before the loader is destroyed.
        unbindReceivers(*context);
        kly_destroyPluginLoader(loader);
        debug("Shutdown complete");
    }

    // The images stay mounted until the loader is gone, because plug-ins may read files from them
    // up to their unloading.
    context->romfs.unmountAll();
    context->overrides.clear();
    context.reset();

    profilingMark();
    TraceServer::shutdown();
    return result;
}

bool kly_main(uint32_t imageCount, unsigned char const* const* imageData, uint32_t const* imageSizes,
              uint32_t fileCount, char const* const* fileNames, KlyMainPluginParams const& plugin,
              char const* configPath)
{
    KlyChunkStringArray files;
    if (fileNames != nullptr && fileCount > 0)
        files.AppendUTF8(fileCount, fileNames);
    // files is a local object that lives until the nested call returns, so passing its address is
    // enough.
    KlyMainRomFSParams romfs = {imageCount, imageData, imageSizes, &files};
    String path;
    // A null configuration path leaves the String empty, and the first form is called with that
    // empty path.
    if (configPath != nullptr)
        path.fromUTF8(configPath);
    return kly_main(romfs, plugin, path, KlyPath(), 0, nullptr);
}
