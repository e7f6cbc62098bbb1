// A minimal plug-in: it takes the messenger from the loader, subscribes to
// the system messages, asks the start-up configuration for its message 5000,
// and traces each run level it sees. Going up it asks for level 500, going
// down for 500 again, so the run stops there in both directions.

#include <stdint.h>

#include "KlyExport.h"
#include "container/KlyString.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPlugin.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyTraceServer.h"

namespace {

using kly::container::String;
using kly::tracing::TraceServer;

kly::tracing::TraceChannel s_trace("KLY_SamplePlugin", 2900, 0);

uint32_t const SampleTextId = 5000;
uint32_t const SampleLevelId = 5001;
uint16_t const SampleLevel = 500;

// Callers build their String before this check, so the text is put together even when the info
// level is off.
void info(String const& text)
{
    if (s_trace.isEnabled(kly::tracing::TraceLevelInfo))
        TraceServer::trace(s_trace, kly::tracing::TraceLevelInfo, text);
}

class SamplePlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }

    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        // The cast from void* is unchecked, so both the token and the id must match first; any
        // other interface is ignored and the pointer stays null.
        if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
    }

    bool initialize() override
    {
        // Without a messenger the || stops before the call through the null pointer, and
        // initialize reports failure.
        if (m_messenger == nullptr || !m_messenger->SubscribeSysMsg(this))
            return false;
        // Both subscriptions come before the request is published, so an answer sent at once still
        // finds its receiver.
        m_messenger->SubscribeMsg(SampleTextId, this);
        m_messenger->SubscribeMsg(SampleLevelId, this);
        // Ask the start-up configuration for the INIT messages with id 5000.
        KlyMsgHandle request = m_messenger->CreateMsg(KLY_MID_STARTUP_CONFIG_REQUEST, 0);
        // Parameter 0 names the wanted message id; only 5000 is requested here, not 5001.
        m_messenger->AppendMsgParamUInt32(request, SampleTextId);
        m_messenger->PublishMsg(request);
        m_messenger->DestroyMsg(request);
        info(String("[SamplePlugin::initialize] initialized"));
        return true;
    }

    void shutdown() override
    {
        // Subscriptions are undone in the reverse of the order in which initialize made them.
        m_messenger->UnsubscribeMsg(SampleLevelId, this);
        m_messenger->UnsubscribeMsg(SampleTextId, this);
        m_messenger->UnsubscribeSysMsg(this);
        info(String("[SamplePlugin::shutdown] shut down"));
    }

    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        String text("[SamplePlugin::HandleRunlevel] run level ");
        text.append(static_cast<unsigned>(level));
        text.appendUTF8(direction > 0 ? " going up" : direction < 0 ? " going down" : " reached");
        info(text);
        // Going up, level 0 returns 500, while 500 itself fails the strict comparison and is
        // returned unchanged. Going down, 1000 returns 500 and 400 stays 400.
        if (direction > 0 && level < SampleLevel)
            return SampleLevel;
        if (direction < 0 && level > SampleLevel)
            return SampleLevel;
        return level;
    }

    void HandleMessage(KlyMsgHandle message) override
    {
        uint32_t id = m_messenger->GetMsgId(message);
        void* text;
        uint32_t value;
        // The out parameters start uninitialized, so each is read only after its getter succeeded.
        // A 5000 message with no text matches neither branch and is dropped silently.
        if (id == SampleTextId && m_messenger->GetMsgParamPtr(message, 0, text) && text != nullptr)
        {
            String line("[SamplePlugin::HandleMessage] message 5000: ");
            line.appendUTF8(static_cast<char const*>(text));
            info(line);
        }
        else if (id == SampleLevelId && m_messenger->GetMsgParamUInt32(message, 0, value))
        {
            String line("[SamplePlugin::HandleMessage] message 5001 at level ");
            line.append(static_cast<unsigned>(value));
            info(line);
        }
    }

private:
    KlyMessenger* m_messenger = nullptr;
};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    return new SamplePlugin();
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    // The pointer must come from kly_createPlugin: the cast goes back to the concrete type
    // allocated there. Null is harmless, since delete ignores it.
    delete static_cast<SamplePlugin*>(plugin);
}
}
