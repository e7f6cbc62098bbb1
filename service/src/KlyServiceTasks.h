#ifndef KLY_SERVICE_TASKS_H
#define KLY_SERVICE_TASKS_H

#include <stdint.h>

#include <new>

#include "KlyTask.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyMemoryObjects.h"

class KlyMessenger;

namespace kly {
namespace service {

// A task of kind 4 owned by an object: execute() calls one of its member
// functions. The owner cancels it before it goes.
template <typename O>
class MemberTask : public kly::Task
{
public:
    typedef void (O::*Method)();
    MemberTask(O& object, Method method) : m_object(object), m_method(method) {}
    void execute() override { (m_object.*m_method)(); }
    unsigned kind() const override { return 4; }

private:
    O& m_object;
    Method m_method;
};

// Objects of the service code on memory-manager blocks: null when there is
// no memory; destroy takes null.
using kly::memory::destroy;
using kly::memory::make;

// Publishes a message without parameters (nothing without a messenger).
void publishMessage(KlyMessenger* messenger, uint32_t id);

} // namespace service
} // namespace kly

#endif
