/*
 * Stands in for the messenger in tests, with plain containers in place of the event system and
 * work loop. PublishMsg records a copy of the message, then queues one delivery per current
 * subscriber; deliverAll takes them from the front and calls the receivers. Messages are shared by
 * reference count between their creator and the queue, and the list of live messages decides
 * whether a handle is still valid. There is no locking, so a test must use it from one thread.
 */
#ifndef KLY_FAKE_MESSENGER_H
#define KLY_FAKE_MESSENGER_H

// A messenger for tests of the components that talk through one: it keeps
// the delivery rules of the real messenger (subscriptions are looked up when
// a message is published, deliveries run later in publication order, a
// receipt follows the deliveries it counts, run-level steps are answered
// with 104 on the receiver's behalf) but runs the deliveries when the test
// calls deliverAll(), on the test's thread, and records every publication.

#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messenger/KlyMessenger.h"

namespace klytest {

struct FakeParam
{
    int type;  // 1 u8, 2 u16, 3 u32, 5 i8, 6 i16, 7 i32, 12 buffer, 13 pointer
    // The value's bytes in the machine's own order, as append copied them. Each scalar type code
    // is stored with one fixed size, which read relies on.
    std::vector<unsigned char> bytes;
};

// One message with its parameters. The messenger's own instances are counted through refs, while
// the copies in FakeMessenger::published are plain values.
struct FakeMessage
{
    uint32_t id = 0;
    uint32_t receipt = 0;
    std::vector<FakeParam> params;
    // Starts with the creator's reference; each queued delivery adds one. Published to two
    // receivers the count is 3, DestroyMsg makes it 2, and the two deliveries take it to 0.
    int refs = 1;
    bool published = false;

    // Convenience readers for assertions.
    bool has(size_t i, int type) const { return i < params.size() && params[i].type == type; }
    // Does not check the type: it takes at most the first 4 bytes, so a pointer is cut and a
    // missing parameter gives 0. An Int8 of -1 reads as 255 on a little-endian machine; s() gives
    // -1.
    uint32_t u(size_t i) const
    {
        uint32_t v = 0;
        if (i < params.size())
            memcpy(&v, params[i].bytes.data(), std::min<size_t>(4, params[i].bytes.size()));
        return v;
    }
    int32_t s(size_t i) const
    {
        if (i >= params.size())
            return 0;
        auto const& b = params[i].bytes;
        // One- and two-byte values go through their signed types, so the sign is extended: the
        // single byte 0xFF becomes -1.
        if (b.size() == 1)
            return static_cast<int8_t>(b[0]);
        if (b.size() == 2)
        {
            int16_t v;
            memcpy(&v, b.data(), 2);
            return v;
        }
        int32_t v = 0;
        memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
        return v;
    }
    // Checks the type, unlike u() and s(): a missing parameter or one that is not a pointer gives
    // null.
    void* p(size_t i) const
    {
        void* v = nullptr;
        if (has(i, 13))
            memcpy(&v, params[i].bytes.data(), sizeof v);
        return v;
    }
    // Follows the stored address, which must point to a terminated string that still exists when
    // the assertion runs. A missing parameter and a null pointer both give "<null>".
    std::string text(size_t i) const
    {
        char const* t = static_cast<char const*>(p(i));
        return t != nullptr ? std::string(t) : std::string("<null>");
    }
};

class FakeMessenger : public KlyMessenger
{
public:
    // Queue references go first; release removes a message from m_live when it deletes it, so the
    // second loop meets only messages whose creator never called DestroyMsg and deletes nothing
    // twice.
    ~FakeMessenger() override
    {
        for (auto& d : m_queue)
            release(d.message);
        for (auto* m : m_live)
            delete m;
    }

    // Every message published, in publication order (copies of the
    // parameters as they were at publication).
    std::vector<FakeMessage> published;
    // Makes CreateMsg fail for the next n creations.
    int failCreates = 0;
    // Makes the n-th next append fail (1 = the next one).
    int failAppendAt = 0;

    // Runs deliveries until none is left; answers how many ran.
    int deliverAll(int limit = 100000)
    {
        int n = 0;
        while (!m_queue.empty() && n < limit)
        {
            // Copied and popped before the handler runs, because the handler may publish or
            // unsubscribe and so change the queue. What it publishes is run in this same call; the
            // limit stops receivers that keep answering each other.
            Delivery d = m_queue.front();
            m_queue.pop_front();
            deliver(d);
            release(d.message);
            // Counts deliveries whose receiver has unsubscribed as well, though they call nobody.
            ++n;
        }
        return n;
    }
    size_t queued() const { return m_queue.size(); }

