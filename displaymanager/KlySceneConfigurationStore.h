#ifndef KLY_SCENE_CONFIGURATION_STORE_H
#define KLY_SCENE_CONFIGURATION_STORE_H

#include <stdint.h>

#include "KlySceneConfigurationMap.h"
#include "messenger/KlyMessenger.h"

// Stores one scene configuration message in the map: parameter 0 the scene
// name, parameter 1 the key (both pointers), parameter 2 the value, read as
// a pointer to text (511), an Int32 (512) or a UInt8 (513). Names, keys and
// texts are copied. When a parameter cannot be read, or the id is none of
// the three, nothing is stored, nothing is traced and the answer is false.
// A null scene name, key or text is refused the same way, with a warning on
// KLY_DisplayManager, and makes no scene entry.
bool klyStoreSceneConfiguration(KlySceneConfigurationMap& map, KlyMessenger& messenger, KlyMsgHandle message, uint32_t messageId);

#endif
