#ifndef KLY_INPUT_EVENTS_H
#define KLY_INPUT_EVENTS_H

// Raw input as the display back-ends publish it (groups 10 keys, 11 touch
// panels, 12 rotary wheels) and a recorder of the mapped input events
// (groups 7, 8, 9), both on one event system. Header-only.

#include <stdint.h>

#include <string>
#include <vector>

#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"

namespace klytest {

class RawInputPublisher
{
public:
    explicit RawInputPublisher(KlyEventSystem& system) : m_system(system) {}

    // Status 0 down, 1 up, 2 character.
    bool key(uint32_t keyId, int32_t display, int32_t status) { return publish(10, keyId, {display, status}); }
    // Status 4 new, 0 press, 1 move, 2 release, 3 hover, 5 gone.
    bool touch(uint32_t panel, int32_t display, int32_t status, int32_t x, int32_t y, int32_t contact)
    {
        return publish(11, panel, {display, status, x, y, contact});
    }
    bool rotary(uint32_t rotaryId, int32_t display, int32_t delta) { return publish(12, rotaryId, {display, delta}); }
    // Any group and event with Int32 parameters.
    bool publish(uint32_t group, uint32_t id, std::vector<int32_t> const& values)
    {
        KlyEventTractor* t = m_system.Create(m_system, group, id, id);
        if (t == nullptr)
            return false;
        KlyEventHandle owned = KlyEventHandle::adopt(t);
        KlyEvent e(t);
        for (int32_t v : values)
            m_system.AppendValue(e, 7, &v, 4);
        return m_system.Publish(e, nullptr);
    }

private:
    KlyEventSystem& m_system;
};

// Mapped input as the core's input handler publishes it (all parameters
// int32): what the widget set's input managers read.
class MappedInputPublisher
{
public:
    explicit MappedInputPublisher(KlyEventSystem& system) : m_raw(system) {}
    // Status 0 new, 1 press, 2 move, 3 release, 4 hover, 5 gone.
    bool touch(int32_t display, int32_t touchId, int32_t status, int32_t x, int32_t y, int32_t finger,
               uint32_t sequence, uint32_t eventId = 1)
    {
        return m_raw.publish(8, eventId, {display, touchId, status, x, y, finger, static_cast<int32_t>(sequence)});
    }
    // Status 0 press, 1 release, 2 character, other a status change.
    bool key(int32_t display, int32_t keyId, int32_t status, uint32_t sequence, uint32_t eventId = 1)
    {
        return m_raw.publish(7, eventId, {display, keyId, status, static_cast<int32_t>(sequence)});
    }
    bool rotary(int32_t display, int32_t rotaryId, int32_t increment, uint32_t eventId = 1)
    {
        return m_raw.publish(9, eventId, {display, rotaryId, increment});
    }
    // Any parameters (short or malformed events).
    bool raw(uint32_t group, std::vector<int32_t> const& values) { return m_raw.publish(group, 1, values); }

private:
    RawInputPublisher m_raw;
};

// Each mapped event (groups 7 to 9, or the groups given) as
// "group:id(p0,p1,...)".
class MappedEventRecorder
{
public:
    explicit MappedEventRecorder(KlyInternalEventSystemImpl& system, unsigned firstGroup = 7, unsigned lastGroup = 9)
        : m_system(system), m_first(firstGroup), m_last(lastGroup)
    {
        for (unsigned g = m_first; g <= m_last; ++g)
            m_system.Subscribe(SubscribeToGroup, g, 0, this,
                               KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle e) { record(e); }));
    }
    ~MappedEventRecorder()
    {
        for (unsigned g = m_first; g <= m_last; ++g)
            m_system.Unsubscribe(SubscribeToGroup, g, 0, this);
    }
    MappedEventRecorder(MappedEventRecorder const&) = delete;
    MappedEventRecorder& operator=(MappedEventRecorder const&) = delete;

    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }

private:
    void record(KlyEventHandle const& handle)
    {
        KlyEvent e(handle);
        KlyEventSystem* s = e.getSystem();
        unsigned group = 0, id = 0;
        unsigned char count = 0;
        s->GetGroupId(e, group);
        s->GetEventId(e, id);
        s->GetParameterCount(e, count);
        std::string text = std::to_string(group) + ":" + std::to_string(id) + "(";
        for (unsigned i = 0; i < count; ++i)
        {
            int32_t v = 0;
            s->ReadValue(e, i, 7, &v, 4);
            text += (i ? "," : "") + std::to_string(v);
        }
        m_events.push_back(text + ")");
    }

    KlyInternalEventSystemImpl& m_system;
    unsigned m_first;
    unsigned m_last;
    std::vector<std::string> m_events;
};

} // namespace klytest

#endif
