// A model record's loading steps: the value-file folder walk, the model
// files mapped once, the enable table made with the state-machine model,
// and the failures that are traced and reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreComponents.h"
#include "KlyCoreTraceChannels.h"
#include "KlySampleModel.h"
#include "KlyStateMachineModel.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"

namespace fs = std::filesystem;

namespace {

// Deletes what an earlier run left in the folder, so a folder walk meets only the files of this
// test.
std::string tempDir(char const* name)
{
    fs::path dir = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string file(std::string const& dir, char const* name)
{
    return (fs::path(dir) / name).string();
}

// Ties a record to a scope, so it is destroyed even when a failed ASSERT leaves the test early.
struct Record
{
    CoreComponents* record = CoreComponents::create(1);
    ~Record() { CoreComponents::destroy(record); }
    CoreComponents* operator->() { return record; }
};

} // namespace

// Tries loadValues three times: before a declaration, on a folder after it, and on a single file.
TEST(CoreComponents, ValueFolderWalkLoadsMatchingFilesOnly)
{
    std::string dir = tempDir("kly_components_values");
    klytest::SampleModel sample;
    ASSERT_TRUE(sample.write(dir));
    std::string values = file(dir, klytest::SampleModel::values());
    std::ofstream(file(values, "notes.txt")) << "x";
    fs::create_directories(file(values, "sub.bvf"));  // a folder that matches
    KlyTypeManagerImpl types;
    Record r;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_Init});
    r->loadValues(values.c_str(), "*.bvf");
    // Values need declared items, so before the declaration the call only leaves this trace.
    EXPECT_TRUE(traces.contains("[CoreComponents] loading BVF: no items declared"));
    ASSERT_TRUE(r->loadDeclaration(file(dir, klytest::SampleModel::declaration()).c_str(), &types));
    // The path names no file, yet the answer is true, because a loaded declaration ends the call
    // early.
    EXPECT_TRUE(r->loadDeclaration("anything", &types));
    EXPECT_TRUE(traces.contains("[CoreComponents] loading BDF: already loaded"));
    traces.clear();
    r->loadValues(values.c_str(), "*.bvf");
    std::vector<std::string> loaded;
    // The prefix is 29 characters long; substr(30) also drops the blank after the colon and leaves
    // the path.
    for (auto const& t : traces.texts())
        if (t.compare(0, 29, "[CoreComponents] loading BVF:") == 0)
            loaded.push_back(fs::path(t.substr(30)).filename().string());
    // notes.txt fails the pattern, and sub.bvf matches it but is a folder, so one file remains.
    EXPECT_EQ(loaded, (std::vector<std::string>{"model.bvf"}));
    traces.clear();
    r->loadValues(file(values, "model.bvf").c_str(), "*.nothing");  // a file is loaded whatever the pattern
    EXPECT_EQ(traces.texts().size(), 1u);
}

TEST(CoreComponents, ModelFilesAreMappedOnceAndFailuresReported)
{
    std::string dir = tempDir("kly_components_models");
    klytest::SampleModel sample;
    ASSERT_TRUE(sample.write(dir));
    std::string second = tempDir("kly_components_models_second");
    // The copy has another name in another folder, so a second load that took effect would show in
    // the model folder.
    fs::copy_file(file(dir, klytest::SampleModel::resources()), file(second, "other.klyr"));
    Record r;
    klytest::ReportRecorder reports;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_Init, &KLY_StateMachine_Manager});

    // 320 before 311: no reader yet, the name is unknown.
    EXPECT_FALSE(r->enableStateMachine("Main"));
    ASSERT_TRUE(r->loadStateMachineModel(file(dir, klytest::SampleModel::stateMachines()).c_str()));
    EXPECT_TRUE(r->enableStateMachine("Main"));
    EXPECT_TRUE(r->getStateMachineModel()->isStateMachineEnabled(0));
    EXPECT_TRUE(r->loadStateMachineModel("elsewhere.qwsm"));  // mapped already

    ASSERT_TRUE(r->loadResourceModel(file(dir, klytest::SampleModel::resources()).c_str()));
    ASSERT_TRUE(r->loadResourceModel(file(second, "other.klyr").c_str()));
    // The second load also returned true, but the folder is still that of the first file.
    EXPECT_EQ(fs::path(r->getModelFolder().getString().getUTF8()).filename().string(), fs::path(dir).filename().string());
    size_t loadingLines = 0;
    for (auto const& t : traces.texts())
        loadingLines += t.compare(0, 40, "[CoreComponents] loading resource model:") == 0 ? 1 : 0;
    // Two successful calls leave one loading line, so the second call did not load anything.
    EXPECT_EQ(loadingLines, 1u);
    EXPECT_TRUE(reports.reports().empty() || reports.reports()[0].type != 1);

    // A fresh record is needed, since r already has a state-machine model and would answer true
    // for any path.
    Record missing;
    std::string path = file(dir, "missing.qwsm");
    EXPECT_FALSE(missing->loadStateMachineModel(path.c_str()));
    // The same failure appears twice: in the trace with the method's prefix and in the report
    // without it.
    EXPECT_TRUE(traces.contains("[CoreComponents::loadModel] Could not find " + path));
    EXPECT_TRUE(reports.contains("Could not find " + path));
}

TEST(CoreComponents, BuildAndTeardownFreeEverything)
{
    std::string dir = tempDir("kly_components_build");
    klytest::SampleModel sample;
    ASSERT_TRUE(sample.write(dir));
    KlyTypeManagerImpl types;
    // Counting starts after the sample files are written and the type manager exists, so it covers
    // the record's own work.
    klytest::MemoryBalance balance;
    {
        // The inner scope destroys the record before the balance is read; otherwise its memory
        // would still count as held.
        Record r;
        ASSERT_TRUE(r->loadDeclaration(file(dir, klytest::SampleModel::declaration()).c_str(), &types));
        ASSERT_TRUE(r->loadStateMachineModel(file(dir, klytest::SampleModel::stateMachines()).c_str()));
        ASSERT_TRUE(r->loadResourceModel(file(dir, klytest::SampleModel::resources()).c_str()));
        r->openDebugDatabase(file(dir, klytest::SampleModel::debugDatabase()).c_str());
        ASSERT_TRUE(r->build());
        EXPECT_EQ(r->getState(), CoreComponents::Built);
        r->setTypeManager(&types);
        r->unloadDatapool();
        r->destroyContext();
        EXPECT_EQ(r->getModelContext(), nullptr);
        // Destroying the context takes the record back from Built to Loaded; the record itself
        // lives until the scope ends.
        EXPECT_EQ(r->getState(), CoreComponents::Loaded);
    }
    EXPECT_EQ(balance.leaked(), 0);
}
