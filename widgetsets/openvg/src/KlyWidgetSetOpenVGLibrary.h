#ifndef KLY_WIDGET_SET_OPENVG_LIBRARY_H
#define KLY_WIDGET_SET_OPENVG_LIBRARY_H

#include "KlyTableWidgetLibrary.h"

// The OpenVG widget set's widget library: four appearance features (rounded
// corners, fill pattern, linear and radial fill gradients) read by the
// OpenVG renderer; no widget types, functions or other descriptors.
class KlyWidgetSetOpenVGLibrary : public KlyTableWidgetLibrary
{
public:
    KlyWidgetSetOpenVGLibrary();
    ~KlyWidgetSetOpenVGLibrary() override {}
};

#endif
