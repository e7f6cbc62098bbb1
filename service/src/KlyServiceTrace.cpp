/*
 * Keeps the mapper's trace channel behind an accessor and adds two helpers that give up early, one
 * without a messenger or a valid message, the other while the level is disabled.
 */
#include "KlyServiceTrace.h"

#include "container/KlyString.h"
#include "KlyServiceTasks.h"
#include "messenger/KlyMessenger.h"

namespace kly {
namespace service {

namespace {
kly::tracing::TraceChannel s_mapperChannel("KLY_ServiceMapper", TraceIdServiceMapper, 0);
}

kly::tracing::TraceChannel& mapperChannel()
{
    return s_mapperChannel;
}

void publishMessage(KlyMessenger* messenger, uint32_t id)
{
    if (messenger == nullptr)
        return;
    KlyMsgHandle message = messenger->CreateMsg(id, 0);
    if (!message.isValid())
        return;
    messenger->PublishMsg(message);
    messenger->DestroyMsg(message);
}

void traceNumber(unsigned level, char const* text, uint32_t number)
{
    // Checked before the string is built, so a disabled level costs no string work.
    if (!mapperChannel().isEnabled(level))
        return;
    kly::container::String line(text);
    line.append(static_cast<unsigned>(number));
    kly::tracing::TraceServer::trace(mapperChannel(), level, line);
}

} // namespace service
} // namespace kly
