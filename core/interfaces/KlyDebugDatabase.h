#ifndef KLY_DEBUG_DATABASE_H
#define KLY_DEBUG_DATABASE_H

#include <stdint.h>
#include <string.h>

#include "container/KlyString.h"

class KlyPath;

// A model's debug database: the names and source positions that the compact
// model files leave out, by id. Each id has a list of records of several
// kinds (0 a zero-terminated text, 1 a two-word report location, 2 byte-code
// positions, 3 property-name string indices); a string table holds the texts
// that records and the datapool's context-name keys refer to.
//
// This base class is the empty database: it opens nothing and every lookup
// finds nothing, so users fall back to texts without debug information. The
// model runtime's file-backed database derives from it. Nothing it hands out
// runs past its data: a record comes with the number of bytes it holds, a
// string entry ends inside the data.
//
// Virtual operations in table order: destructor, open, lookup, getEntry.
class KlyDebugDatabase
{
public:
    KlyDebugDatabase() {}
    virtual ~KlyDebugDatabase() {}
    KlyDebugDatabase(KlyDebugDatabase const&) = delete;
    KlyDebugDatabase& operator=(KlyDebugDatabase const&) = delete;

    // Opens the database file; the id count, 0 when nothing was opened.
    virtual uint32_t open(KlyPath const& path)
    {
        (void)path;
        return 0;
    }
    // The data of the first record of `kind` in the list of `id`, moved up
    // to the next multiple of `alignment` (1, 4 or 8); null when there is
    // none. When `size` is not null it receives the number of the record's
    // bytes from the returned address on.
    virtual void const* lookup(uint32_t id, uint32_t kind, uint32_t alignment, uint32_t* size)
    {
        (void)id;
        (void)kind;
        (void)alignment;
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    // String `index` of the string table, zero-terminated; null when absent.
    virtual char const* getEntry(uint32_t index)
    {
        (void)index;
        return nullptr;
    }

    // The string entry `index` as text; false (and `out` untouched) when
    // absent.
    bool getText(uint32_t index, kly::container::String& out)
    {
        char const* text = getEntry(index);
        return text != nullptr && out.fromUTF8(text);
    }
    // The data of the record of `kind` under `id` when it holds at least
    // `minimumSize` bytes; null otherwise.
    void const* getRecord(uint32_t id, uint32_t kind, uint32_t alignment, uint32_t minimumSize = 0)
    {
        uint32_t size = 0;
        void const* data = lookup(id, kind, alignment, &size);
        return data != nullptr && size >= minimumSize ? data : nullptr;
    }
    // The text of the kind-0 record under `id`; false (and `out` untouched)
    // when there is none or its text does not end inside the record.
    bool getRecordText(uint32_t id, kly::container::String& out)
    {
        uint32_t size = 0;
        char const* text = static_cast<char const*>(lookup(id, 0, 1, &size));
        return text != nullptr && memchr(text, 0, size) != nullptr && out.fromUTF8(text);
    }
};

#endif
