#ifndef KLY_MAPPED_FILE_PD_H
#define KLY_MAPPED_FILE_PD_H

#include <stdint.h>

#include "KlyExport.h"

// The platform's half of a read-only mapped file: the handles of one whole
// file mapped read-only. KlyRomMappedFile keeps the address and the size.
// The checks and the size rule are common code (KlyOSAL/common); each
// platform gives the system calls (KlyMappedFileNativePD.h).
class KLY_EXPORT KlyMappedFilePD
{
public:
    KlyMappedFilePD();
    // Unmaps what is still mapped.
    ~KlyMappedFilePD();
    KlyMappedFilePD(KlyMappedFilePD const&) = delete;
    KlyMappedFilePD& operator=(KlyMappedFilePD const&) = delete;

    // Maps the whole file at path (UTF-8) read-only. False, with nothing
    // open, when the file cannot be opened, is empty, is larger than 32 bits
    // can count, or cannot be mapped.
    bool map(char const* path, unsigned char const*& data, unsigned& size);
    // Unmaps data and closes the handles; nothing when nothing is mapped.
    void unmap();
    bool isMapped() const;

    // The platform's handles: the file (a descriptor, or a HANDLE on
    // Windows) and, where the platform has one, the mapping object.
    typedef intptr_t Handle;
    static constexpr Handle NoHandle = -1;

private:
    void const* m_address;
    unsigned m_size;
    Handle m_file;
    Handle m_mapping;
};

#endif
