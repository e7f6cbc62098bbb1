#ifndef KLY_PLACEHOLDER_RESOLVER_H
#define KLY_PLACEHOLDER_RESOLVER_H

#include <stdint.h>

class KlyParameterStackImpl;

// Answers the placeholders of a script: resolvePlaceholder pushes the value
// that placeholder `id` stands for onto the given stack and tells whether it
// could. The state-machine interpreter, property containers and widget
// models implement it; the action interpreter hands it to the operations of
// the script it runs.
class KlyPlaceholderResolver
{
public:
    virtual ~KlyPlaceholderResolver() {}
    virtual bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) = 0;
};

// A resolver that knows no placeholder: it answers false and says nothing.
// It holds no state, so one member object can serve every script of its
// owner on every thread.
class KlyNoPlaceholderResolver : public KlyPlaceholderResolver
{
public:
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override
    {
        (void)id;
        (void)stack;
        return false;
    }
};

#endif
