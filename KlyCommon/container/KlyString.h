#ifndef KLY_STRING_H
#define KLY_STRING_H

#include "KlyExport.h"

template <typename T>
class KlyChunkArray;

namespace kly {
namespace container {

// The text type of the whole system. The text is held as one contiguous,
// NUL-terminated UTF-8 buffer from the memory manager, so strings (and their
// buffers) can travel between plug-ins.
//
// Fields, in this order (the layout is shared by every deliverable):
//   data      the text; null for the empty string (which never owns a buffer)
//   capacity  bytes of the owned buffer; 0 with data = borrowed constant text
//             (never freed, copied before any change); 0xFFFFFFFF = owned
//             buffer of unknown size taken over from elsewhere
//   size      bytes of the text including the terminator; 1 when empty;
//             0xFFFFFFFF = not measured yet
//   hexadecimal  while non-zero, integers are appended in hexadecimal
//
// A String is not synchronised: one thread uses it at a time.
class KLY_EXPORT String
{
public:
    // Pointer to the next byte to decode; null when finished.
    typedef char const* iterator_t;

    String();
    String(String const& other);
    String(char const* utf8);
    String(unsigned short const* utf16);
    // Takes over (borrowed false) or borrows (borrowed true) a text buffer,
    // as occupyData does.
    String(void* data, bool borrowed);
    ~String();

    // Copies the other string; an allocation failure leaves this empty.
    String& operator=(String const& other);

    // Frees an owned buffer and leaves the string empty.
    void clear();
    // Makes this a copy of other. False when memory runs out (this is then
    // empty).
    bool assign(String const& other);
    // Clears, then adopts data when it holds a non-empty text: borrowed texts
    // stay their owner's, otherwise this string frees the buffer later.
    void occupyData(void* data, bool borrowed);
    // Hands the buffer to the caller (who frees it with the memory manager)
    // and leaves the string empty; null for an empty string. A borrowed text
    // is copied first, so the caller always receives a buffer of its own;
    // when that copy cannot be allocated, null is returned and the string
    // keeps its borrowed text.
    void* yieldData();
    // Clears this and takes over the other's buffer; the other becomes empty.
    // The hexadecimal flags stay where they are.
    void moveData(String& other);
    bool isEmpty() const { return m_data == nullptr; }

    // The text; never null ("" for the empty string).
    char const* getUTF8() const;
    // Bytes including the terminator.
    unsigned getSize() const;
    // Number of code points.
    unsigned getLength() const;
    // Number of UTF-16 units the text needs.
    unsigned getLengthUTF16() const;

    // Copy into a caller buffer, always terminated. The results count the
    // bytes / units written including the terminator; 0 for a null buffer
    // or size 0.
    unsigned toUTF8(char* buffer, unsigned bufferSize) const;
    unsigned toUTF16(unsigned short* buffer, unsigned bufferUnits) const;
    // Latin-1: code points above 255 are written as '?'.
    unsigned toASCII(char* buffer, unsigned bufferSize) const;

    // djb2 over the text's bytes (the build's byte convention, see
    // container/KlyHash.h); 5381 for the empty string.
    unsigned hash() const;

    // Positions it on the index-th code point; false (it null) for an empty
    // string or when the text ends before that code point.
    bool initIteration(iterator_t& it, unsigned index) const;
    // Decodes the next code point; false (codePoint 0) when finished.
    bool nextUnicode(iterator_t& it, unsigned& codePoint) const;

    // Replace the whole text. The valid UTF-8 prefix of utf8 is taken; false
    // when its first character is invalid or memory runs out (empty then).
    bool fromUTF8(char const* utf8);
    bool fromUTF16(unsigned short const* utf16);
    // Every byte is a Latin-1 code point.
    bool fromASCII(char const* latin1);
    // Code points start (inclusive) to end (exclusive) of source; a negative
    // position p stands for length + 1 + p, so (0, -1) copies everything.
    bool fromSubstring(String const& source, int start, int end);
    // The bytes from start to the end of the array, up to the first NUL or
    // invalid character. False when start is not inside the array (this is
    // then empty); an invalid or NUL first byte gives the empty string.
    bool fromArrayUTF8(KlyChunkArray<unsigned char> const& bytes, unsigned start);

    // Appending; false when memory runs out or nothing valid can be added.
    bool append(String const& other);
    bool append(int value);
    bool append(unsigned value);
    bool append(long value);
    bool append(unsigned long value);
    bool append(long long value);
    bool append(unsigned long long value);
    bool append(float value);
    bool append(double value);
    // "0x" and the address in lower-case hexadecimal digits.
    bool append(void const* pointer);
    // A text would otherwise be taken as a pointer: use appendUTF8.
    bool append(char const*) = delete;
    bool appendUTF8(char const* utf8);
    bool appendUTF16(unsigned short const* utf16);
    bool appendASCII(char const* latin1);
    // False for code point 0; code points above 0x10FFFF append '?'.
    bool appendUnicode(unsigned codePoint);
    // Appends the bytes from start to the end of the array, cut at the first
    // NUL or invalid character; false when start is not inside the array.
    bool appendArrayUTF8(KlyChunkArray<unsigned char> const& bytes, unsigned start);

    // Remove every occurrence of a code point / replace it by another
    // (to = 0 removes). The text is only rebuilt when the code point occurs;
    // false when memory runs out.
    bool removeUnicode(unsigned codePoint);
    bool replaceUnicode(unsigned from, unsigned to);

    // -1, 0 or 1; UTF-8 texts compare by unsigned bytes, ASCII (Latin-1)
    // and UTF-16 texts by code points. An empty string orders first.
    int compare(String const& other) const;
    int compareUTF8(char const* utf8) const;
    int compareASCII(char const* latin1) const;
    int compareUTF16(unsigned short const* utf16) const;
    bool equals(String const& other) const;
    bool equalsUTF8(char const* utf8) const;
    bool equalsASCII(char const* latin1) const;
    bool equalsUTF16(unsigned short const* utf16) const;

    // Byte count (1 to 4) of the first character of text; 0 when it is not a
    // valid character or the text is null or empty.
    static unsigned getCharSizeFromUTF8(char const* text);
    // The first character of text, decoded strictly; 0 when invalid.
    static unsigned getUnicodeFromUTF8(char const* text);
    // Writes the encoding of one code point and a terminator (5 bytes always
    // suffice); returns the bytes written including the terminator.
    static unsigned getUTF8FromUnicode(char* buffer, unsigned codePoint);

private:
    unsigned measuredSize() const;
    bool ownsBuffer() const { return m_data != nullptr && m_capacity != 0; }
    unsigned capacityFor(unsigned n) const;
    // Destination for a whole-text replacement of n bytes: this string's own
    // buffer when it is kept (and reuse is allowed), else a new one. Null
    // when memory runs out.
    char* beginReplace(unsigned n, unsigned& capacity, bool mayReuse);
    void endReplace(char* buffer, unsigned capacity, unsigned n);
    // Makes room for n bytes keeping the current text. The result tells
    // whether the text may now be extended.
    bool reserveForAppend(unsigned n);
    // Appends count bytes of valid UTF-8 without a NUL; the bytes may lie
    // inside this string's own text.
    bool appendBytes(char const* bytes, unsigned count);

    char* m_data;
    unsigned m_capacity;
    mutable unsigned m_size;

public:
    // Set to 1 by a caller directly before appending a number in
    // hexadecimal and back to 0 afterwards.
    unsigned char hexadecimal;
};

} // namespace container
} // namespace kly

#endif
