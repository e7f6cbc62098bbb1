// The four widget <-> screen conversions offered to a model's scripts. The
// script-function registry of a scene's widget context is bound once per
// process, to the first abstractor built for it (two scenes of one model
// share it, and their scripts reach the first scene's abstractor); the
// functions run on the work loop of the core that owns the scene. When that
// abstractor goes away the functions are rebound to one that answers 0 and
// the registry may be bound again, so a script that keeps running never
// reaches a deleted object.

#include <stdint.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyModelContext.h"
#include "KlyUserActionRegistry.h"
#include "SceneAbstractorImpl.h"
#include "params/KlyParameterStack.h"
#include "pd/KlyThreadPD.h"
#include "types/KlyTypeIds.h"

namespace kly {
namespace openvg {

namespace {

typedef KlyMap<KlyUserActionRegistry*, bool, KlyMapKeyTraits<KlyUserActionRegistry*>, KlyMapOrder::Insertion>
    BindingTable;

// The table of bound registries, shared by every renderer of the
// process and only touched under its lock.
struct Bindings
{
    KlyCriticalSectionPD lock;
    BindingTable table;
};

Bindings& bindings()
{
    static Bindings b;
    return b;
}

struct ScriptFunction
{
    char const* name;
    KlyUserActionFunction function;
};

ScriptFunction const s_functions[4] = {
    {"transformToWidgetX", &SceneAbstractorImpl::scriptToWidgetX},
    {"transformToWidgetY", &SceneAbstractorImpl::scriptToWidgetY},
    {"transformToScreenX", &SceneAbstractorImpl::scriptToScreenX},
    {"transformToScreenY", &SceneAbstractorImpl::scriptToScreenY},
};

void traceAction(unsigned level, char const* what, char const* name)
{
    if (!sceneAbstractorTrace().isEnabled(level))
        return;
    kly::container::String text(what);
    text.append(kly::container::String(name));
    kly::tracing::TraceServer::trace(sceneAbstractorTrace(), level, text);
}

// Pops y, x and the widget (stopping at the first failure) and pushes the
// result; a null abstractor answers 0.
void convert(SceneAbstractorImpl* abstractor, KlyParameterStackImpl& stack, int32_t axis, bool toScreen)
{
    int32_t x = 0, y = 0, result = 0;
    KlyWidgetModel* widget = nullptr;
    bool ok = stack.Scalar_PopValue(KLY_TYPE_INT32, &y, 4) && stack.Scalar_PopValue(KLY_TYPE_INT32, &x, 4) &&
              stack.Scalar_PopValue(KLY_TYPE_WIDGET, &widget, sizeof(widget));
    if (ok && abstractor != nullptr)
        result = abstractor->transformCoordinate(widget, axis, toScreen, x, y);
    stack.Scalar_PushValue(KLY_TYPE_INT32, &result, 4);
}

} // namespace

void SceneAbstractorImpl::scriptToWidgetX(void* target, KlyParameterStackImpl& stack)
{
    convert(static_cast<SceneAbstractorImpl*>(target), stack, 0, false);
}

void SceneAbstractorImpl::scriptToWidgetY(void* target, KlyParameterStackImpl& stack)
{
    convert(static_cast<SceneAbstractorImpl*>(target), stack, 1, false);
}

void SceneAbstractorImpl::scriptToScreenX(void* target, KlyParameterStackImpl& stack)
{
    convert(static_cast<SceneAbstractorImpl*>(target), stack, 0, true);
}

void SceneAbstractorImpl::scriptToScreenY(void* target, KlyParameterStackImpl& stack)
{
    convert(static_cast<SceneAbstractorImpl*>(target), stack, 1, true);
}

void SceneAbstractorImpl::bindScriptFunctions(KlyCoreContext* const* record)
{
    KlyCoreContext* context = *record;
    if (context == nullptr || context->userActionRegistry == nullptr || context->modelContext == nullptr)
        return;
    Bindings& b = bindings();
    KlyCriticalSectionLock lock(b.lock);
    if (b.table.find(context->userActionRegistry) != nullptr || !b.table.insert(context->userActionRegistry, true))
        return;
    m_scriptRegistry = context->userActionRegistry;
    for (unsigned i = 0; i < 4; ++i)
    {
        uint32_t id = context->modelContext->getFunctionIndex(s_functions[i].name);
        m_scriptIds[i] = id;
        if (id == 0xFFFFFFFFu)
        {
            traceAction(kly::tracing::TraceLevelError, "SceneAbstractorImpl: failed to add action ",
                        s_functions[i].name);
            continue;
        }
        KlyActionRecord action;
        action.target = this;
        action.implementation = s_functions[i].function;
        m_scriptRegistry->set(id, action);
        traceAction(kly::tracing::TraceLevelInfo, "SceneAbstractorImpl: added action ", s_functions[i].name);
    }
}

void SceneAbstractorImpl::unbindScriptFunctions()
{
    if (m_scriptRegistry == nullptr)
        return;
    Bindings& b = bindings();
    KlyCriticalSectionLock lock(b.lock);
    for (unsigned i = 0; i < 4; ++i)
    {
        if (m_scriptIds[i] == 0xFFFFFFFFu)
            continue;
        KlyActionRecord stub;
        stub.target = nullptr;
        stub.implementation = s_functions[i].function;
        m_scriptRegistry->set(m_scriptIds[i], stub);
    }
    b.table.erase(m_scriptRegistry);
    m_scriptRegistry = nullptr;
}

} // namespace openvg
} // namespace kly
