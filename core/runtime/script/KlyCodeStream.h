#ifndef KLY_CODE_STREAM_H
#define KLY_CODE_STREAM_H

#include <stdint.h>

#include "io/KlyByteReader.h"

class KlyChunkData;
namespace kly {
namespace container {
class String;
}
}

// The operand reader of one script execution. Operations read their operands
// through it in code order; the execution loop reads the opcodes.
//
// Every read that does not find all of its bytes aborts the stream (the
// position moves to the end, so the script ends) and answers false: nothing
// is ever read or allocated beyond the end of the code.
//
// Operations in table order: jump, abort, readBool, readU8, readU32, readU16,
// readString, readData, position, hasMore.
class KlyCodeStream
{
public:
    // Moves to the opcode at offset (counted from the first byte of the
    // script); a target beyond the end aborts.
    virtual void jump(uint32_t offset) = 0;
    virtual void abort() = 0;
    // Any non-zero byte is true.
    virtual bool readBool(bool& value) = 0;
    virtual bool readU8(uint8_t& value) = 0;
    virtual bool readU32(uint32_t& value) = 0;
    virtual bool readU16(uint16_t& value) = 0;
    // u32 byte count N, then N bytes: the text up to the first NUL (or the
    // N-th byte). The position advances by exactly N. A count above the bytes
    // left, or a text that is not wholly valid UTF-8, leaves the string empty
    // and answers false.
    virtual bool readString(kly::container::String& text) = 0;
    // u32 byte count N, then N bytes appended to data.
    virtual bool readData(KlyChunkData& data) = 0;
    virtual uint32_t position() const = 0;
    virtual bool hasMore() const = 0;

protected:
    ~KlyCodeStream() {}
};

// A script held in one memory block, executed from its first byte to its
// end. The block is borrowed.
class KlyMemoryCodeStream final : public KlyCodeStream
{
public:
    KlyMemoryCodeStream(uint8_t const* code, uint32_t length) : m_reader(code, code != nullptr ? length : 0) {}

    void jump(uint32_t offset) override
    {
        if (!m_reader.seek(offset))
            abort();
    }
    void abort() override { m_reader.seek(m_reader.size()); }
    bool readBool(bool& value) override
    {
        uint8_t byte = 0;
        bool ok = readU8(byte);
        value = byte != 0;
        return ok;
    }
    bool readU8(uint8_t& value) override
    {
        if (m_reader.readU8(value))
            return true;
        value = 0;
        abort();
        return false;
    }
    bool readU32(uint32_t& value) override
    {
        if (m_reader.readU32(value))
            return true;
        value = 0;
        abort();
        return false;
    }
    bool readU16(uint16_t& value) override
    {
        if (m_reader.readU16(value))
            return true;
        value = 0;
        abort();
        return false;
    }
    bool readString(kly::container::String& text) override;
    bool readData(KlyChunkData& data) override;
    uint32_t position() const override { return static_cast<uint32_t>(m_reader.position()); }
    bool hasMore() const override { return !m_reader.atEnd(); }

    // The opcode fetch of the execution loop, without the virtual call.
    bool fetchOpcode(uint8_t& opcode) { return m_reader.readU8(opcode); }
    // The next opcode without taking it; false at the end.
    bool peekOpcode(uint8_t& opcode) const { return m_reader.readU8At(m_reader.position(), opcode); }
    // The bytes readData would copy, where they lie in the code; false (and
    // the stream aborted) as readData fails.
    bool readDataInPlace(unsigned char const*& bytes, uint32_t& count)
    {
        if (readU32(count) && m_reader.readPointer(count, bytes))
            return true;
        abort();
        return false;
    }

private:
    kly::utils::io::ByteReader m_reader;
};

// A script held in chunk data, executed from a start offset to the end of the
// data. The data is borrowed, never copied or freed; position() counts from
// the first byte of the data.
class KlyChunkCodeStream final : public KlyCodeStream
{
public:
    KlyChunkCodeStream(KlyChunkData const& data, uint32_t startOffset);

    void jump(uint32_t offset) override;
    void abort() override { m_position = m_end; }
    bool readBool(bool& value) override;
    bool readU8(uint8_t& value) override;
    bool readU32(uint32_t& value) override;
    bool readU16(uint16_t& value) override;
    bool readString(kly::container::String& text) override;
    bool readData(KlyChunkData& data) override;
    uint32_t position() const override { return m_position; }
    bool hasMore() const override { return m_position < m_end; }

private:
    // Copies count bytes at the position into buffer and moves past them;
    // aborts and answers false when fewer are left.
    bool take(void* buffer, uint32_t count);

    KlyChunkData const& m_data;
    uint32_t m_position;
    uint32_t m_start;
    uint32_t m_end;
};

// Decodes a string operand's bytes: the text ends at the first NUL or after
// count bytes and must be valid UTF-8 throughout; otherwise text is left
// empty and the result is false.
bool kly_script_decodeText(char const* bytes, uint32_t count, kly::container::String& text);

#endif
