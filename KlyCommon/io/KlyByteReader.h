#ifndef KLY_BYTE_READER_H
#define KLY_BYTE_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace kly {
namespace utils {
namespace io {

// Bounds-checked cursor over a span of bytes, the one way binary files and
// frames are read. Numbers are little-endian. Every read that does not fit in
// the bytes left answers false and consumes nothing, so a caller can refuse a
// malformed record at the first failed read without ever touching memory
// past the span's end.
//
//     ByteReader r(data, size);
//     uint32_t magic = 0, count = 0;
//     if (!r.readU32(magic) || !r.readU32(count) || !r.fits(count, 8))
//         return false;  // short or lying header
//
// Offsets given to the absolute forms (seek, readU32At, subSpan, textAt) are
// counted from the span's start.
class ByteReader
{
public:
    ByteReader() : m_data(nullptr), m_size(0), m_pos(0) {}
    ByteReader(void const* data, size_t size)
        : m_data(static_cast<unsigned char const*>(data)), m_size(data != nullptr ? size : 0), m_pos(0)
    {
    }

    unsigned char const* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t position() const { return m_pos; }
    size_t remaining() const { return m_size - m_pos; }
    bool atEnd() const { return m_pos >= m_size; }
    // The byte at the cursor (null for an empty span).
    unsigned char const* current() const { return m_data != nullptr ? m_data + m_pos : nullptr; }

    // True when count elements of elementSize bytes fit in the bytes left;
    // the product is computed without overflow.
    bool fits(uint64_t count, uint64_t elementSize) const
    {
        if (elementSize == 0)
            return true;
        return count <= static_cast<uint64_t>(remaining()) / elementSize;
    }
    // True when [offset, offset + length) lies inside the span.
    bool contains(uint64_t offset, uint64_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }

    bool seek(size_t offset)
    {
        if (offset > m_size)
            return false;
        m_pos = offset;
        return true;
    }
    bool skip(size_t count)
    {
        if (count > remaining())
            return false;
        m_pos += count;
        return true;
    }
    // Moves the cursor to the next multiple of alignment (counted from the
    // span's start); alignment 0 or 1 leaves it.
    bool align(size_t alignment)
    {
        if (alignment <= 1)
            return true;
        size_t rest = m_pos % alignment;
        return rest == 0 || skip(alignment - rest);
    }

    bool readU8(uint8_t& out) { return readLE(out); }
    bool readU16(uint16_t& out) { return readLE(out); }
    bool readU32(uint32_t& out) { return readLE(out); }
    bool readU64(uint64_t& out) { return readLE(out); }
    bool readI8(int8_t& out) { return readSigned<uint8_t>(out); }
    bool readI16(int16_t& out) { return readSigned<uint16_t>(out); }
    bool readI32(int32_t& out) { return readSigned<uint32_t>(out); }
    bool readI64(int64_t& out) { return readSigned<uint64_t>(out); }
    bool readF32(float& out)
    {
        uint32_t bits = 0;
        if (!readU32(bits))
            return false;
        memcpy(&out, &bits, sizeof out);
        return true;
    }
    bool readF64(double& out)
    {
        uint64_t bits = 0;
        if (!readU64(bits))
            return false;
        memcpy(&out, &bits, sizeof out);
        return true;
    }
    // Copies count raw bytes.
    bool readBytes(void* out, size_t count)
    {
        if (count > remaining())
            return false;
        if (count != 0)
            memcpy(out, m_data + m_pos, count);
        m_pos += count;
        return true;
    }
    // Points at count bytes in place and consumes them.
    bool readPointer(size_t count, unsigned char const*& out)
    {
        if (count > remaining())
            return false;
        out = current();
        m_pos += count;
        return true;
    }
    // A reader over the next count bytes; the cursor moves past them.
    bool readSpan(size_t count, ByteReader& out)
    {
        if (count > remaining())
            return false;
        out = ByteReader(m_data + m_pos, count);
        m_pos += count;
        return true;
    }
    // A zero-terminated text that ends inside the span: text points at it in
    // place, length excludes the terminator, the cursor moves past it.
    bool readCString(char const*& text, size_t& length)
    {
        if (!textAt(m_pos, text, length))
            return false;
        m_pos += length + 1;
        return true;
    }

    // Absolute reads: the cursor does not move.
    bool readU8At(size_t offset, uint8_t& out) const { return readAt(offset, out); }
    bool readU16At(size_t offset, uint16_t& out) const { return readAt(offset, out); }
    bool readU32At(size_t offset, uint32_t& out) const { return readAt(offset, out); }
    bool readU64At(size_t offset, uint64_t& out) const { return readAt(offset, out); }
    // A big-endian word, for the few formats that store them so (RomFS).
    bool readU32BEAt(uint64_t offset, uint32_t& out) const
    {
        if (!contains(offset, 4))
            return false;
        unsigned char const* p = m_data + static_cast<size_t>(offset);
        out = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
              (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
        return true;
    }
    bool subSpan(uint64_t offset, uint64_t length, ByteReader& out) const
    {
        if (!contains(offset, length))
            return false;
        out = ByteReader(m_data + offset, static_cast<size_t>(length));
        return true;
    }
    bool textAt(uint64_t offset, char const*& text, size_t& length) const
    {
        if (offset >= m_size)
            return false;
        void const* end = memchr(m_data + offset, 0, m_size - static_cast<size_t>(offset));
        if (end == nullptr)
            return false;
        text = reinterpret_cast<char const*>(m_data + offset);
        length = static_cast<size_t>(static_cast<unsigned char const*>(end) - (m_data + offset));
        return true;
    }

private:
    // A little-endian word at p.
    template <typename T>
    static T loadLE(unsigned char const* p)
    {
        T value = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The host order is the file order: one unaligned load.
        memcpy(&value, p, sizeof(T));
#else
        for (size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
#endif
        return value;
    }
    template <typename T>
    bool readAt(size_t offset, T& out) const
    {
        if (!contains(offset, sizeof(T)))
            return false;
        out = loadLE<T>(m_data + offset);
        return true;
    }
    template <typename T>
    bool readLE(T& out)
    {
        // The position never passes the end: one test of the bytes left.
        if (sizeof(T) > m_size - m_pos)
            return false;
        out = loadLE<T>(m_data + m_pos);
        m_pos += sizeof(T);
        return true;
    }
    template <typename U, typename S>
    bool readSigned(S& out)
    {
        static_assert(sizeof(U) == sizeof(S), "same width");
        U bits = 0;
        if (!readLE(bits))
            return false;
        memcpy(&out, &bits, sizeof out);
        return true;
    }
    unsigned char const* m_data;
    size_t m_size;
    size_t m_pos;
};

} // namespace io
} // namespace utils
} // namespace kly

#endif
