#ifndef KLY_MODEL_CONTEXT_H
#define KLY_MODEL_CONTEXT_H

#include <stdint.h>

#include "util/KlyFunctor.h"

class KlyCoreRuntime;
class KlyDatapoolAccess;
class KlyDatapoolInterface;
class KlyDebugDatabase;
class KlyExternalEventSystemImpl;
class KlyResourcer;
class KlySceneConfigurationMap;
class KlyTypeManager;
class KlyViewFactory;
class KlyWorkLoop;
struct FunctionDescriptor;
struct PopupStackDescriptor;
struct StateDescriptor;

// Resolves a function name the model does not list to a function index (all
// ones for none).
typedef KlyFunctor1<uint32_t, char const*> KlyFunctionResolver;

// One built model (interface 52, published with version 501 at run level
// 500): what every user of the model shares. Read by the cores' work loops
// while they run; not changed then.
//
// Operations in table order.
class KlyModelContext
{
public:
    virtual uint32_t getModelId() = 0;
    // Writes the model folder as UTF-8 into the buffer; false without a
    // resourcer.
    virtual bool getModelPath(char* buffer, uint32_t size) = 0;
    // Bind the descriptor to the popup-stack type, special-state type or
    // function of the same name; the first one bound for a name stays, names
    // the model does not list are ignored.
    virtual void registerPopupStackDescriptor(PopupStackDescriptor const* descriptor) = 0;
    virtual void registerStateDescriptor(StateDescriptor const* descriptor) = 0;
    virtual void registerFunctionDescriptor(FunctionDescriptor const* descriptor) = 0;
    // The bound descriptor; null when unbound or out of range.
    virtual PopupStackDescriptor const* getPopupStackDescriptor(uint32_t index) = 0;
    virtual StateDescriptor const* getStateDescriptor(uint32_t index) = 0;
    virtual FunctionDescriptor const* getFunctionDescriptor(uint32_t index) = 0;
    // Index in the model's function names; else the resolver's answer; else
    // all ones.
    virtual uint32_t getFunctionIndex(char const* name) = 0;
    virtual void setFunctionResolver(KlyFunctionResolver const& resolver) = 0;
    virtual KlyDatapoolAccess* getDatapoolAccess() = 0;
    virtual KlyExternalEventSystemImpl* getEventSystem() = 0;
    virtual KlyDatapoolInterface* getDatapool() = 0;
    virtual KlyResourcer* getResourcer() = 0;
    virtual KlyDebugDatabase* getDebugDatabase() = 0;
    // Null when no view factory was known when the model was built.
    virtual KlyViewFactory* getViewFactory() = 0;
    virtual ~KlyModelContext() {}
    // A new core runtime for the user over this model; null when it cannot
    // be allocated.
    virtual KlyCoreRuntime* createCoreRuntime(uint16_t userId, KlyTypeManager* typeManager, KlyWorkLoop* workLoop,
                                              KlySceneConfigurationMap* sceneConfiguration) = 0;
    // Nothing for null.
    virtual void destroyCoreRuntime(KlyCoreRuntime* core) = 0;
};

#endif
