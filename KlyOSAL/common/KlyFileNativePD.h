#ifndef KLY_FILE_NATIVE_PD_H
#define KLY_FILE_NATIVE_PD_H

// The system calls under KlyFilePD, one set per platform (posix/ and
// windows/ KlyFilePD.cpp). Private to KlyOSAL: the common part of KlyFilePD
// checks the arguments and runs the loops; these only call the system.

#include "pd/KlyFilePD.h"

namespace kly_file_native {

typedef KlyFilePD::Handle Handle;

// One system read or write: Done with the count moved (0 at the end of the
// file, or no progress), Retry when interrupted, Failed on an error.
enum Step
{
    Done,
    Retry,
    Failed
};

// Opens path with a mode of KlyFileImpl::Mode bits (path not empty).
bool open(char const* path, unsigned mode, Handle& handle);
void close(Handle handle);
Step read(Handle handle, unsigned char* buffer, unsigned count, unsigned& moved);
Step write(Handle handle, unsigned char const* buffer, unsigned count, unsigned& moved);
// Before the writes of an appending file: moves to the end where the
// system does not do so itself.
bool prepareAppend(Handle handle);
// origin is a KlyFileImpl seek origin, already checked; the new position or
// KlyFileImpl::Error (also when it does not fit in the 32-bit result).
unsigned seek(Handle handle, int offset, unsigned origin);
unsigned size(Handle handle);
bool flush(Handle handle);

} // namespace kly_file_native

#endif
