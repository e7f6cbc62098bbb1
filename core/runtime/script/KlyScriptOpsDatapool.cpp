// Datapool operations: scripts read and write the items of the model's
// datapool through the datapool access of their core, in its communication
// context. Item ids come from the code (item indexes: the core's context
// word has the index-form bit); every operand of the code is read before an
// operation can fail, so a failure is located behind the whole instruction.
#include <new>

#include "KlyDatapoolAccess.h"
#include "KlyScriptClosures.h"
#include "KlyScriptOperations.h"
#include "container/KlyString.h"
#include "types/KlyType.h"

using namespace klyscript;
using kly::container::String;
// Moves values between the operand stack and the datapool reached through the frame's
// KlyDatapoolAccess. An operation takes its item id from the code, pops what else it needs, makes
// its datapool call with the frame's context word and folds the steps into one ok flag, which fail
// reports at the end. Scalar and list forms share their helpers and differ by a list flag, which
// decides whether an index is popped or WholeItem stands in for it. Plain values pass through an
// 8-byte buffer, strings through the frame's scratch string and handles through a local handle.
// The reference and assign operations take their values from the code.
typedef KlyDatapoolStatus S;

namespace {

// Stands for "no index": listIndex stores it for the scalar forms, and the four transfer helpers
// compare against it to choose between the item call and the list element call.
uint32_t const WholeItem = 0xFFFFFFFFu;

// Runs on success as well: the operations here call it unconditionally as their last step and
// leave it to ok to tell the outcome.
inline void fail(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

// Reduces the datapool's status to success or failure; which status it was is not passed on.
inline bool good(S status)
{
    return status == S::OK;
}

// The text depends on direction and form, not on the step that failed: an operand that cannot be
// popped gives the same message as a refused datapool call.
char const* const kRead = "Failed to read global property.";
char const* const kWrite = "Failed to write global property.";
char const* const kListRead = "Failed to read list element of global property.";
char const* const kListWrite = "Failed to write list element of global property.";

// A value read at an index (WholeItem for the scalar forms) and pushed.
inline bool readPush(KlyExecutionFrame* frame, uint32_t item, uint32_t index, unsigned type, unsigned size)
{
    KlyDatapoolAccess* dp = frame->datapoolAccess;
    // Zeroed and 8 bytes wide, so size must not exceed 8. The fixed forms pass 1 or 4, and
    // otherArguments refuses more before this is reached.
    uint64_t buffer = 0;
    if (dp == nullptr)
        return false;
    S st = index == WholeItem ? dp->readValue(frame->contextWord, item, type, &buffer, size)
                              : dp->readListElementValue(frame->contextWord, item, index, type, &buffer, size);
    if (!good(st))
        return false;
    // Number_Push is used just for the matching pairs of type and size: int32 or float with 4,
    // bool with 1. The Other forms take both from the script, so a bool with size 4 can arrive
    // here; it fails this test and goes through pushValue.
    bool number = (type == KLY_TYPE_INT32 || type == KLY_TYPE_FLOAT) ? size == 4 : (type == KLY_TYPE_BOOL && size == 1);
    return number ? operands(frame).Number_Push(type, size, buffer) : pushValue(operands(frame), type, &buffer, size);
}

inline bool popWrite(KlyExecutionFrame* frame, uint32_t item, uint32_t index, unsigned type, unsigned size)
{
    KlyDatapoolAccess* dp = frame->datapoolAccess;
    uint64_t buffer = 0;
    // The pop comes before the null test, so the value leaves the stack even when the core has no
    // datapool access. The same 8-byte limit on size holds as in readPush.
    if (!popValue(operands(frame), type, &buffer, size) || dp == nullptr)
        return false;
    S st = index == WholeItem ? dp->writeValue(frame->contextWord, item, type, &buffer, size)
                              : dp->writeListElementValue(frame->contextWord, item, index, type, &buffer, size);
    return good(st);
}

// The object form of readPush, for strings and handles. The caller supplies the object as a
// carrier and stays responsible for emptying it, also when the read worked and the push failed.
template <typename Object>
inline bool readObjectPush(KlyExecutionFrame* frame, uint32_t item, uint32_t index, unsigned type, Object& object)
{
    KlyDatapoolAccess* dp = frame->datapoolAccess;
    if (dp == nullptr)
        return false;
    S st = index == WholeItem ? dp->readObject(frame->contextWord, item, type, &object)
                              : dp->readListElementObject(frame->contextWord, item, index, type, &object);
    return good(st) && pushObject(operands(frame), type, &object);
}

// The object form of popWrite, with the same order: the object is popped first, and a missing
// datapool access or a refused write does not put it back.
template <typename Object>
inline bool popObjectWrite(KlyExecutionFrame* frame, uint32_t item, uint32_t index, unsigned type, Object& object)
{
    KlyDatapoolAccess* dp = frame->datapoolAccess;
    if (!popObject(operands(frame), type, &object) || dp == nullptr)
        return false;
    S st = index == WholeItem ? dp->writeObject(frame->contextWord, item, type, &object)
                              : dp->writeListElementObject(frame->contextWord, item, index, type, &object);
    return good(st);
}

// The id is part of the instruction, not an operand on the stack, so a successful call also moves
// the code position past it.
inline bool readItem(KlyExecutionFrame* frame, uint32_t& item)
{
    return codeU32(frame, item);
}

// Pops the list index when the operation has one.
inline bool listIndex(KlyExecutionFrame* frame, bool list, uint32_t& index)
{
    // Set before the pop so that the scalar forms return true with the stack untouched. The
    // callers' initial 0 is therefore never used as an index.
    index = WholeItem;
    return !list || popU32(operands(frame), index);
}

// The && chain fixes the order: item from the code, index from the stack, then the transfer. A
// failed step skips the later ones, and the operands already popped are not restored.
inline void valueRead(KlyExecutionFrame* frame, bool list, unsigned type, unsigned size, char const* name)
{
    uint32_t item = 0;
    uint32_t index = 0;
    bool ok = readItem(frame, item) && listIndex(frame, list, index) && readPush(frame, item, index, type, size);
    fail(frame, ok, name, list ? kListRead : kRead);
}

// The index is popped before the value, so for a list write the script must have pushed the value
// first and the index last. With 7 and then 2 pushed, element 2 receives 7.
inline void valueWrite(KlyExecutionFrame* frame, bool list, unsigned type, unsigned size, char const* name)
{
    uint32_t item = 0;
    uint32_t index = 0;
    bool ok = readItem(frame, item) && listIndex(frame, list, index) && popWrite(frame, item, index, type, size);
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

inline void stringRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0;
    uint32_t index = 0;
    String& text = *frame->scratchString;
    // The scratch string belongs to the frame and is used by other string operations too, so it is
    // emptied before the datapool fills it.
    text.clear();
    bool ok = readItem(frame, item) && listIndex(frame, list, index) &&
              readObjectPush(frame, item, index, KLY_TYPE_STRING, text);
    // Emptied again on success and on failure alike, so the text does not stay behind in the
    // shared scratch string once the operation is over.
    text.clear();
    fail(frame, ok, name, list ? kListRead : kRead);
}

inline void stringWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0;
    uint32_t index = 0;
    String& text = *frame->scratchString;
    bool ok = readItem(frame, item) && listIndex(frame, list, index) &&
              popObjectWrite(frame, item, index, KLY_TYPE_STRING, text);
    // Follows the whole chain, so it also covers a string that was popped but then refused by the
    // datapool.
    text.clear();
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

// Other: type id, size (and list index) from the stack, in that order.
inline bool otherArguments(KlyExecutionFrame* frame, bool list, uint32_t& type, uint32_t& size, uint32_t& index)
{
    // The size is tested last, after the pops. For a list operation with size 12, type, size and
    // index are gone from the stack, and the false result keeps the 12 bytes from reaching the
    // 8-byte buffer of readPush or popWrite.
    Stack& s = operands(frame);
    return popU32(s, type) && popU32(s, size) && listIndex(frame, list, index) && size <= 8;
}

// Unlike valueRead it knows type and size only at run time; apart from that the value takes the
// same path through readPush.
inline void otherRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0, type = 0, size = 0, index = 0;
    bool ok = readItem(frame, item) && otherArguments(frame, list, type, size, index) &&
              readPush(frame, item, index, type, size);
    fail(frame, ok, name, list ? kListRead : kRead);
}

// From the top down the stack holds type, size, the index for a list, and then the value, which
// popWrite takes with the type and size just popped.
inline void otherWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0, type = 0, size = 0, index = 0;
    bool ok = readItem(frame, item) && otherArguments(frame, list, type, size, index) &&
              popWrite(frame, item, index, type, size);
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

// Handle: type id (and list index) from the stack; the type must be a
// resource type after typedefs.
inline bool handleArguments(KlyExecutionFrame* frame, bool list, uint32_t& type, uint32_t& index)
{
    // The type is tested after the index is popped, so a type that is no resource type still costs
    // both operands. The test must pass before a handle is moved, since the callers treat the
    // object as a KlyResourceHandle.
    return popU32(operands(frame), type) && listIndex(frame, list, index) && resourceType(frame, type);
}

inline void handleRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0, type = 0, index = 0;
    // Local to the operation, so it goes out of scope at the end whichever step failed and needs
    // no clearing as the scratch string does.
    KlyResourceHandle handle;
    bool ok = readItem(frame, item) && handleArguments(frame, list, type, index) &&
              readObjectPush(frame, item, index, type, handle);
    fail(frame, ok, name, list ? kListRead : kRead);
}

