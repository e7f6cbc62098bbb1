/*
 * Runs byte-coded scripts held in memory or in chunk data. Both execute overloads wrap the code in
 * a stream and pass it to executeImpl, which pushes an environment frame, fills a
 * KlyExecutionFrame and enters run() for the concrete stream type. run() fetches an opcode,
 * charges the instruction budget and dispatches, until the stream ends or a stop flag is raised. A
 * script started from within an operation shares the operand stack, the scratch buffers, the
 * budget and the two stop flags m_abort and m_budgetExhausted with the script around it. Errors
 * are reported with a source location when the frame has a debug id.
 */
#include "KlyActionInterpreterImpl.h"

#include "KlyCodeStream.h"
#include "KlyEventResourceMgr.h"
#include "KlyOpcodes.h"
#include "KlyScriptCoreAccess.h"
#include "KlyScriptOpsInline.h"
#include "KlyScriptTrace.h"
#include "io/KlyByteReader.h"
#include "report/KlyReport.h"
#include "types/KlyTypeManager.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

char const* const kRecursionText =
    "Possible endless recursion caused abort of script execution. This can lead to memory leaks.";
char const* const kBudgetText =
    "Instruction budget exhausted: possible endless loop caused abort of script execution.";

// The level is checked before the string is built, so a disabled channel costs no text conversion.
void traceText(kly::tracing::TraceChannel& channel, unsigned level, char const* text)
{
    if (!channel.isEnabled(level))
        return;
    String line;
    line.appendUTF8(text);
    TraceServer::trace(channel, level, line);
}

void traceCount(char const* text, unsigned count)
{
    if (!KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
        return;
    String line;
    line.appendUTF8(text);
    line.append(count);
    TraceServer::trace(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug, line);
}

// executeImpl sends phase 1 on entry and phase 0 when the script is done.
void profile(unsigned phase, uint16_t userId)
{
    if (!KLYPRF_ScriptExecution.isEnabled(kly::tracing::TraceLevelProfiling))
        return;
    kly::tracing::TraceData data;
    data.setKind(1);
    data.append(phase);
    data.append(userId);
    TraceServer::trace(KLYPRF_ScriptExecution, kly::tracing::TraceLevelProfiling, data);
}

// Does not check the channel itself; run() does so before calling, to keep the untraced loop
// short.
void traceOperation(uint32_t position, unsigned opcode)
{
    String line;
    line.append(static_cast<unsigned>(position));
    line.appendUTF8(": ");
    line.appendUTF8(opcodeName(opcode));
    TraceServer::trace(KLY_ActionInterpreter_Trace, kly::tracing::TraceLevelDebug, line);
}

// Searches a position table (u32 count, then {position, line, column}
// entries) for the wanted position. A table whose count announces more
// entries than the record holds counts as absent.
bool findPosition(uint8_t const* record, uint32_t recordLength, uint32_t wanted, uint32_t& line, uint32_t& column)
{
    kly::utils::io::ByteReader reader(record, recordLength);
    uint32_t count = 0;
    // An entry is three u32 values, 12 bytes. Once the count is known to fit, the reads in the
    // loop stay inside the record, which is why their results are not looked at.
    if (!reader.readU32(count) || !reader.fits(count, 12))
        return false;
    uint32_t position = 0;
    line = 0;
    column = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Tests the entry read in the pass before. With entries at positions 5 and 9 and 9 wanted,
        // the passes compare 0 and 5, and the entry for 9 is compared after the loop. A wanted
        // position of 0 matches at once, with line and column 0.
        if (position == wanted)
            return true;
        reader.readU32(position);
        reader.readU32(line);
        reader.readU32(column);
    }
    return position == wanted;
}

} // namespace

// The operand stack and the environment are built from m_typeManager, so the class must declare
// that member before them: members are initialised in declaration order. The context must supply a
// type manager, as the pointer is dereferenced unchecked.
KlyActionInterpreterImpl::KlyActionInterpreterImpl(KlyCoreContext& context)
    : m_typeManager(*kly_script_typeManager(context)),
      m_operands(m_typeManager),
      m_environment(m_typeManager),
      m_abort(false),
      m_budgetExhausted(false),
      m_depth(0),
      m_budgetLimit(DefaultInstructionBudget),
      m_budgetLeft(0)
{
    m_typeManager.setResourceManager("event", &kly_script_eventResourceMgr());
}

