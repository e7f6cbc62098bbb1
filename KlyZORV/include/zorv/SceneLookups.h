#ifndef ZORV_SCENE_LOOKUPS_H
#define ZORV_SCENE_LOOKUPS_H

#include <stdint.h>

class KlyRemoteFramebuffer;
class KlySceneConfiguration;

namespace zorv {

// Typed look-ups in one scene's configuration. Every value keeps its kind,
// so a number is never read as a text nor a text as a number.
class StringMap
{
public:
    explicit StringMap(KlySceneConfiguration const* scene) : m_scene(scene) {}
    // The stored word: a text's pointer, a number's value; 0 when absent.
    uintptr_t find(char const* key) const;
    // A number value; the default when absent or a text.
    int32_t get(char const* key, int32_t defaultValue) const;
    // Whether the low byte of a number value is set; the default when
    // absent or a text.
    bool getBool(char const* key, bool defaultValue) const;
    // A text value; the default when absent or a number.
    char const* getText(char const* key, char const* defaultValue) const;

private:
    KlySceneConfiguration const* m_scene;
};

// The per-frame decisions about the remote frame buffer.
struct Renderer
{
    // A remote frame buffer exists, a viewer asks for frames and the window
    // flags allow it (bit 0, enableRemoteFramebuffer).
    static bool isRemoteFramebufferRequested(KlyRemoteFramebuffer* remote, uint32_t windowFlags);
    // False without a remote frame buffer or for scene key 0; else whether
    // the viewer wants the scene's description.
    static bool remoteFramebufferAcceptsScene(KlyRemoteFramebuffer* remote, uint32_t sceneKey);
};

} // namespace zorv

#endif
