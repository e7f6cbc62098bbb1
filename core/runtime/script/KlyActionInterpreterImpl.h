#ifndef KLY_ACTION_INTERPRETER_IMPL_H
#define KLY_ACTION_INTERPRETER_IMPL_H

#include <stdint.h>

#include "KlyActionInterpreter.h"
#include "KlyExecutionFrame.h"
#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"

class KlyCodeStream;
class KlyTypeManager;

// The byte-code interpreter of a core runtime: runs the model's scripts
// against its operand stack and a framed environment stack.
//
// Executions nest (a script executes a closure, reads a virtual property):
// at most 21 are active at once; the 22nd is refused and the one that started
// it stops with the endless-recursion report. All executions started from one
// top-level execution share one instruction budget; a script that exhausts it
// is stopped with a report and every active execution ends, answering false.
//
// Entered only on the work-loop thread of the core runtime that owns it.
class KlyActionInterpreterImpl : public KlyActionInterpreter
{
public:
    // Instructions one top-level execution may run, nested ones included.
    static uint32_t const DefaultInstructionBudget = 50000000u;
    // Active executions allowed at once.
    static unsigned const MaxNesting = 21;

    // Builds both stacks over the context's type manager (the context must
    // name one) and binds the event resource manager to the type "event".
    explicit KlyActionInterpreterImpl(KlyCoreContext& context);
    ~KlyActionInterpreterImpl() override;
    KlyActionInterpreterImpl(KlyActionInterpreterImpl const&) = delete;
    KlyActionInterpreterImpl& operator=(KlyActionInterpreterImpl const&) = delete;

    // Always false, with an error report: the interpreter has no
    // placeholders of its own.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;
    bool execute(uint8_t const* code, uint32_t length, KlyPlaceholderResolver* resolver,
                 KlyCoreContext* context) override;
    void execute(KlyChunkData const& data, uint32_t startOffset, KlyPlaceholderResolver* resolver,
                 KlyCoreContext* context) override;
    KlyParameterStackImpl& operandStack() final { return m_operands; }
    KlyParameterStackImpl& environmentStack() final { return m_environment; }

    KlyTypeManager& typeManager() { return m_typeManager; }

    // Lowers or raises the budget of later top-level executions (tests and
    // tools that run very long scripts).
    void setInstructionBudget(uint32_t budget) { m_budgetLimit = budget; }

    // An operation that also carries out the operation after it (an eventId
    // pushed for the event creation that follows) takes that one's place in
    // the budget here. False, with nothing taken, when the loop would not
    // simply run it: the budget exhausted, an abort pending, or the
    // operation trace on (which shows every operation).
    bool takeNextOperation();

    // The common end of every operation: nothing when ok; otherwise the
    // trace "<name> failed", the script error report of message and the end
    // of the script.
    static void failOperation(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
    {
        if (!ok)
            operationFailed(frame, name, message);
    }
    static void operationFailed(KlyExecutionFrame* frame, char const* name, char const* message);
    // The script error report (sender "KlyScript"), located through the
    // model's debug database by the frame's debug id and the stream position.
    static void reportScriptError(char const* message, KlyExecutionFrame* frame);

private:
    bool executeImpl(KlyCodeStream& stream, bool memoryStream, KlyPlaceholderResolver* resolver,
                     KlyCoreContext* context);
    template <typename Stream>
    void run(Stream& stream, KlyExecutionFrame& frame, bool& result);
    bool afterOperation(KlyExecutionFrame& frame, bool& result);

    KlyTypeManager& m_typeManager;
    KlyParameterStackImpl m_operands;
    KlyParameterStackImpl m_environment;
    kly::container::String m_scratchString;
    kly::container::String m_scratchString2;
    KlyChunkData m_scratchData;
    KlyChunkData m_scratchData2;
    bool m_abort;
    // Budget state of the running top-level execution.
    bool m_budgetExhausted;
    unsigned m_depth;
    uint32_t m_budgetLimit;
    uint32_t m_budgetLeft;
};

#endif
