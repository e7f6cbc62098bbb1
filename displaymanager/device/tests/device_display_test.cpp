/*
 * Checks which properties an Android display hands out, how many bytes each one writes, and when
 * the factory agrees to make such a display. The first two tests build the display directly; the
 * last one goes through the factory, which takes its host from a published interface. That host is
 * static state shared by the factory objects, so a host published through one serves displays made
 * by another, and the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "KlyAndroid.h"
#include "KlyDeviceDisplay.h"
#include "KlyInterfaceIds.h"
#include "KlyTraceRecorder.h"
#include "loader/KlyInterfaceToken.h"

namespace {

struct Host : KlyAndroid
{
    explicit Host(uintptr_t w) : window(w) {}
    uintptr_t getNativeWindow() override
    {
        ++calls;
        return window;
    }
    uintptr_t window;
    int calls = 0;
};

KlyRendererDisplayDescription description()
{
    KlyRendererDisplayDescription d;
    d.width = 800;
    d.height = 480;
    d.caption.appendUTF8("Cluster");
    return d;
}

struct DeviceDisplayTest : ::testing::Test
{
    // The hosts are locals of a test, while the factory's pointer is static: left set, it would
    // point at a dead object in the next test.
    void TearDown() override { KlyRendererDisplayFactoryImpl::setHost(nullptr); }
};

TEST_F(DeviceDisplayTest, PropertiesByTypeAndSize)
{
    Host host(0x1234);
    KlyAndroidDisplay display(description(), &host);
    uint32_t const word = sizeof(uintptr_t);
    struct Row
    {
        uint32_t id;
        uint32_t minimum;
        uint64_t value;
    };
    // Native window and display are pointer-sized words; the rest 4 bytes
    // (property 3 one byte).
    Row const rows[] = {{0, word, 0x1234}, {1, word, 0}, {3, 1, 1}, {4, 4, 0}, {5, 4, 800}, {6, 4, 480}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.id);
        // The fill pattern shows both a write by a refused call and a write past the end; 16 bytes
        // leave room to look behind the widest property, 8 bytes on a 64-bit build.
        unsigned char buffer[16];
        memset(buffer, 0xAB, sizeof(buffer));
        EXPECT_FALSE(display.getProperty(r.id, buffer, r.minimum - 1));
        EXPECT_EQ(buffer[0], 0xAB) << "a short buffer stays untouched";
        EXPECT_FALSE(display.getProperty(r.id, nullptr, 16));
        ASSERT_TRUE(display.getProperty(r.id, buffer, r.minimum));
        // Zeroed first, since just r.minimum bytes are copied in: for property 3 a single byte has
        // to make up the whole 64-bit value.
        uint64_t value = 0;
        memcpy(&value, buffer, r.minimum);
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(buffer[r.minimum], 0xAB) << "nothing beyond the property's size";
    }
    unsigned char buffer[16];
    EXPECT_FALSE(display.getProperty(2, buffer, 16));
    EXPECT_FALSE(display.getProperty(8, buffer, 16));
    EXPECT_TRUE(display.isCreated());
}

TEST_F(DeviceDisplayTest, NameIsWrittenIntoTheBufferWhoseAddressIsGiven)
{
    KlyAndroidDisplay display(description(), nullptr);
    char text[32];
    memset(text, 'x', sizeof(text));
    char* address = text;
    EXPECT_FALSE(display.getProperty(7, &address, 0));
    // The size counts the text buffer behind the pointer, not the pointer passed in; the 4 used
    // further down leaves room for three letters and the terminator.
    ASSERT_TRUE(display.getProperty(7, &address, sizeof(text)));
    EXPECT_STREQ(text, "Cluster");
    // A shorter buffer gets what the string's copy writes: a terminated
    // prefix.
    ASSERT_TRUE(display.getProperty(7, &address, 4));
    EXPECT_STREQ(text, "Clu");
}

TEST_F(DeviceDisplayTest, FactoryNeedsKindOneAndTheHost)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_Android});
    KlyRendererDisplayFactoryImpl factory;
    EXPECT_EQ(factory.createDisplay(1, description()), nullptr);
    EXPECT_TRUE(traces.contains("[KlyRendererDisplayFactoryImpl::createDisplay] Renderer factory has not received "
                                "KlyAndroid interface!"));
    Host first(1);
    Host second(2);
    factory.HandleInterface(KLY_IID_ANDROID, &first, KLY_INTERFACE_TOKEN + 1);
    EXPECT_EQ(KlyRendererDisplayFactoryImpl::host(), nullptr) << "a foreign token is ignored";
    factory.HandleInterface(KLY_IID_ANDROID, &first, KLY_INTERFACE_TOKEN);
    // The host is in place by now, so the refusal is due to kind 2 alone.
    EXPECT_EQ(factory.createDisplay(2, description()), nullptr);
    KlyRendererDisplay* a = factory.createDisplay(1, description());
    ASSERT_NE(a, nullptr);
    // A second publication serves displays created afterwards; the first
    // display keeps its host.
    KlyRendererDisplayFactoryImpl other;
    other.HandleInterface(KLY_IID_ANDROID, &second, KLY_INTERFACE_TOKEN);
    KlyRendererDisplay* b = factory.createDisplay(1, description());
    ASSERT_NE(b, nullptr);
    uintptr_t w = 0;
    ASSERT_TRUE(a->getProperty(0, &w, sizeof(w)));
    EXPECT_EQ(w, 1u);
    ASSERT_TRUE(b->getProperty(0, &w, sizeof(w)));
    EXPECT_EQ(w, 2u);
    // Width and height come from the description, not the window.
    uint32_t width = 0;
    ASSERT_TRUE(b->getProperty(5, &width, 4));
    EXPECT_EQ(width, 800u);
    // The caller owns what createDisplay returns.
    delete a;
    delete b;
    EXPECT_EQ(factory.getUsableWidth(true), 65535);
    EXPECT_EQ(factory.getUsableHeight(false), 65535);
    factory.HandleInterface(KLY_IID_TOUCH_CONFIGURATION_MAPPER, reinterpret_cast<void*>(0x40), KLY_INTERFACE_TOKEN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(factory.touchConfigMapper()), 0x40u);
}

} // namespace
