#ifndef KLY_FILE_STREAM_H
#define KLY_FILE_STREAM_H

#include "KlyExport.h"
#include "io/KlyFile.h"
#include "io/KlyStream.h"

namespace kly {
namespace utils {
namespace io {

// A stream over a file (a file of a mounted overlay when one has the path,
// else a platform file), opened with the KlyFileImpl::Mode bits.
class KLY_EXPORT File : public Stream
{
public:
    File(kly::container::String const& name, unsigned mode);
    File(char const* name, unsigned mode);
    ~File() override;
    File(File const&) = delete;
    File& operator=(File const&) = delete;

    // CannotOpenFile when the file cannot be opened (or is open already).
    ErrorCode open() override;
    ErrorCode close() override;
    // Failed when the stream is not open or the file operation fails.
    ErrorCode write(void const* buffer, unsigned count, unsigned* written) override;
    ErrorCode read(void* buffer, unsigned count, unsigned* read) override;
    // Failed when the stream is not open or the file cannot seek there (the
    // position is then unchanged); InvalidPosition for an unknown origin.
    // From the end, offset counts forwards (negative offsets go back).
    ErrorCode seek(int offset, SeekPos origin) override;
    unsigned tell() const override { return m_position; }
    // The position equals the file's size.
    bool eof() const override;
    kly::container::String const& name() const override { return m_name; }

private:
    unsigned m_position;
    unsigned m_mode;
    mutable KlyFile m_file;
    kly::container::String m_name;
};

} // namespace io
} // namespace utils
} // namespace kly

#endif
