#ifndef KLY_ACTION_INTERPRETER_H
#define KLY_ACTION_INTERPRETER_H

#include <stdint.h>

#include "KlyPlaceholderResolver.h"

class KlyChunkData;
class KlyCoreContext;
class KlyParameterStackImpl;

// The script interpreter of a core runtime (and of each main state-machine
// handle). Whoever runs a script takes the interpreter that the core context
// names and exchanges arguments and results on its operand stack; a script
// pushes in declared order, so callees take the last argument first.
//
// Operations in table order: destructor, resolvePlaceholder, execute from
// memory, execute from chunk data, operandStack, environmentStack.
class KlyActionInterpreter : public KlyPlaceholderResolver
{
public:
    ~KlyActionInterpreter() override {}
    // resolvePlaceholder (from KlyPlaceholderResolver) comes next.
    // Runs `length` bytes of byte code at `code` synchronously on the calling
    // thread with the given resolver and core context. False only when the
    // execution was refused by the nesting limit or cut off by a refused
    // nested execution; a failing operation still gives true.
    virtual bool execute(uint8_t const* code, uint32_t length, KlyPlaceholderResolver* resolver,
                         KlyCoreContext* context) = 0;
    // Runs the byte code held in `data` from `startOffset` to its end.
    virtual void execute(KlyChunkData const& data, uint32_t startOffset, KlyPlaceholderResolver* resolver,
                         KlyCoreContext* context) = 0;
    // Not framed: values a script leaves here stay for the caller.
    virtual KlyParameterStackImpl& operandStack() = 0;
    // Gets a frame of its own for each execution.
    virtual KlyParameterStackImpl& environmentStack() = 0;
};

#endif
