#ifndef KLY_PLUGIN_H
#define KLY_PLUGIN_H

#include <stdint.h>
#include "KlyExport.h"
#include "loader/KlyInterfaceToken.h"

// Interface version that every plug-in object answers.
static uint32_t const KLY_PLUGIN_INTERFACE_VERSION = 503;

// The plug-in object that a library's kly_createPlugin returns. The loader
// checks version and token, hands the interfaces 500, 2 and 501 through
// setInterface, then calls initialize; at unload shutdown and then the
// library's kly_destroyPlugin. The loader never frees the object itself.
// The order of the virtual operations is part of the plug-in contract.
class KlyPlugin
{
public:
    virtual uint32_t getInterfaceVersion() = 0;
    virtual uint32_t getInterfaceToken() = 0;
    virtual void setInterface(uint32_t id, uint32_t token, void* object) = 0;
    // False means the plug-in did not start; it is then destroyed without
    // shutdown.
    virtual bool initialize() = 0;
    virtual void shutdown() = 0;
    virtual ~KlyPlugin() {}
};

// The two exports of every plug-in library (C linkage, looked up by name).
typedef KlyPlugin* (*KlyCreatePluginFunction)(unsigned argc, char const* const* argv);
typedef void (*KlyDestroyPluginFunction)(KlyPlugin* plugin);

#define KLY_CREATE_PLUGIN_SYMBOL "kly_createPlugin"
#define KLY_DESTROY_PLUGIN_SYMBOL "kly_destroyPlugin"

#endif
