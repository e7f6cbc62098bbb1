#ifndef KLY_WIDGET_SET_3D_OBX_INIT_H
#define KLY_WIDGET_SET_3D_OBX_INIT_H

#include "KlySmallWidgetSetPlugin.h"
#include "KlyWidgetSet3DLibrary.h"

// The 3D widget set's plug-in object: plug-in part, component and its
// widget library. It stops receiving system messages at the first run-level
// step down and resolves types only for a type manager it is given.
class KlyWidgetSet3DOBXInit : public KlySmallWidgetSetPlugin
{
public:
    KlyWidgetSet3DOBXInit() : KlySmallWidgetSetPlugin(m_library, Options{false, true, true}) {}
    ~KlyWidgetSet3DOBXInit() override {}
    KlyWidgetSet3DLibrary& library() { return m_library; }

private:
    KlyWidgetSet3DLibrary m_library;
};

#endif
