/*
 * Gives null-tolerant access to scene configuration values and remote framebuffer queries,
 * answering with a default, 0 or false when the object behind them is absent.
 */
#include "zorv/SceneLookups.h"

#include "KlyRemoteFramebuffer.h"
#include "KlySceneConfigurationMap.h"

namespace zorv {

// Packs either a text pointer or an integer into one word, so the caller must know which kind the
// key holds. A result of 0 can mean a missing key, a null text or a stored 0.
uintptr_t StringMap::find(char const* key) const
{
    if (m_scene == nullptr || key == nullptr)
        return 0;
    switch (m_scene->getKind(key))
    {
    case KlySceneConfiguration::KindText:
        return reinterpret_cast<uintptr_t>(m_scene->getText(key, nullptr));
    case KlySceneConfiguration::KindInt32:
    case KlySceneConfiguration::KindUInt8:
        // The cast through uint32_t prevents sign extension where pointers have 64 bits: -1 comes
        // back as 0xFFFFFFFF.
        return static_cast<uint32_t>(m_scene->getInt32(key, 0));
    default:
        return 0;
    }
}

int32_t StringMap::get(char const* key, int32_t defaultValue) const
{
    return m_scene != nullptr ? m_scene->getInt32(key, defaultValue) : defaultValue;
}

bool StringMap::getBool(char const* key, bool defaultValue) const
{
    return m_scene != nullptr ? m_scene->getBool(key, defaultValue) : defaultValue;
}

char const* StringMap::getText(char const* key, char const* defaultValue) const
{
    return m_scene != nullptr ? m_scene->getText(key, defaultValue) : defaultValue;
}

bool Renderer::isRemoteFramebufferRequested(KlyRemoteFramebuffer* remote, uint32_t windowFlags)
{
    // Bit 0 of the window flags must be set before the remote object is asked at all.
    return remote != nullptr && (windowFlags & 1u) != 0 && remote->isRequested();
}

bool Renderer::remoteFramebufferAcceptsScene(KlyRemoteFramebuffer* remote, uint32_t sceneKey)
{
    // Key 0 is refused without asking the remote framebuffer.
    if (remote == nullptr || sceneKey == 0)
        return false;
    return remote->acceptsScene(sceneKey);
}

} // namespace zorv
