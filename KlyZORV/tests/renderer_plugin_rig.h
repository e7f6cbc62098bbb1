#ifndef RENDERER_PLUGIN_RIG_H
#define RENDERER_PLUGIN_RIG_H

// A renderer plug-in receiver over the recording messenger: a loader whose
// main-loop tasks run when the test asks, a core with a real model work loop,
// visual scenes of a view file and their scene configurations.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KlyFakeMessenger.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyMessengerLoader.h"
#include "KlySceneConfigurationMap.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "property_test_support.h"
#include "view_test_support.h"
#include "workloop/KlyWorkLoop.h"

namespace renderertest {

using klytest::FakeMessenger;
using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
typedef ViewStreamBuilder S;

template <typename P>
bool waitFor(P predicate, int ms)
{
    for (int i = 0; i < ms; ++i)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

// The recording messenger, noting for every publication the publishing
// thread and what the test's probe answered at that moment.
class NotingMessenger : public FakeMessenger
{
public:
    struct Note
    {
        uint32_t id;
        std::thread::id thread;
        int probe;
    };
    // Asked at each publication (null: 0).
    std::function<int()> probe;

    bool PublishMsg(KlyMsgHandle h) override
    {
        uint32_t id = 0;
        GetMsgId(h, id);
        {
            std::lock_guard<std::mutex> lock(m_notesMutex);
            m_notes.push_back(Note{id, std::this_thread::get_id(), probe ? probe() : 0});
        }
        return FakeMessenger::PublishMsg(h);
    }
    std::vector<Note> notesWithId(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_notesMutex);
        std::vector<Note> r;
        for (Note const& n : m_notes)
            if (n.id == id)
                r.push_back(n);
        return r;
    }

private:
    std::mutex m_notesMutex;
    std::vector<Note> m_notes;
};

// A loader that hands out the messenger and runs main-loop tasks when the
// test asks, on the test's thread. It can refuse a posting, as a main loop
// that is out of memory or shutting down does.
class Loader : public klytest::MessengerLoader, public KlyTaskPerformer
{
public:
    Loader() : klytest::MessengerLoader(&messenger) {}
    NotingMessenger messenger;
    // The n-th posting from now is refused (0: none).
    std::atomic<int> refuseAt{0};
    std::atomic<int> refused{0};
    void* getInterface(uint32_t id, uint32_t token) override
    {
        if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_TASK_PERFORMER)
            return static_cast<KlyTaskPerformer*>(this);
        return klytest::MessengerLoader::getInterface(id, token);
    }
    bool PerformTask(kly::Task* task, unsigned) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (refuseAt.load() > 0 && --refuseAt == 0)
        {
            ++refused;
            return false;
        }
        m_queue.push_back(task);
        return true;
    }
    void PerformTaskDelayed(kly::Task* task, unsigned, unsigned priority) override { PerformTask(task, priority); }
    void Cancel(kly::Task* task) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& t : m_queue)
            if (t == task)
                t = nullptr;
    }
    KlyWorkLoop* GetMainWorkLoop() override { return nullptr; }
    // Runs main-loop tasks until count have run or 5 s passed.
    bool runMain(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            kly::Task* task = nullptr;
            if (!waitFor([&] {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    while (!m_queue.empty() && m_queue.front() == nullptr)
                        m_queue.pop_front();
                    if (m_queue.empty())
                        return false;
                    task = m_queue.front();
                    m_queue.pop_front();
                    return true;
                }, 5000))
                return false;
            task->execute();
            task->finished();
        }
        return true;
    }
    // Runs at most count of the tasks queued now, without waiting; answers
    // how many ran.
    int runReady(int count)
    {
        int ran = 0;
        while (ran < count)
        {
            kly::Task* task = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                while (!m_queue.empty() && m_queue.front() == nullptr)
                    m_queue.pop_front();
                if (m_queue.empty())
                    break;
                task = m_queue.front();
                m_queue.pop_front();
            }
            task->execute();
            task->finished();
            ++ran;
        }
        return ran;
    }
    size_t queued()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

private:
    std::mutex m_mutex;
    std::deque<kly::Task*> m_queue;
};

class CoreWithLoop : public klytest::StubCoreRuntime
{
public:
    explicit CoreWithLoop(KlyTypeManager* types) : klytest::StubCoreRuntime(1, types) {}
    KlyWorkLoop* loop = nullptr;
    KlyWorkLoop* getWorkLoop() override { return loop; }
};

