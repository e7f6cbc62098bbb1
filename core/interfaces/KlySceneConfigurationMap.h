#ifndef KLY_SCENE_CONFIGURATION_MAP_H
#define KLY_SCENE_CONFIGURATION_MAP_H

#include <stdint.h>
#include <string.h>
#include <new>

#include "container/KlyMap.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlyThreadPD.h"

// Per-scene settings sent by the start-up configuration (messages 511 text,
// 512 Int32, 513 UInt8), published as interface 82. The outer map holds one
// KlySceneConfiguration per scene name; each holds key -> value.
//
// Scene names, keys and text values are copied, and every value keeps its
// kind, so a value stays readable after the sender has freed its buffers and
// a reader never takes a number for a text or a text for a number. A
// replaced text stays readable until the map is destroyed, so a text handed
// out earlier never dangles. One lock (the outer map's) guards every read
// and write, since configuration messages may arrive after readers started.

class KlySceneConfiguration
{
public:
    enum Kind
    {
        KindText = 1,
        KindInt32 = 2,
        KindUInt8 = 3
    };

    explicit KlySceneConfiguration(KlyCriticalSectionPD& lock) : m_lock(lock) {}
    ~KlySceneConfiguration()
    {
        for (auto& entry : m_values)
        {
            if (entry.value().kind == KindText)
                KlyMemoryManager::freeMem(entry.value().text);
            KlyMemoryManager::freeMem(const_cast<char*>(entry.key()));
        }
        m_values.clear();
        for (char* text : m_retired)
            KlyMemoryManager::freeMem(text);
    }
    KlySceneConfiguration(KlySceneConfiguration const&) = delete;
    KlySceneConfiguration& operator=(KlySceneConfiguration const&) = delete;

    // Store a copy of key and value, replacing an earlier value of the key.
    // False (nothing changed) for a null key or text, or when memory runs out.
    bool setText(char const* key, char const* text)
    {
        if (text == nullptr)
            return false;
        char* copy = kly_mem_strdup(text);
        if (copy == nullptr)
            return false;
        Value v;
        v.kind = KindText;
        v.text = copy;
        if (!store(key, v))
        {
            KlyMemoryManager::freeMem(copy);
            return false;
        }
        return true;
    }
    bool setInt32(char const* key, int32_t value)
    {
        Value v;
        v.kind = KindInt32;
        v.number = static_cast<uint32_t>(value);
        return store(key, v);
    }
    bool setUInt8(char const* key, uint8_t value)
    {
        Value v;
        v.kind = KindUInt8;
        v.number = value;
        return store(key, v);
    }

    // The text of the key; the default when absent or not a text.
    char const* getText(char const* key, char const* defaultValue) const
    {
        Value v;
        if (!lookUp(key, v) || v.kind != KindText)
            return defaultValue;
        return v.text;
    }
    // Int32 values as they are, UInt8 values zero-extended; the default when
    // absent or a text.
    int32_t getInt32(char const* key, int32_t defaultValue) const
    {
        Value v;
        if (!lookUp(key, v) || v.kind == KindText)
            return defaultValue;
        return static_cast<int32_t>(v.number);
    }
    // The low byte of a number value; the default when absent or a text.
    uint8_t getUInt8(char const* key, uint8_t defaultValue) const
    {
        Value v;
        if (!lookUp(key, v) || v.kind == KindText)
            return defaultValue;
        return static_cast<uint8_t>(v.number & 0xFFu);
    }
    // True when the low byte of a number value is not 0.
    bool getBool(char const* key, bool defaultValue) const
    {
        Value v;
        if (!lookUp(key, v) || v.kind == KindText)
            return defaultValue;
        return (v.number & 0xFFu) != 0;
    }
    // The kind of the key's value, 0 when absent.
    unsigned getKind(char const* key) const
    {
        Value v;
        return lookUp(key, v) ? v.kind : 0u;
    }
    unsigned getCount() const
    {
        Guard guard(m_lock);
        return m_values.count();
    }

private:
    struct Value
    {
        Value() : kind(0), number(0), text(nullptr) {}
        unsigned kind;
        uint32_t number;
        char* text;
    };
    struct Guard
    {
        explicit Guard(KlyCriticalSectionPD& lock) : m_lock(lock) { m_lock.enter(); }
        ~Guard() { m_lock.leave(); }
        KlyCriticalSectionPD& m_lock;
    };

