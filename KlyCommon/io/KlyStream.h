#ifndef KLY_STREAM_H
#define KLY_STREAM_H

#include "KlyExport.h"
#include "container/KlyString.h"

namespace kly {
namespace utils {
namespace io {

// Results of every stream operation.
enum ErrorCode
{
    Success = 0,
    // No open stream, or the read, write or seek failed.
    Failed = 1,
    CannotOpenFile = 2,
    OutOfMemory = 3,
    // An unknown seek origin, a position outside the stream or a missing
    // buffer.
    InvalidPosition = 4,
    // Codes of the readers built on streams.
    WrongFileFormat = 5,
    InsufficientBuffer = 6,
    UnexpectedChunkId = 7,
    TypeMismatch = 8
};

// Seek origins of the streams.
enum SeekPos
{
    SeekCurrent = 0,
    SeekBegin = 1,
    SeekEnd = 2
};

// A named byte stream.
class KLY_EXPORT Stream
{
public:
    virtual ~Stream();
    virtual ErrorCode open() = 0;
    virtual ErrorCode close() = 0;
    // written / read receive the byte count when not null.
    virtual ErrorCode write(void const* buffer, unsigned count, unsigned* written) = 0;
    virtual ErrorCode read(void* buffer, unsigned count, unsigned* read) = 0;
    virtual ErrorCode seek(int offset, SeekPos origin) = 0;
    virtual unsigned tell() const = 0;
    virtual bool eof() const = 0;
    virtual kly::container::String const& name() const = 0;
};

} // namespace io
} // namespace utils
} // namespace kly

#endif
