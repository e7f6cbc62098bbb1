// Property-container operations: scripts read, write and measure the
// properties of widgets, features and mediators, make closures over them and
// walk the widget tree. Container values (type ids 50 and 51) are
// pointer-sized; a widget serves wherever a container is popped. Every
// operation reads its code operand first, so a failure is located behind the
// whole instruction (eGotoWidget's walk excepted).
#include <new>

#include "KlyPlaceholderResolver.h"
#include "KlyPropertyContainer.h"
#include "KlyScriptClosures.h"
#include "KlyScriptOperations.h"
#include "KlyScriptTrace.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"
#include "params/KlyClosure.h"
#include "types/KlyType.h"

using namespace klyscript;
using kly::container::String;
using kly::tracing::TraceServer;
// Moves values between the operand stack and the properties of containers. The read and write
// handlers are one-line wrappers that choose a value form and say whether a list element is meant;
// the helper for that form lets take collect the operands, calls the container and pushes or pops
// the value. Numbers travel in an 8-byte local buffer, strings in the frame's shared scratch
// string, handles in a local object. Steps are chained with &&, so the first failure stops the
// rest, and operands already popped are not put back.
typedef KlyPropertyStatus S;

namespace {

// Container and widget entries hold the bare address, so their size is that of a pointer, 8 bytes
// on a 64-bit platform.
unsigned const PointerSize = sizeof(void*);
// Marks Operands that carry no list index; the four access helpers below choose the plain or the
// list call by it.
uint32_t const NoList = 0xFFFFFFFFu;

char const* const kRead = "Failed to read property.";
char const* const kWrite = "Failed to write property.";
char const* const kListRead = "Failed to read list element of property.";
char const* const kListWrite = "Failed to write list element of property.";

// Called at the end of a handler on success as well as on failure; ok tells the interpreter which
// it was.
inline void fail(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

inline bool good(S status)
{
    return status == S::OK;
}

// Pops a container (or a widget); a null pointer fails.
inline bool popContainer(KlyExecutionFrame* frame, KlyPropertyContainer*& container)
{
    // Clears the caller's pointer first, so a failed pop cannot leave an old address in it.
    container = nullptr;
    return popValue(operands(frame), KLY_TYPE_PROPERTY_CONTAINER, &container, PointerSize) && container != nullptr;
}

// The pointer itself is the value, hence the address of the parameter; the container object is not
// copied.
inline bool pushContainer(KlyExecutionFrame* frame, KlyPropertyContainer* container)
{
    return pushValue(operands(frame), KLY_TYPE_PROPERTY_CONTAINER, &container, PointerSize);
}

inline bool pushWidget(KlyExecutionFrame* frame, KlyWidgetModel* widget)
{
    return pushValue(operands(frame), KLY_TYPE_WIDGET, &widget, PointerSize);
}

// The common operands in their pop order: type id and size where the member
// has them, the container, then the list index.
struct Operands
{
    // The one operand that comes from the code; the others are popped from the stack.
    uint16_t property = 0;
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t index = NoList;
    KlyPropertyContainer* container = nullptr;
};

// Collects the operands of one access. The flags say which optional ones the instruction has, and
// they must match what the script pushed, or later pops would meet the wrong entries. For a list
// access with type and size, the type lies on top, with the size, the container and the index
// below it; a value to write lies deepest and is popped afterwards by the caller.
inline bool take(KlyExecutionFrame* frame, Operands& o, bool typed, bool sized, bool list)
{
    Stack& s = operands(frame);
    if (!codeU16(frame, o.property))
        return false;
    if (typed && !popU32(s, o.type))
        return false;
    if (sized && !popU32(s, o.size))
        return false;
    if (!popContainer(frame, o.container))
        return false;
    if (list && !popU32(s, o.index))
        return false;
    // Callers move sized values through a uint64_t, so more than 8 bytes would run past it. The
    // check comes last, when the other operands are already off the stack.
    return !sized || o.size <= 8;
}

// Expects o.type and o.size to be set, by take or by the caller, and buffer to have room for
// o.size bytes.
inline S readBuffer(KlyExecutionFrame* frame, Operands const& o, void* buffer)
{
    return o.index == NoList
               ? o.container->readValue(frame->coreContext, o.property, o.type, buffer, o.size)
               : o.container->readListValue(frame->coreContext, o.property, o.index, o.type, buffer, o.size);
}

inline S writeBuffer(KlyExecutionFrame* frame, Operands const& o, void const* buffer)
{
    return o.index == NoList
               ? o.container->writeValue(frame->coreContext, o.property, o.type, buffer, o.size)
               : o.container->writeListValue(frame->coreContext, o.property, o.index, o.type, buffer, o.size);
}

// No size is passed for objects, so o.type alone tells the container what object points to. The
// caller must make the two agree, as stringRead does by setting the string type.
inline S readObj(KlyExecutionFrame* frame, Operands const& o, void* object)
{
    return o.index == NoList ? o.container->readObject(frame->coreContext, o.property, o.type, object)
                             : o.container->readListObject(frame->coreContext, o.property, o.index, o.type, object);
}

inline S writeObj(KlyExecutionFrame* frame, Operands const& o, void const* object)
{
    return o.index == NoList ? o.container->writeObject(frame->coreContext, o.property, o.type, object)
                             : o.container->writeListObject(frame->coreContext, o.property, o.index, o.type, object);
}

// The fixed kinds use the stack's fast number form, which takes the bits in an integer. Types that
// came from the script go through the general form, which takes an address and a size.
inline bool pushRead(KlyExecutionFrame* frame, Operands const& o, uint64_t buffer, bool fixed)
{
    return fixed ? operands(frame).Number_Push(o.type, o.size, buffer)
                 : pushValue(operands(frame), o.type, &buffer, o.size);
}

// Bool, IntegerI32 and Float: fixed type and size.
inline void fixedRead(KlyExecutionFrame* frame, bool list, unsigned type, unsigned size, char const* name)
{
    Operands o;
    // Starts at zero so that the bytes a short value does not fill are defined: a bool writes 1 of
    // the 8, and pushRead passes on the whole integer.
    uint64_t buffer = 0;
    bool ok = take(frame, o, false, false, list);
    // take was told that there is no type or size on the stack, so they are filled in here, before
    // readBuffer and pushRead use them.
    o.type = type;
    o.size = size;
    ok = ok && good(readBuffer(frame, o, &buffer)) && pushRead(frame, o, buffer, true);
    fail(frame, ok, name, list ? kListRead : kRead);
}

inline void fixedWrite(KlyExecutionFrame* frame, bool list, unsigned type, unsigned size, char const* name)
{
    Operands o;
    uint64_t buffer = 0;
    bool ok = take(frame, o, false, false, list);
    o.type = type;
    o.size = size;
    // The value lay beneath the container and index, so it can be popped only after take. The
    // property is written only if the pop succeeded.
    ok = ok && popValue(operands(frame), type, &buffer, size) && good(writeBuffer(frame, o, &buffer));
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

// For types without a handler of their own: the script supplies type id and size, and take has
// limited the size to what the buffer holds.
inline void otherRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    uint64_t buffer = 0;
    bool ok = take(frame, o, true, true, list) && good(readBuffer(frame, o, &buffer)) &&
              pushRead(frame, o, buffer, false);
    fail(frame, ok, name, list ? kListRead : kRead);
}

// Pops the value with the type and size that take has just read, then hands both on to the
// container.
inline void otherWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    uint64_t buffer = 0;
    bool ok = take(frame, o, true, true, list) && popValue(operands(frame), o.type, &buffer, o.size) &&
              good(writeBuffer(frame, o, &buffer));
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

inline void stringRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    String& text = *frame->scratchString;
    // The scratch string is shared with other operations, so leftover text is dropped before the
    // container fills it.
    text.clear();
    bool ok = take(frame, o, false, false, list);
    // Set before readObj, which passes it on as the kind of object that text is.
    o.type = KLY_TYPE_STRING;
    ok = ok && good(readObj(frame, o, &text)) && pushObject(operands(frame), KLY_TYPE_STRING, &text);
    text.clear();
    fail(frame, ok, name, list ? kListRead : kRead);
}

inline void stringWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    String& text = *frame->scratchString;
    bool ok = take(frame, o, false, false, list);
    o.type = KLY_TYPE_STRING;
    ok = ok && popObject(operands(frame), KLY_TYPE_STRING, &text) && good(writeObj(frame, o, &text));
    // Runs on each outcome, so the popped text does not stay behind in the frame, even when the
    // container refused it.
    text.clear();
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

// Handle members: the popped type id must be a resource type (typedefs
// followed), so no other object kind is handed over as a resource handle.
inline void handleRead(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    // A local handle rather than a scratch object of the frame; its lifetime ends with this call,
    // after the push was given its address.
    KlyResourceHandle handle;
    bool ok = take(frame, o, true, false, list) && resourceType(frame, o.type) && good(readObj(frame, o, &handle)) &&
              pushObject(operands(frame), o.type, &handle);
    fail(frame, ok, name, list ? kListRead : kRead);
}

// The type check stands before the pop because popObject writes into handle according to o.type;
// another object kind would be written over a KlyResourceHandle.
inline void handleWrite(KlyExecutionFrame* frame, bool list, char const* name)
{
    Operands o;
    KlyResourceHandle handle;
    bool ok = take(frame, o, true, false, list) && resourceType(frame, o.type) &&
              popObject(operands(frame), o.type, &handle) && good(writeObj(frame, o, &handle));
    fail(frame, ok, name, list ? kListWrite : kWrite);
}

// A closure over one property of a container, executed through the
// container's execute with the captured core context.
class KlyPropertyContainerClosure final : public KlyClosure
{
public:
    // Keeps plain pointers and takes no ownership, so the context and the container must still
    // exist when the closure is executed.
    KlyPropertyContainerClosure(KlyCoreContext* context, KlyPropertyContainer* container, uint16_t property)
        : m_context(context), m_container(container), m_property(property)
    {
    }
    // Builds the copy in memory the caller provides, and a null block gives null. The copy refers
    // to the same context and container.
    KlyClosure* clone(void* block) const override
    {
        return block != nullptr ? new (block) KlyPropertyContainerClosure(m_context, m_container, m_property)
                                : nullptr;
    }
    void execute() override
    {
        // The interface returns nothing, so the status of the call is dropped here.
        if (m_container != nullptr)
            (void)m_container->execute(m_context, m_property);
    }
    // There is nothing to give up, since the pointers are not owned; the block itself goes back
    // through destroyClosure.
    void release() override {}

private:
    KlyCoreContext* m_context;
    KlyPropertyContainer* m_container;
    uint16_t m_property;
};

// The closure is placed in a block from allocClosureBlock. Adding members beyond the block's size
// stops the build here instead of writing past the block at run time.
static_assert(sizeof(KlyPropertyContainerClosure) <= KlyClosureBlockSize, "container closure fits the block");

void traceDebug(char const* text, bool withNumber, uint32_t number)
{
    // Checked first so that no string is built when debug tracing is off.
    if (!KLY_ActionInterpreter.isEnabled(kly::tracing::TraceLevelDebug))
        return;
    String line;
    line.appendUTF8(text);
    if (withNumber)
        line.append(number);
    TraceServer::trace(KLY_ActionInterpreter, kly::tracing::TraceLevelDebug, line);
}

} // namespace

