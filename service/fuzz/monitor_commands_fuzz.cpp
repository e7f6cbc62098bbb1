// Any bytes as a monitor client's requests, as the connection takes them:
// fed into its input in pieces split at points that the input's last bytes
// choose, each command run once all its bytes came, against a fixture
// datapool and a stub core; with the first byte odd the fixture's model is
// selected first. The same requests fed in one piece must give the same
// replies, and no handler may take other than its command's bytes. After
// the requests, a change of every item is reported and flushed. With bit 1
// of the first byte set the model is instead one of two fake cores with
// state machines and event systems, and an external event system that takes
// what 65 publishes: after the requests both cores publish events of the
// option groups, a machine changes its state, and the connection ends.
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

std::vector<uint8_t> onMachines(std::vector<uint8_t> const& script, uint32_t seed)
{
    klytest::MachineFixture machines;
    klytest::SplitMonitorChannel channel;
    kly::service::MonitorCommands commands(channel, machines.table, KlyFunctor0<void>(&releaseHold));
    channel.feed(commands, script, seed);
    if (channel.mismatched)
        __builtin_trap();
    for (uint32_t group : {2u, 7u, 8u, 20u})
    {
        machines.first.publish(group, 1, 5);
        machines.second.publish(group, 2, 6);
    }
    machines.main1.move(3);
    commands.flush();
    commands.notificationsOff();
    commands.deactivate();
    return channel.output;
}

std::vector<uint8_t> onDatapool(std::vector<uint8_t> const& script, uint32_t seed)
{
    klytest::MonitorFixture fixture;
    klytest::SplitMonitorChannel channel;
    kly::service::MonitorCommands commands(channel, fixture.table, KlyFunctor0<void>(&releaseHold));
    bool const open = channel.feed(commands, script, seed);
    if (channel.mismatched)
        __builtin_trap();
    if (open)
    {
        uint32_t const items[3] = {0, 1, 2};
        commands.onChange(0x101, items, 3);
        commands.onWake(3);
        commands.flush();
    }
    return channel.output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> const script = requests(data, size);
    uint32_t seed = 1;
    for (size_t i = size > 4 ? size - 4 : 0; i < size; ++i)
        seed = seed * 31u + data[i];
    auto run = data[0] & 2 ? &onMachines : &onDatapool;
    if (run(script, 0) != run(script, seed | 1u))
        __builtin_trap();
    return 0;
}
