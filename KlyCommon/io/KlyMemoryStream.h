#ifndef KLY_MEMORY_STREAM_H
#define KLY_MEMORY_STREAM_H

#include "KlyExport.h"
#include "io/KlyStream.h"

namespace kly {
namespace utils {
namespace io {

// A stream over a growable buffer from the memory manager. The buffer grows
// in steps of 16384 bytes; the position always lies in [0, size].
class KLY_EXPORT Memory : public Stream
{
public:
    enum : unsigned { GrowStep = 16384 };

    Memory();
    explicit Memory(kly::container::String const& name);
    ~Memory() override;
    Memory(Memory const&) = delete;
    Memory& operator=(Memory const&) = delete;

    // Failed when open already; OutOfMemory when the first buffer cannot be
    // allocated.
    ErrorCode open() override;
    ErrorCode close() override;
    // OutOfMemory when the buffer cannot grow (the stream and its data stay
    // as they were).
    ErrorCode write(void const* buffer, unsigned count, unsigned* written) override;
    ErrorCode read(void* buffer, unsigned count, unsigned* read) override;
    // From the end, offset counts backwards: SeekEnd with 5 is 5 bytes
    // before the end. InvalidPosition for an unknown origin or a position
    // outside [0, size] (the position is then unchanged).
    ErrorCode seek(int offset, SeekPos origin) override;
    unsigned tell() const override { return m_position; }
    bool eof() const override { return m_position == m_size; }
    kly::container::String const& name() const override { return m_name; }

    // The bytes written so far (null when closed) and their count.
    unsigned char const* data() const { return m_buffer; }
    unsigned size() const { return m_size; }
    unsigned capacity() const { return m_capacity; }

private:
    unsigned char* m_buffer;
    unsigned m_capacity;
    unsigned m_size;
    unsigned m_position;
    kly::container::String m_name;
};

} // namespace io
} // namespace utils
} // namespace kly

#endif