// The second argument of these wrappers is the list flag; it decides whether take pops an index
// and which failure message is used. Type and size are given here for bool, int32 and float, so
// scripts push neither for them.
void kly_op_ePropertyContainerReadBool(KlyExecutionFrame* f) { fixedRead(f, false, KLY_TYPE_BOOL, 1, "PropertyContainerRead"); }
void kly_op_ePropertyContainerReadIntegerI32(KlyExecutionFrame* f) { fixedRead(f, false, KLY_TYPE_INT32, 4, "PropertyContainerRead"); }
void kly_op_ePropertyContainerReadFloat(KlyExecutionFrame* f) { fixedRead(f, false, KLY_TYPE_FLOAT, 4, "PropertyContainerRead"); }
void kly_op_ePropertyContainerReadString(KlyExecutionFrame* f) { stringRead(f, false, "PropertyContainerReadString"); }
// Here the script pushes type id and size as well, while the handle form below takes a type id
// only.
void kly_op_ePropertyContainerReadOther(KlyExecutionFrame* f) { otherRead(f, false, "PropertyContainerReadOther"); }
void kly_op_ePropertyContainerReadHandle(KlyExecutionFrame* f) { handleRead(f, false, "PropertyContainerReadHandle"); }
void kly_op_ePropertyContainerWriteBool(KlyExecutionFrame* f) { fixedWrite(f, false, KLY_TYPE_BOOL, 1, "PropertyContainerWrite"); }
void kly_op_ePropertyContainerWriteIntegerI32(KlyExecutionFrame* f) { fixedWrite(f, false, KLY_TYPE_INT32, 4, "PropertyContainerWrite"); }
void kly_op_ePropertyContainerWriteFloat(KlyExecutionFrame* f) { fixedWrite(f, false, KLY_TYPE_FLOAT, 4, "PropertyContainerWrite"); }
void kly_op_ePropertyContainerWriteString(KlyExecutionFrame* f) { stringWrite(f, false, "PropertyContainerWriteString"); }
void kly_op_ePropertyContainerWriteOther(KlyExecutionFrame* f) { otherWrite(f, false, "PropertyContainerWriteOther"); }
void kly_op_ePropertyContainerWriteHandle(KlyExecutionFrame* f) { handleWrite(f, false, "PropertyContainerWriteHandle"); }
// From here on the list flag is true: the script pushes the element index before the container, so
// that it lies under it.
void kly_op_ePropertyContainerListReadBool(KlyExecutionFrame* f) { fixedRead(f, true, KLY_TYPE_BOOL, 1, "PropertyContainerListRead"); }
void kly_op_ePropertyContainerListReadIntegerI32(KlyExecutionFrame* f) { fixedRead(f, true, KLY_TYPE_INT32, 4, "PropertyContainerListRead"); }
void kly_op_ePropertyContainerListReadFloat(KlyExecutionFrame* f) { fixedRead(f, true, KLY_TYPE_FLOAT, 4, "PropertyContainerListRead"); }
void kly_op_ePropertyContainerListReadString(KlyExecutionFrame* f) { stringRead(f, true, "PropertyContainerListReadString"); }
void kly_op_ePropertyContainerListReadOther(KlyExecutionFrame* f) { otherRead(f, true, "PropertyContainerListReadOther"); }
void kly_op_ePropertyContainerListReadHandle(KlyExecutionFrame* f) { handleRead(f, true, "PropertyContainerListReadHandle"); }
void kly_op_ePropertyContainerListWriteBool(KlyExecutionFrame* f) { fixedWrite(f, true, KLY_TYPE_BOOL, 1, "PropertyContainerListWrite"); }
void kly_op_ePropertyContainerListWriteIntegerI32(KlyExecutionFrame* f) { fixedWrite(f, true, KLY_TYPE_INT32, 4, "PropertyContainerListWrite"); }
void kly_op_ePropertyContainerListWriteFloat(KlyExecutionFrame* f) { fixedWrite(f, true, KLY_TYPE_FLOAT, 4, "PropertyContainerListWrite"); }
void kly_op_ePropertyContainerListWriteString(KlyExecutionFrame* f) { stringWrite(f, true, "PropertyContainerListWriteString"); }
void kly_op_ePropertyContainerListWriteOther(KlyExecutionFrame* f) { otherWrite(f, true, "PropertyContainerListWriteOther"); }
void kly_op_ePropertyContainerListWriteHandle(KlyExecutionFrame* f) { handleWrite(f, true, "PropertyContainerListWriteHandle"); }

