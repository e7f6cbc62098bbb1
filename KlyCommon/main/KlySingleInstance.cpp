/*
 * Settles the instance name during start-up and later reports further starts of the program. bind
 * subscribes, and start publishes a hold followed by a request for the name. The answers arrive in
 * HandleMessage: the name is only stored, and finish opens the detector and publishes the release.
 * A signal from the detector is passed on at once while the run is up, and otherwise waits in
 * m_signalPending until HandleRunlevel sees level 0 going up.
 */
#include "main/KlySingleInstance.h"

#include "container/KlyString.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"

namespace {

// bind subscribes to these ids, and both finish and unbind walk the same list to end the
// subscriptions.
uint32_t const s_messages[] = {KLY_MID_INSTANCE_NAME, KLY_MID_STARTUP_CONFIG_DONE, KLY_MID_STARTUP_CONFIG_RECEIPT};

} // namespace

KlySingleInstance::KlySingleInstance()
    : m_messenger(nullptr),
      m_loader(nullptr),
      m_name(nullptr),
      m_loop(nullptr),
      m_running(false),
      m_signalPending(false),
      m_started(false),
      m_finished(false),
      m_detector()
{
}

KlySingleInstance::~KlySingleInstance()
{
    unbind();
}

bool KlySingleInstance::bind(KlyPluginLoader* loader)
{
    if (loader == nullptr || m_messenger != nullptr)
        return false;
    KlyMessenger* messenger =
        static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    KlyTaskPerformer* performer =
        static_cast<KlyTaskPerformer*>(loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
    if (messenger == nullptr || performer == nullptr)
        return false;
    m_messenger = messenger;
    m_loader = loader;
    m_loop = performer->GetMainWorkLoop();
    messenger->SubscribeSysMsg(this);
    for (uint32_t id : s_messages)
        messenger->SubscribeMsg(id, this);
    return true;
}

void KlySingleInstance::publish(uint32_t id)
{
    KlyMsgHandle h = m_messenger->CreateMsg(id, 0);
    m_messenger->PublishMsg(h);
    m_messenger->DestroyMsg(h);
}

void KlySingleInstance::start()
{
    // m_started is not reset by unbind, so one object sends its hold and request at most once.
    if (m_messenger == nullptr || m_started)
        return;
    m_started = true;
    // The hold goes out ahead of the request, so the release that follows the answer cannot
    // overtake it.
    publish(KLY_MID_LOADER_HOLD);
    KlyMsgHandle request = m_messenger->CreateMsg(KLY_MID_STARTUP_CONFIG_REQUEST, KLY_MID_STARTUP_CONFIG_RECEIPT);
    m_messenger->AppendMsgParamUInt32(request, KLY_MID_INSTANCE_NAME);
    m_messenger->PublishMsg(request);
    m_messenger->DestroyMsg(request);
}

void KlySingleInstance::unbind()
{
    // The detector is closed before the messenger is dropped, and also when bind never succeeded.
    m_detector.close();
    if (m_messenger == nullptr)
        return;
    m_messenger->UnsubscribeSysMsg(this);
    for (uint32_t id : s_messages)
        m_messenger->UnsubscribeMsg(id, this);
    m_messenger = nullptr;
    m_loader = nullptr;
}

void KlySingleInstance::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    switch (m_messenger->GetMsgId(message))
    {
    case KLY_MID_INSTANCE_NAME:
    {
        // The first name message ends the subscription, so a later one cannot replace the name.
        m_messenger->UnsubscribeMsg(KLY_MID_INSTANCE_NAME, this);
        void* name;
        if (m_messenger->GetMsgParamPtr(message, 0, name))
            m_name = static_cast<char const*>(name);
        break;
    }
    case KLY_MID_STARTUP_CONFIG_RECEIPT:
    {
        m_messenger->UnsubscribeMsg(KLY_MID_STARTUP_CONFIG_RECEIPT, this);
        uint16_t receivers;
        // The receipt carries the number of receivers. With 0 nobody took the request and no
        // "done" message will follow, so the hold is ended here; with 1 or more the object waits
        // for KLY_MID_STARTUP_CONFIG_DONE.
        if (!m_messenger->GetMsgParamUInt16(message, 0, receivers) || receivers == 0)
            finish();
        break;
    }
    case KLY_MID_STARTUP_CONFIG_DONE:
        finish();
        break;
    default:
        break;
    }
}

void KlySingleInstance::finish()
{
    // A receipt and a "done" message can both lead here. The flag lets one through, so the single
    // hold is matched by a single release.
    if (m_finished)
        return;
    m_finished = true;
    for (uint32_t id : s_messages)
        m_messenger->UnsubscribeMsg(id, this);
    // Without a name, or with an empty one, no detector is opened, but the release below still
    // goes out; otherwise the loader would stay held.
    if (m_name != nullptr && m_name[0] != '\0')
        m_detector.open(kly::container::String(m_name), m_loop,
                        KlyFunctor0<void>(this, &KlySingleInstance::onOtherInstance));
    publish(KLY_MID_LOADER_RELEASE);
}

void KlySingleInstance::onOtherInstance()
{
    // Several signals before the run is up collapse into this one flag and give one message later.
    m_signalPending = true;
    if (m_running && m_messenger != nullptr)
    {
        m_signalPending = false;
        publish(KLY_MID_INSTANCE_SIGNALLED);
    }
}

uint16_t KlySingleInstance::HandleRunlevel(uint16_t level, int8_t direction)
{
    // Going up (0/1) starts delivery; 0/-1 and 0/0 both stop it. Other levels change nothing.
    if (level == 0)
    {
        if (direction > 0)
        {
            m_running = true;
            if (m_signalPending)
            {
                m_signalPending = false;
                publish(KLY_MID_INSTANCE_SIGNALLED);
            }
        }
        else
        {
            m_running = false;
        }
    }
    return level;
}
