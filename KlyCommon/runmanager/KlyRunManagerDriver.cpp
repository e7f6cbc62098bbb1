/*
 * Moves the run level up and down by exchanging messages. bind() subscribes the driver,
 * HandleMessage() records what arrives, and advance() decides whether the next level can be
 * published. PublishRunlevel() clears the receipt, answer and lock counts, so each published level
 * collects its own. While a level is open, replies pull m_next closer to the current level, and
 * advance() then takes it as the new one. The receipt, a reply or an unlock may be the last thing
 * missing, so each of them calls advance().
 */
#include "runmanager/KlyRunManagerDriver.h"

#include "container/KlyString.h"
#include "trace/KlyTraceChannels.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelProfiling;
using kly::tracing::TraceServer;

namespace {

kly::tracing::TraceChannel s_trace("KLY_RunManager", kly::tracing::KLY_TRACE_ID_RunManager, 0);
kly::tracing::TraceChannel s_profile("KLYPRF_StartupTime_RunLevel",
                                     kly::tracing::KLY_TRACE_ID_PRF_StartupTime_RunLevel, 0);

// Used by both bind() and unbind(), so a message added here is subscribed and unsubscribed alike.
uint32_t const s_driverMessages[] = {
    KLY_MID_RUN_STARTUP,       KLY_MID_RUN_SHUTDOWN,      KLY_MID_RUN_RUNLEVEL_REPLY,
    KLY_MID_RUN_RUNLEVEL_RECEIPT, KLY_MID_RUN_RUNLEVEL_LOCK, KLY_MID_RUN_RUNLEVEL_UNLOCK};

void traceReceived(char const* what, uint16_t level)
{
    if (!s_trace.isEnabled(TraceLevelInfo))
        return;
    String text("[KlyRunManagerDriver::HandleMessage] received ");
    text.appendUTF8(what);
    text.appendUTF8(" in runlevel ");
    text.append(static_cast<unsigned>(level));
    TraceServer::trace(s_trace, TraceLevelInfo, text);
}

} // namespace

// Both counts start equal and above zero, so the first startup message passes the check in
// advance() without a receipt. As m_next is 0, that step publishes level 0 with direction 1.
KlyRunManagerDriver::KlyRunManagerDriver()
    : m_messenger(nullptr),
      m_active(true),
      m_current(0),
      m_target(0),
      m_next(0),
      m_receiptCount(0xFFFF),
      m_answerCount(0xFFFF),
      m_lockCount(0),
      m_direction(0)
{
}

// Unsubscribes, so the messenger is not left with a pointer to a destroyed receiver.
KlyRunManagerDriver::~KlyRunManagerDriver()
{
    unbind();
}

bool KlyRunManagerDriver::bind(KlyMessenger* messenger)
{
    if (messenger == nullptr || m_messenger != nullptr)
        return false;
    m_messenger = messenger;
    messenger->SubscribeSysMsg(this);
    for (uint32_t id : s_driverMessages)
        messenger->SubscribeMsg(id, this);
    return true;
}

void KlyRunManagerDriver::unbind()
{
    if (m_messenger == nullptr)
        return;
    m_messenger->UnsubscribeSysMsg(this);
    for (uint32_t id : s_driverMessages)
        m_messenger->UnsubscribeMsg(id, this);
    m_messenger = nullptr;
}

