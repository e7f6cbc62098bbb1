#ifndef KLY_DIRECTORY_NATIVE_PD_H
#define KLY_DIRECTORY_NATIVE_PD_H

// The system calls under KlyDirectoryRangePD, one set per platform (posix/
// and windows/ KlyDirectoryRangePD.cpp). Private to KlyOSAL: the common part
// keeps the range's state and runs the loop; these only call the system.

#include "container/KlyString.h"

class KlyPath;

namespace kly_directory_native {

// What one step of a listing found.
enum Step
{
    End,   // no entry left
    Skip,  // an entry that is passed over (no valid UTF-8 name, filtered out)
    Entry  // name holds the entry's name
};

// Starts listing the (valid) directory with the pattern (empty: every
// entry); null when it cannot be listed.
void* open(KlyPath const& directory, kly::container::String const& pattern);
// The next entry; name is valid until the next step or close.
Step next(void* listing, kly::container::String const& pattern, kly::container::String& name);
void close(void* listing);

} // namespace kly_directory_native

#endif
