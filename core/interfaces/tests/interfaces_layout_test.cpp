// The shared interfaces: every header compiles on its own and together (the
// record layouts are pinned by the static_asserts in the headers, on 32-bit
// targets to their original sizes), and the records read as documented.

#include <gtest/gtest.h>

#include <stddef.h>

#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyDebugDatabase.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyPlaceholderResolver.h"
#include "KlyPropertyContainer.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "KlySceneRoot.h"
#include "KlyViewManager.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibrary.h"
#include "KlyWidgetModel.h"

namespace {

TEST(InterfaceRecords, FieldOffsetsFollowThePointerWidth)
{
    size_t const p = sizeof(void*);
    EXPECT_EQ(0u, offsetof(KlyCreationRecord, widgetContext));
    EXPECT_EQ(p, offsetof(KlyCreationRecord, rendererLink));
    EXPECT_EQ(2 * p, offsetof(KlyCreationRecord, sceneRoot));
    EXPECT_EQ(3 * p, offsetof(KlyCreationRecord, touchResolver));
    EXPECT_EQ(p, offsetof(KlyPropertyRecord, observers));
    EXPECT_EQ(2 * p, offsetof(KlyPropertyRecord, header));
    EXPECT_EQ(p, offsetof(KlyActionRecord, implementation));
    EXPECT_EQ(4u, offsetof(KlyRemoteFrameInfo, x));
    EXPECT_EQ(10u, offsetof(KlyRemoteFrameInfo, height));
    EXPECT_EQ(12u, offsetof(KlyRemoteFrameInfo, stride));
    EXPECT_EQ(16u, offsetof(KlyRemoteFrameInfo, rowOrder));
    EXPECT_EQ(p == 4 ? 20u : 24u, offsetof(KlyRemoteFrameInfo, pixels));
}

} // namespace
