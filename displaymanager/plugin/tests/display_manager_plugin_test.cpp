// The display-manager plug-in: its holder of five sub-plug-ins, the run-level
// answers, what is published, taken and registered when, the view-file
// message and the configuration messages, over a recording messenger.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerOBXInit.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyFakeWidgetTree.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyResourcer.h"
#include "KlySampleModel.h"
#include "KlyTextEngineImpl.h"
#include "KlyTextEngineTrace.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyMessengerLoader.h"
#include "plugin_test_support.h"
#if defined(_WIN32)
#include "KlyWindowsDisplay.h"
#else
#include "KlyDeviceDisplay.h"
#include "KlyEvdevDevices.h"
#endif

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, and the file
// is complete before its path is handed on. A name used twice overwrites the earlier file, and an
// empty vector gives a file of zero bytes.
std::string writeFile(std::string const& name, std::vector<uint8_t> const& bytes)
{
    fs::path dir = fs::path(::testing::TempDir()) / "display_manager_plugin";
    fs::create_directories(dir);
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// All rows run against one plug-in in table order, so the state a row leaves behind is there for
// the next. After slot 3 has gone down at 501, for example, it must still answer 400 going down
// and 501 with direction 0 with the level it was asked about.
TEST(DisplayManagerPlugin, RunLevelAnswers)
{
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    struct Case
    {
        unsigned slot;
        uint16_t level;
        int8_t direction;
        uint16_t answer;
    };
    // Each row reads slot, level, direction and expected answer. Slot 4 going up answers 751 for
    // the levels 0, 1 and 750, then 1000 for 752, 999 and 1000, and 1001 for itself. Going down it
    // answers 1000 for 1001, then 751 for 1000, 800 and 751. Slot 3 answers 501 for 600 only on
    // the way down.
    Case const cases[] = {
        {0, 0, 1, 1},       {0, 1, 1, 1},      {0, 2, 1, 2},      {0, 1, -1, 1},     {0, 0, 0, 0},
        {1, 0, 1, 0},       {1, 450, 1, 450},  {1, 3, -1, 3},     {2, 0, 1, 0},      {2, 5, 1, 5},
        {2, 0, -1, 0},      {3, 600, 1, 600},  {3, 600, -1, 501}, {3, 501, -1, 501}, {3, 400, -1, 400},
        {3, 501, 0, 501},   {4, 0, 1, 751},    {4, 1, 1, 751},    {4, 750, 1, 751},  {4, 751, 1, 750},
        {4, 752, 1, 1000},  {4, 999, 1, 1000}, {4, 1000, 1, 1000}, {4, 1001, 1, 1001}, {4, 1001, -1, 1000},
        {4, 1000, -1, 751}, {4, 800, -1, 751}, {4, 751, -1, 751}, {4, 3, -1, 3},     {4, 751, 0, 751},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " level " << c.level << " dir " << int(c.direction));
        EXPECT_EQ(c.answer, p.receiver(c.slot)->HandleRunlevel(c.level, c.direction));
    }
}

// Every slot gets level 0 before any slot gets level 1, so what is published at the lower level
// comes first whatever the slot number.
TEST(DisplayManagerPlugin, PublicationsGoingUp)
{
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    for (unsigned slot = 0; slot < 5; ++slot)
        p.receiver(slot)->HandleRunlevel(0, 1);
    for (unsigned slot = 0; slot < 5; ++slot)
        p.receiver(slot)->HandleRunlevel(1, 1);
    std::vector<Published> pub = p.publications();
    // The ids are compared in publishing order. The slots are called in ascending order within a
    // round, yet the widget library of slot 0 stands behind the display factory of slot 2 and the
    // mapper of slot 4. A publication that moves to the other round therefore shows up here as a
    // changed order.
    std::vector<uint32_t> const expected = {KLY_IID_RENDERER_DISPLAY_FACTORY, KLY_IID_TOUCH_CONFIGURATION_MAPPER,
                                            KLY_IID_WIDGET_LIBRARY, KLY_IID_SCENE_CONFIGURATION_MAP};
    EXPECT_EQ(expected, p.publishedIds());
    for (auto const& x : pub)
        EXPECT_EQ(0u, x.version);
    KlyInputDeviceOBXInit* input = p.sub<KlyInputDeviceOBXInit>(4);
    // With the four publications expected above, size() - 3 is index 1, the touch configuration
    // mapper. The cast picks the interface's own address, which can differ from that of the
    // implementing object.
    EXPECT_EQ(static_cast<TouchConfigMapper*>(&input->mapper()), pub[pub.size() - 3].object);
    // The display factory takes the mapper when it is published.
    p.messenger.deliverAll();
    KlyRendererDisplayFactoryOBXInit* display = p.sub<KlyRendererDisplayFactoryOBXInit>(2);
    EXPECT_EQ(pub[0].object, display->getFactory());
#if defined(_WIN32)
    // The cast to the concrete factory is unchecked, so each branch must name the type that the
    // display sub-plug-in creates on that platform.
    TouchConfigMapper* taken = static_cast<KlyWindowsDisplayFactory*>(display->getFactory())->touchConfigMapper();
#else
    TouchConfigMapper* taken = static_cast<KlyRendererDisplayFactoryImpl*>(display->getFactory())->touchConfigMapper();
#endif
    EXPECT_EQ(static_cast<TouchConfigMapper*>(&input->mapper()), taken);
}

