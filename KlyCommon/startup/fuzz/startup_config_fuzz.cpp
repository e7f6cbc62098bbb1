// Feeds arbitrary bytes to the start-up configuration parser as if they were
// a file, then walks the run levels up and down and asks for every INIT
// message id 0 to 15, so that whatever was stored is also published and
// freed.

#include <stddef.h>
#include <stdint.h>

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "startup/KlyStartupConfig.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    static KlyPath const file(KlyPath(), "fuzz/klyStartup.cfg");
    klytest::FakeMessenger messenger;
    KlyStartupConfig cfg(KlyPath(), nullptr);
    cfg.setMessenger(&messenger);
    cfg.parseText(reinterpret_cast<char const*>(data), static_cast<unsigned>(size), file);

    KlyMsgHandle request = messenger.CreateMsg(KLY_MID_STARTUP_CONFIG_REQUEST, 0);
    for (uint32_t id = 0; id < 16; ++id)
        messenger.AppendMsgParamUInt32(request, id);
    cfg.handleRequest(request);
    messenger.DestroyMsg(request);

    uint16_t level = 0;
    for (int steps = 0; steps < 64; ++steps)
    {
        uint16_t next = cfg.handleRunlevel(level, 1);
        if (next <= level)
            break;
        level = next;
    }
    level = 65535;
    for (int steps = 0; steps < 64 && level != 0; ++steps)
    {
        uint16_t next = cfg.handleRunlevel(level, -1);
        level = next < level ? next : 0;
    }
    cfg.handleRunlevel(0, -1);
    cfg.handleRunlevel(0, 0);
    return 0;
}
