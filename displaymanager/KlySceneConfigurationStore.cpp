/*
 * Turns one scene configuration message into a single setting in the map. The parameters are read
 * first and judged for null afterwards, so an unreadable message ends silently and a readable one
 * with a null pointer goes through refuseNull. When both checks pass, the answer is that of the
 * map's setter.
 */
#include "KlySceneConfigurationStore.h"

#include "KlyDisplayManagerTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "container/KlyString.h"

namespace {

// A message whose parameters are there but name nothing: traced, and the
// map stays untouched (no empty scene entry is made for it).
bool refuseNull(uint32_t messageId)
{
    // The text is built only when the channel lets warnings through; false is returned either way,
    // so a case can end with this call.
    if (KLY_DisplayManager.isEnabled(kly::tracing::TraceLevelWarning))
    {
        kly::container::String s;
        s.appendUTF8("[KlyDisplayManagerOBXInit::HandleMessage] ignoring scene configuration message ");
        s.append(messageId);
        s.appendUTF8(" with a null scene name, key or text");
        kly::tracing::TraceServer::trace(KLY_DisplayManager, kly::tracing::TraceLevelWarning, s);
    }
    return false;
}

} // namespace

bool klyStoreSceneConfiguration(KlySceneConfigurationMap& map, KlyMessenger& messenger, KlyMsgHandle message, uint32_t messageId)
{
    void* scene = nullptr;
    void* key = nullptr;
    if (!messenger.GetMsgParamPtr(message, 0, scene) || !messenger.GetMsgParamPtr(message, 1, key))
        return false;
    char const* sceneName = static_cast<char const*>(scene);
    char const* keyText = static_cast<char const*>(key);
    // Worked out here but acted on only after parameter 2 was read: a text message with a null key
    // and an unreadable text returns false without a trace, with a readable text it warns.
    bool named = sceneName != nullptr && keyText != nullptr;
    switch (messageId)
    {
    case KLY_MID_KLY_SCENE_CONFIGURATION_TEXT:
    {
        void* text = nullptr;
        if (!messenger.GetMsgParamPtr(message, 2, text))
            return false;
        if (!named || text == nullptr)
            return refuseNull(messageId);
        return map.setText(sceneName, keyText, static_cast<char const*>(text));
    }
    case KLY_MID_KLY_SCENE_CONFIGURATION_INT32:
    {
        int32_t value = 0;
        if (!messenger.GetMsgParamInt32(message, 2, value))
            return false;
        if (!named)
            return refuseNull(messageId);
        return map.setInt32(sceneName, keyText, value);
    }
    case KLY_MID_KLY_SCENE_CONFIGURATION_BOOL:
    {
        uint8_t value = 0;
        if (!messenger.GetMsgParamUInt8(message, 2, value))
            return false;
        if (!named)
            return refuseNull(messageId);
        // The byte goes to the map as it came, not reduced to 0 or 1.
        return map.setUInt8(sceneName, keyText, value);
    }
    default:
        return false;
    }
}