KlyActionInterpreterImpl::~KlyActionInterpreterImpl()
{
    m_scratchString.clear();
    m_scratchString2.clear();
    m_scratchData.Clear();
    m_scratchData2.Clear();
}

bool KlyActionInterpreterImpl::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    (void)id;
    (void)stack;
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("KLY_ActionInterpreter");
    report.text.appendUTF8("KlyActionInterpreter::resolvePlaceholder not yet implemented!");
    return false;
}

// Runs code in memory and answers whether it ran without being refused or cut short. The true
// passed on must go with a KlyMemoryCodeStream, because executeImpl casts the stream by that flag.
bool KlyActionInterpreterImpl::execute(uint8_t const* code, uint32_t length, KlyPlaceholderResolver* resolver,
                                       KlyCoreContext* context)
{
    KlyMemoryCodeStream stream(code, length);
    return executeImpl(stream, true, resolver, context);
}

// Runs code from chunk data, starting at startOffset. The outcome is not passed on to the caller;
// errors show up in reports and traces.
void KlyActionInterpreterImpl::execute(KlyChunkData const& data, uint32_t startOffset,
                                       KlyPlaceholderResolver* resolver, KlyCoreContext* context)
{
    KlyChunkCodeStream stream(data, startOffset);
    executeImpl(stream, false, resolver, context);
}

// Lets a caller charge one further operation without going back to run(). True means one unit is
// already taken from the budget. False takes nothing and leaves the work to the loop: reporting an
// empty budget, handling a stop flag or tracing the operation.
bool KlyActionInterpreterImpl::takeNextOperation()
{
    if (m_budgetLeft == 0 || m_abort || m_budgetExhausted ||
        KLY_ActionInterpreter_Trace.isEnabled(kly::tracing::TraceLevelDebug))
        return false;
    --m_budgetLeft;
    return true;
}

