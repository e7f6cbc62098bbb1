// The renderer plug-ins' channel table: every channel with its number, made
// and registered with the trace server once the library is in the program.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "trace/KlyTraceServer.h"
#include "zorv/ZorvTrace.h"

namespace {

// One expected channel. The name is the key that joins this row to both maps in the test; the
// number is compared only with the id from the library's table.
struct Expected
{
    unsigned number;
    char const* name;
};

// Numbers have gaps, so a row's position says nothing about its number: the twentieth row is
// channel 76. Names must stay distinct, because the test compares the row count with a map keyed
// by name.
Expected const kChannels[] = {
    {1, "KLYPRF_3dRenderer_Execute"},
    {2, "KLYPRF_3dRenderer_Image_Render"},
    {3, "KLYPRF_3dRenderer_Image_Update"},
    {4, "KLYPRF_3dRenderer_Image_loadImageAndCreateTexture"},
    {5, "KLYPRF_3dRenderer_Label_Render"},
    {6, "KLYPRF_3dRenderer_Label_Update"},
    {7, "KLYPRF_3dRenderer_Model_Render"},
    {8, "KLYPRF_3dRenderer_Model_Update"},
    {9, "KLYPRF_3dRenderer_Overlay_Render"},
    {10, "KLYPRF_3dRenderer_Overlay_Update"},
    {11, "KLYPRF_3dRenderer_Rectangle_Render"},
    {12, "KLYPRF_3dRenderer_Render"},
    {13, "KLYPRF_3dRenderer_ResourceLoader_LoadFont"},
    {14, "KLYPRF_3dRenderer_ResourceLoader_LoadImage_File"},
    {15, "KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource"},
    {16, "KLYPRF_3dRenderer_ResourceLoader_LoadModel"},
    {17, "KLYPRF_3dRenderer_Schedule"},
    {18, "KLYPRF_3dRenderer_TraverseWidgetTree"},
    {19, "KLYPRF_3dRenderer_Update"},
    {76, "KLYPRF_Rendering"},
    {77, "KLYPRF_Rendering_PreProcess"},
    {78, "KLYPRF_Rendering_Render"},
    {79, "KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees"},
    {80, "KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets"},
    {81, "KLYPRF_Rendering_SceneAbstractor_ProcessRemovals"},
    {82, "KLYPRF_Rendering_SceneAbstractor_PropagateEvents"},
    {83, "KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects"},
    {84, "KLYPRF_Rendering_SceneAbstractor_SceneChanged"},
    {85, "KLYPRF_Rendering_SwapBuffer"},
    {179, "KLY_Renderer"},
    {188, "KLY_Renderer_Plugin"},
    {189, "KLY_Renderer_SceneAbstractor"},
    {190, "KLY_Renderer_SceneConnector"},
    {196, "KLY_ZORV_CommandQueue"},
    {197, "KLY_ZORV_CriticalFailure"},
    {198, "KLY_ZORV_DrawPhongCommand"},
    {199, "KLY_ZORV_FrameTime"},
    {200, "KLY_ZORV_Info"},
    {201, "KLY_ZORV_Init"},
    {202, "KLY_ZORV_MemoryLeak"},
    {203, "KLY_ZORV_OutOfHandles"},
    {204, "KLY_ZORV_OutOfMemory"},
    {205, "KLY_ZORV_ProgramLinkage"},
    {206, "KLY_ZORV_RenderContext"},
    {207, "KLY_ZORV_RenderCore"},
    {208, "KLY_ZORV_ResourceError"},
    {209, "KLY_ZORV_ShaderCompilation"},
    {210, "KLY_ZORV_Uniform"},
    {211, "KLY_ZORV_Warning"},
};

TEST(RendererTraceChannels, TheTableHoldsEveryChannelWithItsNumberAndTheServerKnowsThem)
{
    zorv::TraceChannelTable const table = zorv::rendererTraceChannels();
    // Keyed by name, so two channels sharing a name would collapse into one entry and make the
    // size check fall short.
    std::map<std::string, unsigned> inTable;
    for (unsigned i = 0; i < table.count; ++i)
        inTable[table.channels[i]->getName()] = table.channels[i]->getId();
    std::map<std::string, unsigned> registered;
    // Here i is only the server's index and is never compared with a channel number.
    for (unsigned i = 0; i < kly::tracing::TraceServer::getNumberOfChannels(); ++i)
    {
        kly::container::String name;
        unsigned mask = 0;
        ASSERT_TRUE(kly::tracing::TraceServer::getChannelInfo(i, name, mask));
        // A std::string must not be built from a null pointer, hence the fallback key. A new key
        // starts at 0, so the value ends as the number of registrations under that name.
        ++registered[name.getUTF8() != nullptr ? name.getUTF8() : ""];
    }
    // Catches channels that have no row above; the loop below looks up expected names only. Extra
    // channels on the server are allowed.
    EXPECT_EQ(inTable.size(), sizeof kChannels / sizeof kChannels[0]);
    for (Expected const& e : kChannels)
    {
        SCOPED_TRACE(e.name);
        // Stops before the lookup below, where operator[] would insert a missing name with id 0.
        ASSERT_EQ(inTable.count(e.name), 1u);
        EXPECT_EQ(inTable[e.name], e.number);
        // An unregistered name reads as 0 and a double registration as 2, so both fail.
        EXPECT_EQ(registered[e.name], 1u) << "registered once";
    }
}

} // namespace
