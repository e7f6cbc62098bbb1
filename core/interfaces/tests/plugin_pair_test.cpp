// Two plug-ins built apart meet through the shared interfaces: the real
// loader loads both, the run manager drives them through the run levels, the
// messenger carries the publication of interface 50 from one to the other,
// and the consumer calls the publisher's core runtime by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "loader/KlyPluginLoaderImpl.h"
#include "path/KlyPath.h"

namespace {

std::string after(std::string const& line, std::string const& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(PluginPair, OnePublishesACoreRuntimeTheOtherCallsIt)
{
    klytest::PluginTestScope scope;
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(0, nullptr);
    ASSERT_NE(nullptr, loader);
    ASSERT_TRUE(loader->loadPlugin(KlyPath(klytest::pluginFile("KlyPairPlugin_publisher").c_str()), 0, nullptr));
    ASSERT_TRUE(loader->loadPlugin(KlyPath(klytest::pluginFile("KlyPairPlugin_consumer").c_str()), 0, nullptr));
    bool result = false;
    EXPECT_TRUE(loader->run(result, false));
    EXPECT_TRUE(result);
    loader->unloadPlugins();
    kly_destroyPluginLoader(loader);

    std::vector<std::string> lines = klytest::journal();
    // The type manager the consumer got is the one the publisher's core has.
    std::string published, got;
    for (std::string& line : lines)
    {
        std::string p = after(line, "publisher:publish core runtime, type manager ");
        std::string g = after(line, "consumer:type manager ");
        if (!p.empty())
        {
            published = p;
            line = "publisher:publish core runtime";
        }
        if (!g.empty())
        {
            got = g;
            line = "consumer:type manager";
        }
    }
    EXPECT_FALSE(published.empty());
    EXPECT_EQ(published, got);
    EXPECT_NE("(nil)", got);
    EXPECT_EQ((std::vector<std::string>{"publisher:initialize", "consumer:initialize",
                                        "publisher:publish core runtime", "consumer:core runtime version 1001",
                                        "consumer:registered 88", "consumer:88 with the token: ours",
                                        "consumer:88 without the token: none", "consumer:type manager",
                                        // Not started yet: the request is not taken.
                                        "consumer:step request 0", "consumer:user 7", "publisher:start",
                                        "consumer:step request 1", "publisher:stop", "consumer:shutdown",
                                        "publisher:shutdown"}),
              lines);
}

} // namespace