// A creator that returns null leaves no entry in the holder, so four of the five sub-plug-ins
// remain. initialize() then has to refuse as a whole: not even the four that were created may be
// started.
TEST(DisplayManagerPlugin, AFailingCreatorFailsThePlugin)
{
    // The table is copied so that the replaced creator stays local to this test and the shared
    // table keeps its five working entries.
    KlySubPluginEntry entries[5];
    for (unsigned i = 0; i < 5; ++i)
        entries[i] = g_klyDisplayManagerSubPlugins[i];
    entries[2].create = [](unsigned, char const* const*) -> KlyPlugin* { return nullptr; };
    Plugin p(entries);
    EXPECT_EQ(4u, p.holder->getCount());
    EXPECT_FALSE(p.holder->initialize());
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_FALSE(p.holder->isStarted(i));
}

// The widget library is delivered between two view files with the same content. Only the second
// factory may know the library's descriptors, which shows that a factory is given the libraries at
// its making and not later.
TEST(DisplayManagerPlugin, ViewFilesGetTheirOwnFactoryAndTheLibrariesSeenBefore)
{
    klytest::TraceRecorder traces({&KLY_ViewFactory_OBXInit}, kly::tracing::TraceLevelError);
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    std::string first = writeFile("first.kvf", klytest::sampleViewFile());
    std::string second = writeFile("second.kvf", klytest::sampleViewFile());
    // The signature has one letter for each parameter: u for the model id and p for the pointer to
    // the path.
    p.send(KLY_MID_KLY_VIEWFACTORY_BINARY, "up", {7, text(first.c_str())});
    KlyDisplayManagerOBXInit* library = p.sub<KlyDisplayManagerOBXInit>(0);
    p.interface(KLY_IID_WIDGET_LIBRARY, static_cast<KlyWidgetLibrary*>(&library->library()));
    p.send(KLY_MID_KLY_VIEWFACTORY_BINARY, "up", {8, text(second.c_str())});
    KlyViewFactoryOBXInit* views = p.sub<KlyViewFactoryOBXInit>(1);
    ASSERT_EQ(2u, views->getViewFactoryCount());
    std::vector<Published> pub = p.publications();
    std::vector<Published> factories;
    // The view factories are picked out by id, so other publications of the plug-in cannot disturb
    // the count or the order checked below.
    for (auto const& x : pub)
        if (x.id == KLY_IID_VIEW_FACTORY)
            factories.push_back(x);
    ASSERT_EQ(2u, factories.size());
    EXPECT_EQ(402u, factories[0].version);
    KlyBinaryViewFactory* a = views->getViewFactory(0);
    KlyBinaryViewFactory* b = views->getViewFactory(1);
    // The published object is compared through its KlyViewFactory base, the type a receiver casts
    // it back to.
    EXPECT_EQ(static_cast<KlyViewFactory*>(a), factories[0].object);
    EXPECT_EQ(static_cast<KlyViewFactory*>(b), factories[1].object);
    EXPECT_EQ(7u, a->getModelId());
    EXPECT_EQ(8u, b->getModelId());
    // Both files hold the same bytes, so the class index looked up in the first factory is valid
    // in the second as well. The class itself is known to both; only its descriptor is missing in
    // the first.
    uint16_t vm = a->getWidgetClassIndex("KlyViewManager");
    EXPECT_EQ(nullptr, a->getWidgetDescriptor(vm));
    ASSERT_NE(nullptr, b->getWidgetDescriptor(vm));
    EXPECT_STREQ("KlyViewManager", b->getWidgetDescriptor(vm)->name);
    EXPECT_TRUE(traces.lines().empty());
}