// Takes only the property from the code and the container from the stack; the length is pushed as
// an int32, the integer kind scripts compute with.
void kly_op_ePropertyContainerListLength(KlyExecutionFrame* frame)
{
    Operands o;
    uint32_t length = 0;
    bool ok = take(frame, o, false, false, false) &&
              good(o.container->getListLength(frame->coreContext, o.property, length)) &&
              pushI32(operands(frame), static_cast<int32_t>(length));
    fail(frame, ok, "PropertyContainerListLength", "Failed to get list length.");
}

void kly_op_eWidgetGetFeature(KlyExecutionFrame* frame)
{
    uint16_t featureId = 0;
    KlyWidgetModel* widget = nullptr;
    KlyWidgetFeatureModel* found = nullptr;
    // Popped as a widget, not through popContainer, because the feature list is part of the widget
    // interface; the null check therefore has to be made here.
    bool ok = codeU16(frame, featureId) && popValue(operands(frame), KLY_TYPE_WIDGET, &widget, PointerSize) &&
              widget != nullptr;
    if (ok)
    {
        uint32_t count = widget->getFeatureCount(frame->coreContext);
        // Searches by id, not by position, and stops at the first match. Empty slots are skipped.
        for (uint32_t i = 0; i < count && found == nullptr; ++i)
        {
            KlyWidgetFeatureModel* feature = widget->getFeature(frame->coreContext, i);
            if (feature != nullptr && feature->getId() == featureId)
                found = feature;
        }
        // A widget without the feature makes the operation fail; nothing is pushed then.
        ok = found != nullptr && pushContainer(frame, found);
    }
    fail(frame, ok, "WidgetGetFeature", "Failed to get widget feature.");
}

