#ifndef KLY_MAIN_H
#define KLY_MAIN_H

#include <stdint.h>
#include "KlyExport.h"
#include "container/KlyString.h"
#include "loader/KlyPlugin.h"
#include "path/KlyPath.h"

class KlyChunkStringArray;

// RomFS images to mount before any plug-in is loaded: images in memory
// (owned by the caller, valid for the whole run) and image files.
struct KlyMainRomFSParams
{
    uint32_t imageCount;
    unsigned char const* const* imageData;
    uint32_t const* imageSizes;
    KlyChunkStringArray const* imageFiles;  // may be null
};

// A plug-in that the host links statically; both null: none.
struct KlyMainPluginParams
{
    KlyCreatePluginFunction create;
    KlyDestroyPluginFunction destroy;
};

namespace kly {
namespace main {

// A LOAD / LOAD_ALL path as the start-up configuration resolves it and the
// path to load in its place. The texts are the caller's and must stay valid
// until kly_main returns.
struct PathOverride
{
    char const* path;
    char const* replacement;
};

} // namespace main
} // namespace kly

// Starts, runs and stops the runtime: tracing, RomFS images, the plug-in
// loader, the start-up configuration, the plug-ins and the main work loop,
// then everything down again in reverse order. True when the run ended
// normally. Not re-entrant.
//
// basePath: the directory FW_PATH entries are relative to and the second
// place the tracer configuration is looked for; an empty KlyPath() is the
// working directory (device) or the executable's directory (Windows).
KLY_EXPORT bool kly_main(KlyMainRomFSParams const& romfs, KlyMainPluginParams const& plugin,
                         kly::container::String const& configPath, KlyPath const& basePath, int overrideCount,
                         kly::main::PathOverride const* overrides);

// The form for embedding hosts: plain arrays and a UTF-8 configuration path
// (null: the default directory's klyStartup.cfg).
KLY_EXPORT bool kly_main(uint32_t imageCount, unsigned char const* const* imageData, uint32_t const* imageSizes,
                         uint32_t fileCount, char const* const* fileNames, KlyMainPluginParams const& plugin,
                         char const* configPath);

#endif
