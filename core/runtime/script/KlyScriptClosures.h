#ifndef KLY_SCRIPT_CLOSURES_H
#define KLY_SCRIPT_CLOSURES_H

#include <stddef.h>
#include <stdint.h>

#include "KlyCoreRuntime.h"
#include "container/KlyChunkData.h"
#include "params/KlyClosure.h"

class KlyActionInterpreterImpl;
class KlyCoreContext;
class KlyDatapoolAccess;
class KlyPlaceholderResolver;

// The closures that scripts make. Each lives in one closure block of
// KlyClosureBlockSize bytes from the memory manager and is held through its
// pointer (type id 53); the holder disposes of it with release() and gives
// the block back.
//
// A closure holds plain pointers to its core context, datapool access or
// interpreter and takes no reference on them: it must not outlive the core
// runtime that made it.

// Eight pointer words: the largest kind (a local closure with its code
// chain, whose chunk array keeps a cursor of its last access) fits on 32-bit
// and 64-bit targets.
static size_t const KlyClosureBlockSize = 8 * sizeof(void*);

// A piece of byte code that follows eMkClosureLocal in a script, run in its
// own environment frame with the captured resolver and core context.
class KlyLocalClosure final : public KlyClosure
{
public:
    // Takes the chunk tree of code over; code is left empty.
    KlyLocalClosure(KlyChunkData& code, KlyCoreContext* context, KlyPlaceholderResolver* resolver);
    KlyClosure* clone(void* block) const override;
    void execute() override;
    void release() override;

private:
    KlyLocalClosure(KlyCoreContext* context, KlyPlaceholderResolver* resolver);

    KlyChunkData m_code;
    KlyCoreContext* m_context;
    KlyPlaceholderResolver* m_resolver;
};

// A function-typed datapool item, executed through the datapool access.
class KlyGlobalPropertyClosure final : public KlyClosure
{
public:
    KlyGlobalPropertyClosure(KlyDatapoolAccess* access, uint16_t contextWord, uint32_t item, uint32_t type)
        : m_access(access), m_contextWord(contextWord), m_item(item), m_type(type)
    {
    }
    KlyClosure* clone(void* block) const override;
    void execute() override;
    void release() override {}

private:
    KlyDatapoolAccess* m_access;
    uint16_t m_contextWord;
    uint32_t m_item;
    uint32_t m_type;
};

// A native function (user action), called with its target object and the
// interpreter's operand stack.
class KlyForeignFunctionClosure final : public KlyClosure
{
public:
    KlyForeignFunctionClosure(void* target, KlyUserActionFunction implementation,
                              KlyActionInterpreterImpl* interpreter)
        : m_target(target), m_implementation(implementation), m_interpreter(interpreter)
    {
    }
    KlyClosure* clone(void* block) const override;
    void execute() override;
    void release() override {}

private:
    void* m_target;
    KlyUserActionFunction m_implementation;
    KlyActionInterpreterImpl* m_interpreter;
};

static_assert(sizeof(KlyLocalClosure) <= KlyClosureBlockSize, "local closure fits the closure block");
static_assert(sizeof(KlyGlobalPropertyClosure) <= KlyClosureBlockSize, "global-property closure fits the block");
static_assert(sizeof(KlyForeignFunctionClosure) <= KlyClosureBlockSize, "foreign-function closure fits the block");

#endif
