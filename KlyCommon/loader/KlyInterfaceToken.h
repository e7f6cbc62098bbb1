#ifndef KLY_INTERFACE_TOKEN_H
#define KLY_INTERFACE_TOKEN_H

#include <stdint.h>

// The interface token: one fixed 32-bit constant that every deliverable of
// the system shares. Every plug-in answers it beside its interface version,
// and every interface id travels with it (the loader's getInterface,
// interface publications, the interface registries of core runtimes and
// resourcers). A receiver takes an interface only when id and token match,
// so objects built against another contract are never mistaken for ours.
static uint32_t const KLY_INTERFACE_TOKEN = 0x4B4C5903u;

#endif
