#ifndef KLY_OPERAND_STACK_TRIM_H
#define KLY_OPERAND_STACK_TRIM_H

class KlyParameterStackImpl;
class KlyTypeManager;

// Pops the operand stack back to `depth` entries, disposing of what the
// popped values own (texts, data, closures, resource references). The
// operand stack is not framed, so whoever runs a script notes the depth
// before and trims after. Stops at a value it cannot pop.
void kly_trimOperandStack(KlyParameterStackImpl& stack, unsigned depth, KlyTypeManager* types);

#endif