void kly_op_eMkClosurePropertyContainer(KlyExecutionFrame* frame)
{
    Operands o;
    bool ok = take(frame, o, false, false, false);
    if (ok)
    {
        void* block = allocClosureBlock();
        ok = block != nullptr;
        if (ok)
        {
            // Captures the core context of this frame along with the container, for use when the
            // closure is executed later.
            KlyClosure* closure = new (block) KlyPropertyContainerClosure(frame->coreContext, o.container, o.property);
            // On success the stack entry holds the closure. If the push fails, it has to be
            // destroyed here or its block would be lost.
            ok = pushObject(operands(frame), KLY_TYPE_CLOSURE, &closure);
            if (!ok)
                destroyClosure(closure);
        }
    }
    fail(frame, ok, "MkClosurePropertyContainer", "Failed to create property container closure.");
}

// The code holds a 32-bit start, a 16-bit step count and then one 16-bit value per step. With 2
// steps, 0xFFFF and 1, the walk goes to the parent and then to that parent's child 1. Only the
// widget reached at the end is pushed.
void kly_op_eGotoWidget(KlyExecutionFrame* frame)
{
    uint32_t envIndex = 0;
    KlyWidgetModel* widget = nullptr;
    bool started = false;
    bool ok = codeU32(frame, envIndex);
    if (ok)
    {
        // This index means the widget of the current context instead of an entry of the
        // environment stack.
        if (envIndex == 0xFFFFFFFFu)
        {
            traceDebug("get widget from context", false, 0);
            // The resolver puts the widget on the operand stack, so it is popped again at once to
            // leave the stack as it was.
            started = frame->resolver != nullptr && frame->resolver->resolvePlaceholder(0, operands(frame)) &&
                      popValue(operands(frame), KLY_TYPE_WIDGET, &widget, PointerSize);
        }
        else
        {
            traceDebug("get widget from env stack - index:  ", true, envIndex);
            // Reads the entry without popping it, so the script can start from the same variable
            // again.
            started = readValue(environment(frame), envIndex, KLY_TYPE_WIDGET, &widget, PointerSize);
        }
        uint16_t steps = 0;
        // Read even when no start widget was found; the step values are then left unread, and the
        // operation fails below.
        ok = codeU16(frame, steps);
        for (uint16_t i = 0; ok && started && i < steps; ++i)
        {
            uint16_t step = 0;
            // Checks the widget before each move, because the value from the start lookup may be
            // null.
            ok = widget != nullptr && codeU16(frame, step);
            if (!ok)
                break;
            if (step == 0xFFFF)
            {
                traceDebug("GotoWidget - goto parent", false, 0);
                widget = widget->getParent();
            }
            else
            {
                traceDebug("GotoWidget - child index: ", true, step);
                widget = widget->getChild(frame->coreContext, step);
            }
            // A missing parent or child ends the walk, with the remaining steps unread.
            ok = widget != nullptr;
        }
        ok = ok && started && pushWidget(frame, widget);
    }
    fail(frame, ok, "GotoWidget", "Failed to go to widget.");
}
