#ifndef KLY_DISPLAY_MANAGER_OBX_INIT_H
#define KLY_DISPLAY_MANAGER_OBX_INIT_H

#include <stdint.h>

#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlySceneConfigurationMap.h"
#include "KlyInputDeviceBinding.h"
#include "KlyTouchConfigMapperImpl.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginHolder.h"
#include "memory/KlyGrowArray.h"
#include "messenger/KlyMessenger.h"

class KlyBinaryViewFactory;
class KlyCoreRuntime;
class KlyPluginLoader;
class KlyRendererDisplayFactory;
class KlyRendererDisplayFactoryImpl;
class KlyRomMappedFile;
class KlySceneRoot;
class KlyTextEngineImpl;
class KlyWidgetLibrary;
class KlyWidgetModel;

// The plug-in contract every sub-plug-in of the display manager shares: it
// keeps the loader from setInterface, takes the messenger at initialize
// (without one it stays silent and still succeeds), subscribes the system
// messages and its own message ids in order, and unsubscribes them again at
// shutdown. Everything runs on the main work loop.
class KlyDisplayManagerSubPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    KlyDisplayManagerSubPlugin(uint32_t const* messages, unsigned messageCount);
    ~KlyDisplayManagerSubPlugin() override {}

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override;
    bool initialize() override;
    void shutdown() override;
    bool HasOwnDispatcher() override { return false; }

    KlyMessenger* messenger() const { return m_messenger; }

protected:
    bool publish(uint32_t id, uint16_t version, void* object);

private:
    KlyPluginLoader* m_loader;
    KlyMessenger* m_messenger;
    uint32_t const* m_messages;
    unsigned m_messageCount;
};

// 1: the display manager's widget library and the scene configuration map,
// published at run level 1; the configuration messages fill the map.
class KlyDisplayManagerOBXInit : public KlyDisplayManagerSubPlugin
{
public:
    KlyDisplayManagerOBXInit();
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    KlySceneConfigurationMap& configuration() { return m_configuration; }
    KlyDisplayManagerWidgetLibrary& library() { return m_library; }

    static KlyPlugin* create(unsigned argc, char const* const* argv);

private:
    KlyDisplayManagerWidgetLibrary m_library;
    KlySceneConfigurationMap m_configuration;
};

// 2: view files. Each message 450 maps a file, builds its view factory,
// registers every widget library received so far (newest first) and
// publishes the factory; the factory's scene callback publishes every scene
// root it creates.
class KlyViewFactoryOBXInit : public KlyDisplayManagerSubPlugin
{
public:
    // One loaded view file: its factory over the mapped bytes.
    struct ViewFactory
    {
        KlyBinaryViewFactory* factory;
        KlyRomMappedFile* file;
        uint32_t modelId;
        uint16_t visualSceneClass;
        KlyMessenger* messenger;
    };

    KlyViewFactoryOBXInit();
    ~KlyViewFactoryOBXInit() override;
    void HandleMessage(KlyMsgHandle message) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    unsigned getViewFactoryCount() const { return static_cast<unsigned>(m_factories.size()); }
    KlyBinaryViewFactory* getViewFactory(unsigned i) const;
    unsigned getLibraryCount() const { return static_cast<unsigned>(m_libraries.size()); }
    // What the scene callback of view file i does with a scene widget.
    void announceScene(unsigned i, KlyWidgetModel* sceneWidget);

    static KlyPlugin* create(unsigned argc, char const* const* argv);

private:
    void load(char const* path, uint32_t modelId);
    static void destroyEntry(ViewFactory* entry);
    static void onScene(ViewFactory* entry, KlyWidgetModel* sceneWidget);

    kly::memory::GrowArray<ViewFactory*> m_factories;
    // Newest first.
    kly::memory::GrowArray<KlyWidgetLibrary*> m_libraries;
};

// 3: the renderer display factory, published at run level 0 (the device
// factory, or the Windows window factory on Windows builds). It takes the
// touch configuration mapper.
class KlyRendererDisplayFactoryOBXInit : public KlyDisplayManagerSubPlugin
{
public:
    KlyRendererDisplayFactoryOBXInit();
    ~KlyRendererDisplayFactoryOBXInit() override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    KlyRendererDisplayFactory* getFactory() const;

    static KlyPlugin* create(unsigned argc, char const* const* argv);

private:
    KlyRendererDisplayFactory* m_factory;
};

// 4: the text engine, configured from messages and registered into every
// core runtime. Going down at 501 it lets go of the engine, which stays
// alive until the sub-plug-in is destroyed.
class TextEngineOBXInit : public KlyDisplayManagerSubPlugin
{
public:
    explicit TextEngineOBXInit(KlyTextEngineImpl* engine);
    ~TextEngineOBXInit() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    // Null once it was let go of.
    KlyTextEngineImpl* getEngine() const { return m_engine; }

    static KlyPlugin* create(unsigned argc, char const* const* argv);

private:
    KlyTextEngineImpl* m_engine;
    KlyTextEngineImpl* m_owned;
};

// 5: the touch configuration mapper (published at run level 0), the core
// runtimes and visual scenes seen, and the input devices: on the Linux
// builds messages 550 (types 0 to 3) and 551 make evdev devices, bound to the
// core runtime of their display at run level 751, started at 1000, stopped
// going down through 1000 and freed with the sub-plug-in.
class KlyInputDeviceOBXInit : public KlyDisplayManagerSubPlugin
{
public:
    struct CoreNode
    {
        KlyCoreRuntime* core;
    };
    struct SceneRecord
    {
        uint32_t displayId;
        uint32_t modelId;
        uint16_t userId;
    };
    // An input device: its display, the core runtime its events go to and
    // the device itself (owned; none for records added by tests).
    struct InputDevice
    {
        uint32_t displayId;
        KlyCoreRuntime* core;
        KlyInputDeviceBinding* device;
    };

    KlyInputDeviceOBXInit();
    ~KlyInputDeviceOBXInit() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    KlyTouchConfigMapperImpl& mapper() { return m_mapper; }
    unsigned getCoreCount() const { return static_cast<unsigned>(m_cores.size()); }
    unsigned getSceneCount() const { return static_cast<unsigned>(m_scenes.size()); }
    SceneRecord const& getScene(unsigned i) const { return m_scenes[i]; }
    // For the binding: devices added by a device back-end.
    bool addDevice(InputDevice const& device);
    InputDevice const& getDevice(unsigned i) const { return m_devices[i]; }
    unsigned getDeviceCount() const { return static_cast<unsigned>(m_devices.size()); }

    static KlyPlugin* create(unsigned argc, char const* const* argv);

private:
    void bindDevices();
    void startDevices(bool start);
    // The device of a 550 (types 0 to 3) or 551 message; false when the
    // type is not one of them (or this build has no evdev devices).
    bool makeDevice(uint32_t type, uint32_t display, void* path, uint32_t const* u, int32_t const* s,
                    TouchConfiguration const& filter);

    KlyTouchConfigMapperImpl m_mapper;
    // Newest first.
    kly::memory::GrowArray<CoreNode> m_cores;
    kly::memory::GrowArray<SceneRecord> m_scenes;
    kly::memory::GrowArray<InputDevice> m_devices;
    // Started at 1000 and not stopped since.
    bool m_devicesStarted;
};

// The five creators in slot order, for the plug-in entry point and tests.
extern KlySubPluginEntry const g_klyDisplayManagerSubPlugins[5];

#endif
