#ifndef KLY_FS_PATH_RANGE_H
#define KLY_FS_PATH_RANGE_H

#include "KlyExport.h"
#include "container/KlyString.h"

// The entries of one directory listing, one at a time. File-system overlays
// hand these out from opendir; the platform's directory range implements it
// too. Objects are built on memory-manager blocks and owned through
// kly::UniquePtr with KlyStdDeleter.
class KLY_EXPORT KlyFSPathRange
{
public:
    virtual ~KlyFSPathRange();
    // True when there is no current entry (the negation of isValid).
    virtual bool empty() const = 0;
    // True when there is a current entry.
    virtual bool isValid() const = 0;
    // Moves to the next entry.
    virtual void popFront() = 0;
    // The current entry's name; valid until the next popFront.
    virtual kly::container::String const& front() const = 0;
};

#endif
