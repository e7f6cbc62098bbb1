/*
 * Publishes the display manager's widget types and renderer features as static descriptor tables,
 * and makes and destroys the objects behind the widget types. The getters hand out the tables with
 * their counts, and ResolveTypes passes the same tables to klyResolveDescriptorTypes. A widget
 * descriptor leads to a create function, which takes a block from KlyMemoryManager and constructs
 * the implementation in it, and to the one destroy function, which undoes both steps.
 * klyViewManagerOf goes the other way, from a widget to its descriptor, whose create function
 * tells whether the cast is allowed.
 */
#include "KlyDisplayManagerWidgetLibrary.h"

#include <new>

#include "KlyDisplayManagerTrace.h"
#include "KlySceneImpl.h"
#include "KlyViewFactory.h"
#include "KlyViewManagerImpl.h"
#include "memory/KlyMemoryManager.h"

#include "types/KlyType.h"
#include "types/KlyTypeManager.h"

namespace {

// The library's own type objects, id 41 until the type manager's equal
// types replace them in the descriptors.
KlyTypeBase s_bool("bool");
KlyTypeBase s_int32("int32_t");
KlyTypeBase s_string("string");

// Label first, stored value second, both as text. The value is a choice number, not the amount in
// the label: "1" is 2x multisampling and "2" is 4x.
EnumEntry const s_colorModes[] = {{"32-bit", "1"}, {"16-bit", "2"}};
EnumEntry const s_multisampling[] = {{"Off", "0"}, {"2x", "1"}, {"4x", "2"}};
EnumEntry const s_showFps[] = {{"Off", "0"}, {"On screen", "1"}, {"Console", "2"}, {"Console & on screen", "3"}};

// A plain property has no list of choices, hence the 0 and null at the end.
#define KLY_DM_PROPERTY(type, name, group, value, description) \
    {&type, &type, name, description, group, value, 0, nullptr}
// The count comes from sizeof, so entries must be the array itself; a pointer would compile and
// give a wrong count.
#define KLY_DM_ENUM_PROPERTY(type, name, group, value, description, entries) \
    {&type, &type, name, description, group, value, sizeof(entries) / sizeof(entries[0]), entries}

// Not const, unlike the other descriptor tables, because type resolution writes into these
// entries. Defaults are text even for numbers and bools. The default of an enum property is a
// stored value, not a label: showFPS starts with "0", which is Off.
PropertyDescriptor s_visualSceneProperties[] = {
    KLY_DM_PROPERTY(s_bool, "visible", "Behavior", "true",
                    "Determines whether the widget is visible. Note that even if the visible property is set to true, a "
                    "widget may be invisible if it is a child of an invisible parent widget."),
    KLY_DM_PROPERTY(s_int32, "width", "Layout", "800",
                    "The width of the widget, in some cases the width is also used for clipping. Refer to the renderer "
                    "manual for more details"),
    KLY_DM_PROPERTY(s_int32, "height", "Layout", "480",
                    "The height of the widget, in some cases this is also used for clipping. Refer to the renderer "
                    "manual for more details"),
    KLY_DM_PROPERTY(s_int32, "x", "Layout", "0", "The x coordinate of the widget"),
    KLY_DM_PROPERTY(s_int32, "y", "Layout", "0", "The y coordinate of the widget"),
    KLY_DM_PROPERTY(s_string, "projectName", "Common", "project", "project name"),
    KLY_DM_PROPERTY(s_string, "windowCaption", "Common", "QW Varnok 6 model", "caption of the runtime window"),
    KLY_DM_PROPERTY(s_int32, "sceneId", "Common", "0", "unique identifier for the scene"),
    KLY_DM_PROPERTY(s_int32, "maxFPS", "Common", "60", "maximum FPS"),
    KLY_DM_PROPERTY(s_int32, "hwLayerId", "Common", "0", "identifier for the hardware layer"),
    KLY_DM_ENUM_PROPERTY(s_int32, "colorMode", "Common", "1", "color mode", s_colorModes),
    KLY_DM_ENUM_PROPERTY(s_int32, "multisampling", "Common", "0", "multisampling", s_multisampling),
    KLY_DM_PROPERTY(s_bool, "enableRemoteFramebuffer", "Common", "false", "enableRemoteFramebuffer"),
    KLY_DM_PROPERTY(s_bool, "showWindowFrame", "Common", "false", "show a window border on window systems"),
    KLY_DM_PROPERTY(s_bool, "showWindow", "Common", "false", "create a window on window systems"),
    KLY_DM_PROPERTY(s_bool, "disableVSync", "Common", "false", "disable waiting for the vertical synchonization"),
    KLY_DM_ENUM_PROPERTY(s_int32, "showFPS", "Common", "0", "show FPS on display or console", s_showFps),
};

unsigned const VisualScenePropertyCount = sizeof(s_visualSceneProperties) / sizeof(s_visualSceneProperties[0]);
// Adding or removing an entry stops the build here until the number is adjusted; the descriptor
// itself takes its count from the table.
static_assert(sizeof(s_visualSceneProperties) / sizeof(s_visualSceneProperties[0]) == 17, "KlyVisualScene has 17 properties");

// KlyViewManager lists no properties of its own, KlyVisualScene brings the table above. The create
// pointer also serves as the mark that klyViewManagerOf compares, so another type entered with
// klyCreateViewManager would be taken for a view manager too.
WidgetTypeDescriptor const s_widgetTypes[] = {
    {"KlyViewManager", "View Manager",
     "Root widget of the part of the scene controlled by a single main or popup state machine", "Common",
     "KlyContainer", 1, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(0, 0), nullptr, &klyCreateViewManager,
     &klyDestroyDisplayManagerWidget},
    {"KlyVisualScene", "Scene", "Root widget of a graphical scene", "Common", "KlyAbstractWidget", 0, 0x100, 0x100,
     nullptr, klyPropertyCountAndOptions(VisualScenePropertyCount, 0), s_visualSceneProperties, &klyCreateVisualScene,
     &klyDestroyDisplayManagerWidget},
};

// The renderers differ in name and description only; the name fills the first two words of the
// descriptor.
#define KLY_DM_RENDERER(name, description) \
    {name, name, description, "Renderer", 0x100, 0, nullptr, "w:KlyVisualScene", nullptr, nullptr}

FeatureDescriptor const s_features[] = {
    KLY_DM_RENDERER("OpenVGRenderer", "The OpenVG renderer"),
    KLY_DM_RENDERER("OpenGLRenderer", "The ZORV OpenGLES20 renderer"),
    KLY_DM_RENDERER("DirectXRenderer", "The ZORV DirectX renderer"),
};

// Allocation and construction are separate steps so that the block comes from KlyMemoryManager. T
// must keep its KlyWidgetImplementation part at the start of the object, because the shared
// destroy function frees exactly the address it is given.
template <typename T>
KlyWidgetImplementation* createWidget(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    if (block == nullptr)
    {
        klyres::trace(KLY_DisplayManager, kly::tracing::TraceLevelError, "[createWidget<T>] Failure in creating widget");
        return nullptr;
    }
    return new (block) T(record, widget);
}

} // namespace

