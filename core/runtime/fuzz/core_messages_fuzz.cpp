// Feeds the core runtime initialiser a sequence of core messages and run
// levels decoded from the input, with parameters of any type: the
// initialiser must read each parameter by its own type and never crash,
// whatever arrives. Paths point into a scratch folder that holds nothing, so
// every file load fails the way a missing file does.
//
// Input: records of one byte kind, then
//   kind 0..21  core message 300 + kind, a parameter count byte and per
//               parameter a type byte (0 u8, 1 u32, 2 text, 3 null pointer,
//               4 i16) and 4 value bytes
//   kind 22     a run level: u16 level, i8 direction
//   kind 23     an interface publication: u8 index into a small id table,
//               u8 object choice
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "KlyCoreRuntimeOBXInit.h"
#include "KlyInterfaceIds.h"
#include "KlyProbePlugin.h"
#include "KlyResourcer.h"
#include "loader/KlyPluginLoader.h"

namespace {

class Performer : public KlyTaskPerformer
{
public:
    bool PerformTask(kly::Task*, unsigned) override { return false; }
    void PerformTaskDelayed(kly::Task*, unsigned, unsigned) override {}
    void Cancel(kly::Task*) override {}
    KlyWorkLoop* GetMainWorkLoop() override { return nullptr; }
};

class Loader : public KlyPluginLoader
{
public:
    explicit Loader(KlyMessenger* m) : m_messenger(m) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        if (token != KLY_INTERFACE_TOKEN)
            return nullptr;
        if (id == KLY_IID_MESSENGER)
            return m_messenger;
        return id == KLY_IID_TASK_PERFORMER ? static_cast<KlyTaskPerformer*>(&m_performer) : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    KlyMessenger* m_messenger;
    Performer m_performer;
};

char const* const g_texts[] = {"kly_fuzz_missing/model.qwsm", "kly_fuzz_missing", "Main", "", "*.bvf"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    klytest::FakeMessenger messenger;
    Loader loader(&messenger);
    klytest::NullWidgetLibrary library;
    klytest::FakeViewFactory factories[2] = {klytest::FakeViewFactory(1), klytest::FakeViewFactory(9)};
    {
        KlyCoreRuntimeOBXInit init;
        init.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
        init.initialize();
        size_t at = 0;
        int steps = 0;
        while (at < size && steps++ < 64)
        {
            uint8_t kind = data[at++] % 24;
            if (kind < 22)
            {
                KlyMsgHandle h = messenger.CreateMsg(300 + kind, 0);
                uint8_t count = at < size ? data[at++] % 5 : 0;
                for (uint8_t i = 0; i < count && at + 5 <= size; ++i, at += 5)
                {
                    uint32_t value = 0;
                    memcpy(&value, data + at + 1, 4);
                    switch (data[at] % 5)
                    {
                    case 0: messenger.AppendMsgParamUInt8(h, static_cast<uint8_t>(value)); break;
                    case 1: messenger.AppendMsgParamUInt32(h, value % 4); break;
                    case 2: messenger.AppendMsgParamPtr(h, g_texts[value % 5]); break;
                    case 3: messenger.AppendMsgParamPtr(h, nullptr); break;
                    default: messenger.AppendMsgParamInt16(h, static_cast<int16_t>(value)); break;
                    }
                }
                messenger.PublishMsg(h);
                messenger.DestroyMsg(h);
            }
            else if (kind == 22 && at + 3 <= size)
            {
                uint16_t level = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
                int8_t direction = static_cast<int8_t>(data[at + 2] % 3) - 1;
                at += 3;
                init.HandleRunlevel(level, direction);
            }
            else if (kind == 23 && at + 2 <= size)
            {
                uint32_t const ids[] = {KLY_IID_WIDGET_LIBRARY, KLY_IID_VIEW_FACTORY, KLY_IID_SCENE_CONFIGURATION_MAP,
                                        KLY_IID_TYPE_MANAGER, 999};
                uint32_t id = ids[data[at] % 5];
                void* object = nullptr;
                if (id == KLY_IID_WIDGET_LIBRARY)
                    object = static_cast<KlyWidgetLibrary*>(&library);
                else if (id == KLY_IID_VIEW_FACTORY)
                    object = static_cast<KlyViewFactory*>(&factories[data[at + 1] % 2]);
                at += 2;
                if (id != KLY_IID_TYPE_MANAGER && id != KLY_IID_SCENE_CONFIGURATION_MAP)
                    messenger.PublishInterface(id, KLY_INTERFACE_TOKEN, 0, object);
            }
            messenger.deliverAll(256);
        }
        // The way down frees everything.
        for (uint16_t level : {1000, 999, 750, 500, 0})
            init.HandleRunlevel(level, -1);
        messenger.deliverAll();
        init.shutdown();
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
