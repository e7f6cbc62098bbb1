#ifndef KLY_MEDIATOR_MODEL_H
#define KLY_MEDIATOR_MODEL_H

#include "KlyChildlessWidgetModel.h"
#include "KlyForwardingContainer.h"

// The property container of a mediator state: the shared implementation
// behind the KlyPropertyContainer interface. It has no names and no debug
// information of its own. Its owner calls destroyProperties before it
// destroys the model; the destructor frees nothing.
//
// Its scripts see the model as their widget (placeholder 0), so it is a
// widget model on its own: a root without parent, children, features or
// implementation. A parent or child step, a feature look-up or a widget
// function on it finds nothing instead of treating a container as a widget.
class KlyMediatorModel : public KlyForwardingContainer<KlyChildlessWidgetModel>
{
public:
    KlyMediatorModel(uint16_t id, KlyPropertyRecord* records, uint16_t count);
    ~KlyMediatorModel() override {}

    // Placeholder 0 is the model itself (type 51, pointer-sized); others
    // fail with a warning on KLY_WidgetSDK.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;

    void getPropertyName(kly::container::String& out, KlyCoreContext* const* context, uint16_t index) override;
    void getPropertyName(kly::container::String& out, KlyCoreContext* context, uint16_t index) override;
    uint32_t getDebugId() override { return 0; }
    uint64_t getDebugLocation(KlyCoreContext* context) override
    {
        (void)context;
        return 0;
    }

    void destroyProperties(KlyCoreContext* context) { KlyPropertyContainerImpl::destroyProperties(context); }
};

#endif
