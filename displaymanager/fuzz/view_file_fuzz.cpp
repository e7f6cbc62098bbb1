// Loads arbitrary bytes as a view file, registers the display manager's and
// the standard widget set's libraries and a library whose base types name
// each other, then walks every look-up, resolution and view entry, also past
// the ends. Then builds the first view over the standard widget library on a
// core of its own and plays its animations.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyStandardWidgetLibrary.h"
#include "animation/fuzz/KlyViewAnimationPlay.h"

namespace {

// A and B name each other as base type, so a walk up the bases never reaches a root; the third
// entry has a null name. What setUp leaves unset is zero, as these are globals.
WidgetTypeDescriptor cycle[3];
FeatureDescriptor looseFeature[1];

// Fills the tables on the first input only. They outlive each factory, so later inputs register
// the same entries again.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kly::tracing::TraceServer::startup();
    kly::tracing::TraceServer::setChannelMask(KLY_ViewFactory, 31);
    cycle[0].name = "A";
    cycle[0].baseType = "B";
    cycle[1].name = "B";
    cycle[1].baseType = "A";
    cycle[2].name = nullptr;
    looseFeature[0].name = "F";
}

// strlen reads up to the terminator, so a name that runs off its memory shows up here and not just
// as a bad pointer. Null is accepted because look-ups are also made past the end.
void touch(char const* text, unsigned& sink)
{
    if (text != nullptr)
        sink += static_cast<unsigned>(strlen(text));
}

void walkClasses(KlyBinaryViewFactory& factory, unsigned& sink)
{
    unsigned classes = factory.getWidgetClassCount();
    // Goes one index past the last class: with 2 classes it asks for 0, 1 and 2. The 0xFFFF limit
    // keeps the 16-bit cast from wrapping.
    for (unsigned c = 0; c <= classes && c < 0xFFFF; ++c)
    {
        uint16_t ci = static_cast<uint16_t>(c);
        char const* name = factory.getWidgetClassName(ci);
        touch(name, sink);
        // The name goes back in as it came, null included.
        sink += factory.getWidgetClassIndex(name);
        sink += factory.getWidgetDescriptor(ci) != nullptr ? 1 : 0;
        sink += factory.isKindOf(ci, 0) ? 1 : 0;
        // Half the index gives a varied second class to test against: class 5 is asked about class
        // 2.
        sink += factory.isKindOf(ci, static_cast<uint16_t>(c / 2)) ? 1 : 0;
        sink += factory.getParentClass(ci);
        unsigned properties = factory.getPropertyCount(ci);
        for (unsigned k = 0; k <= properties && k < 0xFFFF; ++k)
        {
            char const* property = factory.getWidgetPropertyName(ci, static_cast<uint16_t>(k));
            touch(property, sink);
            PropertyRef ref = {name, 0, property, 0};
            sink += factory.resolveProperties(&ref, 1) ? 1 : 0;
        }
        // One call mixes three kinds of reference. The last looks for x from class A, whose bases
        // run A, B, A, so the search has to end on its own.
        PropertyRef missing[] = {{name, 0, "visible", 0}, {name, 0, "noSuchProperty", 0}, {"A", 0, "x", 0}};
        sink += factory.resolveProperties(missing, 3) ? 1 : 0;
        unsigned char const* defaults = factory.getClassDefaults(ci);
        // Only the first byte is read, as the block's length is not known here.
        if (defaults != nullptr)
            sink += *defaults;
    }
}

void walkFeatures(KlyBinaryViewFactory& factory, unsigned& sink)
{
    unsigned features = factory.getFeatureClassCount();
    for (unsigned c = 0; c <= features && c < 0xFFFF; ++c)
    {
        uint16_t fi = static_cast<uint16_t>(c);
        char const* name = factory.getFeatureClassName(fi);
        touch(name, sink);
        sink += factory.getFeatureClassIndex(name);
        unsigned properties = factory.getFeaturePropertyCount(fi);
        for (unsigned k = 0; k <= properties && k < 0xFFFF; ++k)
        {
            char const* property = factory.getFeaturePropertyName(fi, static_cast<uint16_t>(k));
            touch(property, sink);
            PropertyRef ref = {name, 0, property, 0};
            sink += factory.resolveFeatureProperties(&ref, 1) ? 1 : 0;
        }
        unsigned char const* defaults = factory.getFeatureClassDefaults(fi);
        if (defaults != nullptr)
            sink += *defaults;
    }
    // The loop above stops short of 0xFFFF, so that index is asked for separately.
    touch(factory.getFeatureClassName(0xFFFF), sink);
    touch(factory.getFeaturePropertyName(0xFFFF, 0), sink);
}

