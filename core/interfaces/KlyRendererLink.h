#ifndef KLY_RENDERER_LINK_H
#define KLY_RENDERER_LINK_H

// What a scene root hands out as its renderer (KlySceneRoot::getRendererLink):
// the questions input managers ask the renderer of their scene. Every
// operation runs on the work loop of the core that owns the scene.

#include <stdint.h>

class KlyWidgetModel;
class SceneChangeListener;

class KlyRendererLink
{
public:
    // Display point -> scene point; false when the renderer cannot say.
    virtual bool convertPoint(int32_t& x, int32_t& y) = 0;
    // The widget under a scene point, or null.
    virtual KlyWidgetModel* widgetAtPoint(uint16_t x, uint16_t y) = 0;
    virtual void registerClient(SceneChangeListener* client) = 0;
    virtual void unregisterClient(SceneChangeListener* client) = 0;
    // Whether the client has changes to fetch.
    virtual bool sceneChanged(SceneChangeListener* client) = 0;
    // Widget <-> scene conversion; (0, 0) for a widget that is not drawn.
    virtual void transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen, int32_t const point[2]) = 0;

protected:
    ~KlyRendererLink() {}
};

#endif