    bool lookUp(char const* key, Value& out) const
    {
        if (key == nullptr)
            return false;
        Guard guard(m_lock);
        Value const* v = m_values.find(key);
        if (v == nullptr)
            return false;
        out = *v;
        return true;
    }

    bool store(char const* key, Value const& value)
    {
        if (key == nullptr)
            return false;
        Guard guard(m_lock);
        Value* existing = m_values.find(key);
        if (existing != nullptr)
        {
            if (existing->kind == KindText && !m_retired.tryAppend(existing->text))
                return false;
            *existing = value;
            return true;
        }
        char* keyCopy = kly_mem_strdup(key);
        if (keyCopy == nullptr)
            return false;
        if (!m_values.insert(keyCopy, value))
        {
            KlyMemoryManager::freeMem(keyCopy);
            return false;
        }
        return true;
    }

    KlyCriticalSectionPD& m_lock;
    KlyMap<char const*, Value> m_values;
    // Replaced texts, freed with the map.
    kly::memory::GrowArray<char*> m_retired;
};

class KlySceneConfigurationMap
{
public:
    KlySceneConfigurationMap() {}
    ~KlySceneConfigurationMap()
    {
        for (auto& entry : m_scenes)
        {
            entry.value()->~KlySceneConfiguration();
            KlyMemoryManager::freeMem(entry.value());
            KlyMemoryManager::freeMem(const_cast<char*>(entry.key()));
        }
        m_scenes.clear();
    }
    KlySceneConfigurationMap(KlySceneConfigurationMap const&) = delete;
    KlySceneConfigurationMap& operator=(KlySceneConfigurationMap const&) = delete;

    // The scene's key map, or null. It lives as long as this map.
    KlySceneConfiguration* findScene(char const* sceneName)
    {
        if (sceneName == nullptr)
            return nullptr;
        Guard guard(m_lock);
        KlySceneConfiguration** found = m_scenes.find(sceneName);
        return found != nullptr ? *found : nullptr;
    }
    // The scene's key map, created empty when missing; null when memory runs
    // out or the name is null.
    KlySceneConfiguration* findOrCreateScene(char const* sceneName)
    {
        if (sceneName == nullptr)
            return nullptr;
        Guard guard(m_lock);
        KlySceneConfiguration** found = m_scenes.find(sceneName);
        if (found != nullptr)
            return *found;
        char* nameCopy = kly_mem_strdup(sceneName);
        void* block = KlyMemoryManager::allocMem(sizeof(KlySceneConfiguration));
        if (nameCopy == nullptr || block == nullptr)
        {
            KlyMemoryManager::freeMem(nameCopy);
            KlyMemoryManager::freeMem(block);
            return nullptr;
        }
        KlySceneConfiguration* scene = new (block) KlySceneConfiguration(m_lock);
        if (!m_scenes.insert(nameCopy, scene))
        {
            scene->~KlySceneConfiguration();
            KlyMemoryManager::freeMem(block);
            KlyMemoryManager::freeMem(nameCopy);
            return nullptr;
        }
        return scene;
    }

    bool setText(char const* sceneName, char const* key, char const* text)
    {
        KlySceneConfiguration* scene = findOrCreateScene(sceneName);
        return scene != nullptr && scene->setText(key, text);
    }
    bool setInt32(char const* sceneName, char const* key, int32_t value)
    {
        KlySceneConfiguration* scene = findOrCreateScene(sceneName);
        return scene != nullptr && scene->setInt32(key, value);
    }
    bool setUInt8(char const* sceneName, char const* key, uint8_t value)
    {
        KlySceneConfiguration* scene = findOrCreateScene(sceneName);
        return scene != nullptr && scene->setUInt8(key, value);
    }

    unsigned getSceneCount()
    {
        Guard guard(m_lock);
        return m_scenes.count();
    }

private:
    struct Guard
    {
        explicit Guard(KlyCriticalSectionPD& lock) : m_lock(lock) { m_lock.enter(); }
        ~Guard() { m_lock.leave(); }
        KlyCriticalSectionPD& m_lock;
    };

    // Recursive, shared with every scene's key map.
    KlyCriticalSectionPD m_lock;
    KlyMap<char const*, KlySceneConfiguration*> m_scenes;
};

#endif
