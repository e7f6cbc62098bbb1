// The plug-in loader's own rules: the interfaces it hands out, library path
// resolution, the memory-report period and text.

#include <gtest/gtest.h>

#include <string>

#include "KlyPluginTestSupport.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyMemoryReport.h"
#include "loader/KlyPluginLoaderImpl.h"

namespace {

TEST(PluginLoader, InterfacesNeedTheTokenAndAKnownId)
{
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(0, nullptr);
    ASSERT_NE(nullptr, loader);
    EXPECT_NE(nullptr, loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    void* performer = loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN);
    ASSERT_NE(nullptr, performer);
    // The loader has two base classes, and a cast from void* adjusts nothing. The pointer handed
    // out must therefore already be that of the KlyTaskPerformer base, or this call would go
    // through the wrong table.
    EXPECT_EQ(loader->GetMainWorkLoop(), static_cast<KlyTaskPerformer*>(performer)->GetMainWorkLoop());
    EXPECT_EQ(65535u, loader->GetMainWorkLoop()->getLoopId());
    // The loader's own id is refused here even with the right token.
    EXPECT_EQ(nullptr, loader->getInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN));
    EXPECT_EQ(nullptr, loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN + 1));
    EXPECT_EQ(nullptr, loader->getInterface(KLY_IID_TASK_PERFORMER, 0));
    EXPECT_EQ(nullptr, loader->getInterface(3, KLY_INTERFACE_TOKEN));
    // Nothing loaded: the run is not started.
    bool result = true;
    // result starts as true, so finding it false shows that run wrote it and didn't merely return
    // early.
    EXPECT_FALSE(loader->run(result, false));
    EXPECT_FALSE(result);
    kly_destroyPluginLoader(loader);
    kly_destroyPluginLoader(nullptr);
}

TEST(PluginLoader, LibraryPathsGetThePlatformsPrefixAndSuffix)
{
    std::string dir = klytest::programDirectory() + klytest::separator();
    std::string file = klytest::pluginFile("KlyTestPlugin_good");
    // The bare name gains the platform's prefix and suffix because the resulting file exists; the
    // test plug-in must be built beside the test program.
    EXPECT_STREQ(file.c_str(), KlyPluginLoaderImpl::resolveLibraryPath(KlyPath((dir + "KlyTestPlugin_good").c_str()))
                                   .getString()
                                   .getUTF8());
    EXPECT_STREQ(file.c_str(), KlyPluginLoaderImpl::resolveLibraryPath(KlyPath(file.c_str())).getString().getUTF8());
    std::string missing = dir + "NoSuchPlugin";
    // The expected side passes through KlyPath too, so a change of spelling made by that class
    // can't fail the comparison.
    EXPECT_STREQ(KlyPath(missing.c_str()).getString().getUTF8(),
                 KlyPluginLoaderImpl::resolveLibraryPath(KlyPath(missing.c_str())).getString().getUTF8());
}

TEST(PluginLoader, LoadPluginsOnAFileLoadsThatFile)
{
    // The scope must exist before a plug-in is loaded, since it publishes the journal function's
    // address in the environment, and must outlive the loader, whose destruction still unloads.
    klytest::PluginTestScope scope;
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(0, nullptr);
    EXPECT_TRUE(loader->loadPlugins(KlyPath(klytest::pluginFile("KlyTestPlugin_good").c_str()), 0, nullptr));
    // The same file a second time is refused, and the count stays at 1.
    EXPECT_FALSE(loader->loadPlugins(KlyPath(klytest::pluginFile("KlyTestPlugin_good").c_str()), 0, nullptr));
    EXPECT_EQ(1u, loader->getPluginCount());
    kly_destroyPluginLoader(loader);
    ASSERT_FALSE(klytest::journal().empty());
    EXPECT_EQ("good:unload", klytest::journal().back());
}

TEST(MemoryReport, PeriodIsRoundedUpToHalfSeconds)
{
    struct Row
    {
        uint32_t requested;
        uint32_t period;
    };
    // 501 goes up to 1000, but near the top of the range rounding up would overflow 32 bits.
    // 4294967000 is the largest multiple of 500 that fits, so larger requests come down to it.
    for (Row r : {Row{0, 0}, Row{1, 500}, Row{250, 500}, Row{500, 500}, Row{501, 1000}, Row{2000, 2000},
                  Row{4294967000u, 4294967000u}, Row{4294967001u, 4294967000u}, Row{0xFFFFFFFFu, 4294967000u}})
        EXPECT_EQ(r.period, KlyMemoryReport::roundPeriod(r.requested)) << r.requested;
}

TEST(MemoryReport, TextRoundsKibibytesDown)
{
    char text[256];
    // 1535 bytes give 1 KiB and 1023 give 0. The last value exceeds 32 bits: 5000000000 / 1024 is
    // 4882812.5, shown as 4882812.
    KlyMemoryReport::buildText(1535, 1023, 2048, 5000000000ull, text, sizeof text);
    EXPECT_STREQ("System memory allocated by QW Varnok Zyl: 1 KiB (maximum 0 KiB), Memory Mapped: 2 KiB (maximum "
                 "4882812 KiB)",
                 text);
}

// The handle is released right after publishing, although delivery happens later, in the next
// sync.
void publishPeriod(KlyMessenger* m, uint32_t period)
{
    KlyMsgHandle h = m->CreateMsg(KLY_MID_LOADER_MEMORY_REPORT, 0);
    m->AppendMsgParamUInt32(h, period);
    m->PublishMsg(h);
    m->DestroyMsg(h);
}

// Message 12 is taken while the loader receiver listens (from the first
// synchronisation on): only the first one above 0 counts, and the first
// report goes out at once.
TEST(MemoryReport, OnlyTheFirstRequestAboveZeroCounts)
{
    klytest::PluginTestScope scope;
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(0, nullptr);
    KlyMessenger* m = static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    // This first sync subscribes the receiver; without it the requests below could be published
    // before anyone listens.
    ASSERT_TRUE(loader->sync());
    // A zero request must not use up the one that counts: the 250 below is still accepted.
    publishPeriod(m, 0);
    ASSERT_TRUE(loader->sync());
    EXPECT_EQ(0u, loader->receiver().memoryReportPeriod());
    EXPECT_TRUE(scope.reportsOf("KlyMemoryManager").empty());

    publishPeriod(m, 250);
    publishPeriod(m, 10000);
    ASSERT_TRUE(loader->sync());
    // 250 was rounded up to 500, and the later 10000 did not replace it.
    EXPECT_EQ(500u, loader->receiver().memoryReportPeriod());
    ASSERT_TRUE(loader->sync());  // the report task was queued behind the release
    std::vector<std::string> reports = scope.reportsOf("KlyMemoryManager");
    ASSERT_EQ(1u, reports.size());
    // Position 0 means the text starts with this phrase; the figures after it vary from run to
    // run.
    EXPECT_EQ(0u, reports[0].find("System memory allocated by QW Varnok Zyl: "));
    kly_destroyPluginLoader(loader);
}

} // namespace
