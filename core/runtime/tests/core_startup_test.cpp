// kly_main end to end with the core plug-in KlyCore and a probe plug-in: the
// run levels the core asks for, the model context and resourcer of a model
// on disk, and the runs that end with a report and a
// failed status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyModelContextImpl.h"
#include "KlyProbePlugin.h"
#include "KlyRomFSWriter.h"
#include "KlyResourcer.h"
#include "KlySampleModel.h"
#include "KlyStateMachineModel.h"
#include "KlyTestMemory.h"
#include "KlyTypesFileWriter.h"
#include "KlyTraceRecorder.h"
#include "main/KlyMain.h"

namespace fs = std::filesystem;
using klytest::ProbePlugin;
using klytest::SampleModel;
using klytest::StartupConfigWriter;

namespace {

// Gives an empty folder, deleting whatever an earlier run left under that name. Two calls with the
// same name share a folder, and the second wipes the first's files.
std::string tempDir(char const* name)
{
    fs::path dir = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// The plug-in is looked for beside the test program; the name carries no file extension.
std::string corePath()
{
    return klytest::programDirectory() + klytest::separator() + "KlyCore";
}

// The probe reaches kly_main through its static create and destroy functions, not through the
// parameter, which just makes each caller have one in place. Without a romfs argument the run gets
// no image and reads from disk.
bool run(std::string const& config, ProbePlugin& probe, KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr})
{
    (void)probe;
    KlyMainPluginParams plugin = {&ProbePlugin::create, &ProbePlugin::destroy};
    return kly_main(romfs, plugin, kly::container::String(config.c_str()), KlyPath(), 0, nullptr);
}

// Pairs of run level and direction, in the order the probe saw them.
typedef std::vector<std::pair<uint32_t, int32_t>> Levels;

// Up through 1, 500, 750, 1000 to 65535, down through 1000, 999, 750, 500
// to 0: no other level, with models or without.
Levels const g_walk = {{0, 1},    {1, 1},    {500, 1},  {750, 1},  {1000, 1}, {65535, 1},
                       {65535, -1}, {1000, -1}, {999, -1}, {750, -1}, {500, -1},  {0, -1},    {0, 0}};

// Filled by checkModel during the run and read after kly_main has returned, when the model's
// objects can no longer be asked.
struct ModelChecks
{
    bool sawResourcer = false;
    void* typeManager = nullptr;
    void* imageDecoder = nullptr;
    void* vectorDecoder = nullptr;
    // Starts at a value other than 0, so that a status of 0 shows that the decode really wrote it.
    unsigned decodeStatus = 99;
    bool decoded = false;
    bool enabled = false;
    bool functionBound = false;
    uint32_t modelId = 0;
    std::string modelPath;
};

// Looks at the model's resourcer and context while they live (run level
// 750 up).
void checkModel(ProbePlugin& p, uint16_t level, int8_t direction, ModelChecks& out)
{
    // The probe calls this at each level it sees; one look is enough, so the way down and the
    // other levels are passed over.
    if (level != 750 || direction != 1)
        return;
    auto resourcers = p.interfaces({KLY_IID_MODEL_RESOURCER});
    auto contexts = p.interfaces({KLY_IID_MODEL_CONTEXT});
    // Leaves sawResourcer false, which tells a caller that the other fields still hold their
    // defaults.
    if (resourcers.empty() || contexts.empty())
        return;
    out.sawResourcer = true;
    KlyResourcer* r = static_cast<KlyResourcer*>(resourcers[0].object);
    out.typeManager = r->getInterface(KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN);
    out.imageDecoder = r->getInterface(KLY_IID_IMAGE_DECODER, KLY_INTERFACE_TOKEN);
    out.vectorDecoder = r->getInterface(KLY_IID_VECTOR_IMAGE_DECODER, KLY_INTERFACE_TOKEN);
    // Takes a reference that is given back by removeRef below, after the decoded data is done
    // with.
    KlyResourceValue image = r->getResource(0);
    {
        // The block ends the data reference before the image's own reference is removed.
        KlyResourceDataRef data;
        r->getResourceFormatData(data, image, r->findType("mem_image"), out.decodeStatus);
        out.decoded = !data.isNull();
    }
    r->removeRef(image);
    KlyModelContext* context = static_cast<KlyModelContext*>(contexts[0].object);
    out.modelId = context->getModelId();
    char path[512];
    // If the path can't be had, modelPath stays empty and the comparison of folder names fails.
    if (context->getModelPath(path, sizeof path))
        out.modelPath = path;
    uint32_t rand = context->getFunctionIndex("rand");
    // "rand" must have index 0, and that index must lead to a descriptor: finding the name alone
    // doesn't show that the function was bound.
    out.functionBound = rand == 0 && context->getFunctionDescriptor(rand) != nullptr;
    // The plug-in and this test compile the same model context and reader.
    KlyStateMachineModel* model = static_cast<KlyModelContextImpl*>(context)->getStateMachineModel();
    out.enabled = model != nullptr && model->isStateMachineEnabled(0);
}

} // namespace

