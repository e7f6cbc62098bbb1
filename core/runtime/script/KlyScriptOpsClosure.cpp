// Foreign-function closures and the execution of closures.
#include <new>

#include "KlyScriptClosures.h"
#include "KlyScriptCoreAccess.h"
#include "KlyScriptOperations.h"
#include "KlyScriptTrace.h"
#include "container/KlyString.h"
#include "report/KlyReport.h"

using namespace klyscript;
using kly::container::String;

// Makes closures over native functions and runs closures taken from the operand stack. The making
// handler looks up an action by the id in the code, builds the closure in a block from
// allocClosureBlock and pushes its pointer, which from then on belongs to the stack entry. The
// executing handler works through the KlyClosure interface, so it runs other closure kinds as
// well.
void kly_op_eMkClosureForeignFunction(KlyExecutionFrame* frame)
{
    uint32_t id = 0;
    if (!codeU32(frame, id))
    {
        KlyActionInterpreterImpl::failOperation(frame, false, "MkClosureForeignFunction",
                                                "Failed to read function id.");
        return;
    }
    KlyActionRecord record;
    char const* name = nullptr;
    kly_script_findUserAction(frame->coreContext, id, record, name);
    bool ok = false;
    if (record.implementation != nullptr)
    {
        if (KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
        {
            String line;
            line.appendUTF8("MkClosureForeignFunction: ");
            if (name != nullptr)
            {
                line.appendUTF8("'");
                line.appendUTF8(name);
                line.appendUTF8("'");
            }
            else
            {
                line.append(static_cast<unsigned>(id));
            }
            kly::tracing::TraceServer::trace(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug, line);
        }
        // A null block leaves ok false, and so does a refused push; in that last case nobody else
        // holds the closure, so it is destroyed here.
        void* block = allocClosureBlock();
        if (block != nullptr)
        {
            KlyClosure* closure =
                new (block) KlyForeignFunctionClosure(record.target, record.implementation, frame->interpreter);
            ok = pushObject(operands(frame), KLY_TYPE_CLOSURE, &closure);
            if (!ok)
                destroyClosure(closure);
        }
    }
    if (ok)
        return;
    {
        // The inner scope ends the report's lifetime before the stream is aborted. Without a name
        // the id is printed, as in '42'.
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("KLY_ActionInterpreter");
        report.text.appendUTF8("user action not found: '");
        if (name != nullptr)
            report.text.appendUTF8(name);
        else
            report.text.append(static_cast<unsigned>(id));
        report.text.appendUTF8("'");
    }
    frame->stream->abort();
}

void kly_op_eExecuteClosure(KlyExecutionFrame* frame)
{
    KlyClosure* closure = nullptr;
    bool ok = popObject(operands(frame), KLY_TYPE_CLOSURE, &closure) && closure != nullptr;
    if (ok)
        closure->execute();
    // The pop handed the closure to this handler, so it is destroyed once it has run; a null
    // pointer is ignored.
    destroyClosure(closure);
    KlyActionInterpreterImpl::failOperation(frame, ok, "ExecuteClosure", "Failed to execute closure.");
}