// A file that is absent, cut short or empty gives the same trace with its path, and a message
// without the path gives a different one. None of the four messages may leave a factory behind or
// publish anything.
TEST(DisplayManagerPlugin, BadViewFilesAreTracedAndNothingIsPublished)
{
    klytest::TraceRecorder traces({&KLY_ViewFactory_OBXInit}, kly::tracing::TraceLevelError);
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    std::vector<uint8_t> bad = klytest::sampleViewFile();
    // Only the first 40 bytes of a valid file are kept, so the file opens and reads but its
    // content ends too early.
    bad.resize(40);
    std::string missing = (fs::path(::testing::TempDir()) / "display_manager_plugin" / "missing.kvf").string();
    std::string cut = writeFile("cut.kvf", bad);
    std::string empty = writeFile("empty.kvf", {});
    for (std::string const& path : {missing, cut, empty})
    {
        SCOPED_TRACE(path);
        // Clearing the traces for each path makes sure that the trace found belongs to the message
        // just sent.
        traces.clear();
        p.send(KLY_MID_KLY_VIEWFACTORY_BINARY, "up", {1, text(path.c_str())});
        EXPECT_TRUE(traces.contains("[KlyViewFactoryOBXInit::HandleMessage] failed to read binary view file " + path));
    }
    traces.clear();
    // Only the model id is sent, so the failure comes from reading the parameters and no file is
    // involved.
    p.send(KLY_MID_KLY_VIEWFACTORY_BINARY, "u", {1});
    EXPECT_TRUE(traces.contains("[KlyViewFactoryOBXInit::HandleMessage] failed to parse params of message "
                                "KLY_MID_KLY_VIEWFACTORY_BINARY"));
    EXPECT_TRUE(p.publications().empty());
    EXPECT_EQ(0u, p.sub<KlyViewFactoryOBXInit>(1)->getViewFactoryCount());
}

// Whether a root widget is announced depends on two things: its class must lead to the visual
// scene's descriptor, directly or through a base class, and it must carry an implementation. The
// cases vary one of these at a time.
TEST(DisplayManagerPlugin, ScenesArePublishedOnlyWithTheirSceneRoot)
{
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    // The scene class, one derived from it without a descriptor of its own,
    // the view manager (a descriptor of its own), a container and an
    // instantiator (the widget set's descriptor).
    klytest::ViewFileWriter w;
    // This index as the base class marks a class without a base.
    uint16_t const None = 0xFFFF;
    // addClass returns the index of the new class, which the later classes name as their base. A
    // base therefore has to be added before the classes derived from it.
    int abstract = w.addClass("KlyAbstractWidget", None, {"name"});
    int scene = w.addClass("KlyVisualScene", static_cast<uint16_t>(abstract), {});
    w.addClass("MyScene", static_cast<uint16_t>(scene), {});
    w.addClass("KlyViewManager", static_cast<uint16_t>(abstract), {});
    w.addClass("KlyContainer", static_cast<uint16_t>(abstract), {});
    w.addClass("KlyInstantiator", static_cast<uint16_t>(abstract), {});
    std::vector<uint8_t> stream = klytest::ViewStreamBuilder().addWidget(static_cast<uint16_t>(scene), 1).gotoParent().bytes();
    w.addScene("Main", stream);
    w.addView(stream);
    std::string file = writeFile("scenes.kvf", w.bytes());
    p.send(KLY_MID_KLY_VIEWFACTORY_BINARY, "up", {1, text(file.c_str())});
    KlyViewFactoryOBXInit* views = p.sub<KlyViewFactoryOBXInit>(1);
    ASSERT_EQ(1u, views->getViewFactoryCount());
    KlyBinaryViewFactory* f = views->getViewFactory(0);
    // As the core registers the libraries before it creates any scene.
    KlyDisplayManagerWidgetLibrary library;
    uint32_t count = 0;
    WidgetTypeDescriptor const* descriptors = library.getWidgetTypeDescriptors(count);
    f->registerWidgets(descriptors, count);
    // Only the name is given; the remaining members of the descriptor are zero-initialized. That
    // is enough to give this class a descriptor that is not the visual scene's.
    WidgetTypeDescriptor instantiator = {"KlyInstantiator"};
    f->registerWidgets(&instantiator, 1);
    klytest::NullSceneRoot root;
    // published lists the ids expected for the case in publishing order; an empty list means that
    // the announcement must be passed over.
    struct Case
    {
        char const* className;
        bool withRoot;
        std::vector<uint32_t> published;
    };
    std::vector<Case> const cases = {
        {"KlyVisualScene", true, {KLY_IID_SCENE, KLY_IID_VISUAL_SCENE}},
        {"KlyVisualScene", false, {}},
        {"MyScene", true, {KLY_IID_SCENE, KLY_IID_VISUAL_SCENE}},
        {"KlyViewManager", true, {}},
        // Roots of other classes carry other objects: not published.
        {"KlyContainer", true, {}},
        {"KlyInstantiator", true, {}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.className);
        // The messenger is shared by all cases, so the earlier publications are dropped first.
        // Otherwise the ids of the first case would still be counted in the second.
        p.messenger.published.clear();
        // A stand-alone widget with the class index under test is announced directly, so no scene
        // has to be built from the view file.
        klytest::FakeWidget scene(f->getWidgetClassIndex(c.className));
        scene.setImplementation(c.withRoot ? &root : nullptr);
        views->announceScene(0, &scene);
        p.messenger.deliverAll();
        std::vector<uint32_t> ids = p.publishedIds();
        EXPECT_EQ(c.published, ids);
        for (auto const& x : p.publications())
        {
            // Both ids must carry the scene root as a KlySceneRoot pointer and not the widget,
            // since receivers cast the object back to that type.
            EXPECT_EQ(static_cast<void*>(static_cast<KlySceneRoot*>(&root)), x.object);
            EXPECT_EQ(1000u, x.version);
        }
    }
}

