#ifndef KLY_TOUCH_CONFIG_MAPPER_H
#define KLY_TOUCH_CONFIG_MAPPER_H

#include <stdint.h>

// How touch input of one display is filtered: a contact's move is passed on
// only when it moved at least minMoveDistance pixels and minMoveDelay
// milliseconds passed since its last accepted position.
struct TouchConfiguration
{
    uint32_t minMoveDistance;
    uint32_t minMoveDelay;
};

// The touch configuration of each display (interface 83, published by the
// display manager at run level 0 and filled from the touch-screen messages;
// read by the renderer display factory when it creates a display). Written
// on the main thread before displays are created; no locks.
//
// Operations in table order: get, set. It is not deleted through this
// interface.
class TouchConfigMapper
{
public:
    // The display's configuration, or the default {2, 40} when the display
    // has none. The record stays valid as long as the mapper.
    virtual TouchConfiguration const* get(uint32_t displayId) = 0;
    // Stores a copy of the configuration for the display (a later one
    // replaces it); the mapper owns its records. Null is ignored.
    virtual void set(uint32_t displayId, TouchConfiguration const* configuration) = 0;

protected:
    ~TouchConfigMapper() {}
};

#endif
