#ifndef KLY_STATE_MACHINE_CONFIGURATION_H
#define KLY_STATE_MACHINE_CONFIGURATION_H

#include <stdint.h>

#include "KlySceneConfigurationMap.h"

// The scene configuration map's entry under a state machine's name (the
// state-machine set reads its key "context"), or none.
inline KlySceneConfiguration* findStateMachineConfiguration(KlySceneConfigurationMap* map, char const* name)
{
    return map != nullptr && name != nullptr ? map->findScene(name) : nullptr;
}

// The number stored under the key in the entry, or the default when the
// entry or the key is absent (or holds a text).
inline int32_t getConfigurationValue(KlySceneConfiguration const* entry, char const* key, int32_t defaultValue)
{
    return entry != nullptr && key != nullptr ? entry->getInt32(key, defaultValue) : defaultValue;
}

#endif
