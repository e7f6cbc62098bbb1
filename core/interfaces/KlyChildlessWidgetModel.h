#ifndef KLY_CHILDLESS_WIDGET_MODEL_H
#define KLY_CHILDLESS_WIDGET_MODEL_H

#include <stdint.h>

#include "KlyWidgetModel.h"

// The widget side of a model that is a widget on its own: a root without
// parent, children, features or implementation, which keeps only its
// attachment. A parent or child step, a feature look-up or a widget
// function on it finds nothing. The property side is the deriving class's.
class KlyChildlessWidgetModel : public KlyWidgetModel
{
public:
    uint32_t getFeatureCount(KlyCoreContext*) override { return 0; }
    uint32_t getChildCount(KlyCoreContext*) override { return 0; }
    KlyWidgetImplementation* getImplementation() override { return nullptr; }
    void setImplementation(KlyWidgetImplementation*) override {}
    KlyWidgetModel* getParent() override { return nullptr; }
    uintptr_t getAttachment() override { return m_attachment; }
    void setAttachment(uintptr_t value) override { m_attachment = value; }
    KlyWidgetFeatureModel* getFeature(KlyCoreContext*, uint32_t) override { return nullptr; }
    bool getFeaturePos(KlyCoreContext*, uint16_t, uint32_t&) override { return false; }
    KlyWidgetFeatureModel* hasFeature(KlyCoreContext*, uint16_t) override { return nullptr; }
    KlyWidgetModel* getChild(KlyCoreContext*, uint32_t) override { return nullptr; }
    void removeChild(KlyCoreContext*, uint32_t) override {}
    bool addFeature(KlyCoreContext*, KlyWidgetFeatureModel*) override { return false; }
    bool addChild(KlyCoreContext*, KlyWidgetModel*) override { return false; }
    void setParent(KlyWidgetModel*) override {}

private:
    uintptr_t m_attachment = 0;
};

#endif