inline void handleWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    uint32_t item = 0, type = 0, index = 0;
    KlyResourceHandle handle;
    // The handle lies below the type and the index; it stays on the stack when handleArguments
    // refuses the type.
    bool ok = readItem(frame, item) && handleArguments(frame, list, type, index) &&
              popObjectWrite(frame, item, index, type, handle);
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

} // namespace

// Bool passes one byte, int32 and float four. These three share the name "DpRead" in a failure
// report, so the name does not tell which of them failed.
void kly_op_eDpReadBool(KlyExecutionFrame* f) { valueRead(f, false, KLY_TYPE_BOOL, 1, "DpRead"); }
void kly_op_eDpReadIntegerI32(KlyExecutionFrame* f) { valueRead(f, false, KLY_TYPE_INT32, 4, "DpRead"); }
void kly_op_eDpReadFloat(KlyExecutionFrame* f) { valueRead(f, false, KLY_TYPE_FLOAT, 4, "DpRead"); }
void kly_op_eDpReadString(KlyExecutionFrame* f) { stringRead(f, false, "DpReadString"); }
void kly_op_eDpReadOther(KlyExecutionFrame* f) { otherRead(f, false, "DpReadOther"); }
void kly_op_eDpReadHandle(KlyExecutionFrame* f) { handleRead(f, false, "DpReadHandle"); }

