/*
 * Implements copying, running and disposal for the three closure kinds. Each clone is built by
 * placement new in a block the caller supplies, and a null block gives a null clone. The closure
 * with its own code runs it through the interpreter of its captured context; the others call the
 * datapool access or a native function directly.
 */
#include "KlyScriptClosures.h"

#include <new>

#include "KlyActionInterpreter.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyDatapoolAccess.h"
#include "KlyScriptCoreAccess.h"

KlyLocalClosure::KlyLocalClosure(KlyChunkData& code, KlyCoreContext* context, KlyPlaceholderResolver* resolver)
    : m_context(context), m_resolver(resolver)
{
    m_code.OccupyData(code.YieldData(), false);
}

KlyLocalClosure::KlyLocalClosure(KlyCoreContext* context, KlyPlaceholderResolver* resolver)
    : m_context(context), m_resolver(resolver)
{
}

KlyClosure* KlyLocalClosure::clone(void* block) const
{
    if (block == nullptr)
        return nullptr;
    KlyLocalClosure* copy = new (block) KlyLocalClosure(m_context, m_resolver);
    // A copy that cannot get its code runs nothing; the byte counts tell.
    copy->m_code = m_code;
    return copy;
}

void KlyLocalClosure::execute()
{
    if (m_code.GetSize() == 0)
        return;
    KlyActionInterpreter* interpreter = kly_script_interpreter(m_context);
    if (interpreter != nullptr)
        interpreter->execute(m_code, 0, m_resolver, m_context);
}

void KlyLocalClosure::release()
{
    m_code.Clear();
    // The block is freed as raw memory, with no destructor call on the closure, so the member is
    // destroyed here. Call release() exactly once and do not touch the closure afterwards.
    m_code.~KlyChunkData();
}

KlyClosure* KlyGlobalPropertyClosure::clone(void* block) const
{
    return block != nullptr ? new (block) KlyGlobalPropertyClosure(m_access, m_contextWord, m_item, m_type) : nullptr;
}

void KlyGlobalPropertyClosure::execute()
{
    if (m_access != nullptr)
        m_access->execute(m_contextWord, m_item, m_type);
}

KlyClosure* KlyForeignFunctionClosure::clone(void* block) const
{
    return block != nullptr ? new (block) KlyForeignFunctionClosure(m_target, m_implementation, m_interpreter)
                            : nullptr;
}

void KlyForeignFunctionClosure::execute()
{
    if (m_implementation != nullptr)
        m_implementation(m_target, m_interpreter->operandStack());
}
