/*
 * Defines the event interface's one non-pure virtual member.
 */
#include "events/KlyEvent.h"

// Every implementation's destructor calls this body, even though empty.
KlyEventSystem::~KlyEventSystem() {}
