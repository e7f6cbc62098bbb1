// Opens the input as a debug database and looks up every record kind of the
// first ids, the string table and the record forms the model readers use.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyFileDebugDatabase.h"
#include "container/KlyString.h"

namespace {
// Takes in the bytes and lengths read, so that the reads have a use; being unsigned, it may wrap.
unsigned g_sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // An exact-size heap copy lets a memory checker notice reads past the end. Empty input still
    // gets one byte, though the database is told size 0.
    unsigned char* copy = new unsigned char[size != 0 ? size : 1];
    if (size != 0)
        memcpy(copy, data, size);
    {
        // The inner scope ends the database's life before the bytes it was opened on are deleted.
        KlyFileDebugDatabase db;
        unsigned ids = db.openBytes(copy, size);
        // Goes past the returned count on purpose: for 3 it tries ids 0 to 4, with 31 as the upper
        // limit.
        for (unsigned id = 0; id <= ids + 1 && id < 32; ++id)
        {
            for (unsigned kind = 0; kind < 5; ++kind)
            {
                uint32_t available = 0;
                unsigned char const* p = static_cast<unsigned char const*>(db.lookup(id, kind, kind == 1 ? 8 : 4, &available));
                // Reads every byte reported as available, so a count that is too large shows up.
                for (size_t i = 0; p != nullptr && i < available; ++i)
                    g_sink += p[i];
            }
            char const* text = db.lookupText(id);
            if (text != nullptr)
                g_sink += static_cast<unsigned>(strlen(text));
            uint32_t a = 0, b = 0;
            db.lookupLocation(id, a, b);
            db.lookupPosition(id, a, a, b);
            for (unsigned i = 0; i < 4; ++i)
            {
                char const* name = db.lookupPropertyName(id, i);
                if (name != nullptr)
                    g_sink += static_cast<unsigned>(strlen(name));
            }
            kly::container::String s;
            db.getText(id, s);
            db.getRecordText(id, s);
            unsigned char const* loc = static_cast<unsigned char const*>(db.getRecord(id, 1, 8, 8));
            // Touches both ends of the 8 bytes asked for.
            if (loc != nullptr)
                g_sink += loc[0] + loc[7];
        }
        // Tries a fixed range of indexes, whatever number of ids was found.
        for (unsigned i = 0; i < 32; ++i)
        {
            char const* e = db.getEntry(i);
            if (e != nullptr)
                g_sink += static_cast<unsigned>(strlen(e));
        }
    }
    delete[] copy;
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
