// Environment operations: locals of the running script between the operand
// stack and the current environment frame, and local closures.
//
// Arguments lie on the operand stack, from the top down: type id, size,
// index, value. Each operation stops at its first failing step; what it had
// popped stays popped.
#include <new>

#include "KlyScriptClosures.h"
#include "KlyScriptOpsInline.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyType.h"

using namespace klyscript;
using kly::container::String;

namespace {

// Moves values between two stacks, the operand stack and the current environment frame, whose
// locals are reached by index. Push takes the top operand into the environment, pop drops the
// environment's top value without handing it to the operands, read puts a local onto the operand
// stack and write stores an operand into a local. Numbers and other plain values pass through an
// 8-byte buffer, strings and data through scratch objects of the frame that are emptied
// afterwards, and handles through a local handle. Closures are owned heap blocks, so their
// operations settle on each path who must destroy or free them.
inline void fail(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

// --- Values of a fixed or code-given type -----------------------------------

inline bool valuePush(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    // Holds at most 8 bytes, which the size given by the caller must respect: 1 or 4 for the fixed
    // kinds, a checked size for Other, and the width from uintPtrWidth for pointers.
    uint64_t buffer = 0;
    // Types and sizes accepted by fastNumber use the number calls on both stacks; the rest go
    // through popValue and pushValue. In both cases a refused environment push loses the value,
    // because it has already left the operand stack.
    if (fastNumber(type, size))
        return operands(frame).Number_Pop(type, size, buffer) && environment(frame).Number_Push(type, size, buffer);
    return popValue(operands(frame), type, &buffer, size) && pushValue(environment(frame), type, &buffer, size);
}

// Ends the life of a local: the value is removed from the environment into a buffer that nobody
// reads, and the operand stack is not involved.
inline bool valuePop(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint64_t buffer = 0;
    if (fastNumber(type, size))
        return environment(frame).Number_Pop(type, size, buffer);
    return popValue(environment(frame), type, &buffer, size);
}

// --- Strings and data through the scratch objects ---------------------------

template <typename Object>
inline bool objectPush(KlyExecutionFrame* frame, unsigned type, Object& scratch)
{
    // The scratch object is only a carrier between the two stacks. Clearing it outside the &&
    // chain covers the case where the pop worked and the push did not.
    bool ok = popObject(operands(frame), type, &scratch) && pushScratch(environment(frame), type, scratch);
    scratch.clear();
    return ok;
}

// The popped object lands in the scratch object just to be discarded by the clear that follows.
template <typename Object>
inline bool objectPop(KlyExecutionFrame* frame, unsigned type, Object& scratch)
{
    bool ok = popObject(environment(frame), type, &scratch);
    scratch.clear();
    return ok;
}

template <typename Object>
inline bool objectRead(KlyExecutionFrame* frame, unsigned type, Object& scratch)
{
    uint32_t index = 0;
    Stack& s = operands(frame);
    // The result goes onto the same stack the index came from and so takes its place: operands
    // ending in 3 afterwards end in the value of local 3.
    bool ok = popU32(s, index) && readObject(environment(frame), index, type, &scratch) &&
              pushScratch(s, type, scratch);
    scratch.clear();
    return ok;
}

template <typename Object>
inline bool objectWrite(KlyExecutionFrame* frame, unsigned type, Object& scratch)
{
    uint32_t index = 0;
    Stack& s = operands(frame);
    // The index lies above the value. With "abc" and then 2 pushed, 2 is popped first, then "abc",
    // and local 2 is written. An index the environment refuses is noticed only after the value has
    // been popped.
    bool ok = popU32(s, index) && popObject(s, type, &scratch) && writeObject(environment(frame), index, type, &scratch);
    scratch.clear();
    return ok;
}

// Compares the id directly, without resolving typedefs, so a type id defined on top of one of
// these two is refused.
inline bool dataType(uint32_t type)
{
    return type == KLY_TYPE_DATA || type == KLY_TYPE_EVENT_ID;
}

// Frame for the four data operations: it reads the type id from the code, not from the stack,
// admits the two data types, and lends the step the frame's scratch data object. The step needs no
// clean-up of its own.
template <typename Step>
inline void dataOp(KlyExecutionFrame* frame, Step step, char const* name, char const* message)
{
    uint32_t type = 0;
    bool ok = codeU32(frame, type) && dataType(type) && step(frame, type, *frame->scratchData);
    // Runs even if the type was refused and the step never ran. The event operations use the same
    // object, so data left here would outlive this operation.
    frame->scratchData->Clear();
    fail(frame, ok, name, message);
}

// Frame for the pointer operations. The type id comes from the code and the width is worked out
// from it, so the script pushes neither of them.
template <typename Step>
inline void uintPtrOp(KlyExecutionFrame* frame, Step step, char const* name, char const* message)
{
    uint32_t type = 0;
    // The short circuit matters: uintPtrWidth is evaluated only once the type has really been
    // read.
    bool ok = codeU32(frame, type) && step(frame, type, uintPtrWidth(frame, type));
    fail(frame, ok, name, message);
}

// --- Other: type id and size from the operand stack -------------------------

inline bool otherArguments(KlyExecutionFrame* frame, uint32_t& type, uint32_t& size)
{
    Stack& s = operands(frame);
    // The limit is the 8-byte buffer of valuePush and valuePop. It is tested after both pops: a
    // size of 12 removes type and size, fails, and leaves the value below them where it was.
    return popU32(s, type) && popU32(s, size) && size <= 8;
}

// --- Handles: a handle of the operation's own carries the reference ---------

inline bool handleType(KlyExecutionFrame* frame, uint32_t& type)
{
    // Pops the type before testing it. For a push this happens ahead of the handle's own pop, so a
    // refused type leaves the handle on the operand stack.
    return popU32(operands(frame), type) && resourceType(frame, type);
}

} // namespace

// --- Bool, IntegerI32, Float ------------------------------------------------

#define KLY_ENV_VALUE_OPS(Kind, type, size)                                                                    \
    void kly_op_eEnvPush##Kind(KlyExecutionFrame* frame)                                                       \
    {                                                                                                          \
        fail(frame, valuePush(frame, type, size), "EnvPush", "Failed to push value into the environment.");    \
    }                                                                                                          \
    void kly_op_eEnvPop##Kind(KlyExecutionFrame* frame)                                                        \
    {                                                                                                          \
        fail(frame, valuePop(frame, type, size), "EnvPop", "Failed to pop value from the environment.");       \
    }                                                                                                          \
    void kly_op_eEnvRead##Kind(KlyExecutionFrame* frame)                                                       \
    {                                                                                                          \
        opEnvRead<type, size>(frame);                                                                          \
    }                                                                                                          \
    void kly_op_eEnvWrite##Kind(KlyExecutionFrame* frame)                                                      \
    {                                                                                                          \
        opEnvWrite<type, size>(frame);                                                                         \
    }

// Each use defines four operations for one kind, with the kind pasted onto the name. Push and pop
// report through fail, while read and write hand the frame alone to the opEnvRead and opEnvWrite
// templates, with type and size as compile-time arguments.
KLY_ENV_VALUE_OPS(Bool, KLY_TYPE_BOOL, 1)
KLY_ENV_VALUE_OPS(IntegerI32, KLY_TYPE_INT32, 4)
KLY_ENV_VALUE_OPS(Float, KLY_TYPE_FLOAT, 4)

// --- String -----------------------------------------------------------------

void kly_op_eEnvPushString(KlyExecutionFrame* frame)
{
    // objectPush receives the scratch string by reference and returns it empty before fail runs.
    // That is true of the four string operations.
    fail(frame, objectPush(frame, KLY_TYPE_STRING, *frame->scratchString), "EnvPushString",
         "Failed to push string into the environment.");
}

void kly_op_eEnvPopString(KlyExecutionFrame* frame)
{
    // Expects no operands; it works on the environment's top entry alone.
    fail(frame, objectPop(frame, KLY_TYPE_STRING, *frame->scratchString), "EnvPopString",
         "Failed to pop string from the environment.");
}

void kly_op_eEnvReadString(KlyExecutionFrame* frame)
{
    fail(frame, objectRead(frame, KLY_TYPE_STRING, *frame->scratchString), "EnvReadString",
         "Failed to read string from the environment.");
}

void kly_op_eEnvWriteString(KlyExecutionFrame* frame)
{
    // A failure report does not tell a bad index from a missing string, since the helper returns a
    // single flag for its steps.
    fail(frame, objectWrite(frame, KLY_TYPE_STRING, *frame->scratchString), "EnvWriteString",
         "Failed to write string to the environment.");
}

// --- Data (data and event_id) -----------------------------------------------

namespace {
// Plugs into dataOp as its step, so the type has been checked and the data object is cleared by
// the caller on success and on failure.
bool dataPush(KlyExecutionFrame* frame, unsigned type, KlyChunkData& d)
{
    bool ok = popObject(operands(frame), type, &d) && pushObject(environment(frame), type, &d);
    return ok;
}
// Leaves the popped data in the scratch object, where the clear in dataOp disposes of it.
bool dataPop(KlyExecutionFrame* frame, unsigned type, KlyChunkData& d)
{
    return popObject(environment(frame), type, &d);
}
// The type comes from the code, so the index is the only operand taken, and the data replaces it
// on the operand stack.
bool dataRead(KlyExecutionFrame* frame, unsigned type, KlyChunkData& d)
{
    uint32_t index = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && readObject(environment(frame), index, type, &d) && pushObject(s, type, &d);
}
// Takes the index from the top and the data from below it, the same order as objectWrite.
bool dataWrite(KlyExecutionFrame* frame, unsigned type, KlyChunkData& d)
{
    uint32_t index = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && popObject(s, type, &d) && writeObject(environment(frame), index, type, &d);
}
} // namespace

void kly_op_eEnvPushData(KlyExecutionFrame* frame)
{
    // The step is passed as a function and dataOp calls it with frame, type and scratch data; a
    // new step must keep that parameter order.
    dataOp(frame, dataPush, "EnvPushData", "Failed to push data into the environment.");
}

void kly_op_eEnvPopData(KlyExecutionFrame* frame)
{
    dataOp(frame, dataPop, "EnvPopData", "Failed to pop data from the environment.");
}

void kly_op_eEnvReadData(KlyExecutionFrame* frame)
{
    dataOp(frame, dataRead, "EnvReadData", "Failed to read data from the environment.");
}

void kly_op_eEnvWriteData(KlyExecutionFrame* frame)
{
    dataOp(frame, dataWrite, "EnvWriteData", "Failed to write data to the environment.");
}

// --- UIntPtr: code-given type, pointer kinds at pointer width ----------------

void kly_op_eEnvPushUIntPtr(KlyExecutionFrame* frame)
{
    // valuePush and valuePop fit as steps because their parameters are frame, type and size, the
    // last of which receives the pointer width.
    uintPtrOp(frame, valuePush, "EnvPushUIntPtr", "Failed to push pointer into the environment.");
}

void kly_op_eEnvPopUIntPtr(KlyExecutionFrame* frame)
{
    uintPtrOp(frame, valuePop, "EnvPopUIntPtr", "Failed to pop pointer from the environment.");
}

void kly_op_eEnvReadUIntPtr(KlyExecutionFrame* frame)
{
    // Reading by index needs another step than valuePush: it takes an index from the operand stack
    // before the local can be found.
    uintPtrOp(frame, envValueRead, "EnvReadUIntPtr", "Failed to read pointer from the environment.");
}

void kly_op_eEnvWriteUIntPtr(KlyExecutionFrame* frame)
{
    uintPtrOp(frame, envValueWrite, "EnvWriteUIntPtr", "Failed to write pointer to the environment.");
}

// --- Other --------------------------------------------------------------------

void kly_op_eEnvPushOther(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t size = 0;
    // The value lies directly below type and size. A size of 4 with a number type may still take
    // the fast path, since valuePush decides by type and size and not by the calling operation.
    bool ok = otherArguments(frame, type, size) && valuePush(frame, type, size);
    fail(frame, ok, "EnvPushOther", "Failed to push value into the environment.");
}

void kly_op_eEnvPopOther(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t size = 0;
    // Type and size are the only operands; they describe the environment's top value, which
    // valuePop then drops.
    bool ok = otherArguments(frame, type, size) && valuePop(frame, type, size);
    fail(frame, ok, "EnvPopOther", "Failed to pop value from the environment.");
}

void kly_op_eEnvReadOther(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    // The size test stands after the index pop and before readValue, so a bad size consumes three
    // operands but never writes past the 8-byte buffer.
    bool ok = popU32(s, type) && popU32(s, size) && popU32(s, index) && size <= 8 &&
              readValue(environment(frame), index, type, &buffer, size) && pushValue(s, type, &buffer, size);
    fail(frame, ok, "EnvReadOther", "Failed to read data from the environment.");
}

void kly_op_eEnvWriteOther(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    // Same operand order as the read, with the value as the fourth operand. The size must be
    // tested before popValue, which fills the buffer with that many bytes.
    bool ok = popU32(s, type) && popU32(s, size) && popU32(s, index) && size <= 8 &&
              popValue(s, type, &buffer, size) && writeValue(environment(frame), index, type, &buffer, size);
    fail(frame, ok, "EnvWriteOther", "Failed to write data to the environment.");
}

// --- Handle -------------------------------------------------------------------

void kly_op_eEnvPushHandle(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    KlyResourceHandle handle;
    // After a successful pop the local handle is what keeps the resource while it passes from one
    // stack to the other; if the environment refuses it, the handle gives it up at the end of the
    // operation.
    bool ok = handleType(frame, type) && popObject(operands(frame), type, &handle) &&
              pushObject(environment(frame), type, &handle);
    fail(frame, ok, "EnvPushHandle", "Failed to push handle into the environment.");
}

void kly_op_eEnvPopHandle(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    KlyResourceHandle handle;
    // The handle receives the environment's entry and lets go of it when the operation returns,
    // which completes the removal.
    bool ok = handleType(frame, type) && popObject(environment(frame), type, &handle);
    fail(frame, ok, "EnvPopHandle", "Failed to pop handle from the environment.");
}

void kly_op_eEnvReadHandle(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t type = 0;
    uint32_t index = 0;
    KlyResourceHandle handle;
    // Here the index is popped before the type is tested, so handleType cannot be used: it would
    // test the type between the two pops, and a refused type would leave the index behind.
    bool ok = popU32(s, type) && popU32(s, index) && resourceType(frame, type) &&
              readObject(environment(frame), index, type, &handle) && pushObject(s, type, &handle);
    fail(frame, ok, "EnvReadHandle", "Failed to read handle from the environment.");
}

void kly_op_eEnvWriteHandle(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t type = 0;
    uint32_t index = 0;
    KlyResourceHandle handle;
    // The type test precedes the handle's pop, so a refused type costs type and index but not the
    // handle.
    bool ok = popU32(s, type) && popU32(s, index) && resourceType(frame, type) && popObject(s, type, &handle) &&
              writeObject(environment(frame), index, type, &handle);
    fail(frame, ok, "EnvWriteHandle", "Failed to write handle to the environment.");
}

// --- Closure: a slot owns exactly one closure ------------------------------

void kly_op_eEnvPushClosure(KlyExecutionFrame* frame)
{
    KlyClosure* closure = nullptr;
    // A null pointer on the stack counts as failure, so the environment is never given a slot
    // without a closure.
    bool ok = popObject(operands(frame), KLY_TYPE_CLOSURE, &closure) && closure != nullptr;
    if (ok)
    {
        // From the pop until this push succeeds the operation is the sole owner. Success hands the
        // closure to the environment; failure leaves it here to be destroyed.
        ok = pushObject(environment(frame), KLY_TYPE_CLOSURE, &closure);
        if (!ok)
            destroyClosure(closure);
    }
    fail(frame, ok, "EnvPushClosure", "Failed to push closure into the environment.");
}

void kly_op_eEnvPopClosure(KlyExecutionFrame* frame)
{
    // The null start value matters, because the destroy call below also runs after a failed pop.
    KlyClosure* closure = nullptr;
    bool ok = popObject(environment(frame), KLY_TYPE_CLOSURE, &closure);
    destroyClosure(closure);
    fail(frame, ok, "EnvPopClosure", "Failed to pop closure from the environment.");
}

void kly_op_eEnvReadClosure(KlyExecutionFrame* frame)
{
    // Reading must duplicate the closure, as the slot keeps its own. The block for the duplicate
    // is allocated first, before an operand is popped.
    void* block = allocClosureBlock();
    uint32_t index = 0;
    KlyClosure* copy = static_cast<KlyClosure*>(block);
    Stack& s = operands(frame);
    bool ok = block != nullptr && popU32(s, index);
    // On entry copy points to raw memory, not to a closure; the read builds the duplicate in that
    // block. The separate flag records whether this happened, which ok alone no longer tells after
    // the push.
    bool copied = ok && readObject(environment(frame), index, KLY_TYPE_CLOSURE, &copy);
    ok = copied && pushObject(s, KLY_TYPE_CLOSURE, &copy);
    if (!ok)
    {
        // A finished duplicate must be destroyed as an object, whereas an untouched block has no
        // object in it and is only freed. Destroying it would run on memory that was never
        // constructed.
        if (copied)
            destroyClosure(copy);
        else
            KlyMemoryManager::freeMem(block);
    }
    fail(frame, ok, "EnvReadClosure", "Failed to read closure from the environment.");
}

void kly_op_eEnvWriteClosure(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t index = 0;
    KlyClosure* closure = nullptr;
    bool ok = popU32(s, index) && popObject(s, KLY_TYPE_CLOSURE, &closure) && closure != nullptr;
    if (ok)
    {
        // On success the variable receives the block of the slot's previous
        // closure, already released by the stack.
        KlyClosure* incoming = closure;
        // The variable is both input and output, which is why the incoming pointer was saved:
        // after the call it can no longer be used to find the new closure.
        ok = writeObject(environment(frame), index, KLY_TYPE_CLOSURE, &closure);
        // Only the memory is left to free here; destroying the old closure would release it a
        // second time. If the write fails, the slot has not taken the new closure, and it is
        // destroyed through the saved pointer.
        if (ok)
            KlyMemoryManager::freeMem(closure);
        else
            destroyClosure(incoming);
    }
    else
    {
        // Reached when a pop failed or the popped pointer was null, so nothing has been handed to
        // the environment.
        destroyClosure(closure);
    }
    fail(frame, ok, "EnvWriteClosure", "Failed to write closure to the environment.");
}

// --- Local closure over the data block that follows the opcode -----------

void kly_op_eMkClosureLocal(KlyExecutionFrame* frame)
{
    KlyChunkData body;
    // The body is read before memory is requested, so the stream already stands behind it if the
    // allocation fails.
    bool ok = frame->stream->readData(body);
    if (ok)
    {
        void* block = allocClosureBlock();
        ok = block != nullptr;
        if (ok)
        {
            KlyClosure* closure = new (block) KlyLocalClosure(body, frame->coreContext, frame->resolver);
            // As with the other closures, ownership passes with the push; a full or refusing
            // operand stack leaves the closure to be destroyed here.
            ok = pushObject(operands(frame), KLY_TYPE_CLOSURE, &closure);
            if (!ok)
                destroyClosure(closure);
        }
    }
    fail(frame, ok, "MkClosureLocal", "Failed to create local closure.");
}
