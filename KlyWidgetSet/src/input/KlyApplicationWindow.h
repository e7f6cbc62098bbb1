#ifndef KLY_APPLICATION_WINDOW_H
#define KLY_APPLICATION_WINDOW_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibraryRecords.h"

class KlyWidgetModel;

// Receives the input that an application window forwards to a foreign
// application.
class KlyApplicationForwarder
{
public:
    virtual void forwardRotary(int32_t increment) = 0;
    virtual void forwardKey(int32_t keyId, int32_t status) = 0;
    // The position in the window widget's own coordinates.
    virtual void forwardTouch(int32_t status, int32_t x, int32_t y) = 0;

protected:
    ~KlyApplicationForwarder() {}
};

// The implementation object of a KlyApplicationWindowWidget: forwards the
// input that no reaction consumed when a forwarder is attached and the
// widget's `forwardTouch` / `forwardKey` allows it. Operations after the
// widget implementation ones in table order.
class KlyApplicationWindow : public KlyWidgetImplementation
{
public:
    KlyApplicationWindow(KlyCreationRecord* record, KlyWidgetModel* widget);
    ~KlyApplicationWindow() override {}
    virtual void attachForwarder(KlyApplicationForwarder* forwarder) { m_forwarder = forwarder; }
    virtual void detachForwarder() { m_forwarder = nullptr; }
    // Writes the widget's `image` (an image resource handle).
    virtual bool setImage(uintptr_t image);
    // Each answers whether the input was forwarded.
    virtual bool forwardRotary(int32_t increment);
    virtual bool forwardKey(int32_t keyId, int32_t status);
    virtual bool forwardTouch(int32_t status, int32_t x, int32_t y);

private:
    bool allowed(PropertyRef& ref);

    KlyCreationRecord* m_record;
    KlyWidgetModel* m_widget;
    KlyApplicationForwarder* m_forwarder = nullptr;
    PropertyRef m_image, m_forwardTouch, m_forwardKey;
};

#endif