class Scene : public klytest::NullSceneRoot
{
public:
    KlyWidgetModel* root = nullptr;
    KlySceneConfiguration* configuration = nullptr;
    KlyWidgetModel* getWidget() override { return root; }
    void setConfiguration(KlySceneConfiguration* c) override { configuration = c; }
};

// Visual scenes of a view file (class KlyVisualScene with the properties
// the layer reads), each with its own name and sceneId.
std::vector<uint8_t> sceneFile(std::vector<std::pair<std::string, int32_t>> const& scenes)
{
    ViewFileWriter w;
    // Without widget libraries the factory resolves own properties only.
    w.addClass("KlyAbstractWidget", 0xFFFF, {});
    w.addClass("KlyVisualScene", 0, {"name", "x", "y", "width", "height", "visible", "projectName", "sceneId"});
    for (auto const& s : scenes)
    {
        std::vector<uint8_t> stream = S().addWidget(1, 8)
                                          .overwrite({S::constantString(0, s.first), S::constantInt32(1, 4),
                                                      S::constantInt32(2, 6), S::constantInt32(3, 800),
                                                      S::constantInt32(4, 480), S::constantInt32(7, s.second)})
                                          .gotoParent()
                                          .bytes();
        w.addView(stream);
    }
    return w.bytes();
}

template <typename Receiver>
struct RendererRig
{
    explicit RendererRig(std::vector<std::pair<std::string, int32_t>> const& scenes = {{"Main", 2}}, bool withLoop = true)
        : runtime(&core.types), view(sceneFile(scenes))
    {
        core.ctx()->viewFactory = view.factory.get();
        runtime.loop = withLoop ? &modelLoop : nullptr;
        core.ctx()->coreRuntime = &runtime;
        for (size_t i = 0; i < scenes.size(); ++i)
        {
            std::unique_ptr<Scene> s(new Scene());
            s->record.widgetContext = core.ctx();
            s->root = view.factory->createView(static_cast<uint16_t>(i), &s->record);
            this->scenes.push_back(std::move(s));
        }
        if (withLoop)
            modelLoop.Run("model");
        receiver.attach(&loader);
        receiver.HandleInterface(KLY_IID_RENDERER_DISPLAY_FACTORY, KLY_INTERFACE_TOKEN, 0, &displays);
        receiver.HandleInterface(KLY_IID_SCENE_CONFIGURATION_MAP, KLY_INTERFACE_TOKEN, 0, &configurations);
    }
    ~RendererRig()
    {
        receiver.detach();
        modelLoop.Shutdown();
        for (auto& s : scenes)
        {
            view.factory->prepareWidgetForDeletion(s->root, &s->record);
            view.factory->destroyView(s->root, &s->record);
        }
    }
    KlySceneConfiguration& config(char const* scene) { return *configurations.findOrCreateScene(scene); }
    void announce(size_t i) { receiver.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 1000, scenes[i].get()); }
    void message(uint32_t id, std::function<void(FakeMessenger&, KlyMsgHandle)> const& fill = nullptr)
    {
        KlyMsgHandle h = loader.messenger.CreateMsg(id, 0);
        if (fill)
            fill(loader.messenger, h);
        receiver.HandleMessage(h);
        loader.messenger.DestroyMsg(h);
    }
    size_t sent(uint32_t id) { return loader.messenger.publishedWithId(id).size(); }
    // Returns once the model loop ran every task posted to it before.
    bool modelIdle()
    {
        struct Mark : kly::Task
        {
            std::atomic<bool> done{false};
            void execute() override {}
            void finished() override { done = true; }
        };
        Mark* mark = new Mark();
        modelLoop.PerformTask(mark, 16);
        if (!waitFor([&] { return mark->done.load(); }, 5000))
            return false; // left to the loop, which may still hold it
        delete mark;
        return true;
    }

    proptest::PropCore core;
    CoreWithLoop runtime;
    dmtest::LoadedView view;
    std::vector<std::unique_ptr<Scene>> scenes;
    KlyWorkLoop modelLoop;
    Loader loader;
    klytest::NullRendererDisplayFactory displays;
    KlySceneConfigurationMap configurations;
    Receiver receiver;
};

} // namespace renderertest

#endif
