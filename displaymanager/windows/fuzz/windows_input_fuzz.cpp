// Drives the Windows window's common input code with random messages,
// parameters, key states, touch inputs and times. Every published touch
// event must carry a contact index of 0 to 9 and the slots must stay
// consistent (a used id in one slot only).

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "KlyFuzzInput.h"
#include "KlyWindowsInput.h"
#include "KlyWindowsInputFake.h"
#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"

using namespace kly::wininput;

namespace {

// The subscribed callback captures this, and the destructor unsubscribes with the same owner
// pointer. A Checker must therefore go before its event system, which holds here because it is
// declared after it.
struct Checker
{
    explicit Checker(KlyInternalEventSystemImpl& system) : m_system(system)
    {
        m_system.Subscribe(SubscribeToGroup, kGroupTouch, 0, this,
                           KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle e) { check(e); }));
    }
    ~Checker() { m_system.Unsubscribe(SubscribeToGroup, kGroupTouch, 0, this); }
    void check(KlyEventHandle const& handle)
    {
        KlyEvent e(handle);
        // Starts out of range, and an unreadable value aborts just like a contact index of 10
        // would.
        int32_t contact = -1;
        if (!m_system.ReadValue(e, 4, 7, &contact, 4) || contact < 0 || contact > 9)
            abort();
    }
    KlyInternalEventSystemImpl& m_system;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    klytest::FuzzInput in{data, size};
    klytest::FakeWindowsInputNative native;
    native.multiTouch = (in.byte() & 1) != 0;
    KlyInternalEventSystemImpl events(false);
    Checker checker(events);
    // The distance is 0 to 7 and the delay 0 to 63, so runs with both filters at zero occur too.
    TouchConfiguration configuration = {in.byte() % 8u, in.byte() % 64u};
    TouchHandler handler(native, configuration);
    KeyboardInput keys(native);
    handler.setWindow(&events, 1, reinterpret_cast<void*>(0x10));
    uintptr_t nextHandle = 1;
    while (in.n > 0)
    {
        uint8_t op = in.byte();
        // The clock moves 0 to 1785 ms per step (255 * 7), so consecutive moves fall on both sides
        // of the configured delay.
        native.now += in.byte() * 7u;
        switch (op % 9)
        {
        case 0:
            keys.keyDown(&events, 1, in.byte(), 0);
            break;
        case 1:
            keys.keyUp(&events, 1, in.byte(), 0);
            break;
        case 2:
            keys.character(&events, 1, in.word() & 0xFFFF, static_cast<intptr_t>(in.word()));
            break;
        case 3:
            keys.wheel(&events, 1, in.word(), 0);
            break;
        case 4:
        {
            uint32_t vk = in.byte();
            native.keyStates[vk] = static_cast<int16_t>(in.word());
            break;
        }
        case 5:
        {
            uint32_t count = in.byte() % 16u;
            std::vector<TouchInput> inputs;
            // Ids come from only 14 values for at most 15 inputs. That makes repeated ids likely
            // and still allows more distinct contacts than the ten slots can hold.
            for (uint32_t i = 0; i < count; ++i)
                inputs.push_back({static_cast<int32_t>(in.word()), static_cast<int32_t>(in.word()), in.byte() % 14u,
                                  in.byte() % 8u});
            uintptr_t handle = nextHandle++;
            native.touchInputs[handle] = inputs;
            native.failConversions = in.byte() % 4 == 0 ? 1 : 0;
            // The count in the message is drawn separately from the number of inputs stored under
            // the handle, so it can be larger, smaller or zero.
            handler.processMessage(MsgTouch, in.byte() % 16u, static_cast<intptr_t>(handle));
            break;
        }
        case 6:
        {
            uint32_t const messages[4] = {MsgMouseMove, MsgLButtonDown, MsgLButtonUp, MsgMouseLeave};
            // Half of the draws put the extra info into 0xFF515700 to 0xFF5157FF, a range that
            // plain random words would almost never hit.
            native.extraInfo = (in.byte() & 1) != 0 ? 0xFF515700u + in.byte() : in.word();
            handler.processMessage(messages[in.byte() % 4], 0, static_cast<intptr_t>(in.word()));
            break;
        }
        case 7:
            handler.processMessage(in.word(), in.word(), static_cast<intptr_t>(in.word()));
            break;
        default:
            events.DeliverEvents();
            break;
        }
        // Runs after every message, so a broken slot table is caught at the step that broke it.
        // Free slots have a negative id and may repeat.
        for (uint32_t i = 0; i < kMaxContacts; ++i)
            for (uint32_t j = i + 1; j < kMaxContacts; ++j)
                if (handler.slot(i).id >= 0 && handler.slot(i).id == handler.slot(j).id)
                    abort();
    }
    // Events published since the last delivery still have to pass the checker.
    events.DeliverEvents();
    return 0;
}
