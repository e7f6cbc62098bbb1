#ifndef KLY_SERVICE_MAPPER_H
#define KLY_SERVICE_MAPPER_H

#include <stdint.h>

#include "util/KlyFunctor.h"

class KlySocketServicePD;
class KlyWorkLoop;

// Called with each accepted socket whose 4-byte service id has the handler,
// on the mapper's work loop. The socket is bound to the work loop of its
// service already; the service reads and writes it and hands it back with
// KlyServiceMapper::release when done (it never frees it).
typedef KlyFunctor1<void, KlySocketServicePD*> KlyServiceHandler;

// The TCP server of the service port (interface 55): a client sends a 4-byte
// big-endian service id first and is then served by the handler registered
// for that id.
//
// Operations in table order.
class KlyServiceMapper
{
public:
    // Stores a copy of the handler for the id, replacing an earlier one.
    virtual void registerHandler(uint32_t id, KlyServiceHandler const& handler) = 0;
    // Removes the id's handler; sockets handed out stay with their service.
    // Returns once no call of the handler runs (at once when called from a
    // handler call); a socket that arrives for the id afterwards is closed.
    virtual void unregisterHandler(uint32_t id) = 0;
    // A service hands a socket back: it is closed and freed. Nothing for a
    // socket the mapper does not hold.
    virtual void release(KlySocketServicePD* socket) = 0;
    // The work loop given at construction (the main one).
    virtual KlyWorkLoop* workLoop() = 0;
    // The smallest id from KLY_SID_FIRST_DYNAMIC up without a handler;
    // 0xFFFFFFFF when there is none. Reserves nothing.
    virtual uint32_t allocateId() = 0;
    // Registers the handler under the id that allocateId gives (unless none).
    virtual void registerHandlerWithNewId(KlyServiceHandler const& handler) = 0;
    virtual ~KlyServiceMapper() {}
};

#endif
