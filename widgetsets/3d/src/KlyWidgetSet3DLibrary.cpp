#include "KlyWidgetSet3DLibrary.h"

#include "types/KlyType.h"

namespace {

KlyTypeBase s_bool("bool");
KlyTypeBase s_int32("int32_t");
KlyTypeResource s_model("model");

PropertyDescriptor s_props_KlyModel[] = {
    {&s_model, &s_model, "model", "The filename of the 3D graphic", "Appearance", nullptr, 0, nullptr},
};

WidgetTypeDescriptor s_widgets[] = {
    {"KlyModel", "3D graphic", "A KlyModel can be used to display a model.", "3D_widget_set", "KlyAbstractVisualWidget",
     0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(1, 0), s_props_KlyModel, nullptr, nullptr},
};

PropertyDescriptor s_props_ModelExtension[] = {
    {&s_bool, &s_bool, "animationEnabled",
     "Defines if the contained animation is imported and applied. No change at run-time is regarded by the renderer.",
     "model extension", "false", 0, nullptr},
    {&s_int32, &s_int32, "animationTime",
     "Defines the time stamp the animation is currently at. Only relevant if animationEnabled is set to true.",
     "model extension", "0", 0, nullptr},
};

FeatureDescriptor s_features[] = {
    {"ModelExtension", "Model extension", "Adds extended configuration values to a model.", "Model", 0x100, 2,
     s_props_ModelExtension, "w:KlyModel", nullptr, nullptr},
};

} // namespace

FunctionDescriptor const* KlyWidgetSet3DLibrary::getFunctionDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

PopupStackDescriptor const* KlyWidgetSet3DLibrary::getPopupStackDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

StateDescriptor const* KlyWidgetSet3DLibrary::getStateDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

WidgetTypeDescriptor const* KlyWidgetSet3DLibrary::getWidgetTypeDescriptors(uint32_t& count)
{
    count = 1;
    return s_widgets;
}

FeatureDescriptor const* KlyWidgetSet3DLibrary::getFeatureDescriptors(uint32_t& count)
{
    count = 1;
    return s_features;
}

KlyResourceDescriptor const* KlyWidgetSet3DLibrary::getResourceDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

bool KlyWidgetSet3DLibrary::ResolveTypes(KlyTypeManager* typeManager)
{
    return klyResolveDescriptorTypes(typeManager, s_widgets, 1, s_features, 1, nullptr, 0);
}