void KlyRunManagerDriver::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    uint32_t id;
    if (!m_messenger->GetMsgId(message, id))
        return;
    switch (id)
    {
    case KLY_MID_RUN_STARTUP:
        if (m_active)
        {
            traceReceived("KLY_MID_RUN_STARTUP", m_current);
            m_target = 0xFFFF;
            advance();
        }
        break;
    case KLY_MID_RUN_SHUTDOWN:
        if (m_active)
        {
            traceReceived("KLY_MID_RUN_SHUTDOWN", m_current);
            m_target = 0;
            advance();
        }
        break;
    case KLY_MID_RUN_RUNLEVEL_RECEIPT:
    {
        // The receipt's parameter is the number of answers to wait for; replies that came in
        // before it are already counted.
        uint16_t count;
        if (m_messenger->GetMsgParamUInt16(message, 0, count))
        {
            m_receiptCount = count;
            advance();
        }
        break;
    }
    case KLY_MID_RUN_RUNLEVEL_REPLY:
    {
        uint16_t answer;
        if (m_messenger->GetMsgParamUInt16(message, 0, answer))
        {
            // An answer counts even if its level is out of range, since the receipt counted its
            // sender too.
            ++m_answerCount;
            if (m_direction > 0)
            {
                // Keeps the lowest level above the current one. Going up from 0 with m_next at
                // 65535, the answers 100, 50 and 70 leave 50.
                if (answer > m_current && answer <= m_next)
                    m_next = answer;
            }
            else if (m_direction < 0)
            {
                if (answer < m_current && answer >= m_next)
                    m_next = answer;
            }
            advance();
        }
        break;
    }
    case KLY_MID_RUN_RUNLEVEL_LOCK:
        traceReceived("KLY_MID_RUN_RUNLEVEL_LOCK", m_current);
        ++m_lockCount;
        advance();
        break;
    case KLY_MID_RUN_RUNLEVEL_UNLOCK:
        traceReceived("KLY_MID_RUN_RUNLEVEL_UNLOCK", m_current);
        // An unlock without a lock is ignored; the unsigned count would otherwise wrap to 65535
        // and block the walk.
        if (m_lockCount != 0)
        {
            --m_lockCount;
            advance();
        }
        break;
    default:
        break;
    }
}

void KlyRunManagerDriver::advance()
{
    if (m_messenger == nullptr)
        return;
    // A count of zero means the receipt or the first answer is still to come, so the step stays
    // open.
    if (m_answerCount == 0 || m_receiptCount == 0 || m_answerCount < m_receiptCount || m_lockCount != 0)
        return;
    if (!m_active)
    {
        KlyMsgHandle quit = m_messenger->CreateMsg(KLY_MID_LOADER_QUIT, 0);
        m_messenger->PublishMsg(quit);
        m_messenger->DestroyMsg(quit);
        return;
    }
    if (m_target != m_current)
    {
        m_direction = m_target > m_current ? 1 : -1;
        uint16_t level = m_next;
        m_current = level;
        // The target is the farthest possible next level and stands if no reply names a nearer
        // one.
        m_next = m_target;
        PublishRunlevel(level, m_direction);
    }
    else if (m_direction != 0)
    {
        // The target is reached and gets its closing step with direction 0. The next walk starts
        // from m_next, so it publishes this level again with the new direction first.
        m_next = m_current;
        m_direction = 0;
        if (m_current == 0)
            m_active = false;
        PublishRunlevel(m_current, 0);
    }
}

void KlyRunManagerDriver::PublishRunlevel(uint16_t level, int8_t direction)
{
    // Reset before publishing, so answers that arrive while the message is being sent count for
    // the new level.
    m_receiptCount = 0;
    m_answerCount = 0;
    m_lockCount = 0;
    if (s_trace.isEnabled(TraceLevelInfo))
    {
        String text("[KlyRunManagerDriver::PublishRunlevel] publishing new runlevel ");
        text.append(static_cast<unsigned>(level));
        text.appendUTF8(" with direction ");
        text.append(static_cast<int>(direction));
        TraceServer::trace(s_trace, TraceLevelInfo, text);
    }
    if (s_profile.isEnabled(TraceLevelProfiling))
    {
        kly::tracing::TraceData data;
        data.append(level);
        TraceServer::trace(s_profile, TraceLevelProfiling, data);
    }
    if (m_messenger == nullptr)
        return;
    KlyMsgHandle msg = m_messenger->CreateMsg(KLY_MID_RUN_RUNLEVEL, KLY_MID_RUN_RUNLEVEL_RECEIPT);
    // Published only when both parameters are in place, level first and direction second; the
    // message is destroyed in either case.
    if (m_messenger->AppendMsgParamUInt16(msg, level) && m_messenger->AppendMsgParamInt8(msg, direction))
        m_messenger->PublishMsg(msg);
    m_messenger->DestroyMsg(msg);
}