    std::vector<FakeMessage> publishedWithId(uint32_t id) const
    {
        std::vector<FakeMessage> r;
        for (auto const& m : published)
            if (m.id == id)
                r.push_back(m);
        return r;
    }

    // Publishes a message from the test, parameters given as UInt32 values.
    void publish(uint32_t id, std::vector<uint32_t> const& u32 = {}, uint32_t receipt = 0)
    {
        // Leaves the deliveries in the queue, so the test can look at queued() or unsubscribe
        // before it calls deliverAll; send() delivers at once.
        KlyMsgHandle h = CreateMsg(id, receipt);
        for (uint32_t v : u32)
            AppendMsgParamUInt32(h, v);
        PublishMsg(h);
        DestroyMsg(h);
    }
    // Publishes a message with typed values (u: UInt32, b: UInt8, i: Int32,
    // anything else a pointer) and delivers everything queued.
    void send(uint32_t id, std::string const& kinds, std::vector<uintptr_t> const& values)
    {
        KlyMsgHandle h = CreateMsg(id, 0);
        // The shorter of kinds and values sets the parameter count. Kinds "ub" with values 5 and 1
        // append a UInt32 at index 0 and a UInt8 at index 1.
        for (size_t i = 0; i < kinds.size() && i < values.size(); ++i)
        {
            if (kinds[i] == 'u')
                AppendMsgParamUInt32(h, static_cast<uint32_t>(values[i]));
            else if (kinds[i] == 'b')
                AppendMsgParamUInt8(h, static_cast<uint8_t>(values[i]));
            else if (kinds[i] == 'i')
                AppendMsgParamInt32(h, static_cast<int32_t>(values[i]));
            else
                AppendMsgParamPtr(h, reinterpret_cast<void const*>(values[i]));
        }
        PublishMsg(h);
        DestroyMsg(h);
        deliverAll();
    }

