#ifndef KLY_SCENE_CHANGE_LISTENER_H
#define KLY_SCENE_CHANGE_LISTENER_H

// A client of a renderer's scene abstractor: it learns which drawn widgets
// were added, changed, removed or reordered since it last asked. The render
// list draws from it; the input managers use it to notice that the scene
// changed under a finger.

class KlyWidgetModel;

class SceneChangeListener
{
public:
    virtual void objectAdded(KlyWidgetModel* widget) = 0;
    virtual void objectChanged(KlyWidgetModel* widget) = 0;
    virtual void objectRemoved(KlyWidgetModel* widget) = 0;
    virtual void objectReordered(KlyWidgetModel* widget) = 0;
    // After a delivery that contained removals.
    virtual void changesDelivered() = 0;
    // One widget of a visitAllWidgets walk.
    virtual void visitWidget(KlyWidgetModel* widget) = 0;

protected:
    ~SceneChangeListener() {}
};

#endif
