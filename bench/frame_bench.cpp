// The runtime frame: a whole start-up to the top run level and back down
// with ten no-op plug-ins, against opening and closing the same ten
// libraries with dlopen alone; and messenger throughput from publication to
// delivery on the main work loop.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/KlyMain.h"
#include "messenger/KlyMessengerImpl.h"
#include "workloop/KlyWorkLoop.h"

namespace {

std::string programDirectory()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
}

std::string noopLibrary(int i)
{
    return programDirectory() + "/libKlyNoopPlugin" + std::to_string(i) + ".so";
}

std::string const& configFile()
{
    static std::string const file = [] {
        std::filesystem::path dir = std::filesystem::temp_directory_path() / "kly_frame_bench";
        std::filesystem::create_directories(dir);
        std::string path = (dir / "klyStartup.cfg").string();
        std::ofstream cfg(path);
        for (int i = 1; i <= 10; ++i)
            cfg << "INIT LOAD FW_PATH \"" << noopLibrary(i) << "\"\n";
        cfg << "STARTUP 65535 MESSAGE 101\n";
        return path;
    }();
    return file;
}

void BM_StartupWalkTenPlugins(benchmark::State& state)
{
    kly::container::String cfg(configFile().c_str());
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    KlyMainPluginParams plugin = {nullptr, nullptr};
    for (auto _ : state)
    {
        if (!kly_main(romfs, plugin, cfg, KlyPath(), 0, nullptr))
        {
            state.SkipWithError("kly_main failed (are the no-op plug-ins built?)");
            break;
        }
    }
}
BENCHMARK(BM_StartupWalkTenPlugins)->Unit(benchmark::kMillisecond);

void BM_DlopenDlcloseTenPlugins(benchmark::State& state)
{
    std::vector<std::string> files;
    for (int i = 1; i <= 10; ++i)
        files.push_back(noopLibrary(i));
    for (auto _ : state)
    {
        void* handles[10];
        for (int i = 0; i < 10; ++i)
        {
            handles[i] = dlopen(files[i].c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handles[i] == nullptr)
            {
                state.SkipWithError("dlopen failed");
                return;
            }
        }
        for (int i = 9; i >= 0; --i)
            dlclose(handles[i]);
    }
}
BENCHMARK(BM_DlopenDlcloseTenPlugins)->Unit(benchmark::kMillisecond);

class CountingReceiver : public KlyMsgReceiver
{
public:
    CountingReceiver(KlyWorkLoop& loop) : m_loop(loop) {}
    void HandleMessage(KlyMsgHandle) override
    {
        if (++received == expected)
            m_loop.Shutdown();
    }
    unsigned received = 0;
    unsigned expected = 0;

private:
    KlyWorkLoop& m_loop;
};

// Messages of one UInt32 parameter, published in batches of range(1) and
// delivered to range(0) subscribers on the loop. A batch waits in the loop's
// queue as one delivery task per subscriber and message.
void BM_MessengerPublishToDelivery(benchmark::State& state)
{
    unsigned const receivers = static_cast<unsigned>(state.range(0));
    unsigned const batch = static_cast<unsigned>(state.range(1));
    KlyWorkLoop loop(65535);
    KlyMessengerImpl messenger(&loop);
    std::vector<CountingReceiver*> subscribers;
    for (unsigned r = 0; r < receivers; ++r)
    {
        subscribers.push_back(new CountingReceiver(loop));
        messenger.SubscribeMsg(4242, subscribers.back());
    }
    for (auto _ : state)
    {
        for (CountingReceiver* s : subscribers)
        {
            s->received = 0;
            s->expected = s == subscribers.back() ? batch : 0xFFFFFFFFu;
        }
        for (unsigned i = 0; i < batch; ++i)
        {
            KlyMsgHandle h = messenger.CreateMsg(4242, 0);
            messenger.AppendMsgParamUInt32(h, i);
            messenger.PublishMsg(h);
            messenger.DestroyMsg(h);
        }
        loop.RunBlocking("Main@KLY");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    for (CountingReceiver* s : subscribers)
    {
        messenger.UnsubscribeMsg(4242, s);
        delete s;
    }
    loop.CancelAll();
}
BENCHMARK(BM_MessengerPublishToDelivery)->Args({1, 1})->Args({1, 100})->Args({1, 1000})->Args({4, 100});

// The baseline of the messenger rows: the same deliveries (one per receiver
// and message, in the same order, priority 16) posted as plain tasks to the
// same loop, each task calling its receiver, without the messenger.
class PlainDeliveryTask : public kly::Task
{
public:
    void execute() override { receiver->HandleMessage(KlyMsgHandle()); }
    CountingReceiver* receiver = nullptr;
};

void BM_PlainTaskPublishToDelivery(benchmark::State& state)
{
    unsigned const receivers = static_cast<unsigned>(state.range(0));
    unsigned const batch = static_cast<unsigned>(state.range(1));
    KlyWorkLoop loop(65535);
    std::vector<CountingReceiver*> subscribers;
    for (unsigned r = 0; r < receivers; ++r)
        subscribers.push_back(new CountingReceiver(loop));
    std::vector<PlainDeliveryTask> tasks(static_cast<size_t>(receivers) * batch);
    for (auto _ : state)
    {
        for (CountingReceiver* s : subscribers)
        {
            s->received = 0;
            s->expected = s == subscribers.back() ? batch : 0xFFFFFFFFu;
        }
        size_t t = 0;
        for (unsigned i = 0; i < batch; ++i)
        {
            for (CountingReceiver* s : subscribers)
            {
                tasks[t].receiver = s;
                loop.PerformTask(&tasks[t++], 16);
            }
        }
        loop.RunBlocking("Main@KLY");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    for (CountingReceiver* s : subscribers)
        delete s;
    loop.CancelAll();
}
BENCHMARK(BM_PlainTaskPublishToDelivery)->Args({1, 1})->Args({1, 100})->Args({1, 1000})->Args({4, 100});

} // namespace
