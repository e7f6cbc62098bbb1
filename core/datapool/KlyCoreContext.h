#ifndef KLY_CORE_CONTEXT_H
#define KLY_CORE_CONTEXT_H

#include <stdint.h>

class KlyParameterStackImpl;
class KlyInternalEventSystemImpl;
class KlyCoreContext;

// The script interpreter of a core runtime, as the datapool uses it to run
// the scripts of virtual and function-typed items.
class KlyActionInterpreter
{
public:
    // Runs one script synchronously on the calling thread; true on success.
    // arguments is the interpreter's argument record (the datapool passes an
    // empty one); context is the script context the script runs in.
    virtual bool execute(uint8_t const* byteCode, unsigned byteCount, void const* arguments,
                         KlyCoreContext* context) = 0;
    // The operand stack that carries the arguments and results of scripts.
    virtual KlyParameterStackImpl& operandStack() = 0;

protected:
    ~KlyActionInterpreter() {}
};

// One core runtime as the datapool sees it: its user id, its context word
// (the user id with the index-form bit 0x100 set), the internal event
// system on which virtual items listen to model events, and its
// interpreter.
class KlyCoreContext
{
public:
    virtual uint16_t getUserId() const = 0;
    virtual unsigned getContextWord() const = 0;
    virtual KlyInternalEventSystemImpl* getEventSystem() = 0;
    virtual KlyActionInterpreter* getActionInterpreter() = 0;

protected:
    ~KlyCoreContext() {}
};

#endif
