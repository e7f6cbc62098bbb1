/*
 * Defines the static descriptor tables of a model widget and of a feature that extends it, and
 * hands them to the table-driven base class. The tables are not const because resolving types
 * rewrites their resolvedType fields. Library objects in one process share these tables, so they
 * also share the outcome of the last resolution.
 */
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

// The 2 is the length of s_props_ModelExtension and must change with it.
FeatureDescriptor s_features[] = {
    {"ModelExtension", "Model extension", "Adds extended configuration values to a model.", "Model", 0x100, 2,
     s_props_ModelExtension, "w:KlyModel", nullptr, nullptr},
};

} // namespace

// Both counts are written by hand and must match the table lengths.
KlyWidgetSet3DLibrary::KlyWidgetSet3DLibrary() : KlyTableWidgetLibrary(s_widgets, 1, s_features, 1) {}
