/*
 * Answers placeholder 0 with the model itself and gives its properties empty names, leaving the
 * container work to the forwarding base.
 */
#include "KlyMediatorModel.h"

#include "KlyPropertyContainerTrace.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyTypeIds.h"

KlyMediatorModel::KlyMediatorModel(uint16_t id, KlyPropertyRecord* records, uint16_t count)
    : KlyForwardingContainer<KlyChildlessWidgetModel>(id, records, count)
{
}

bool KlyMediatorModel::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    if (id == 0)
    {
        // A widget value is pointer-sized; the model is a widget model, so
        // the value serves as a widget and as a container alike.
        uintptr_t self = reinterpret_cast<uintptr_t>(static_cast<KlyWidgetModel*>(this));
        // The cast matters: with several bases the address of the widget part can differ from that
        // of the whole object. A failed push makes the placeholder fail too.
        return stack.Scalar_PushValue(KLY_TYPE_WIDGET, &self, sizeof self);
    }
    if (KLY_WidgetSDK.isEnabled(kly::tracing::TraceLevelWarning))
    {
        kly::container::String line("[KlyMediatorModel::resolvePlaceholder] couldn't resolve ");
        line.append(static_cast<unsigned>(id));
        kly::tracing::TraceServer::trace(KLY_WidgetSDK, kly::tracing::TraceLevelWarning, line);
    }
    return false;
}

// A null outer pointer goes on as a null context, which the other form does not read.
void KlyMediatorModel::getPropertyName(kly::container::String& out, KlyCoreContext* const* context, uint16_t index)
{
    getPropertyName(out, context != nullptr ? *context : nullptr, index);
}

void KlyMediatorModel::getPropertyName(kly::container::String& out, KlyCoreContext* context, uint16_t index)
{
    (void)context;
    (void)index;
    // Cleared so that a name from an earlier call does not remain.
    out.clear();
}