// The engine is put into each core as the core is published, so a core that arrives after the
// engine was let go of finds no text engine. The null core in between must do no harm.
TEST(DisplayManagerPlugin, TheTextEngineGoesIntoEveryCore)
{
    klytest::TraceRecorder traces({&KLY_TextEngine_FreeType_Creator}, kly::tracing::TraceLevelError);
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    klytest::StubCoreRuntime one(1), two(2);
    p.interface(KLY_IID_CORE_RUNTIME, static_cast<KlyCoreRuntime*>(&one));
    p.interface(KLY_IID_CORE_RUNTIME, static_cast<KlyCoreRuntime*>(&two));
    p.interface(KLY_IID_CORE_RUNTIME, nullptr);
    TextEngineOBXInit* text = p.sub<TextEngineOBXInit>(3);
    // The address is taken through the KlyTextEngine base because getInterface hands out an
    // untyped pointer, and the two are compared as such below.
    void* engine = static_cast<KlyTextEngine*>(text->getEngine());
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(engine, one.getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    EXPECT_EQ(engine, two.getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    // The input sub-plug-in keeps every core runtime published.
    EXPECT_EQ(3u, p.sub<KlyInputDeviceOBXInit>(4)->getCoreCount());
    // 515 with parameter 1 only: the other two are traced.
    KlyMsgHandle h = p.messenger.CreateMsg(KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION, 0);
    p.messenger.PublishMsg(h);
    p.messenger.DestroyMsg(h);
    p.messenger.deliverAll();
    EXPECT_TRUE(traces.contains("could not get parameter 0 for KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION"));
    EXPECT_TRUE(traces.contains("could not get parameter 2 for KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION"));
    // The traces of the cache message are dropped, so the next check sees only what the stream
    // type message causes.
    traces.clear();
    p.send(KLY_MID_KLY_FREETYPE_STREAM_TYPE, "b", {5});
    EXPECT_TRUE(traces.containsStart("[TextEngineOBXInit] unknown stream type => falling back"));
    // Going down at 501 it lets go of the engine; later cores get none.
    p.receiver(3)->HandleRunlevel(501, -1);
    EXPECT_EQ(nullptr, text->getEngine());
    klytest::StubCoreRuntime three(3);
    p.interface(KLY_IID_CORE_RUNTIME, static_cast<KlyCoreRuntime*>(&three));
    EXPECT_EQ(nullptr, three.getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    // This arrives while the engine is null. Nothing is checked afterwards: the test passes here
    // if the message is taken without a crash.
    p.send(KLY_MID_KLY_FREETYPE_REPLACEMENT_GLYPH, "u", {63});
}

// Touch screen messages of type 7 set the move filter of a display in the mapper and make no
// device, while type 3 makes an evdev device where the platform has them. Messages that are
// incomplete or of an unknown type must leave the stored values alone.
TEST(DisplayManagerPlugin, ConfigurationAndTouchScreenMessages)
{
    klytest::TraceRecorder traces({&KLY_InputDevice}, kly::tracing::TraceLevelError);
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    // The value is left out, so nothing is stored for maxFPS and the read below returns its
    // default of -1. The BOOL message after it is complete, and its 1 can be read back as an
    // int32.
    p.send(KLY_MID_KLY_SCENE_CONFIGURATION_INT32, "pp", {text("Main"), text("maxFPS")});
    p.send(KLY_MID_KLY_SCENE_CONFIGURATION_BOOL, "ppb", {text("Main"), text("showWindow"), 1});
    KlySceneConfiguration* main = p.sub<KlyDisplayManagerOBXInit>(0)->configuration().findScene("Main");
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(-1, main->getInt32("maxFPS", -1));
    EXPECT_EQ(1, main->getInt32("showWindow", -1));
    KlyTouchConfigMapperImpl& mapper = p.sub<KlyInputDeviceOBXInit>(4)->mapper();
    // Before any message, display 9 has a distance of 2 and a delay of 40.
    EXPECT_EQ(2u, mapper.get(9)->minMoveDistance);
    EXPECT_EQ(40u, mapper.get(9)->minMoveDelay);
    // This message ends at parameter 9. The absent distance and delay count as 0 and replace the 2
    // and 40; they do not leave them as they were.
    p.send(KLY_MID_KLY_TOUCH_SCREEN, "uupuuuiiii", {7, 9, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(0u, mapper.get(9)->minMoveDistance);
    EXPECT_EQ(0u, mapper.get(9)->minMoveDelay);
    p.send(KLY_MID_KLY_TOUCH_SCREEN, "uupuuuiiiiuu", {7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 5, 60});
    EXPECT_EQ(5u, mapper.get(9)->minMoveDistance);
    EXPECT_EQ(60u, mapper.get(9)->minMoveDelay);
    EXPECT_TRUE(traces.lines().empty());
    KlyInputDeviceOBXInit* input = p.sub<KlyInputDeviceOBXInit>(4);
    p.send(KLY_MID_KLY_TOUCH_SCREEN, "uupuuuiiii", {3, 9, 0, 0, 0, 0, 0, 0, 0, 0});
#if defined(_WIN32)
    // The evdev touch screens exist on the Linux builds only.
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] touch screen type 3 unknown."));
    EXPECT_EQ(0u, input->getDeviceCount());
#else
    // A device without a node: made, but it cannot open (or start).
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KlyInputDevice] open failed with "));
    ASSERT_EQ(1u, input->getDeviceCount());
    EXPECT_EQ(9u, input->getDevice(0).device->getDisplayId());
    p.send(KLY_MID_KLY_EVDEV_DEBUG, "up", {4, text("/nonexistent/event3")});
    EXPECT_EQ(2u, input->getDeviceCount());
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KlyInputDevice] open failed with /nonexistent/event3"));
#endif
    p.send(KLY_MID_KLY_TOUCH_SCREEN, "uupuuuiiii", {5, 9, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] touch screen type 5 unknown."));
    p.send(KLY_MID_KLY_TOUCH_SCREEN, "uu", {7, 9});
    EXPECT_TRUE(traces.contains("Error in Message: KLY_MID_KLY_TOUCH_SCREEN"));
    // The message with two parameters named display 9 too, but it was rejected before it could
    // change the filter, so the 5 from the earlier complete message still stands. All of this used
    // a single mapper entry.
    EXPECT_EQ(5u, mapper.get(9)->minMoveDistance);
    EXPECT_EQ(1u, mapper.count());
}

#if !defined(_WIN32)
// Message 550 by its parameter count: parameters 0 to 9 are needed, the
// move filter's distance (10) and delay (11) read as 0 when absent.
TEST(DisplayManagerPlugin, TouchScreenMessagesByParameterCount)
{
    struct Case
    {
        char const* signature;
        // The values before these are the same in every case, so a row lists only what its longer
        // signature adds.
        std::vector<uintptr_t> tail;  // parameters 9 and on
        bool made;
        uint32_t distance, delay;
    };
    // The signatures have 9, 10, 11 and 12 letters. The first stops at parameter 8 and is refused.
    // In the third, the tail {0, 6} fills parameter 9 with 0 and parameter 10 with 6, so the
    // distance is 6 and the delay stays 0.
    Case const cases[] = {
        {"uupuuuiii", {}, false, 0, 0},
        {"uupuuuiiii", {0}, true, 0, 0},
        {"uupuuuiiiiu", {0, 6}, true, 6, 0},
        {"uupuuuiiiiuu", {0, 6, 45}, true, 6, 45},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.signature);
        klytest::TraceRecorder traces({&KLY_InputDevice}, kly::tracing::TraceLevelError);
        // A new plug-in for each case starts with no devices, so the count below is that of this
        // message alone.
        Plugin p;
        ASSERT_TRUE(p.holder->initialize());
        KlyInputDeviceOBXInit* input = p.sub<KlyInputDeviceOBXInit>(4);
        // Type 0 on display 2, event id 5, 800 x 480, raw x 4095..100 and
        // raw y 3000 (parameter 9 in the tail).
        std::vector<uintptr_t> values = {0, 2, text("/nonexistent/touch0"), 5, 800, 480, 4095, 100, 3000};
        values.insert(values.end(), c.tail.begin(), c.tail.end());
        p.send(KLY_MID_KLY_TOUCH_SCREEN, c.signature, values);
        // The error trace and the device exclude each other: a refused message is traced and makes
        // nothing, an accepted one is not traced as an error.
        EXPECT_EQ(!c.made, traces.contains("Error in Message: KLY_MID_KLY_TOUCH_SCREEN"));
        ASSERT_EQ(c.made ? 1u : 0u, input->getDeviceCount());
        if (!c.made)
            continue;
        // The cast relies on type 0 making a KlyTouchScreen; the device list itself holds the base
        // type.
        KlyTouchScreen const* screen = static_cast<KlyTouchScreen const*>(input->getDevice(0).device);
        EXPECT_EQ(2u, screen->getDisplayId());
        EXPECT_EQ(5u, screen->eventId());
        KlyTouchCalibration const& k = screen->calibration();
        EXPECT_EQ(800u, k.width);
        EXPECT_EQ(480u, k.height);
        // The four raw limits differ from each other, so a swapped pair would be noticed.
        // Parameters 6 to 9 are right, left, bottom and top, here 4095, 100, 3000 and 0.
        EXPECT_EQ(4095, k.rawXRight);
        EXPECT_EQ(100, k.rawXLeft);
        EXPECT_EQ(3000, k.rawYBottom);
        EXPECT_EQ(0, k.rawYTop);
        EXPECT_EQ(c.distance, k.minMoveDistance);
        EXPECT_EQ(c.delay, k.minMoveDelay);
        // A made device without its node cannot start.
        EXPECT_EQ(-1, static_cast<KlyInputDevice const*>(input->getDevice(0).device)->getDescriptor());
    }
}
#endif

// A published scene is stored with its display and the user id of its core, which is reached
// through the widget context of the scene's creation record. The null publication adds no entry,
// so the count stays at 1.
TEST(DisplayManagerPlugin, VisualScenesAreRecordedForTheBinding)
{
    Plugin p;
    ASSERT_TRUE(p.holder->initialize());
    klytest::StubCoreRuntime core(0x1234);
    klytest::NullSceneRoot scene;
    // Without this link the scene would not lead to the core, and the user id 0x1234 could not be
    // found.
    scene.record.widgetContext = &core.context;
    p.interface(KLY_IID_VISUAL_SCENE, static_cast<KlySceneRoot*>(&scene));
    p.interface(KLY_IID_VISUAL_SCENE, nullptr);
    KlyInputDeviceOBXInit* input = p.sub<KlyInputDeviceOBXInit>(4);
    ASSERT_EQ(1u, input->getSceneCount());
    EXPECT_EQ(0u, input->getScene(0).displayId);
    EXPECT_EQ(0x1234u, input->getScene(0).userId);
}

} // namespace
