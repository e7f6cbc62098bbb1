#ifndef KLY_OPENVG_CHANGE_LISTENER_H
#define KLY_OPENVG_CHANGE_LISTENER_H

#include <stdint.h>

class KlyWidgetModel;

namespace kly {
namespace openvg {

// What the scene connector tells the renderer's scene abstractor: widgets
// entering and leaving the scene and property changes as (widget, number).
// No value travels; the abstractor reads through the connector.
class KlyOpenVGChangeListener
{
public:
    virtual void widgetAdded(KlyWidgetModel* widget) = 0;
    virtual void widgetRemoved(KlyWidgetModel* widget, int32_t reason) = 0;
    virtual void widgetsReordered(KlyWidgetModel* widget) = 0;
    // Record - 16 (0 to 33).
    virtual void featurePropertyChanged(KlyWidgetModel* widget, uint32_t n) = 0;
    // Record - 51 (0 to 13).
    virtual void feature3DPropertyChanged(KlyWidgetModel* widget, uint32_t n) = 0;
    // Record - 65 (0 to 18).
    virtual void featureSetPropertyChanged(KlyWidgetModel* widget, uint32_t n) = 0;
    // Record (0 to 15).
    virtual void widgetPropertyChanged(KlyWidgetModel* widget, uint32_t n) = 0;
    virtual void modelPropertyChanged(KlyWidgetModel* widget, uint32_t n) = 0;
    virtual void customEffectChanged(KlyWidgetModel* widget) = 0;
    virtual void processRemovals() = 0;

protected:
    ~KlyOpenVGChangeListener() {}
};

} // namespace openvg
} // namespace kly

#endif