    bool SubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) override
    {
        auto& list = m_subs[id];
        // A receiver appears at most once per id; a second subscription is refused rather than
        // counted.
        if (std::find(list.begin(), list.end(), receiver) != list.end())
            return false;
        list.push_back(receiver);
        return true;
    }
    bool SubscribeSysMsg(KlyMsgReceiver* receiver) override
    {
        if (!SubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver))
            return false;
        if (!SubscribeMsg(KLY_MID_SYS_INTERFACE, receiver))
        {
            // Undoes the first half, so a refused call adds no subscription.
            UnsubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver);
            return false;
        }
        return true;
    }
    bool UnsubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) override
    {
        auto& list = m_subs[id];
        auto it = std::find(list.begin(), list.end(), receiver);
        if (it == list.end())
            return false;
        list.erase(it);
        // Deliveries still queued for it are dropped, as the messenger does.
        for (auto& d : m_queue)
            if (d.receiver == receiver && d.message->id == id)
                d.receiver = nullptr;
        return true;
    }
    bool UnsubscribeSysMsg(KlyMsgReceiver* receiver) override
    {
        // Both removals are made before the results are combined; a direct && would skip the
        // second one when the first fails.
        bool a = UnsubscribeMsg(KLY_MID_SYS_INTERFACE, receiver);
        bool b = UnsubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver);
        return a && b;
    }
    size_t subscriptionCount(KlyMsgReceiver* receiver) const
    {
        size_t n = 0;
        for (auto const& s : m_subs)
            n += std::count(s.second.begin(), s.second.end(), receiver);
        return n;
    }

    // Queues deliveries in subscription order, then publishes the receipt behind them, even when
    // the count is 0. A message without subscribers is still recorded and still succeeds.
    bool PublishMsg(KlyMsgHandle h) override
    {
        FakeMessage* m = msg(h);
        if (m == nullptr)
            return false;
        // Recorded before anything is queued, so the message stands ahead of its receipt in the
        // list. The copy holds no reference, hence the 0.
        published.push_back(*m);
        published.back().refs = 0;
        unsigned count = 0;
        auto it = m_subs.find(m->id);
        if (it != m_subs.end())
        {
            for (KlyMsgReceiver* r : it->second)
            {
                ++m->refs;
                m_queue.push_back(Delivery{r, m});
                ++count;
            }
        }
        if (m->receipt != m->id)
        {
            // The receipt is created with a receipt id of 0, which becomes its own id, so this
            // nested call asks for no further receipt and the recursion ends after one level.
            KlyMsgHandle receipt = CreateMsg(m->receipt, 0);
            AppendMsgParamUInt16(receipt, static_cast<uint16_t>(count));
            PublishMsg(receipt);
            DestroyMsg(receipt);
        }
        return true;
    }
    bool PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        KlyMsgHandle h = CreateMsg(KLY_MID_SYS_INTERFACE, 0);
        AppendMsgParamUInt32(h, id);
        AppendMsgParamUInt32(h, token);
        AppendMsgParamUInt16(h, version);
        AppendMsgParamPtr(h, object);
        bool ok = PublishMsg(h);
        DestroyMsg(h);
        return ok;
    }
    KlyMsgHandle CreateMsg(uint32_t id, uint32_t receiptId) override
    {
        // Counts every creation, including the receipts and run-level replies made in this class,
        // so a test can make those fail too.
        if (failCreates > 0)
        {
            --failCreates;
            return KlyMsgHandle();
        }
        FakeMessage* m = new FakeMessage;
        m->id = id;
        m->receipt = receiptId == 0 ? id : receiptId;
        m_live.push_back(m);
        return KlyMsgHandle(m);
    }
    bool CreateMsg(KlyMsgHandle& out, uint32_t id, uint32_t receiptId) override
    {
        out = CreateMsg(id, receiptId);
        return out.isValid();
    }
    void DestroyMsg(KlyMsgHandle h) override
    {
        if (FakeMessage* m = msg(h))
            release(m);
    }
    bool CheckMsg(KlyMsgHandle h) override { return msg(h) != nullptr; }

    bool AppendMsgParamBuffer(KlyMsgHandle h, void const* data, uint16_t size) override
    {
        return append(h, 12, data, size);
    }
    bool AppendMsgParamInt8(KlyMsgHandle h, int8_t v) override { return append(h, 5, &v, 1); }
    bool AppendMsgParamInt16(KlyMsgHandle h, int16_t v) override { return append(h, 6, &v, 2); }
    bool AppendMsgParamInt32(KlyMsgHandle h, int32_t v) override { return append(h, 7, &v, 4); }
    bool AppendMsgParamUInt8(KlyMsgHandle h, uint8_t v) override { return append(h, 1, &v, 1); }
    bool AppendMsgParamUInt16(KlyMsgHandle h, uint16_t v) override { return append(h, 2, &v, 2); }
    bool AppendMsgParamUInt32(KlyMsgHandle h, uint32_t v) override { return append(h, 3, &v, 4); }
    bool AppendMsgParamPtr(KlyMsgHandle h, void const* v) override { return append(h, 13, &v, sizeof v); }

    bool GetMsgId(KlyMsgHandle h, uint32_t& id) override
    {
        FakeMessage* m = msg(h);
        if (m == nullptr)
            return false;
        id = m->id;
        return true;
    }
    uint32_t GetMsgId(KlyMsgHandle h) override
    {
        FakeMessage* m = msg(h);
        return m != nullptr ? m->id : 0;
    }
    bool GetMsgParamBuffer(KlyMsgHandle h, uint8_t index, void* buffer, uint16_t& size) override
    {
        // On entry size is the capacity, on success the stored length; a value that does not fit
        // is refused with size unchanged.
        FakeParam const* p = param(h, index, 12);
        if (p == nullptr || p->bytes.size() > size)
            return false;
        memcpy(buffer, p->bytes.data(), p->bytes.size());
        size = static_cast<uint16_t>(p->bytes.size());
        return true;
    }
    bool GetMsgParamInt8(KlyMsgHandle h, uint8_t i, int8_t& v) override { return read(h, i, 5, &v, 1); }
    bool GetMsgParamInt16(KlyMsgHandle h, uint8_t i, int16_t& v) override { return read(h, i, 6, &v, 2); }
    bool GetMsgParamInt32(KlyMsgHandle h, uint8_t i, int32_t& v) override { return read(h, i, 7, &v, 4); }
    bool GetMsgParamUInt8(KlyMsgHandle h, uint8_t i, uint8_t& v) override { return read(h, i, 1, &v, 1); }
    bool GetMsgParamUInt16(KlyMsgHandle h, uint8_t i, uint16_t& v) override { return read(h, i, 2, &v, 2); }
    bool GetMsgParamUInt32(KlyMsgHandle h, uint8_t i, uint32_t& v) override { return read(h, i, 3, &v, 4); }
    bool GetMsgParamPtr(KlyMsgHandle h, uint8_t i, void*& v) override { return read(h, i, 13, &v, sizeof v); }

