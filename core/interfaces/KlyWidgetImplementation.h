#ifndef KLY_WIDGET_IMPLEMENTATION_H
#define KLY_WIDGET_IMPLEMENTATION_H

#include <stdint.h>

class KlyCoreContext;
class KlySceneRoot;

// What the caller of a creating operation of the view factory supplies and
// the view factory hands unchanged to create functions and notifications.
// A scene root keeps its own copy and passes a pointer to it for everything
// created in its scene, so every widget reaches its scene root through
// `sceneRoot`. Four pointer words.
struct KlyCreationRecord
{
    // The widget context: the argument of every widget-model operation.
    KlyCoreContext* widgetContext = nullptr;
    // The renderer's connection object (set by the scene root).
    void* rendererLink = nullptr;
    // The scene root the widget belongs to (set by the scene root).
    KlySceneRoot* sceneRoot = nullptr;
    // The touch resolver of the scene (set by the scene root).
    void* touchResolver = nullptr;
};

// Four 32-bit words on 32-bit targets.
static_assert(sizeof(void*) == 4 ? sizeof(KlyCreationRecord) == 16 : sizeof(KlyCreationRecord) == 4 * sizeof(void*),
              "creation record: four pointer words");

// The start of the operation table of every implementation object that a
// widget library's create function returns, for widgets and features alike;
// the type's own operations follow.
class KlyWidgetImplementation
{
public:
    // Once after a creating operation finished interpreting and resolving.
    virtual void init(KlyCreationRecord const* record) { (void)record; }
    // After every init of the same operation.
    virtual void prepare(KlyCreationRecord const* record) { (void)record; }
    // When the widget's subtree is removed from its scene.
    virtual void prepareForDeletion(KlyCreationRecord const* record) { (void)record; }
    virtual ~KlyWidgetImplementation() {}
};

#endif
