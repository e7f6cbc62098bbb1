#include "KlyCodeStream.h"

#include <string.h>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"

using kly::container::String;
using kly::utils::io::ByteReader;

namespace {

// Operand bytes that are copied out of chunk data go through a buffer of
// this size on the stack; longer strings take a block from the memory
// manager for the time of the read.
unsigned const LocalBytes = 128;

} // namespace

bool kly_script_decodeText(char const* bytes, uint32_t count, String& text)
{
    text.clear();
    if (count == 0)
        return true;
    void const* nul = memchr(bytes, 0, count);
    uint32_t length = nul != nullptr ? static_cast<uint32_t>(static_cast<char const*>(nul) - bytes) : count;
    if (length == 0)
        return true;
    bool ok;
    if (nul != nullptr)
    {
        ok = text.fromUTF8(bytes);
    }
    else
    {
        // The text runs to the end of the operand: terminate a copy.
        char local[LocalBytes];
        char* copy = length < LocalBytes ? local : static_cast<char*>(KlyMemoryManager::allocMem(length + 1));
        if (copy == nullptr)
            return false;
        memcpy(copy, bytes, length);
        copy[length] = 0;
        ok = text.fromUTF8(copy);
        if (copy != local)
            KlyMemoryManager::freeMem(copy);
    }
    // The base string keeps the valid prefix of a text; only a text that is
    // valid as a whole is accepted (the size counts the terminator).
    if (!ok || text.getSize() != length + 1)
    {
        text.clear();
        return false;
    }
    return true;
}

bool KlyMemoryCodeStream::readString(String& text)
{
    uint32_t count = 0;
    unsigned char const* bytes = nullptr;
    if (!readU32(count) || !m_reader.readPointer(count, bytes))
    {
        text.clear();
        abort();
        return false;
    }
    return kly_script_decodeText(reinterpret_cast<char const*>(bytes), count, text);
}

bool KlyMemoryCodeStream::readData(KlyChunkData& data)
{
    uint32_t count = 0;
    unsigned char const* bytes = nullptr;
    if (!readDataInPlace(bytes, count))
        return false;
    if (count == 0)
        return true;
    unsigned before = data.GetSize();
    return data.AppendBuffer(bytes, count) == before + count;
}

KlyChunkCodeStream::KlyChunkCodeStream(KlyChunkData const& data, uint32_t startOffset)
    : m_data(data), m_position(startOffset), m_start(startOffset), m_end(data.GetSize())
{
    if (m_position > m_end)
        m_position = m_end;
}

void KlyChunkCodeStream::jump(uint32_t offset)
{
    // Offsets count from the start offset; a target at or beyond the end of
    // the data ends the script.
    if (offset >= m_end - m_start)
        abort();
    else
        m_position = m_start + offset;
}

bool KlyChunkCodeStream::take(void* buffer, uint32_t count)
{
    if (count > m_end - m_position || !m_data.Read(m_position, static_cast<unsigned char*>(buffer), count))
    {
        abort();
        return false;
    }
    m_position += count;
    return true;
}

bool KlyChunkCodeStream::readBool(bool& value)
{
    uint8_t byte = 0;
    bool ok = readU8(byte);
    value = byte != 0;
    return ok;
}

bool KlyChunkCodeStream::readU8(uint8_t& value)
{
    value = 0;
    return take(&value, 1);
}

bool KlyChunkCodeStream::readU16(uint16_t& value)
{
    unsigned char bytes[2];
    value = 0;
    if (!take(bytes, 2))
        return false;
    ByteReader(bytes, 2).readU16(value);
    return true;
}

bool KlyChunkCodeStream::readU32(uint32_t& value)
{
    unsigned char bytes[4];
    value = 0;
    if (!take(bytes, 4))
        return false;
    ByteReader(bytes, 4).readU32(value);
    return true;
}

bool KlyChunkCodeStream::readString(String& text)
{
    text.clear();
    uint32_t count = 0;
    if (!readU32(count))
        return false;
    if (count > m_end - m_position)
    {
        abort();
        return false;
    }
    char local[LocalBytes];
    char* bytes = count <= LocalBytes ? local : static_cast<char*>(KlyMemoryManager::allocMem(count));
    if (bytes == nullptr)
    {
        abort();
        return false;
    }
    bool ok = take(bytes, count) && kly_script_decodeText(bytes, count, text);
    if (bytes != local)
        KlyMemoryManager::freeMem(bytes);
    return ok;
}

bool KlyChunkCodeStream::readData(KlyChunkData& data)
{
    uint32_t count = 0;
    if (!readU32(count))
        return false;
    if (count > m_end - m_position)
    {
        abort();
        return false;
    }
    unsigned char piece[LocalBytes];
    while (count != 0)
    {
        uint32_t n = count < LocalBytes ? count : LocalBytes;
        if (!take(piece, n))
            return false;
        unsigned before = data.GetSize();
        if (data.AppendBuffer(piece, n) != before + n)
        {
            abort();
            return false;
        }
        count -= n;
    }
    return true;
}
