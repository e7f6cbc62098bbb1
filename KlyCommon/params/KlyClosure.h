#ifndef KLY_CLOSURE_H
#define KLY_CLOSURE_H

// A script value that can be executed later (type id 53 on a parameter
// stack). Every closure lives in a closure block from the memory manager, one
// fixed size that every kind of closure fits, and belongs to whoever holds its
// pointer. Disposing of a closure means calling release() and giving the
// block back with KlyMemoryManager::freeMem; nothing destroys a closure
// through this interface otherwise.
class KlyClosure
{
public:
    // Constructs a copy of this closure in the given block and returns it;
    // null for a null block.
    virtual KlyClosure* clone(void* block) const = 0;
    // Runs what the closure stands for.
    virtual void execute() = 0;
    // Frees what the closure owns, not the block itself.
    virtual void release() = 0;

protected:
    ~KlyClosure() {}
};

#endif
