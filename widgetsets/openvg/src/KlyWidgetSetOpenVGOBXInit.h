#ifndef KLY_WIDGET_SET_OPENVG_OBX_INIT_H
#define KLY_WIDGET_SET_OPENVG_OBX_INIT_H

#include "KlySmallWidgetSetPlugin.h"
#include "KlyWidgetSetOpenVGLibrary.h"

// The OpenVG widget set's plug-in object: plug-in part, component and its
// widget library. It takes the main work loop at initialize (unused).
class KlyWidgetSetOpenVGOBXInit : public KlySmallWidgetSetPlugin
{
public:
    KlyWidgetSetOpenVGOBXInit() : KlySmallWidgetSetPlugin(m_library, Options{true, false, false}) {}
    ~KlyWidgetSetOpenVGOBXInit() override {}
    KlyWidgetSetOpenVGLibrary& library() { return m_library; }

private:
    KlyWidgetSetOpenVGLibrary m_library;
};

#endif
