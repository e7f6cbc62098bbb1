// The RomFS mounter of kly_main: images from memory and files, each once,
// and at run time on message 701.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "main/KlyRomFSMounter.h"
#include "path/KlyPath.h"

namespace fs = std::filesystem;

namespace {

// Loader stub that can hand out a messenger and nothing else; the loading calls report failure. It
// keeps a plain pointer, so the messenger has to outlive it.
class MessengerOnlyLoader : public KlyPluginLoader
{
public:
    explicit MessengerOnlyLoader(KlyMessenger* m) : m_messenger(m) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        return id == KLY_IID_MESSENGER && token == KLY_INTERFACE_TOKEN ? m_messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    KlyMessenger* m_messenger;
};

// An image whose single file shows up at <root>/<dir>/<name> of the path.
std::vector<uint8_t> imageWith(KlyPath const& file, std::string const& content)
{
    std::string rel = file.getString().getUTF8();
    // The image needs a name relative to the root, so everything up to the first separator goes.
    // With a drive letter the search starts at index 2: "C:/t/a.txt" gives cut 2 and "t/a.txt",
    // while "/t/a.txt" gives cut 0 and the same name. Without a separator, npos + 1 wraps to 0 and
    // the whole text is kept.
    size_t cut = rel.find_first_of("/\\", rel.size() > 1 && rel[1] == ':' ? 2 : 0);
    std::string inImage = rel.substr(cut + 1);
    for (char& c : inImage)
        if (c == '\\')
            c = '/';
    klytest::RomFSWriter writer;
    writer.addFile(inImage, content);
    return writer.build();
}

TEST(RomFSMounter, MountsEachImageOnceAndUnmountsAll)
{
    // The test never writes these two paths to disk, so isFile can turn true only through a
    // mounted image.
    KlyPath a(KlyPath(), "romfs_mounter_test/a.txt");
    KlyPath b(KlyPath(), "romfs_mounter_test/b.txt");
    std::vector<uint8_t> imageA = imageWith(a, "A");
    std::vector<uint8_t> imageB = imageWith(b, "B");
    std::vector<uint8_t> garbage(64, 0x55);

    fs::path dir = fs::path(::testing::TempDir()) / "romfs_mounter_files";
    fs::create_directories(dir);
    std::string fileB = (dir / "b.img").string();
    // The temporary stream closes at the end of this statement, so the whole image is in the file
    // before anything mounts it.
    std::ofstream(fileB, std::ios::binary).write(reinterpret_cast<char const*>(imageB.data()), imageB.size());
    std::string fileBad = (dir / "bad.img").string();
    std::ofstream(fileBad, std::ios::binary).write(reinterpret_cast<char const*>(garbage.data()), garbage.size());

    // Taken before the inner scope and read after it, so the mounter, messenger and loader must
    // have given back their memory by then.
    klytest::MemoryBalance balance;
    {
        KlyRomFSMounter mounter;
        EXPECT_TRUE(mounter.mountMemory(imageA.data(), static_cast<unsigned>(imageA.size()), nullptr));
        EXPECT_FALSE(mounter.mountMemory(imageA.data(), static_cast<unsigned>(imageA.size()), nullptr));
        EXPECT_FALSE(mounter.mountMemory(garbage.data(), static_cast<unsigned>(garbage.size()), nullptr));
        EXPECT_TRUE(a.isFile());
        EXPECT_FALSE(b.isFile());

        // Message 701 mounts a file; the same path again changes nothing.
        klytest::FakeMessenger messenger;
        MessengerOnlyLoader loader(&messenger);
        ASSERT_TRUE(mounter.bind(&loader));
        KlyPath bPath(fileB.c_str());
        // The message gets a raw pointer to this text, which therefore lives outside the loop and
        // stays valid through delivery.
        std::string bText = bPath.getString().getUTF8();
        for (int i = 0; i < 2; ++i)
        {
            KlyMsgHandle h = messenger.CreateMsg(KLY_MID_ROMFS_MOUNT, 0);
            messenger.AppendMsgParamPtr(h, bText.c_str());
            messenger.PublishMsg(h);
            messenger.DestroyMsg(h);
            messenger.deliverAll();
            // Two images: A from memory and b.img. The second pass must leave the count at 2.
            EXPECT_EQ(2u, mounter.getImageCount());
        }
        EXPECT_TRUE(b.isFile());
        // A direct call is refused too, since message 701 has already mounted this path.
        EXPECT_FALSE(mounter.mountFile(bPath));
        // A file that is no image is refused, and stays refused.
        EXPECT_FALSE(mounter.mountFile(KlyPath(fileBad.c_str())));
        EXPECT_FALSE(mounter.mountFile(KlyPath(fileBad.c_str())));
        EXPECT_FALSE(mounter.mountFile(KlyPath((dir / "none.img").string().c_str())));
        // The messenger is declared after the mounter and so destroyed before it; the subscription
        // has to end while both exist.
        mounter.unbind();
        EXPECT_EQ(0u, messenger.subscriptionCount(&mounter));

        mounter.unmountAll();
        EXPECT_FALSE(a.isFile());
        EXPECT_FALSE(b.isFile());
        EXPECT_EQ(0u, mounter.getImageCount());
        // After unmounting, the same image can be mounted again.
        EXPECT_TRUE(mounter.mountMemory(imageA.data(), static_cast<unsigned>(imageA.size()), nullptr));
    }
    // Image A was mounted again and not unmounted, so here the mounter's destructor must have
    // removed it.
    EXPECT_FALSE(a.isFile());
    EXPECT_EQ(0, balance.leaked());
    fs::remove_all(dir);
}

} // namespace
