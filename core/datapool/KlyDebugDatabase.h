#ifndef KLY_DEBUG_DATABASE_H
#define KLY_DEBUG_DATABASE_H

namespace kly {
namespace container {
class String;
}
}

// A model's debug database: texts by key (the names of contexts and items)
// and records by key, field and alignment (the two-word location record of
// an item). This base class is the empty database: every lookup finds
// nothing, so the datapool falls back to numeric names. The model runtime's
// file-backed database derives from it.
class KlyDebugDatabase
{
public:
    KlyDebugDatabase() {}
    virtual ~KlyDebugDatabase() {}
    KlyDebugDatabase(KlyDebugDatabase const&) = delete;
    KlyDebugDatabase& operator=(KlyDebugDatabase const&) = delete;

    // False when the key has no text.
    virtual bool getText(unsigned key, kly::container::String& out)
    {
        (void)key;
        (void)out;
        return false;
    }
    // The record's address, or null.
    virtual void const* getRecord(unsigned key, unsigned field, unsigned alignment)
    {
        (void)key;
        (void)field;
        (void)alignment;
        return nullptr;
    }
};

#endif
