#ifndef KLY_ALIGNED_READER_H
#define KLY_ALIGNED_READER_H

#include <stddef.h>
#include <stdint.h>

#include "io/KlyByteReader.h"

// A cursor over a view file whose 32-bit reads first move the position up
// to the next multiple of 4 (counted from the file's start). Every read
// fails without moving past the end; a failed read leaves the position
// where it was.
class KlyAlignedReader
{
public:
    KlyAlignedReader(void const* data, size_t size) : m_reader(data, size) {}

    size_t position() const { return m_reader.position(); }
    bool seek(size_t offset) { return m_reader.seek(offset); }
    bool skip(size_t count) { return m_reader.skip(count); }

    bool readU8(uint8_t& out) { return m_reader.readU8(out); }
    bool readU16(uint16_t& out)
    {
        return alignedRead(2, [&](kly::utils::io::ByteReader& r) { return r.readU16(out); });
    }
    bool readU32(uint32_t& out)
    {
        return alignedRead(4, [&](kly::utils::io::ByteReader& r) { return r.readU32(out); });
    }

    kly::utils::io::ByteReader& bytes() { return m_reader; }

private:
    template <typename F>
    bool alignedRead(size_t alignment, F read)
    {
        size_t start = m_reader.position();
        if (!m_reader.align(alignment) || !read(m_reader))
        {
            m_reader.seek(start);
            return false;
        }
        return true;
    }
    kly::utils::io::ByteReader m_reader;
};

#endif