private:
    // One pending call. The message pointer owns one reference, given back by deliverAll or by the
    // destructor.
    struct Delivery
    {
        KlyMsgReceiver* receiver;
        FakeMessage* message;
    };

    FakeMessage* msg(KlyMsgHandle h) const
    {
        FakeMessage* m = static_cast<FakeMessage*>(h.get());
        // Looks the pointer up before using it, so the handle of a deleted message is refused
        // without reading its memory.
        if (m == nullptr || std::find(m_live.begin(), m_live.end(), m) == m_live.end())
            return nullptr;
        return m;
    }
    // The message must still be in m_live, since the result of find is erased without a check.
    // Callers either hold a queue reference or have passed msg().
    void release(FakeMessage* m)
    {
        if (--m->refs == 0)
        {
            m_live.erase(std::find(m_live.begin(), m_live.end(), m));
            delete m;
        }
    }
    bool append(KlyMsgHandle h, int type, void const* data, size_t size)
    {
        FakeMessage* m = msg(h);
        if (m == nullptr)
            return false;
        // Counts down once per append to a live message: with 3, two appends succeed and the third
        // fails, leaving the counter at 0, which switches it off.
        if (failAppendAt > 0 && --failAppendAt == 0)
            return false;
        FakeParam p;
        p.type = type;
        p.bytes.assign(static_cast<unsigned char const*>(data), static_cast<unsigned char const*>(data) + size);
        m->params.push_back(p);
        return true;
    }
    FakeParam const* param(KlyMsgHandle h, uint8_t index, int type) const
    {
        FakeMessage* m = msg(h);
        // The index must exist and the type match exactly, so a value is not converted between
        // widths or signs.
        if (m == nullptr || index >= m->params.size() || m->params[index].type != type)
            return nullptr;
        return &m->params[index];
    }
    bool read(KlyMsgHandle h, uint8_t index, int type, void* out, size_t size)
    {
        FakeParam const* p = param(h, index, type);
        if (p == nullptr)
            return false;
        memcpy(out, p->bytes.data(), size);
        return true;
    }
    // Calls the handler that fits the message id. An interface or run-level message with missing
    // or differently typed parameters is dropped without a call.
    void deliver(Delivery const& d)
    {
        if (d.receiver == nullptr)
            return;
        KlyMsgHandle h(d.message);
        if (d.message->id == KLY_MID_SYS_INTERFACE)
        {
            uint32_t id, token;
            uint16_t version;
            void* object;
            if (GetMsgParamUInt32(h, 0, id) && GetMsgParamUInt32(h, 1, token) &&
                GetMsgParamUInt16(h, 2, version) && GetMsgParamPtr(h, 3, object))
                d.receiver->HandleInterface(id, token, version, object);
        }
        else if (d.message->id == KLY_MID_RUN_RUNLEVEL)
        {
            uint16_t level;
            int8_t direction;
            if (GetMsgParamUInt16(h, 0, level) && GetMsgParamInt8(h, 1, direction))
            {
                uint16_t answer = d.receiver->HandleRunlevel(level, direction);
                // The answer goes out through PublishMsg, so it is recorded and queued behind the
                // deliveries already waiting.
                KlyMsgHandle reply = CreateMsg(KLY_MID_RUN_RUNLEVEL_REPLY, 0);
                AppendMsgParamUInt16(reply, answer);
                PublishMsg(reply);
                DestroyMsg(reply);
            }
        }
        else
        {
            d.receiver->HandleMessage(h);
        }
    }

    // Receivers by message id, in subscription order, which is also their delivery order. An id
    // keeps its empty list after the last removal.
    std::map<uint32_t, std::vector<KlyMsgReceiver*>> m_subs;
    std::deque<Delivery> m_queue;
    // Owns the messages that still have references; published copies are not in it.
    std::vector<FakeMessage*> m_live;
};

} // namespace klytest

#endif