TEST(CoreStartup, TheCoreAloneWalksTheLevelsWithAndWithoutTypesFile)
{
    std::string dir = tempDir("kly_core_alone");
    // The round without the file comes first, while the emptied folder can't yet hold a types.bin.
    for (bool typesFile : {false, true})
    {
        SCOPED_TRACE(typesFile);
        StartupConfigWriter c;
        c.load(corePath());
        if (typesFile)
        {
            klytest::TypesFileWriter().writeFile(dir + "/types.bin");
            c.startup(0, 317, {StartupConfigWriter::modelPath("types.bin")});
        }
        c.startup(65535, 101);
        ASSERT_TRUE(c.writeFile(dir + "/klyStartup.cfg"));
        // Made anew for each round, since levels and interfaces pile up in a probe and are
        // compared as a whole.
        ProbePlugin probe;
        klytest::ReportRecorder reports;
        // True in both rounds: a missing type manager is reported but doesn't fail the run.
        EXPECT_TRUE(run(dir + "/klyStartup.cfg", probe));
        EXPECT_EQ(probe.levels(), g_walk);
        // Checked both ways: the report must appear without the types file and must not appear
        // with it.
        EXPECT_EQ(reports.contains("Type manager not configured. Please add the following line to your KLY startup "
                                   "configuration file: STARTUP 0 MESSAGE 317 MODEL_PATH \"types.bin\""),
                  !typesFile);
        // The widget library and the type manager went out at level 1.
        EXPECT_EQ(probe.interfaces({KLY_IID_WIDGET_LIBRARY}).size(), 1u);
        EXPECT_FALSE(probe.interfaces({KLY_IID_TYPE_MANAGER}).empty());
        EXPECT_TRUE(probe.interfaces({KLY_IID_MODEL_CONTEXT}).empty());
    }
}

TEST(CoreStartup, AModelOnDiskPublishesContextThenResourcer)
{
    std::string dir = tempDir("kly_core_model");
    SampleModel sample;
    // Must be set before write, which puts the sample on disk as it is at that moment.
    sample.corePlugin = corePath();
    ASSERT_TRUE(sample.write(dir));
    ProbePlugin probe;
    probe.publishLibrary = true;
    probe.publishSceneConfiguration = true;
    probe.publishObserver = true;
    probe.viewFactoryModels = {1};
    ModelChecks checks;
    // Captures checks by reference, so checks has to outlive the run.
    probe.onLevel = [&](ProbePlugin& p, uint16_t level, int8_t direction) { checkModel(p, level, direction, checks); };
    klytest::ReportRecorder reports;
    // Opened after the sample is written and the probe set up, so that the balance covers the run.
    klytest::MemoryBalance balance;
    EXPECT_TRUE(run(dir + "/klyStartup.cfg", probe));
    EXPECT_EQ(probe.levels(), g_walk);
    auto published = probe.interfaces({KLY_IID_MODEL_CONTEXT, KLY_IID_MODEL_RESOURCER});
    // Stops the test here if the count is wrong, because the next lines index both entries.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].a, KLY_IID_MODEL_CONTEXT);
    EXPECT_EQ(published[0].b, 501);
    EXPECT_EQ(published[1].a, KLY_IID_MODEL_RESOURCER);
    EXPECT_EQ(published[1].b, 501);
    ASSERT_TRUE(checks.sawResourcer);
    EXPECT_NE(checks.typeManager, nullptr);
    EXPECT_NE(checks.imageDecoder, nullptr);
    EXPECT_NE(checks.vectorDecoder, nullptr);
    EXPECT_TRUE(checks.decoded);
    EXPECT_EQ(checks.decodeStatus, 0u);
    EXPECT_TRUE(checks.enabled);
    EXPECT_TRUE(checks.functionBound);
    EXPECT_EQ(checks.modelId, 1u);
    // Only the last folder name is compared, as the two paths may be spelled differently before
    // it.
    EXPECT_EQ(fs::path(checks.modelPath).filename().string(), fs::path(dir).filename().string());
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    // Reports of other types are allowed; one of type 1 fails the test and is printed.
    for (auto const& r : reports.reports())
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;
    EXPECT_EQ(balance.leaked(), 0);
}

