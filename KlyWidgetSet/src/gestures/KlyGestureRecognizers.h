#ifndef KLY_GESTURE_RECOGNIZERS_H
#define KLY_GESTURE_RECOGNIZERS_H

#include <stdint.h>

#include "gestures/KlyGestures.h"

// The creators of the factory, in its order; each makes nothing when the
// widget lacks the recogniser's feature.
KlyGestureRecognizer* klyCreateHoldRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);
KlyGestureRecognizer* klyCreateLongHoldRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);
KlyGestureRecognizer* klyCreateFlickRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);
KlyGestureRecognizer* klyCreatePinchRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);
KlyGestureRecognizer* klyCreateRotateRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);
KlyGestureRecognizer* klyCreatePathRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget);

namespace klygesture {

// |a - b| of two positions, in 64 bits.
inline int64_t magnitude(int32_t a, int32_t b)
{
    int64_t d = static_cast<int64_t>(a) - b;
    return d < 0 ? -d : d;
}

// The base of every recogniser: its widget and a reference to the factory.
class RecognizerBase : public KlyGestureRecognizer
{
public:
    RecognizerBase(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget) : m_factory(factory), m_widget(widget)
    {
        m_factory->addRef();
    }
    ~RecognizerBase() override { m_factory->release(); }

protected:
    void react(unsigned position, int32_t const* args, unsigned count, bool floatFirst)
    {
        m_factory->callReaction(m_widget, position, args, count, floatFirst);
    }
    int32_t readOr(unsigned position, int32_t fallback)
    {
        int32_t v = fallback;
        return m_factory->getPropertyValueGeneric(m_widget, position, v) ? v : fallback;
    }

    KlyGestureRecognizerFactory* m_factory;
    KlyWidgetModel* m_widget;
};

} // namespace klygesture

#endif