// After each operation: a refused nested execution or an exhausted budget
// ends this script with its report. Answers false when the loop must stop.
bool KlyActionInterpreterImpl::afterOperation(KlyExecutionFrame& frame, bool& result)
{
    if (m_abort)
    {
        // Cleared here so that just the script that tried to nest too deeply ends. Were it left
        // set, executeImpl would refuse every later script and the enclosing scripts would end as
        // well.
        m_abort = false;
        frame.stream->abort();
        reportScriptError(kRecursionText, &frame);
        if (KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
        {
            String line;
            line.appendUTF8("[KlyActionInterpreter::executeImpl] ");
            line.appendUTF8(kRecursionText);
            TraceServer::trace(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug, line);
        }
        result = false;
        return false;
    }
    // Unlike m_abort this flag stays set, so each enclosing run() ends in turn after its current
    // operation; the outermost executeImpl clears it.
    if (m_budgetExhausted)
    {
        // Reported once, by the execution that ran out; the ones further out
        // only end.
        frame.stream->abort();
        result = false;
        return false;
    }
    return true;
}

// The opcode fetch: false at the end of the code.
inline bool fetchOpcode(KlyMemoryCodeStream& stream, uint8_t& opcode)
{
    return stream.fetchOpcode(opcode);
}
// The overload is picked at compile time from the stream type of run(). Asking hasMore first means
// that no read is tried at the end of the code.
inline bool fetchOpcode(KlyChunkCodeStream& stream, uint8_t& opcode)
{
    return stream.hasMore() && stream.readU8(opcode);
}

// Runs one operation. Code in memory runs the most frequent operations in
// place (the same bodies as the table's), everything else through the table.
inline void dispatch(KlyMemoryCodeStream&, KlyScriptOperation const* table, uint8_t opcode, KlyExecutionFrame& frame)
{
    // Code from chunks takes the table for every opcode, so a case here that differed from its
    // table entry would make the same script behave differently depending on where it is stored.
    switch (opcode)
    {
    case ePushInteger:
        klyscript::opPushInteger(&frame);
        break;
    case eEnvReadIntegerI32:
        klyscript::opEnvRead<KLY_TYPE_INT32, 4>(&frame);
        break;
    case eEnvWriteIntegerI32:
        klyscript::opEnvWrite<KLY_TYPE_INT32, 4>(&frame);
        break;
    case eAddI32:
        klyscript::opAddI32(&frame);
        break;
    case eLessThanI32:
        klyscript::opLessThanI32(&frame);
        break;
    case eJump:
        klyscript::opJump(&frame);
        break;
    case eCondNJump:
        klyscript::opCondNJump(&frame);
        break;
    default:
        // The index is not checked here; run() lets only opcodes below eNumOperations through.
        table[opcode](&frame);
        break;
    }
}
inline void dispatch(KlyChunkCodeStream&, KlyScriptOperation const* table, uint8_t opcode, KlyExecutionFrame& frame)
{
    table[opcode](&frame);
}

// The interpreter loop, instantiated per stream type. It sets result to false for a refused nested
// script or an exhausted budget only; a failed operation ends the script by aborting the stream
// and leaves result as it is.
template <typename Stream>
void KlyActionInterpreterImpl::run(Stream& stream, KlyExecutionFrame& frame, bool& result)
{
    KlyScriptOperation const* table = kly_script_operations();
    for (;;)
    {
        uint8_t opcode = 0;
        if (!fetchOpcode(stream, opcode))
            return;
        // Checked after the fetch, so a script that ends exactly on its last unit is no error.
        // With 3 units left, three operations run and the end of the code is met before this test;
        // a fourth opcode would be fetched and then stopped here.
        if (m_budgetLeft == 0)
        {
            m_budgetExhausted = true;
            stream.abort();
            reportScriptError(kBudgetText, &frame);
            traceText(KLY_ActionInterpreter, kly::tracing::TraceLevelError, kBudgetText);
            result = false;
            return;
        }
        --m_budgetLeft;
        // The opcode's own position: the fetch took its one byte.
        if (KLY_ActionInterpreter_Trace.isEnabled(kly::tracing::TraceLevelDebug))
            traceOperation(stream.position() - 1, opcode);
        // The opcode is any byte value, so it has to be checked before it indexes the table.
        if (opcode < eNumOperations)
            dispatch(stream, table, opcode, frame);
        else
            failOperation(&frame, false, "InvalidOpcode", "Failed to execute unknown opcode.");
        // Either flag can have been raised by a script that the operation started, so both are
        // looked at after each operation.
        if ((m_abort || m_budgetExhausted) && !afterOperation(frame, result))
            return;
    }
}

// Sets up and runs one script, at top level or nested. On every path that pushed an environment
// frame, the frame is popped and the depth restored before returning.
bool KlyActionInterpreterImpl::executeImpl(KlyCodeStream& stream, bool memoryStream,
                                           KlyPlaceholderResolver* resolver, KlyCoreContext* context)
{
    uint16_t userId = kly_script_userId(context);
    profile(1, userId);
    // A stop raised by a nested script is still waiting for the enclosing run() to handle it.
    // Until then no further script starts, even if the same operation asks for several.
    if (m_abort || m_budgetExhausted)
        return false;
    // Refuses once MaxNesting environment frames are stashed; with one fewer the script still
    // runs. The flag stays set on return, so that afterOperation of the calling script reports the
    // refusal.
    m_abort = m_environment.StashCount() > MaxNesting - 1;
    if (m_abort)
        return false;

    if (KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
    {
        traceText(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug,
                  "[KlyActionInterpreter::execute] --- executing");
        if (m_environment.GetLength() != 0)
            traceText(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug,
                      "[KlyActionInterpreter::execute] Recursive call detected. Storing environment.");
    }

    // Only the outermost script refills the budget. If the limit were 1000 and the outer script
    // had used 300, a nested one would start with 700, so endless recursion or loops through
    // nested scripts cannot renew it.
    bool topLevel = m_depth == 0;
    if (topLevel)
        m_budgetLeft = m_budgetLimit;
    bool result = true;
    // Gives the script an environment of its own. If this fails nothing was pushed, so the pop and
    // the depth count belong to the other branch alone.
    if (!m_environment.StashPush())
    {
        traceText(KLY_ActionInterpreter, kly::tracing::TraceLevelError,
                  "[KlyActionInterpreter::executeImpl] no memory for the environment frame: script skipped");
        result = false;
    }
    else
    {
        ++m_depth;
        KlyExecutionFrame frame;
        frame.interpreter = this;
        frame.resolver = resolver;
        frame.datapoolAccess = kly_script_datapoolAccess(context);
        frame.coreContext = context;
        frame.stream = &stream;
        frame.contextWord = kly_script_contextWord(context);
        frame.eventSystem = kly_script_eventSystem(context);
        frame.scratchString = &m_scratchString;
        frame.scratchString2 = &m_scratchString2;
        frame.scratchData = &m_scratchData;
        frame.scratchData2 = &m_scratchData2;
        // Zero stands for no debug information: reportScriptError then skips the lookup.
        frame.debugId = 0;
        // Null for chunk code, so an operation can tell from the frame which kind of stream it
        // runs on.
        frame.memoryStream = memoryStream ? static_cast<KlyMemoryCodeStream*>(&stream) : nullptr;
        traceCount("[KlyActionInterpreter::executeImpl]  stack: ", m_operands.GetLength());

        if (memoryStream)
            run(static_cast<KlyMemoryCodeStream&>(stream), frame, result);
        else
            run(static_cast<KlyChunkCodeStream&>(stream), frame, result);

        // Together with the trace before the run this shows whether the script left values on the
        // operand stack, which is not stashed like the environment.
        traceCount("[KlyActionInterpreter::executeImpl]  end      stack: ", m_operands.GetLength());
        m_environment.StashPop();
        --m_depth;
    }
    // Cleared only after all nested scripts have ended. Any earlier, an enclosing script would
    // carry on with an empty budget and report it a second time.
    if (topLevel)
        m_budgetExhausted = false;
    traceText(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug,
              "[KlyActionInterpreter::executeImpl] --- done executing");
    profile(0, userId);
    return result;
}

// Reports a failed operation and stops its script. Aborting the stream is the only stop signal
// run() gets from here, as neither flag nor result is touched; enclosing scripts are not stopped
// by it.
void KlyActionInterpreterImpl::operationFailed(KlyExecutionFrame* frame, char const* name, char const* message)
{
    if (KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
    {
        String line;
        line.appendUTF8(name);
        line.appendUTF8(" failed");
        TraceServer::trace(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug, line);
    }
    reportScriptError(message, frame);
    frame->stream->abort();
}

// Builds the error report for the stream's current position, not the opcode's own position that
// run() traces. The frame and its stream must be valid; debug records are optional, and without
// them the message goes out with no location.
void KlyActionInterpreterImpl::reportScriptError(char const* message, KlyExecutionFrame* frame)
{
    uint32_t position = frame->stream->position();
    bool found = false;
    bool located = false;
    uint32_t line = 0;
    uint32_t column = 0;
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    if (frame->debugId != 0)
    {
        uint8_t const* record = nullptr;
        uint32_t length = 0;
        if (kly_script_debugRecord(frame->coreContext, frame->debugId, 2, 4, record, length))
            found = findPosition(record, length, position, line, column);
        if (kly_script_debugRecord(frame->coreContext, frame->debugId, 1, 8, record, length))
        {
            kly::utils::io::ByteReader reader(record, length);
            // Both words must be readable, otherwise the report falls back to the line and column
            // from the position table.
            located = reader.readU32(word0) && reader.readU32(word1);
        }
    }
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("KlyScript");
    // The two words take precedence over the table: when both were found, line and column are left
    // out of the text.
    if (located)
    {
        report.location.append(static_cast<unsigned>(word0));
        report.number = static_cast<int32_t>(word1);
    }
    else if (found)
    {
        report.text.append(static_cast<unsigned>(line));
        report.text.appendUTF8(" : ");
        report.text.append(static_cast<unsigned>(column));
        report.text.appendUTF8(" ");
    }
    report.text.appendUTF8(message);
}
