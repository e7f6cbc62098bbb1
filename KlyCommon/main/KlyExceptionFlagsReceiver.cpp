/*
 * Lets a message replace the crash handler's configuration flags: bind takes the messenger from
 * the loader and subscribes, HandleMessage stores the value, and unbind, which the destructor also
 * calls, ends the subscription.
 */
#include "main/KlyExceptionFlagsReceiver.h"

#if defined(_WIN32)

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlyExceptionHandler.h"

KlyExceptionFlagsReceiver::KlyExceptionFlagsReceiver() : m_messenger(nullptr), m_loader(nullptr) {}

KlyExceptionFlagsReceiver::~KlyExceptionFlagsReceiver()
{
    unbind();
}

bool KlyExceptionFlagsReceiver::bind(KlyPluginLoader* loader)
{
    // A set m_messenger marks the receiver as bound, so a second bind fails instead of subscribing
    // twice.
    if (loader == nullptr || m_messenger != nullptr)
        return false;
    KlyMessenger* messenger =
        static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (messenger == nullptr)
        return false;
    m_messenger = messenger;
    m_loader = loader;
    messenger->SubscribeMsg(KLY_MID_EXCEPTION_FLAGS, this);
    return true;
}

void KlyExceptionFlagsReceiver::unbind()
{
    if (m_messenger == nullptr)
        return;
    m_messenger->UnsubscribeMsg(KLY_MID_EXCEPTION_FLAGS, this);
    m_messenger = nullptr;
    m_loader = nullptr;
}

void KlyExceptionFlagsReceiver::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr || m_messenger->GetMsgId(message) != KLY_MID_EXCEPTION_FLAGS)
        return;
    int32_t flags;
    // If index 0 holds no Int32, the call answers false and the old flags stay.
    if (m_messenger->GetMsgParamInt32(message, 0, flags))
        ExceptionHandler::s_configFlags = static_cast<uint32_t>(flags);
}

#endif
