#ifndef KLY_MESSENGER_TEST_UTIL_H
#define KLY_MESSENGER_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

#include "messenger/KlyMessengerImpl.h"
#include "workloop/KlyWorkLoop.h"

namespace klytest {

// Stops the loop on which its message is delivered. (Tasks are not
// derived in test code: the library is built without run-time type
// information, so its task base has no type record for a test to use.)
class StopReceiver : public KlyMsgReceiver
{
public:
    static uint32_t const StopId = 0x7FFF0001u;
    StopReceiver(KlyMessenger& messenger, KlyWorkLoop& loop) : m_messenger(messenger), m_loop(loop)
    {
        m_messenger.SubscribeMsg(StopId, this);
    }
    ~StopReceiver() override { m_messenger.UnsubscribeMsg(StopId, this); }
    void HandleMessage(KlyMsgHandle) override { m_loop.Shutdown(); }

private:
    KlyMessenger& m_messenger;
    KlyWorkLoop& m_loop;
};

// Runs the loop on this thread until what was queued (and what that queued,
// up to a few generations) has run.
inline void drain(KlyMessenger& messenger, KlyWorkLoop& loop, int generations = 6)
{
    StopReceiver stop(messenger, loop);
    for (int i = 0; i < generations; ++i)
    {
        KlyMsgHandle h = messenger.CreateMsg(StopReceiver::StopId, 0);
        messenger.PublishMsg(h);
        messenger.DestroyMsg(h);
        loop.RunBlocking("Main@KLY");
    }
}

// A receiver that logs what it gets as text.
class LogReceiver : public KlyMsgReceiver
{
public:
    LogReceiver(KlyMessenger& m, std::vector<std::string>& log, std::string name)
        : m_messenger(m), m_log(log), m_name(name)
    {
    }
    void HandleMessage(KlyMsgHandle h) override
    {
        std::string line = m_name + ":" + std::to_string(m_messenger.GetMsgId(h));
        uint16_t u16;
        if (m_messenger.GetMsgParamUInt16(h, 0, u16))
            line += "(" + std::to_string(u16) + ")";
        uint32_t u32;
        if (m_messenger.GetMsgParamUInt32(h, 0, u32))
            line += "[" + std::to_string(u32) + "]";
        m_log.push_back(line);
        if (onMessage)
            onMessage(h);
    }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        m_log.push_back(m_name + ":level " + std::to_string(level) + "/" + std::to_string(direction));
        return answer >= 0 ? static_cast<uint16_t>(answer) : level;
    }
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        m_log.push_back(m_name + ":interface " + std::to_string(id) + " " + std::to_string(token) + " " +
                        std::to_string(version) + (object != nullptr ? " obj" : " null"));
    }

    int answer = -1;
    std::function<void(KlyMsgHandle)> onMessage;

private:
    KlyMessenger& m_messenger;
    std::vector<std::string>& m_log;
    std::string m_name;
};

} // namespace klytest

#endif
