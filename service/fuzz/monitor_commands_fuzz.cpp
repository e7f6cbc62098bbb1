// Any bytes as a monitor client's requests: the commands read them over a
// scripted stream against a fixture datapool and a stub core; with the first
// byte odd the fixture's model is selected first. After the script, a change
// of every item is reported and flushed. With bit 1 of the first byte set the
// model is instead one of two fake cores with state machines and event
// systems, and an external event system that takes what 65 publishes: after
// the script both cores publish events of the option groups, a machine
// changes its state, and the connection ends.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "MonitorScript.h"

namespace {

void releaseHold() {}

// The requests, after the selection of model 77 when the first byte is odd.
std::vector<uint8_t> requests(uint8_t const* data, size_t size)
{
    std::vector<uint8_t> script;
    if (data[0] & 1)
        script = {4, 0, 0, 0, 77};
    script.insert(script.end(), data + 1, data + size);
    return script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 2)
    {
        klytest::MachineFixture machines;
        klytest::ScriptedMonitorChannel channel(requests(data, size));
        kly::service::MonitorCommands commands(channel, machines.table, KlyFunctor0<void>(&releaseHold));
        channel.run(commands);
        for (uint32_t group : {2u, 7u, 8u, 20u})
        {
            machines.first.publish(group, 1, 5);
            machines.second.publish(group, 2, 6);
        }
        machines.main1.move(3);
        commands.flush();
        commands.notificationsOff();
        commands.deactivate();
        return 0;
    }
    klytest::MonitorFixture fixture;
    klytest::ScriptedMonitorChannel channel(requests(data, size));
    kly::service::MonitorCommands commands(channel, fixture.table, KlyFunctor0<void>(&releaseHold));
    if (channel.run(commands))
    {
        uint32_t const items[3] = {0, 1, 2};
        commands.onChange(0x101, items, 3);
        commands.onWake(3);
        commands.flush();
    }
    return 0;
}