void walkScenesAndViews(KlyBinaryViewFactory& factory, unsigned& sink)
{
    for (unsigned s = 0; s <= factory.getSceneCount(); ++s)
    {
        char const* scene = factory.getSceneName(s);
        touch(scene, sink);
        unsigned char const* stream = factory.getSceneStream(s);
        // The index past the last scene is asked for too, and a stream that starts at the file's
        // end has no byte to read, so the pointer is compared with the end first.
        if (stream != nullptr && stream < factory.getFileData() + factory.getFileSize())
            sink += *stream;
        factory.createScene(scene, nullptr);
    }
    for (unsigned v = 0; v <= factory.getViewCount() && v < 0xFFFF; ++v)
    {
        KlyViewRecord record;
        // The record is used only when both look-ups succeed, which also skips the index past the
        // last view.
        if (factory.getView(static_cast<uint16_t>(v)) == nullptr || !factory.getViewRecord(static_cast<uint16_t>(v), record))
            continue;
        // Reading the last byte tests the whole claimed length, since a length that is too long
        // reaches past the exactly sized copy. The check for zero keeps the subtraction from
        // wrapping.
        if (record.streamLength() > 0)
            sink += record.stream()[record.streamLength() - 1];
        for (int kind = 0; kind < 3; ++kind)
        {
            KlyViewRecord::Kind k = static_cast<KlyViewRecord::Kind>(kind);
            // Entry number count(k) lies one past the end; a refused entry leaves e unused.
            for (unsigned i = 0; i <= record.count(k); ++i)
            {
                KlyViewAnimationEntry e;
                if (!record.entry(k, i, e))
                    continue;
                for (unsigned b = 0; b < e.conditionLength; ++b)
                    sink += e.condition[b];
                if (e.streamSpace > 0)
                    sink += *e.stream;
            }
        }
    }
    unsigned char const* constants = factory.getConstantBlock();
    if (constants != nullptr)
        sink += constants[0];
    // View 0 is requested even when the file has no views, and with no creation record.
    factory.createView(0, nullptr);
}

} // namespace

// Copies the input, runs the three walks over one factory, then plays the animations from the same
// bytes. An empty input is passed on as a null pointer with size 0.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    setUp();
    // An exactly sized copy, so a read past the end is caught.
    uint8_t* bytes = size > 0 ? new uint8_t[size] : nullptr;
    if (size > 0)
        memcpy(bytes, data, size);
    {
        KlyBinaryViewFactory factory(bytes, size, 1, KlyBinaryViewFactory::SceneCallback());
        KlyDisplayManagerWidgetLibrary dm;
        KlyStandardWidgetLibrary standard;
        uint32_t n = 0;
        // n is overwritten by each descriptor call, so each list must be registered before the
        // next one is fetched.
        WidgetTypeDescriptor const* w = standard.getWidgetTypeDescriptors(n);
        factory.registerWidgets(w, n);
        FeatureDescriptor const* f = standard.getFeatureDescriptors(n);
        factory.registerWidgetFeatures(f, n);
        w = dm.getWidgetTypeDescriptors(n);
        factory.registerWidgets(w, n);
        f = dm.getFeatureDescriptors(n);
        factory.registerWidgetFeatures(f, n);
        factory.registerWidgets(cycle, 3);
        factory.registerWidgetFeatures(looseFeature, 1);
        unsigned sink = 0;
        walkClasses(factory, sink);
        walkFeatures(factory, sink);
        walkScenesAndViews(factory, sink);
        (void)sink;
    }
    klyfuzz::playViewAnimations(bytes, size);
    // The bytes are freed last: the factory was built on them and is gone by the end of its block,
    // and the animation run reads them after that.
    delete[] bytes;
    return 0;
}
