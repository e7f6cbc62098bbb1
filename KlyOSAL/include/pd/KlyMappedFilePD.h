#ifndef KLY_MAPPED_FILE_PD_H
#define KLY_MAPPED_FILE_PD_H

#include "KlyExport.h"

// The platform's half of a read-only mapped file: the handles of one whole
// file mapped read-only. KlyRomMappedFile keeps the address and the size.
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

private:
    void const* m_address;
    unsigned m_size;
#if defined(_WIN32)
    // File and mapping handles; null when nothing is mapped.
    void* m_file;
    void* m_mapping;
#else
    // The file descriptor; -1 when nothing is mapped.
    int m_fd;
#endif
};

#endif
