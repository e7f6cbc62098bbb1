// The start-up path of both small widget sets: kly_main loads the core
// plug-in and both sets from a start-up configuration, walks the run levels
// up and down, and ends with status true. Each set's library is published
// once at run level 1 and has its types resolved by the core's type manager.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyProbePlugin.h"
#include "KlyStartupConfigWriter.h"
#include "KlyTraceRecorder.h"
#include "KlyTypesFileWriter.h"
#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"
#include "main/KlyMain.h"

namespace fs = std::filesystem;
using klytest::ProbePlugin;
using klytest::StartupConfigWriter;

namespace {

std::string plugin(char const* name)
{
    return klytest::programDirectory() + klytest::separator() + name;
}

// The published library that has a feature of that name.
FeatureDescriptor const* featureOf(ProbePlugin const& probe, std::string const& name, unsigned& libraries)
{
    FeatureDescriptor const* found = nullptr;
    for (auto const& e : probe.interfaces({KLY_IID_WIDGET_LIBRARY}))
    {
        uint32_t count = 0;
        FeatureDescriptor const* f = static_cast<KlyWidgetLibrary*>(e.object)->getFeatureDescriptors(count);
        for (uint32_t i = 0; i < count; ++i)
            if (name == f[i].name)
            {
                found = &f[i];
                ++libraries;
            }
    }
    return found;
}

} // namespace

TEST(WidgetSetsStartup, CoreAndBothSetsWalkUpAndDown)
{
    fs::path dir = fs::path(::testing::TempDir()) / "kly_widget_sets_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(klytest::TypesFileWriter().writeFile((dir / "types.bin").string()));
    StartupConfigWriter c;
    c.load(plugin("KlyCore"));
    c.load(plugin("KlyWidgetSetOpenVG"));
    c.load(plugin("KlyWidgetSet3D"));
    c.startup(0, 317, {StartupConfigWriter::modelPath("types.bin")});
    c.startup(65535, 101);
    std::string config = (dir / "klyStartup.cfg").string();
    ASSERT_TRUE(c.writeFile(config));

    ProbePlugin probe;
    bool resolvedOpenVG = false, resolved3D = false;
    unsigned openvgLibraries = 0, libraries3D = 0;
    // While the plug-ins are loaded: both libraries are there, resolved.
    probe.onLevel = [&](ProbePlugin& p, uint16_t level, int8_t direction) {
        if (level != 1000 || direction != 1)
            return;
        FeatureDescriptor const* rounded = featureOf(p, "RoundedFeature", openvgLibraries);
        FeatureDescriptor const* extension = featureOf(p, "ModelExtension", libraries3D);
        resolvedOpenVG = rounded != nullptr && rounded->properties[0].resolvedType != nullptr &&
                         rounded->properties[0].resolvedType->getTypeId() != KlyType::InvalidId;
        resolved3D = extension != nullptr && extension->properties[0].resolvedType != nullptr &&
                     extension->properties[0].resolvedType->getTypeId() != KlyType::InvalidId;
    };
    klytest::ReportRecorder reports;
    KlyMainPluginParams main = {&ProbePlugin::create, &ProbePlugin::destroy};
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    EXPECT_TRUE(kly_main(romfs, main, kly::container::String(config.c_str()), KlyPath(), 0, nullptr));
    for (auto const& r : reports.reports())
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;
    EXPECT_EQ(openvgLibraries, 1u);
    EXPECT_EQ(libraries3D, 1u);
    EXPECT_TRUE(resolvedOpenVG);
    EXPECT_TRUE(resolved3D);
    auto levels = probe.levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), (std::pair<uint32_t, int32_t>{0, 1}));
    EXPECT_EQ(levels.back(), (std::pair<uint32_t, int32_t>{0, 0}));
}
