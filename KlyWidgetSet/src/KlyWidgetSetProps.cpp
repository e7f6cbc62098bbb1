/*
 * Implements the calls that need more than a single property read: fetching a widget's name,
 * binding native functions to the model's function indices, and running a script function held in
 * a property. The script call compares the declared function type with what the caller expects
 * before it touches the operand stack, then pushes, executes and pops inside a stack frame of its
 * own. The small pop and push helpers at the end serve native functions, which receive the same
 * kind of stack.
 */
#include "KlyWidgetSetProps.h"

#include "KlyCoreRuntime.h"
#include "KlyModelContext.h"
#include "KlyUserActionRegistry.h"

#include "KlyActionInterpreter.h"
#include "params/KlyParameterStack.h"
#include "types/KlyType.h"
#include "types/KlyTypeManager.h"

namespace klyws {

namespace {

// The type's own id after following typedefs (color becomes int32).
unsigned baseId(KlyType const* type)
{
    // At most 16 typedefs are followed, so even a circular chain ends; a longer one yields the id
    // of the typedef reached.
    for (unsigned steps = 0; type != nullptr && type->getClass() == KlyType::classTypedef && steps < 16; ++steps)
        type = static_cast<KlyTypeTypedef const*>(type)->getBaseType();
    return type != nullptr ? type->getTypeId() : static_cast<unsigned>(KLY_TYPE_INVALID);
}

// Int, bool and string accept typedefs through baseId, while void and float compare the type's own
// id, so a typedef of float does not match ScriptFloat.
bool matches(KlyType const* type, ScriptValue kind)
{
    if (type == nullptr)
        return false;
    switch (kind)
    {
    case ScriptVoid:
        return type->getTypeId() == KLY_TYPE_VOID;
    case ScriptInt:
        return baseId(type) == KLY_TYPE_INT32;
    case ScriptBool:
        return baseId(type) == KLY_TYPE_BOOL;
    case ScriptFloat:
        return type->getTypeId() == KLY_TYPE_FLOAT;
    case ScriptString:
        return baseId(type) == KLY_TYPE_STRING;
    }
    return false;
}

} // namespace

void widgetName(KlyCoreContext* context, KlyWidgetModel* widget, kly::container::String& out)
{
    // Cleared first, so that each early return leaves an empty name.
    out.clear();
    if (widget == nullptr || context == nullptr)
        return;
    KlyViewFactory* factory = context->getViewFactory();
    // The reference is local and therefore resolved anew on each call.
    PropertyRef name = makeRef("KlyAbstractWidget", "name");
    if (factory == nullptr || !factory->resolveProperties(&name, 1))
        return;
    if (widget->readObject(context, name.propertyIndex, KLY_TYPE_STRING, &out) != KlyPropertyStatus::OK)
        out.clear();
}

void bindFunctions(KlyCoreRuntime* core, KlyUserActionRegistry* registry, void* target, FunctionBinding const* bindings,
                   unsigned count)
{
    KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
    if (model == nullptr)
        return;
    for (unsigned i = 0; i < count; ++i)
    {
        uint32_t index = model->getFunctionIndex(bindings[i].name);
        // The model does not declare this function; it is skipped and the remaining bindings still
        // go in.
        if (index == 0xFFFFFFFFu)
            continue;
        KlyActionRecord record;
        record.target = target;
        record.implementation = bindings[i].function;
        if (registry != nullptr)
            registry->set(index, record);
        else
            core->registerUserAction(index, record);
    }
}

bool callScript(KlyCoreContext* context, KlyPropertyContainer* container, uint16_t index, ScriptValue const* kinds,
                int32_t const* args, unsigned count, ScriptValue result, void* out, kly::container::String const* text)
{
    if (context == nullptr || container == nullptr || context->typeManager == nullptr ||
        context->getActionInterpreter() == nullptr)
        return false;
    // The expected signature comes from the property's declared type, so a mismatch is found
    // before anything is pushed.
    KlyType const* type = context->typeManager->getType(container->getPropertyType(context, index));
    if (type == nullptr || type->getClass() != KlyType::classFunction)
        return false;
    KlyTypeFunction const* function = static_cast<KlyTypeFunction const*>(type);
    if (count == 0)
    {
        // function() has the single parameter void.
        if (function->getArity() != 1 || !matches(function->getFrom(0), ScriptVoid))
            return false;
    }
    else
    {
        if (function->getArity() != count)
            return false;
        for (unsigned i = 0; i < count; ++i)
            if (!matches(function->getFrom(i), kinds[i]))
                return false;
    }
    if (!matches(function->getTo(), result))
        return false;
    KlyParameterStackImpl& stack = context->getActionInterpreter()->operandStack();
    // The call runs in a frame of its own: the script sees only its
    // arguments, leaves its result on top, and closing the frame drops what
    // else it left, so repeated reactions do not grow the stack.
    if (!stack.StashPush())
        return false;
    // From here on a failure only clears ok instead of returning, because StashPop has to run on
    // every path to close the frame.
    bool ok = true;
    for (unsigned i = 0; ok && i < count; ++i)
    {
        if (kinds[i] == ScriptString)
        {
            // args[i] is ignored here: every string parameter receives the same text, and a null
            // text fails the call.
            ok = text != nullptr && stack.Scalar_PushObject(function->getFrom(i)->getTypeId(), text);
        }
        else if (kinds[i] == ScriptBool)
        {
            // Narrowed to a real one-byte bool first, so an argument of 256 pushes true; copying
            // its lowest byte could give 0.
            bool b = args[i] != 0;
            ok = stack.Scalar_PushValue(function->getFrom(i)->getTypeId(), &b, 1);
        }
        else
        {
            // The four bytes go over unconverted under the parameter's declared type id. A float
            // argument must therefore arrive as its bit pattern: 1.0f is passed as 0x3F800000, not
            // as 1.
            ok = stack.Scalar_PushValue(function->getFrom(i)->getTypeId(), &args[i], 4);
        }
    }
    ok = ok && container->executeFunction(context, index) == KlyPropertyStatus::OK;
    // The result has to be popped before the frame closes, since closing drops it. An empty stack
    // counts as failure.
    if (ok && result != ScriptVoid)
        ok = stack.GetLength() > 0 &&
             stack.Scalar_PopValue(function->getTo()->getTypeId(), out, result == ScriptBool ? 1u : 4u);
    stack.StashPop();
    return ok;
}

// A null result can mean a failed pop or a null widget value on the stack; callers cannot tell the
// two apart.
KlyWidgetModel* popWidget(KlyParameterStackImpl& stack)
{
    KlyWidgetModel* widget = nullptr;
    if (!stack.Scalar_PopValue(KLY_TYPE_WIDGET, &widget, sizeof(void*)))
        return nullptr;
    return widget;
}

// The caller must check the answer before it relies on out.
bool popInt(KlyParameterStackImpl& stack, int32_t& out)
{
    return stack.Scalar_PopValue(KLY_TYPE_INT32, &out, 4);
}

// Pushes one byte, the same width callScript uses for bool arguments and results.
bool pushBool(KlyParameterStackImpl& stack, bool value)
{
    return stack.Scalar_PushValue(KLY_TYPE_BOOL, &value, 1);
}

bool pushInt(KlyParameterStackImpl& stack, int32_t value)
{
    return stack.Scalar_PushValue(KLY_TYPE_INT32, &value, 4);
}

} // namespace klyws
