#ifndef KLY_WIDGET_SET_3D_LIBRARY_H
#define KLY_WIDGET_SET_3D_LIBRARY_H

#include "KlyTableWidgetLibrary.h"

// The 3D widget set's widget library: the widget type KlyModel and its
// feature ModelExtension, drawn by the 3D renderers.
class KlyWidgetSet3DLibrary : public KlyTableWidgetLibrary
{
public:
    KlyWidgetSet3DLibrary();
    ~KlyWidgetSet3DLibrary() override {}
};

#endif