TEST(CoreStartup, BrokenModelsEndTheRunWithAReport)
{
    struct Case
    {
        char const* what;
        void (*change)(SampleModel&);
        char const* report;  // start of the expected report text
    };
    // Each case puts one defect into an otherwise good sample. The lambdas capture nothing, which
    // lets them convert to the plain function pointer in Case.
    Case const cases[] = {
        {"unknown model", [](SampleModel& s) { s.messageModelId = 9; }, "Could not find model:9"},
        {"corrupt state-machine model", [](SampleModel& s) { s.corruptStateMachineModel = true; }, "Could not load "},
        {"missing resource model", [](SampleModel& s) { s.withResourceModel = false; }, "Could not find "},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string dir = tempDir("kly_core_broken");
        SampleModel sample;
        sample.corePlugin = corePath();
        c.change(sample);
        ASSERT_TRUE(sample.write(dir));
        ProbePlugin probe;
        klytest::ReportRecorder reports;
        EXPECT_FALSE(run(dir + "/klyStartup.cfg", probe));
        EXPECT_TRUE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
        EXPECT_TRUE(probe.sawMessage(KLY_MID_RUN_SHUTDOWN));
        // The sender must match too, and only the start of the text is compared, so what follows
        // it, such as a path, is free to vary.
        bool found = false;
        for (auto const& r : reports.reports())
            found = found || (r.sender == "KlyCoreRuntime" && r.text.compare(0, strlen(c.report), c.report) == 0);
        EXPECT_TRUE(found) << c.report;
        // The run still goes down through the core's levels to 0.
        ASSERT_FALSE(probe.levels().empty());
        EXPECT_EQ(probe.levels().back(), (std::pair<uint32_t, int32_t>(0, 0)));
    }
}

TEST(CoreStartup, AModelInARomFSImage)
{
    // The model and its configuration exist only inside an image in memory,
    // at the path of a folder that does not exist on disk.
    KlyPath modelDir(KlyPath(), "kly_core_model_in_image");
    std::string rel = modelDir.getString().getUTF8();
    // Finds the separator that ends the root, searching from index 2 if the path starts with a
    // drive. "C:\work\m" gives cut 2 and, after the loop below, the image path "work/m"; "/work/m"
    // gives cut 0 and the same image path.
    size_t cut = rel.find_first_of("/\\", rel.size() > 1 && rel[1] == ':' ? 2 : 0);
    std::string inImage = rel.substr(cut + 1);
    for (char& c : inImage)
        c = c == '\\' ? '/' : c;
    // The sample can only write to disk, so it is written to a scratch folder and copied into the
    // image from there.
    std::string scratch = tempDir("kly_core_model_scratch");
    SampleModel sample;
    sample.corePlugin = corePath();
    ASSERT_TRUE(sample.write(scratch));
    klytest::RomFSWriter w;
    for (auto const& entry : fs::recursive_directory_iterator(scratch))
    {
        if (!entry.is_regular_file())
            continue;
        // Binary mode, so that no line-end translation changes the model's bytes.
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Names a file by its place below the scratch folder, with forward slashes, moved under
        // the model's path in the image.
        w.addFile(inImage + "/" + fs::relative(entry.path(), scratch).generic_string(), bytes);
    }
    // Gone before the run, so the model can't be read from disk by mistake.
    fs::remove_all(scratch);
    std::vector<uint8_t> image = w.build();
    // The run is given bare pointers to the image and its size; image, data and sizes must stay in
    // place until it returns.
    unsigned char const* data[] = {image.data()};
    uint32_t sizes[] = {static_cast<uint32_t>(image.size())};
    ProbePlugin probe;
    ModelChecks checks;
    probe.onLevel = [&](ProbePlugin& p, uint16_t level, int8_t direction) { checkModel(p, level, direction, checks); };
    // The configuration is named by its full platform path, not by the shortened form used inside
    // the image.
    EXPECT_TRUE(run(rel + "/klyStartup.cfg", probe, KlyMainRomFSParams{1, data, sizes, nullptr}));
    EXPECT_EQ(probe.levels(), g_walk);
    auto published = probe.interfaces({KLY_IID_MODEL_CONTEXT, KLY_IID_MODEL_RESOURCER});
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].a, KLY_IID_MODEL_CONTEXT);
    EXPECT_EQ(published[1].a, KLY_IID_MODEL_RESOURCER);
    EXPECT_TRUE(checks.decoded);
    EXPECT_TRUE(checks.enabled);
}

