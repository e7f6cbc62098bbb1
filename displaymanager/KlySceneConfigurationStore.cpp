#include "KlySceneConfigurationStore.h"

namespace {

// Message ids of the three configuration messages.
uint32_t const SceneConfigurationText = 511;
uint32_t const SceneConfigurationInt32 = 512;
uint32_t const SceneConfigurationBool = 513;

} // namespace

bool klyStoreSceneConfiguration(KlySceneConfigurationMap& map, KlyMessenger& messenger, KlyMsgHandle message, uint32_t messageId)
{
    void* scene = nullptr;
    void* key = nullptr;
    if (!messenger.GetMsgParamPtr(message, 0, scene) || !messenger.GetMsgParamPtr(message, 1, key))
        return false;
    char const* sceneName = static_cast<char const*>(scene);
    char const* keyText = static_cast<char const*>(key);
    switch (messageId)
    {
    case SceneConfigurationText:
    {
        void* text = nullptr;
        if (!messenger.GetMsgParamPtr(message, 2, text))
            return false;
        return map.setText(sceneName, keyText, static_cast<char const*>(text));
    }
    case SceneConfigurationInt32:
    {
        int32_t value = 0;
        if (!messenger.GetMsgParamInt32(message, 2, value))
            return false;
        return map.setInt32(sceneName, keyText, value);
    }
    case SceneConfigurationBool:
    {
        uint8_t value = 0;
        if (!messenger.GetMsgParamUInt8(message, 2, value))
            return false;
        return map.setUInt8(sceneName, keyText, value);
    }
    default:
        return false;
    }
}
