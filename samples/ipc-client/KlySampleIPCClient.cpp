// An outside program on the IPC client library: it connects to the sample
// running under KlyStartup, exchanges an event with it and mirrors its
// datapool context 3 ("Remote").
//
//   KlySampleIPCClient PORT MODEL_FOLDER
//
// It retries connecting for 10 s, attaches the event service, loads the
// model's resource configuration and datapool files, connects context 3,
// writes 7 to the remote input (the model's user 1 traces "Remote input 7"),
// publishes (2, 100) 5 and prints the model's answer and every tick counter
// value that arrives in context 3. It ends with 0 when the server closes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "KlyDatapoolAccess.h"
#include "KlyIPCSdk.h"
#include "events/KlyExternalEventSystem.h"

namespace {

uint32_t const Int32Type = 7;
unsigned const RemoteContext = 0x103;  // context 3, items by index
uint32_t const RemoteInput = 6;
uint32_t const TickCounter = 7;
unsigned char const Listener = 1;

using Clock = std::chrono::steady_clock;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool publish(KlyExternalEventSystemImpl& events, unsigned group, unsigned id, int32_t value)
{
    KlyEventTractor* t = events.Create(events, group, id, id);
    if (t == nullptr)
        return false;
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    return events.AppendValue(e, Int32Type, &value, 4) && events.Publish(e, nullptr);
}

void printEvents(KlyExternalEventSystemImpl& events)
{
    KlyExternalEventSystemImpl* system = &events;
    events.Fetch(Listener, KlyExternalEventSystemImpl::Handler::fromCallable([system](KlyEventHandle handle) {
        KlyEventTractor* t = handle.get();
        if (t == nullptr)
            return;
        KlyEvent e(t);
        unsigned group = 0, id = 0;
        int32_t value = 0;
        system->GetGroupId(e, group);
        system->GetEventId(e, id);
        if (group == 2 && id == 101 && system->ReadValue(e, 0, Int32Type, &value, 4))
            printf("KlySampleIPCClient: event (%u, %u) %d\n", group, id, value);
        fflush(stdout);
    }));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: KlySampleIPCClient PORT MODEL_FOLDER\n");
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    std::string folder = argv[2];
    KlyIPCSdk* sdk = kly_createIPC();
    if (sdk == nullptr)
        return 1;
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    bool connected = false;
    while (!(connected = sdk->connectLocal(port, 1000)) && Clock::now() < until)
        sleepMs(100);
    if (!connected)
    {
        fprintf(stderr, "KlySampleIPCClient: no connection to port %u\n", port);
        kly_destroyIPC(sdk);
        return 1;
    }
    printf("KlySampleIPCClient: connected\n");
    sdk->connectEventService(5000);
    KlyExternalEventSystemImpl& events = *sdk->getExternalEventSystem();
    events.SetInvoker(Listener, KlyFunctor0<void>());
    events.Subscribe(Listener, 2, 101, SubscribeToEvent);
    sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
    sdk->connectDatapool((folder + "/model.bdf").c_str(), (folder + "/values").c_str(), "*.bvf", 5000);
    if (!sdk->isEventServiceConnected() || !sdk->isDatapoolConnected())
    {
        fprintf(stderr, "KlySampleIPCClient: services not attached\n");
        kly_destroyIPC(sdk);
        return 1;
    }
    sdk->connectDatapoolContext(3);
    KlyDatapoolAccess* dp = sdk->getDatapoolAccess();
    bool wrote = false;
    int32_t last = 0;
    // Until the server closes (the event connection ends), at most a minute.
    Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (sdk->isEventServiceConnected() && Clock::now() < end)
    {
        printEvents(events);
        int32_t ticks = 0;
        dp->update(RemoteContext);
        if (dp->readValue(RemoteContext, TickCounter, Int32Type, &ticks, 4) == KlyDatapoolStatus::OK && ticks != last)
        {
            last = ticks;
            printf("KlySampleIPCClient: tick counter %d\n", ticks);
            fflush(stdout);
        }
        if (!wrote && last != 0)
        {
            // Context 3 is mirrored once its first value arrived.
            int32_t input = 7;
            dp->writeValue(RemoteContext, RemoteInput, Int32Type, &input, 4);
            dp->commit(RemoteContext);
            publish(events, 2, 100, 5);
            wrote = true;
        }
        sleepMs(20);
    }
    printEvents(events);
    printf("KlySampleIPCClient: server closed\n");
    kly_destroyIPC(sdk);
    return 0;
}
