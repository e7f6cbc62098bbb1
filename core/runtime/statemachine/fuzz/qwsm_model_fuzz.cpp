// Loads the input as a state-machine model file and calls every accessor on
// every record the reader hands out: states with their transitions,
// machines with their lists, mediators, mappings with their behaviours and
// all name tables. Every byte handed out must lie inside the input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyStateMachineModel.h"

namespace {

// Takes something from every read so that each has a use. It is unsigned because the sum may wrap,
// and its value is not checked.
unsigned g_sink = 0;

// Reads every byte of the range, so a range that leaves the input is noticed at its first outside
// byte. A length of 0 reads nothing, whatever the pointer.
void touch(unsigned char const* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        g_sink += p[i];
}

// strlen() walks to the terminator, so a name that is not terminated within the input runs off the
// copy and is caught.
void touchText(char const* text)
{
    if (text != nullptr)
        g_sink += static_cast<unsigned>(strlen(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The model reads the bytes in place; a copy of exactly size bytes lets
    // the sanitizer catch a read one past the end.
    unsigned char* copy = new unsigned char[size != 0 ? size : 1];
    // Empty input may come with a null pointer, which memcpy() must not get even for 0 bytes.
    if (size != 0)
        memcpy(copy, data, size);
    {
        // Lives in an inner block because it reads the copy in place: it has to be gone before the
        // copy is deleted.
        KlyStateMachineModel m(copy, size);
        // Counts come from the input and can be huge; the cap keeps one run short.
        uint32_t const limit = 64;
        for (uint32_t id = 0; id < m.getStateMachineCount() && id < limit; ++id)
        {
            KlyStateMachineInfo sm;
            if (m.readStateMachine(id, sm))
            {
                touchText(sm.name);
                // List lengths are entry counts, so they are scaled to bytes: 4 for each history
                // and popup stack, 8 for each event. Three events touch 24 bytes.
                touch(sm.histories, 4u * sm.historyCount);
                touch(sm.popupStacks, 4u * sm.popupStackCount);
                touch(sm.events, 8u * sm.eventCount);
                g_sink += m.findStateMachine(sm.name);
                m.setStateMachineEnabled(sm.name, true);
            }
            g_sink += m.isStateMachineEnabled(id) ? 1u : 0u;
        }
        for (uint32_t s = 0; s < m.getStateCount() && s < limit; ++s)
        {
            KlyStateInfo st;
            // Asked before the record is read, so names are also tried for states whose record is
            // refused.
            touchText(m.getStateName(s));
            if (!m.readState(s, st))
                continue;
            touch(st.mediators, 4u * st.mediatorCount);
            if (st.enterCode != nullptr)
                touch(st.enterCode, st.enterLength);
            if (st.exitCode != nullptr)
                touch(st.exitCode, st.exitLength);
            unsigned char const* at = st.transitions;
            for (uint32_t n = 0; n < st.transitionCount; ++n)
            {
                KlyTransitionInfo t;
                // Transitions differ in size, and each start follows from the size of the one
                // before. A refused record gives no size to go on with, so the walk ends there.
                if (!m.readTransitionAt(st, at, t))
                    break;
                if (t.condition != nullptr)
                    touch(t.condition, t.conditionLength);
                if (t.action != nullptr)
                    touch(t.action, t.actionLength);
                touchText(m.getEventName(t.eventId));
                at += t.size;
            }
        }
        uint32_t count = 0;
        m.getMediatorRecords(count);
        for (uint32_t i = 0; i < count && i < limit; ++i)
        {
            // The type starts at 0 so that the type-name look-up below has a defined value even
            // when the record is refused.
            uint32_t type = 0, length = 0;
            unsigned char const* stream = nullptr;
            if (m.readMediator(i, type, length, stream))
                touch(stream, length);
            touchText(m.getMediatorName(i));
            touchText(m.getMediatorTypeName(type));
        }
        // No count is asked for here: all 64 indexes are tried, so a shorter table is also asked
        // past its end.
        for (uint32_t i = 0; i < limit; ++i)
        {
            touchText(m.getActionName(i));
            touchText(m.getNamedTypeName(i));
            touchText(m.getGlobalConditionalActionName(i));
            g_sink += m.getPopupStackType(i);
        }
        for (uint32_t k = 0; k < m.getKeyMappingCount() && k < limit; ++k)
        {
            uint32_t id = 0, press = 0, release = 0, n = 0;
            if (m.readKeyMapping(k, id, press, release, n))
                for (uint32_t b = 0; b < n && b < limit; ++b)
                {
                    KlyMappingBehaviour be;
                    // The first argument picks the table, false for key mappings and true for
                    // panel mappings.
                    if (!m.readBehaviour(false, k, b, be))
                        break;
                    g_sink += be.eventId;
                }
        }
        for (uint32_t k = 0; k < m.getPanelMappingCount() && k < limit; ++k)
        {
            uint32_t id = 0, events[6], n = 0;
            if (m.readPanelMapping(k, id, events, n))
                for (uint32_t b = 0; b < n && b < limit; ++b)
                {
                    KlyMappingBehaviour be;
                    if (!m.readBehaviour(true, k, b, be))
                        break;
                    g_sink += be.eventId;
                }
        }
        for (uint32_t k = 0; k < m.getRotaryMappingCount() && k < limit; ++k)
        {
            uint32_t id = 0, up = 0, down = 0;
            if (m.readRotaryMapping(k, id, up, down))
                g_sink += up + down;
        }
        unsigned char const* entries = nullptr;
        unsigned char const* base = nullptr;
        // The count is in entries of four bytes; only the entries are read, not what they refer to
        // through the base.
        if (m.getPropertyStreams(entries, base, count))
            touch(entries, 4u * count);
    }
    delete[] copy;
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
