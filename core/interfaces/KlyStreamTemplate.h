#ifndef KLY_STREAM_TEMPLATE_H
#define KLY_STREAM_TEMPLATE_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"

class KlyWidgetModel;

// One byte range of a view file that a captured child stream is made of.
struct KlyStreamRange
{
    unsigned char const* start;
    uint32_t length;
};

// A child stream captured under an instantiator widget: its ranges in
// stream order. A child stream whose ranges are empty holds no widget.
struct KlyCapturedChildStream
{
    KlyStreamRange const* ranges;
    uint32_t rangeCount;
};

// The widget templates of one instantiator widget, made by the view factory
// from the child streams it captured under that widget instead of building
// them. Each child stream builds one widget subtree on request. The
// instantiator's implementation owns its template and ends it with destroy.
// Used on the thread of the core that owns the scene.
//
// Operations in table order.
class KlyStreamTemplate
{
public:
    // Builds child stream childIndex (links resolved, implementations
    // initialised and prepared), enters its root into the parent's children
    // and returns it; null when there is no such child stream or it builds
    // nothing.
    virtual KlyWidgetModel* instantiate(uint16_t childIndex, KlyWidgetModel* parent, KlyCreationRecord* record) = 0;
    // Frees the template and the buffers it allocated.
    virtual void destroy() = 0;
    virtual ~KlyStreamTemplate() {}
    // The line (a root instantiate returned) has left the instantiator's
    // children and is handed to the scene, which destroys it later: what it
    // took of the view's budget is free for new lines from now on, so that a
    // list emptied and refilled in one round keeps its lines.
    virtual void release(KlyWidgetModel* line, KlyCreationRecord* record) = 0;
    // Whether the view's budget (and that of the creating call running on
    // this thread) has room for another line; cheap, nothing is built.
    virtual bool hasRoom() = 0;
    // Takes one step of the view's budget for the line about to be asked
    // for: its slot in the list and the call. False when there is no room
    // (the view's run-out is traced once): the list then keeps this line and
    // the ones after it as empty lines without slots.
    virtual bool takeLine() = 0;
    // Gives back what takeLine took for count lines the list no longer
    // holds; a run-out of the view's lines ends.
    virtual void returnLines(uint32_t count) = 0;
    // Gives back what takeLine took for a line that stayed empty because
    // the budget ran out while it was built; the run-out stays.
    virtual void dropLine() = 0;
};

// The implementation object of every widget type of kind KlyInstantiator:
// the widget implementation operations followed by the fifth, which hands
// it its child streams once its widget was built.
class KlyInstantiatorImplementation : public KlyWidgetImplementation
{
public:
    // streams (count entries, in child order) are valid during the call
    // only; the implementation keeps streamTemplate and destroys it. Called
    // after the interpretation that built the widget, before its init.
    virtual void setStreamTemplates(KlyCapturedChildStream const* streams, uint32_t count,
                                    KlyStreamTemplate* streamTemplate) = 0;
};

#endif
