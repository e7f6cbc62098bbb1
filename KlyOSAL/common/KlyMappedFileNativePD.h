#ifndef KLY_MAPPED_FILE_NATIVE_PD_H
#define KLY_MAPPED_FILE_NATIVE_PD_H

// The system calls under KlyMappedFilePD, one set per platform (posix/ and
// windows/ KlyMappedFilePD.cpp). Private to KlyOSAL.

#include <stdint.h>

#include "pd/KlyMappedFilePD.h"

namespace kly_mapped_file_native {

typedef KlyMappedFilePD::Handle Handle;

// Opens path (not empty) for reading and measures it.
bool open(char const* path, Handle& file, uint64_t& size, bool& measured);
// Maps size bytes of the open file read-only; mapping is the platform's
// mapping object (NoHandle where there is none).
bool map(Handle file, uint64_t size, Handle& mapping, void const*& address);
// Undoes map (address null: nothing mapped) and closes the handles that are
// not NoHandle.
void close(Handle file, Handle mapping, void const* address, unsigned size);

} // namespace kly_mapped_file_native

#endif
