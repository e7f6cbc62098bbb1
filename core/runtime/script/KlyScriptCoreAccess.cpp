/*
 * Reads single members out of a core context, so that script code need not include the context's
 * definition. The debug and user action lookups go one step further and query the object they find
 * there.
 */
#include "KlyScriptCoreAccess.h"

#include "KlyCoreContext.h"
#include "KlyDebugDatabase.h"
#include "KlyModelContext.h"
#include "KlyUserActionRegistry.h"
#include "KlyWidgetLibraryRecords.h"

KlyTypeManager* kly_script_typeManager(KlyCoreContext& context)
{
    return context.typeManager;
}

uint16_t kly_script_userId(KlyCoreContext const* context)
{
    return context != nullptr ? context->userId : 0;
}

uint16_t kly_script_contextWord(KlyCoreContext const* context)
{
    return context != nullptr ? context->contextId : 0;
}

KlyDatapoolAccess* kly_script_datapoolAccess(KlyCoreContext const* context)
{
    return context != nullptr ? context->datapoolAccess : nullptr;
}

KlyInternalEventSystemImpl* kly_script_eventSystem(KlyCoreContext const* context)
{
    return context != nullptr ? context->internalEventSystem : nullptr;
}

KlyActionInterpreter* kly_script_interpreter(KlyCoreContext const* context)
{
    return context != nullptr ? context->actionInterpreter : nullptr;
}

bool kly_script_debugRecord(KlyCoreContext const* context, uint32_t debugId, unsigned kind, unsigned alignment,
                            uint8_t const*& data, uint32_t& length)
{
    // Cleared before the checks, so each early return leaves null and 0 instead of the caller's
    // old values.
    data = nullptr;
    length = 0;
    if (context == nullptr || context->modelContext == nullptr || debugId == 0)
        return false;
    KlyDebugDatabase* db = context->modelContext->getDebugDatabase();
    if (db == nullptr)
        return false;
    data = static_cast<uint8_t const*>(db->lookup(debugId, kind, alignment, &length));
    return data != nullptr;
}

void kly_script_findUserAction(KlyCoreContext const* context, uint32_t id, KlyActionRecord& record,
                               char const*& name)
{
    // Both outputs are reset first, since without a registry nothing else writes them.
    record = KlyActionRecord();
    name = nullptr;
    if (context == nullptr || context->userActionRegistry == nullptr)
        return;
    record = context->userActionRegistry->find(id);
    // The name is looked up separately from the action: an id with a descriptor but no registered
    // action still yields its name, which a caller can use in a report.
    FunctionDescriptor const* descriptor = context->userActionRegistry->getDescriptor(id);
    if (descriptor != nullptr)
        name = descriptor->name;
}
