#ifndef KLY_FILE_H
#define KLY_FILE_H

#include <stddef.h>

#include "KlyExport.h"
#include "io/KlyFileImpl.h"

// Holds one open file: a file of a mounted overlay when an overlay has the
// path, else a platform file. The implementation lives inside the holder.
class KLY_EXPORT KlyFile
{
public:
    KlyFile();
    ~KlyFile();
    KlyFile(KlyFile const&) = delete;
    KlyFile& operator=(KlyFile const&) = delete;

    // False when a file is open already, when the path exists but is not a
    // file, or when the file cannot be opened.
    bool open(KlyPath const& path, unsigned mode);
    void close();
    bool isReady() const { return m_impl != nullptr && m_impl->isReady(); }
    // The implementation in use, or null.
    KlyFileImpl* get() const { return m_impl; }

    // The implementation's operations; Error (or false) without one.
    unsigned read(void* buffer, unsigned count);
    unsigned write(void const* buffer, unsigned count);
    unsigned seek(int offset, unsigned origin);
    unsigned size();
    bool flush();

private:
    // Room for either implementation (checked where they are built, in
    // KlyFile.cpp), so that this header need not carry them.
    static size_t const StorageSize = 8 * sizeof(void*);

    alignas(alignof(void*) > alignof(long long) ? alignof(void*) : alignof(long long))
        unsigned char m_storage[StorageSize];
    KlyFileImpl* m_impl;
};

#endif
