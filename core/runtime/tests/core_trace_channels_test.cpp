// The channels of the core plug-in: names and fixed ids, each id once.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "KlyCoreTraceChannels.h"
#include "KlyImageTraceChannels.h"
#include "KlyPropertyContainerTrace.h"
#include "KlyResourceTraceChannels.h"
#include "KlyScriptTrace.h"
#include "KlyDatapoolTrace.h"

// Checks the identity of the trace channels that several headers declare. The channels are
// gathered by address in one array, then a single loop tests each for a unique id, a known name
// prefix and an id inside the range belonging to that prefix. A map from id to name carries the
// ids already seen from one pass to the next. At the end a few ids are pinned to exact values,
// since uniqueness and range alone would let two channels swap numbers.
TEST(CoreTraceChannels, EveryChannelHasAnIdOfItsOwn)
{
    // The list is kept by hand: a channel missing here is not checked at all, so a new one needs
    // an entry and a higher count below.
    kly::tracing::TraceChannel const* channels[] = {
        &KLY_CoreRuntime, &KLY_CoreRuntime_OBXInit, &KLY_CoreRuntime_DataPool, &KLY_CoreRuntime_Event,
        &KLY_CoreRuntime_EventLoop, &KLY_CoreRuntime_Init, &KLY_CoreRuntime_PopupStackManager,
        &KLY_CoreRuntime_StateMachine, &KLY_CoreRuntime_Timer, &KLYPRF_ProcessingRound, &KLYPRF_ProcessingRound_Process,
        &KLY_ActionInterpreter, &KLY_ActionInterpreter_OpcodeTable, &KLY_ActionInterpreter_Trace,
        &KLYPRF_ScriptExecution, &KLY_InputMapper_InputHandler, &KLY_StateMachine_Interpreter,
        &KLY_StateMachine_Interpreter_ExecuteCascade, &KLY_StateMachine_Interpreter_ExecuteTransition,
        &KLY_StateMachine_Interpreter_FindTransition, &KLY_StateMachine_Interpreter_ProcessEvent,
        &KLY_StateMachine_Interpreter_StateChanged, &KLY_StateMachine_Manager,
        &KLYPRF_StateMachine_Interpreter_EnterState, &KLYPRF_StateMachine_Interpreter_ProcessEvent,
        &KLY_PropertyContainer, &KLY_PropertyContainer_Factory, &KLY_PropertyContainer_Property, &KLY_WidgetSDK,
        &KLYPRF_PropertyContainer_Factory_readProperty, &KLYPRF_PropertyContainer_Factory_read_ler_dp_c,
        &KLYPRF_PropertyContainer_Factory_read_ler_dp_dp, &KLYPRF_PropertyContainer_Factory_read_ler_dp_wv,
        &KLYPRF_PropertyContainer_Factory_read_ler_wv_c, &KLYPRF_PropertyContainer_Factory_read_ler_wv_dp,
        &KLYPRF_PropertyContainer_Factory_read_ler_wv_wv, &KLYPRF_PropertyContainer_Factory_read_link,
        &KLYPRF_PropertyContainer_Factory_read_list_16, &KLYPRF_PropertyContainer_Factory_read_list_32,
        &KLYPRF_PropertyContainer_Factory_read_list_8, &KLYPRF_PropertyContainer_Factory_read_list_bool,
        &KLYPRF_PropertyContainer_Factory_read_list_resource, &KLYPRF_PropertyContainer_Factory_read_list_string,
        &KLYPRF_PropertyContainer_Factory_read_resource, &KLYPRF_PropertyContainer_Factory_read_script,
        &KLYPRF_PropertyContainer_Factory_read_string, &KLYPRF_PropertyContainer_Factory_read_virtual,
        &KLYPRF_PropertyContainer_Factory_read_virtual_list, &KLYPRF_WidgetModel_GetFeaturePos,
        &KLYPRF_WidgetModel_HasFeature, &KLY_Dp_Core, &KLY_Dp_Core_Observer, &KLY_TypeManager, &KLY_Resourcer,
        &KLY_StandardFeatures, &KLY_Decoder_Image, &KLY_Loader_Image, &KLY_Loader_Path, &KLYPRF_Resourcer_restore,
        &KLYPRF_Resourcer_restore_load, &KLYPRF_ImageDecoder_AllocImage, &KLYPRF_ImageDecoder_CreateImage,
        &KLYPRF_ImageDecoder_GetImageType, &KLYPRF_ImageDecoder_GetImageType_CheckType,
        &KLYPRF_ImageDecoder_ImageRecoder_load, &KLYPRF_ImageDecoder_InstallRecoder, &KLYPRF_ImageDecoder_Load,
        &KLYPRF_ImageDecoder_RecodeImage, &KLYPRF_JPEG_CreateImage, &KLYPRF_JPEG_DetectType, &KLYPRF_PNG_CreateImage,
        &KLYPRF_PNG_CreateImage_decode, &KLYPRF_PNG_DetectType, &KLYPRF_PPM_CreateImage, &KLYPRF_PPM_DetectType,
        &KLYPRF_font_config_loader, &KLYPRF_image_info_loader, &KLYPRF_image_loader, &KLYPRF_path_loader,
        &KLYPRF_vector_image_loader,
    };
    // Catches an entry dropped or added by accident. An entry listed twice in place of another
    // keeps the count at 80 but fails the id check in the loop.
    EXPECT_EQ(sizeof channels / sizeof channels[0], 80u);
    std::map<unsigned, std::string> byId;
    for (auto const* c : channels)
    {
        std::string name = c->getName();
        // emplace leaves an existing key alone and returns false in second. The map therefore
        // keeps the first owner of an id, and the failure message names the later one.
        EXPECT_TRUE(byId.emplace(c->getId(), name).second) << name << " shares id " << c->getId();
        // compare looks at the first 7 characters only; a shorter name just compares unequal. The
        // prefixes exclude each other, as the fourth character is P in one and an underscore in
        // the other.
        bool profiling = name.compare(0, 7, "KLYPRF_") == 0;
        EXPECT_TRUE(profiling || name.compare(0, 4, "KLY_") == 0) << name;
        // Profiling channels take 20 to 137, trace channels 138 to 227.
        if (profiling)
            EXPECT_TRUE(c->getId() >= 20 && c->getId() <= 137) << name;
        else
            EXPECT_TRUE(c->getId() >= 138 && c->getId() <= 227) << name;
    }
    // One id from the profiling range, 91, and two from the trace range, 220 and 227, the last
    // being its upper bound.
    EXPECT_EQ(KLY_StateMachine_Manager.getId(), 220);
    EXPECT_EQ(KLYPRF_StateMachine_Interpreter_EnterState.getId(), 91);
    EXPECT_EQ(KLY_WidgetSDK.getId(), 227);
}
