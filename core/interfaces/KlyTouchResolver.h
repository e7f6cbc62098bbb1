#ifndef KLY_TOUCH_RESOLVER_H
#define KLY_TOUCH_RESOLVER_H

#include <stdint.h>

// What a renderer without a renderer link stores as the scene's touch
// resolver (word 3 of the creation record): the widget drawn frontmost at a
// screen point. Operations in table order: destructor, resolve.
class KlyTouchResolver
{
public:
    virtual ~KlyTouchResolver() {}
    // The widget (a KlyWidgetModel) under (x, y), or null.
    virtual void const* resolve(uint32_t x, uint32_t y) = 0;
};

#endif