TEST(CoreStartup, TwoModelsNumberingTheirFormatsApart)
{
    // Model 2's resource configuration has three types before "image": the
    // two resourcers number their types apart, and each gets loaders and
    // decoders of its own that decode its image.
    std::string first = tempDir("kly_core_two_first");
    std::string second = tempDir("kly_core_two_second");
    // Keeps its default id, which the loop below registers as 1.
    SampleModel a;
    ASSERT_TRUE(a.write(first));
    SampleModel b;
    b.modelId = 2;
    b.typesBeforeImage = 3;
    ASSERT_TRUE(b.write(second));
    typedef StartupConfigWriter W;
    W c;
    c.load(corePath());
    // One types file serves both models; it is taken from the first folder.
    c.startup(0, 317, {W::modelPath(first + "/" + SampleModel::types())});
    // Each message carries the model's id first, which is how the files of the two folders are
    // kept apart.
    for (auto const& m : {std::make_pair(1u, first), std::make_pair(2u, second)})
    {
        c.startup(1, 300, {W::u32(m.first)});
        c.startup(1, 308, {W::u32(m.first), W::modelPath(m.second + "/" + SampleModel::declaration())});
        c.startup(1, 311, {W::u32(m.first), W::modelPath(m.second + "/" + SampleModel::stateMachines())});
        c.startup(1, 312, {W::u32(m.first), W::modelPath(m.second + "/" + SampleModel::resources())});
    }
    c.startup(65535, 101);
    // Has its own name and names its files by full path, so it can lie in the first folder and
    // still reach the second.
    ASSERT_TRUE(c.writeFile(first + "/two.cfg"));
    ProbePlugin probe;
    // The three vectors grow together, one entry for each resourcer, in the order the probe lists
    // them.
    std::vector<unsigned short> imageTypes;
    std::vector<bool> decoded;
    std::vector<void*> decoders;
    probe.onLevel = [&](ProbePlugin& p, uint16_t level, int8_t direction) {
        if (level != 750 || direction != 1)
            return;
        for (auto const& e : p.interfaces({KLY_IID_MODEL_RESOURCER}))
        {
            KlyResourcer* r = static_cast<KlyResourcer*>(e.object);
            imageTypes.push_back(r->findType("image"));
            decoders.push_back(r->getInterface(KLY_IID_IMAGE_DECODER, KLY_INTERFACE_TOKEN));
            KlyResourceValue v = r->getResource(0);
            KlyResourceDataRef data;
            unsigned status = 99;
            r->getResourceFormatData(data, v, r->findType("mem_image"), status);
            decoded.push_back(!data.isNull());
            // Released by hand because data and v share a scope: the decoded data has to go before
            // the image's reference does.
            data.release();
            r->removeRef(v);
        }
    };
    EXPECT_TRUE(run(first + "/two.cfg", probe));
    // Guards the indexing below; it also shows that both resourcers were there at level 750.
    ASSERT_EQ(imageTypes.size(), 2u);
    // Three more types ahead of "image" shift its number in model 2; equal numbers would mean that
    // the models don't count apart, and the test would prove nothing.
    EXPECT_NE(imageTypes[0], imageTypes[1]);
    EXPECT_EQ(decoded, (std::vector<bool>{true, true}));
    EXPECT_NE(decoders[0], decoders[1]);
    EXPECT_NE(decoders[0], nullptr);
}