// The true flag makes the helpers pop an index, call the list element functions and report with
// the list messages.
void kly_op_eDpListReadBool(KlyExecutionFrame* f) { valueRead(f, true, KLY_TYPE_BOOL, 1, "DpListReadValue"); }
void kly_op_eDpListReadIntegerI32(KlyExecutionFrame* f) { valueRead(f, true, KLY_TYPE_INT32, 4, "DpListReadValue"); }
void kly_op_eDpListReadFloat(KlyExecutionFrame* f) { valueRead(f, true, KLY_TYPE_FLOAT, 4, "DpListReadValue"); }
void kly_op_eDpListReadString(KlyExecutionFrame* f) { stringRead(f, true, "DpListReadString"); }
void kly_op_eDpListReadOther(KlyExecutionFrame* f) { otherRead(f, true, "DpListReadOther"); }
void kly_op_eDpListReadHandle(KlyExecutionFrame* f) { handleRead(f, true, "DpListReadHandle"); }

void kly_op_eDpWriteBool(KlyExecutionFrame* f) { valueWrite(f, false, KLY_TYPE_BOOL, 1, "DpWrite"); }
void kly_op_eDpWriteIntegerI32(KlyExecutionFrame* f) { valueWrite(f, false, KLY_TYPE_INT32, 4, "DpWrite"); }
void kly_op_eDpWriteFloat(KlyExecutionFrame* f) { valueWrite(f, false, KLY_TYPE_FLOAT, 4, "DpWrite"); }
void kly_op_eDpWriteString(KlyExecutionFrame* f) { stringWrite(f, false, "DpWriteString"); }
void kly_op_eDpWriteOther(KlyExecutionFrame* f) { otherWrite(f, false, "DpWriteOther"); }
void kly_op_eDpWriteHandle(KlyExecutionFrame* f) { handleWrite(f, false, "DpWriteHandle"); }

