#ifndef KLY_FILE_IMPL_H
#define KLY_FILE_IMPL_H

#include "KlyExport.h"

namespace kly {
namespace container {
class String;
}
}
class KlyPath;

// A file that is read or written piecewise: a file inside a file-system
// overlay (KlyOverlayFile) or a platform file (KlyFilePD). Counts, sizes and
// positions are unsigned; 0xFFFFFFFF reports an error.
class KLY_EXPORT KlyFileImpl
{
public:
    // Open modes, a set of bits. Append implies write. Truncate implies
    // write as well: a file cannot be emptied without write access.
    enum Mode
    {
        ModeRead = 1,
        ModeWrite = 2,
        ModeCreate = 4,
        ModeTruncate = 8,
        ModeAppend = 16
    };

    // Seek origins.
    enum Origin
    {
        SeekBegin = 0,
        SeekCurrent = 1,
        SeekEnd = 2
    };

    enum : unsigned { Error = 0xFFFFFFFFu };

    virtual ~KlyFileImpl();
    virtual bool open(kly::container::String const& path, unsigned mode) = 0;
    virtual bool open(char const* path, unsigned mode) = 0;
    virtual bool open(KlyPath const& path, unsigned mode) = 0;
    virtual void close() = 0;
    // Takes over the other's open file, leaving the other closed. Only a
    // file of the same implementation can be taken over; any other is left
    // alone.
    virtual void occupy(KlyFileImpl& other) = 0;
    virtual bool isReady() const = 0;
    // Bytes read (0 at the end of the file) or Error.
    virtual unsigned read(void* buffer, unsigned count) = 0;
    // Bytes written or Error.
    virtual unsigned write(void const* buffer, unsigned count) = 0;
    // The new position, or Error (closed file, unknown origin, a position
    // before the start or beyond what 32 bits can count).
    virtual unsigned seek(int offset, unsigned origin) = 0;
    // The file's size or Error.
    virtual unsigned size() = 0;
    virtual bool flush() = 0;
    // Which implementation this is (occupy uses it instead of run-time type
    // information).
    virtual unsigned implementationKind() const = 0;
};

#endif
