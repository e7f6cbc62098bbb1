#ifndef KLY_SCRIPT_CORE_ACCESS_H
#define KLY_SCRIPT_CORE_ACCESS_H

#include <stdint.h>

#include "KlyCoreRuntime.h"

class KlyActionInterpreter;
class KlyCoreContext;
class KlyDatapoolAccess;
class KlyInternalEventSystemImpl;
class KlyTypeManager;

// What the interpreter and its operations take from a core context. Every
// function accepts a null context and then answers nothing (0, null, false).

KlyTypeManager* kly_script_typeManager(KlyCoreContext& context);
uint16_t kly_script_userId(KlyCoreContext const* context);
// The core's communication context in the datapool (user id | 0x100).
uint16_t kly_script_contextWord(KlyCoreContext const* context);
KlyDatapoolAccess* kly_script_datapoolAccess(KlyCoreContext const* context);
KlyInternalEventSystemImpl* kly_script_eventSystem(KlyCoreContext const* context);
KlyActionInterpreter* kly_script_interpreter(KlyCoreContext const* context);

// The data of the first record of that kind for the debug id in the model's
// debug database, read at the alignment; length is the record's byte count
// from data on. False when there is no database, id or record.
bool kly_script_debugRecord(KlyCoreContext const* context, uint32_t debugId, unsigned kind, unsigned alignment,
                            uint8_t const*& data, uint32_t& length);

// The user action registered under the function id (both members null when
// none) and the name of the model's function (null when the model has no
// descriptor for the id).
void kly_script_findUserAction(KlyCoreContext const* context, uint32_t id, KlyActionRecord& record,
                               char const*& name);

#endif