// As with the list reads, the index is on top of the stack; here the value to store lies below it
// and, for Other and Handle, below the type operands as well.
void kly_op_eDpListWriteBool(KlyExecutionFrame* f) { valueWrite(f, true, KLY_TYPE_BOOL, 1, "DpListWrite"); }
void kly_op_eDpListWriteIntegerI32(KlyExecutionFrame* f) { valueWrite(f, true, KLY_TYPE_INT32, 4, "DpListWrite"); }
void kly_op_eDpListWriteFloat(KlyExecutionFrame* f) { valueWrite(f, true, KLY_TYPE_FLOAT, 4, "DpListWrite"); }
void kly_op_eDpListWriteString(KlyExecutionFrame* f) { stringWrite(f, true, "DpListWriteString"); }
void kly_op_eDpListWriteOther(KlyExecutionFrame* f) { otherWrite(f, true, "DpListWriteOther"); }
void kly_op_eDpListWriteHandle(KlyExecutionFrame* f) { handleWrite(f, true, "DpListWriteHandle"); }

void kly_op_eDpListLength(KlyExecutionFrame* frame)
{
    uint32_t item = 0;
    unsigned length = 0;
    // Takes nothing from the stack. The length comes back as unsigned and is pushed as an int32,
    // the form in which the script receives it.
    bool ok = readItem(frame, item) && frame->datapoolAccess != nullptr &&
              good(frame->datapoolAccess->getListLength(frame->contextWord, item, length)) &&
              pushI32(operands(frame), static_cast<int32_t>(length));
    fail(frame, ok, "DpListLength", "Failed to get list length of global property.");
}

void kly_op_eDpListWriteDpRef(KlyExecutionFrame* frame)
{
    uint32_t item = 0;
    uint32_t referenced = 0;
    uint32_t index = 0;
    // The code holds the list item first and the referenced item second; the index alone comes
    // from the stack. What is stored is the 4-byte id itself under KLY_TYPE_DP_ID, not the value
    // of the referenced item.
    bool ok = readItem(frame, item) && codeU32(frame, referenced) && popU32(operands(frame), index) &&
              frame->datapoolAccess != nullptr &&
              good(frame->datapoolAccess->writeListElementValue(frame->contextWord, item, index, KLY_TYPE_DP_ID,
                                                                &referenced, 4));
    fail(frame, ok, "DpListWriteDpRef", kListWrite);
}

// The scalar counterpart of DpListWriteDpRef: both ids come from the code and the stack is not
// touched.
void kly_op_eWriteDpRef(KlyExecutionFrame* frame)
{
    uint32_t item = 0;
    uint32_t referenced = 0;
    bool ok = readItem(frame, item) && codeU32(frame, referenced) && frame->datapoolAccess != nullptr &&
              good(frame->datapoolAccess->writeValue(frame->contextWord, item, KLY_TYPE_DP_ID, &referenced, 4));
    fail(frame, ok, "WriteDpRef", kWrite);
}

void kly_op_eItem2Item(KlyExecutionFrame* frame)
{
    uint32_t source = 0;
    uint32_t destination = 0;
    // The code gives source before destination, while assign takes the destination first. Code
    // words 5 and 9 therefore become assign(context, 9, 5), which copies item 5 to item 9.
    // Swapping either pair alone would reverse the copy.
    bool ok = readItem(frame, source) && codeU32(frame, destination) && frame->datapoolAccess != nullptr &&
              good(frame->datapoolAccess->assign(frame->contextWord, destination, source));
    fail(frame, ok, "Item2Item", "Failed to assign global property.");
}

void kly_op_eMkClosureGlobalProperty(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t item = 0;
    // Here the type id precedes the item id in the code, unlike the operations above that begin
    // with the item.
    bool ok = codeU32(frame, type) && readItem(frame, item);
    if (ok)
    {
        // Allocated only after both operands were read, so a failure there leaves no block to give
        // back.
        void* block = allocClosureBlock();
        ok = block != nullptr;
        if (ok)
        {
            KlyClosure* closure =
                new (block) KlyGlobalPropertyClosure(frame->datapoolAccess, frame->contextWord, item, type);
            // The stack stores the closure pointer, hence the address of the variable. If the push
            // fails, the closure still belongs to this operation and must be destroyed here, or
            // its block would leak.
            ok = pushObject(operands(frame), KLY_TYPE_CLOSURE, &closure);
            if (!ok)
                destroyClosure(closure);
        }
    }
    fail(frame, ok, "MkClosureGlobalProperty", "Failed to create property closure.");
}