KlyWidgetImplementation* klyCreateViewManager(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    return createWidget<KlyViewManagerImpl>(record, widget);
}

KlyWidgetImplementation* klyCreateVisualScene(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    return createWidget<KlySceneImpl>(record, widget);
}

void klyDestroyDisplayManagerWidget(KlyWidgetImplementation* implementation)
{
    // Both classes keep their widget-implementation part at the start of
    // the object, so the address is the block's.
    if (implementation == nullptr)
        return;
    // The destructor has to be called by hand, since the object was built with placement new and
    // freeMem takes back only the raw block. A plain delete would not match allocMem.
    implementation->~KlyWidgetImplementation();
    KlyMemoryManager::freeMem(implementation);
}

// A null factory, a null widget, a widget without implementation and a widget of another type all
// give null, so dialogAt can pass in whatever child it finds.
KlyViewManagerImpl* klyViewManagerOf(KlyViewFactory* factory, KlyWidgetModel* widget)
{
    if (factory == nullptr || widget == nullptr || widget->getImplementation() == nullptr)
        return nullptr;
    WidgetTypeDescriptor const* descriptor = factory->getWidgetDescriptor(widget->getId());
    // The create function settles the class: klyCreateViewManager constructs nothing but a
    // KlyViewManagerImpl, which makes the cast below valid.
    if (descriptor == nullptr || descriptor->create != &klyCreateViewManager)
        return nullptr;
    return static_cast<KlyViewManagerImpl*>(widget->getImplementation());
}

// Count 0 goes with the null table, so a caller that loops up to count never reads the pointer.
// The popup-stack, state and resource getters answer the same way.
FunctionDescriptor const* KlyDisplayManagerWidgetLibrary::getFunctionDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

PopupStackDescriptor const* KlyDisplayManagerWidgetLibrary::getPopupStackDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

StateDescriptor const* KlyDisplayManagerWidgetLibrary::getStateDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

WidgetTypeDescriptor const* KlyDisplayManagerWidgetLibrary::getWidgetTypeDescriptors(uint32_t& count)
{
    count = sizeof(s_widgetTypes) / sizeof(s_widgetTypes[0]);
    return s_widgetTypes;
}

FeatureDescriptor const* KlyDisplayManagerWidgetLibrary::getFeatureDescriptors(uint32_t& count)
{
    count = sizeof(s_features) / sizeof(s_features[0]);
    return s_features;
}

KlyResourceDescriptor const* KlyDisplayManagerWidgetLibrary::getResourceDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

// The widget table is const, but its KlyVisualScene entry points to the writable property table,
// and that is where the resolved types go. The last table is passed empty.
bool KlyDisplayManagerWidgetLibrary::ResolveTypes(KlyTypeManager* typeManager)
{
    return klyResolveDescriptorTypes(typeManager, s_widgetTypes, sizeof(s_widgetTypes) / sizeof(s_widgetTypes[0]),
                                     s_features, sizeof(s_features) / sizeof(s_features[0]), nullptr, 0);
}
