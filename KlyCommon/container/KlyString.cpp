/*
 * Holds text as NUL-terminated UTF-8 and converts it to and from UTF-16, Latin-1 and printed
 * numbers. m_capacity tells the storage states apart: 0 for no text or borrowed text, 0xFFFFFFFF
 * for adopted memory of unknown size, otherwise the allocated size. Replacing operations measure
 * their source, get room from beginReplace, fill it and commit with endReplace, while appends grow
 * the buffer through reserveForAppend. Empty text is kept as a null m_data, which the comparisons
 * rely on. A failed from... call leaves the string empty, whereas a rejected append keeps the old
 * text unless resizing an owned buffer failed.
 */
#include "container/KlyString.h"

#include "container/KlyChunkArray.h"
#include "container/KlyHash.h"
#include "memory/KlyMemoryManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kly {
namespace container {

namespace {

// Has two uses: in m_size it marks a text not measured yet, in m_capacity adopted memory whose
// allocated size is not known. A size of kMaxSize plus slack comes to 0xFFFFFFFE, so such a
// capacity cannot be mistaken for the marker.
unsigned const kUnknown = 0xFFFFFFFFu;
// Smallest buffer a string allocates.
unsigned const kMinCapacity = 16;
// A kept buffer may have up to this much slack minus one byte.
unsigned const kKeepSlack = 129;
// Slack added when a buffer is (re)allocated for a grown or shrunk text.
unsigned const kGrowSlack = 64;
// Largest size (terminator included) a string accepts, so that the size
// plus slack never reaches the special value 0xFFFFFFFF.
unsigned long long const kMaxSize = 0xFFFFFFFFull - kGrowSlack - 1;
// Room for any printed number (longer output is cut).
unsigned const kNumberBuffer = 50;

// Returned by getUTF8 when m_data is null, so that callers get a readable text. It is static and
// must never be freed.
char const kEmptyText[1] = {0};

// Byte count of the character a byte leads: 1 to 4, or 0 for a
// continuation byte or a byte that never starts a character.
inline unsigned leadClass(unsigned char b)
{
    if (b < 0x80)
        return 1;
    // Besides the continuation bytes 0x80 to 0xBF this rejects 0xC0 and 0xC1, whose two-byte forms
    // could only encode values below 0x80, which fit in one byte.
    if (b < 0xC2)
        return 0;
    if (b < 0xE0)
        return 2;
    if (b < 0xF0)
        return 3;
    // 0xF5 to 0xF7 pass as four-byte leads, so decoded values can lie above 0x10FFFF; both
    // encoders turn such values into '?'.
    if (b < 0xF8)
        return 4;
    return 0;
}

inline bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

inline unsigned char const* bytesOf(char const* text)
{
    return reinterpret_cast<unsigned char const*>(text);
}

// Byte count of the valid character at p (its continuation bytes present),
// 0 for the terminator or an invalid character.
inline unsigned validCharSize(unsigned char const* p)
{
    if (*p == 0)
        return 0;
    unsigned c = leadClass(*p);
    // The terminator is not a continuation byte, so a character cut off by the end of the text
    // stops the loop there and nothing behind the NUL is read. For a class of 0 the loop does not
    // run and 0 is returned.
    for (unsigned i = 1; i < c; ++i)
        if (!isContinuation(p[i]))
            return 0;
    return c;
}

// Bytes of the valid UTF-8 prefix of a NUL-terminated text.
size_t validPrefix(char const* text)
{
    unsigned char const* p = bytesOf(text);
    size_t n = 0;
    // The terminator and a bad character end the loop alike, so the result alone does not tell a
    // complete text from a cut one. The bytes 61 C3 A9 FF give 3.
    while (unsigned c = validCharSize(p + n))
        n += c;
    return n;
}

// Decodes a character of a String's own text. Continuation bytes are not
// checked, but a terminator inside a character ends the text so that the
// decoder never reads beyond it. Returns the byte count, 0 at the end.
inline unsigned decodeChar(unsigned char const* p, unsigned& cp)
{
    unsigned b0 = p[0];
    switch (leadClass(static_cast<unsigned char>(b0)))
    {
    case 1:
        if (b0 == 0)
            return 0;
        cp = b0;
        return 1;
    case 2:
        if (p[1] == 0)
            return 0;
        cp = ((b0 & 31u) << 6) | (p[1] & 63u);
        return 2;
    case 3:
        // The order of the tests matters: p[2] is read only after p[1] has proved not to be the
        // terminator.
        if (p[1] == 0 || p[2] == 0)
            return 0;
        // The lead byte keeps its low four bits and each further byte adds six. E2 82 AC gives (2
        // << 12) | (2 << 6) | 0x2C = 0x20AC.
        cp = ((b0 & 15u) << 12) | ((p[1] & 63u) << 6) | (p[2] & 63u);
        return 3;
    case 4:
        if (p[1] == 0 || p[2] == 0 || p[3] == 0)
            return 0;
        cp = ((b0 & 7u) << 18) | ((p[1] & 63u) << 12) | ((p[2] & 63u) << 6) | (p[3] & 63u);
        return 4;
    default:
        return 0;
    }
}

// UTF-8 bytes of one code point: none for 0, '?' above 0x10FFFF.
inline unsigned utf8Bytes(unsigned cp)
{
    if (cp == 0)
        return 0;
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    if (cp <= 0x10FFFF)
        return 4;
    return 1;
}

// Has to write exactly as many bytes as utf8Bytes reports, because the UTF-16 conversions size
// their buffer with one and fill it with the other. It adds no terminator and needs room for up to
// four bytes. Surrogate values are not filtered here and come out as three bytes.
inline unsigned encodeUTF8(char* out, unsigned cp)
{
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    if (cp == 0)
        return 0;
    if (cp < 0x80)
    {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800)
    {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 63));
        return 2;
    }
    if (cp < 0x10000)
    {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 63));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 63));
        return 3;
    }
    if (cp <= 0x10FFFF)
    {
        o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 63));
        o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 63));
        o[3] = static_cast<unsigned char>(0x80 | (cp & 63));
        return 4;
    }
    o[0] = '?';
    return 1;
}

inline bool isSurrogate(unsigned cp)
{
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// UTF-16 units of one code point ('?' for surrogates and beyond 0x10FFFF).
inline unsigned utf16Units(unsigned cp)
{
    return (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
}

// The number of units written agrees with utf16Units, which toUTF16 uses to check the room before
// it calls this.
inline unsigned encodeUTF16(unsigned short* out, unsigned cp)
{
    if (cp > 0x10FFFF || isSurrogate(cp))
    {
        out[0] = '?';
        return 1;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<unsigned short>(cp);
        return 1;
    }
    // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D and its lower ten bits
    // 0x200 give 0xDE00.
    out[0] = static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10));
    out[1] = static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return 2;
}

// Decodes one code point of a UTF-16 text. Returns the units used, 0 at the
// terminator or at a high surrogate without its low surrogate (which ends
// the text); a lone low surrogate is passed on as it is.
inline unsigned decodeUTF16(unsigned short const* p, unsigned& cp)
{
    unsigned u = p[0];
    if (u == 0)
        return 0;
    if (u >= 0xD800 && u <= 0xDBFF)
    {
        // Reading p[1] stays inside the text, since p[0] is not the terminator. If p[1] is the
        // terminator, it fails the range test below.
        unsigned l = p[1];
        if (l < 0xDC00 || l > 0xDFFF)
            return 0;
        // Reverses encodeUTF16: D83D DE00 gives (0x3D << 10) | 0x200 = 0xF600, plus 0x10000 =
        // 0x1F600.
        cp = (((u & 0x3FF) << 10) | (l & 0x3FF)) + 0x10000;
        return 2;
    }
    cp = u;
    return 1;
}

// Units (up to the end rule of decodeUTF16) and UTF-8 bytes of a UTF-16
// text.
void measureUTF16(unsigned short const* text, size_t& units, unsigned long long& bytes)
{
    units = 0;
    bytes = 0;
    unsigned cp = 0;
    while (unsigned u = decodeUTF16(text + units, cp))
    {
        units += u;
        bytes += utf8Bytes(cp);
    }
}

// The unit count must come from measureUTF16 on the same, unchanged text. If decodeUTF16 returned
// 0 within the range, i would stand still and the loop would not end.
size_t convertUTF16(char* out, unsigned short const* text, size_t units)
{
    size_t w = 0;
    size_t i = 0;
    unsigned cp = 0;
    while (i < units)
    {
        i += decodeUTF16(text + i, cp);
        w += encodeUTF8(out + w, cp);
    }
    return w;
}

// Returns the UTF-8 size without terminator and hands back the source length, so that
// convertLatin1 need not look for the NUL again. The bytes 63 61 66 E9 give length 4 and 5 bytes,
// as values from 0x80 to 0xFF take two bytes each.
unsigned long long latin1Bytes(char const* text, size_t& length)
{
    unsigned long long bytes = 0;
    size_t i = 0;
    for (; text[i] != 0; ++i)
        bytes += (static_cast<unsigned char>(text[i]) < 0x80) ? 1 : 2;
    length = i;
    return bytes;
}

size_t convertLatin1(char* out, char const* text, size_t length)
{
    size_t w = 0;
    for (size_t i = 0; i < length; ++i)
        w += encodeUTF8(out + w, static_cast<unsigned char>(text[i]));
    return w;
}

// Bytes of the valid UTF-8 prefix of the array's bytes from start: up to
// the end of the array, the first NUL or the first invalid character (a
// character cut by the end of the array is invalid).
size_t arrayValidPrefix(KlyChunkArray<unsigned char> const& bytes, unsigned start)
{
    typedef KlyChunkArray<unsigned char>::ConstElementPtr Run;
    size_t valid = 0;
    size_t seen = 0;
    unsigned pending = 0; // continuation bytes the current character still needs
    unsigned position = start;
    bool more = true;
    while (more)
    {
        Run run = nullptr;
        unsigned length = 0;
        // The run delivered by this call is processed whatever the result is; the result only
        // decides whether the loop asks for another one.
        more = bytes.NextBlock(position, run, length);
        unsigned char const* p = static_cast<unsigned char const*>(static_cast<void const*>(run));
        // A character may begin in one run and end in the next, so pending and seen carry over
        // between runs, and only i starts again at 0.
        for (unsigned i = 0; i < length; ++i, ++seen)
        {
            unsigned char b = p[i];
            if (pending > 0)
            {
                if (!isContinuation(b))
                    return valid;
                // The valid length moves on only when a character is complete. For 61 E2 82 at the
                // end of the array it stays at 1, because E2 still waits for one more byte.
                if (--pending == 0)
                    valid = seen + 1;
                continue;
            }
            if (b == 0)
                return valid;
            unsigned c = leadClass(b);
            if (c == 0)
                return valid;
            if (c == 1)
                valid = seen + 1;
            else
                pending = c - 1;
        }
    }
    return valid;
}

inline int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Compares addresses as integers, because ordering pointers into unrelated objects is not defined
// by the language. Only the start p is tested, against the half-open range from begin to begin +
// count; a null begin contains nothing.
inline bool within(void const* p, char const* begin, size_t count)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t b = reinterpret_cast<uintptr_t>(begin);
    return begin != nullptr && a >= b && a < b + count;
}

} // namespace

// The size counts the terminator, so a string without data has size 1.
String::String() : m_data(nullptr), m_capacity(0), m_size(1), hexadecimal(0) {}

// The members get their empty values first because assign reads them to decide what to do with an
// old buffer. The number format flag is not taken over from the other string, and a failed
// allocation shows only as an empty string.
String::String(String const& other) : m_data(nullptr), m_capacity(0), m_size(1), hexadecimal(0)
{
    assign(other);
}

String::String(char const* utf8) : m_data(nullptr), m_capacity(0), m_size(1), hexadecimal(0)
{
    fromUTF8(utf8);
}

String::String(unsigned short const* utf16)
    : m_data(nullptr), m_capacity(0), m_size(1), hexadecimal(0)
{
    fromUTF16(utf16);
}

String::String(void* data, bool borrowed)
    : m_data(nullptr), m_capacity(0), m_size(1), hexadecimal(0)
{
    occupyData(data, borrowed);
}

String::~String()
{
    clear();
}

// The result of assign is dropped here, so a caller who must notice a failed allocation has to
// call assign itself.
String& String::operator=(String const& other)
{
    assign(other);
    return *this;
}

// Also serves as the common way out on failure. Borrowed memory is merely let go, and the number
// format flag keeps its value.
void String::clear()
{
    if (ownsBuffer())
        KlyMemoryManager::freeMem(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_size = 1;
}

// Adopted and borrowed texts arrive unmeasured; the first call counts them and stores the result
// in m_size, even from const methods. From then on, changing such memory from outside would make
// the stored size wrong.
unsigned String::measuredSize() const
{
    if (m_data == nullptr)
        return 1;
    if (m_size == kUnknown)
        m_size = static_cast<unsigned>(strlen(m_data) + 1);
    return m_size;
}

// Without a known capacity the first allocation is exact, with at least 16 bytes: 5 gives 16 and
// 40 gives 40. Slack is added only when a buffer of known size is replaced or resized, so that
// repeated small appends do not reallocate each time.
unsigned String::capacityFor(unsigned n) const
{
    if (m_data == nullptr || m_capacity == 0 || m_capacity == kUnknown)
        return n > kMinCapacity ? n : kMinCapacity;
    // With a capacity of 200, a size of 72 leaves 128 spare bytes and keeps the buffer, while 71
    // leaves 129 and gives a new capacity of 135. The first test must come first, or the unsigned
    // subtraction would wrap.
    if (n <= m_capacity && m_capacity - n < kKeepSlack)
        return m_capacity;
    return n + kGrowSlack;
}

// Starts a replacement: returns either the current buffer or a new one, without touching m_data,
// so the old text can still be read as a source. Pass mayReuse as false when filling the buffer
// could overwrite source bytes not yet read. The caller handles null, fills the buffer and then
// calls endReplace with the same capacity.
char* String::beginReplace(unsigned n, unsigned& capacity, bool mayReuse)
{
    capacity = capacityFor(n);
    // Adopted memory is never reused here: its capacity is the unknown marker, and capacityFor
    // does not return that for sizes up to kMaxSize.
    if (mayReuse && ownsBuffer() && capacity == m_capacity)
        return m_data;
    return static_cast<char*>(KlyMemoryManager::allocMem(capacity));
}

// Commits what beginReplace started. The terminator must already be in place, as n is stored
// without looking at the text.
void String::endReplace(char* buffer, unsigned capacity, unsigned n)
{
    if (buffer != m_data)
    {
        // The old text may have been the source of the new one, so it is
        // only freed now.
        if (ownsBuffer())
            KlyMemoryManager::freeMem(m_data);
        m_data = buffer;
        m_capacity = capacity;
    }
    m_size = n;
}

// Makes m_data an owned buffer with room for n bytes, terminator included, and keeps the present
// text. It leaves m_size to the caller, who must write the new bytes and the terminator and then
// set it. Pointers into the old text may be stale afterwards.
bool String::reserveForAppend(unsigned n)
{
    unsigned capacity = capacityFor(n);
    if (m_data == nullptr)
    {
        char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(capacity));
        if (buffer == nullptr)
            return false;
        // Appending code writes from the old terminator on, so even a fresh buffer needs to hold a
        // valid empty text.
        buffer[0] = 0;
        m_data = buffer;
        m_capacity = capacity;
        m_size = 1;
        return true;
    }
    if (m_capacity == 0)
    {
        // Borrowed text: copy it first; on failure it stays as it was.
        unsigned size = measuredSize();
        char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(capacity));
        if (buffer == nullptr)
            return false;
        memcpy(buffer, m_data, size);
        m_data = buffer;
        m_capacity = capacity;
        return true;
    }
    // Adopted memory always gets here with a different capacity, so its first append resizes it
    // and from then on its size is known.
    if (capacity != m_capacity)
    {
        char* buffer = static_cast<char*>(KlyMemoryManager::reallocMem(m_data, capacity));
        if (buffer == nullptr)
        {
            // Unlike the two failures above, this one loses the old text.
            clear();
            return false;
        }
        m_data = buffer;
        m_capacity = capacity;
    }
    return true;
}

// Common end of most append methods; the count excludes a terminator. Appending "cd" to "ab"
// starts with old = 3 and gives n = 5: the new bytes go to offsets 2 and 3, the terminator to 4.
bool String::appendBytes(char const* bytes, unsigned count)
{
    if (count == 0)
        return true;
    unsigned old = measuredSize();
    // The sum is formed in 64 bits, since two 32-bit sizes could wrap around and pass the test.
    if (static_cast<unsigned long long>(old) + count > kMaxSize)
        return false;
    // The bytes may be part of this very text (appending to itself): find
    // them again after the buffer has moved.
    size_t offset = 0;
    bool inside = within(bytes, m_data, old);
    if (inside)
        offset = static_cast<size_t>(bytes - m_data);
    unsigned n = old + count;
    if (!reserveForAppend(n))
        return false;
    if (inside)
        bytes = m_data + offset;
    // Starts at old - 1 to overwrite the old terminator.
    memmove(m_data + old - 1, bytes, count);
    m_data[n - 1] = 0;
    m_size = n;
    return true;
}

// Gives this string its own copy even when the other one only borrows its text. On failure the old
// text is lost.
bool String::assign(String const& other)
{
    // Equal pointers cover self-assignment, two empty strings and two strings that borrow the same
    // memory.
    if (other.m_data == m_data)
        return true;
    if (other.m_data == nullptr)
    {
        clear();
        return true;
    }
    unsigned n = other.measuredSize();
    unsigned capacity = 0;
    char* buffer = beginReplace(n, capacity, true);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    // The other string may borrow a part of this very buffer, so the ranges can overlap; memcpy
    // would not allow that.
    memmove(buffer, other.m_data, n - 1);
    buffer[n - 1] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

// Takes over memory without copying, measuring or checking it as UTF-8. Borrowed memory must
// outlive its use here. Memory handed over for good must be releasable by KlyMemoryManager, which
// later frees or resizes it.
void String::occupyData(void* data, bool borrowed)
{
    char* text = static_cast<char*>(data);
    if (text != nullptr && text == m_data)
        return; // adopting its own text changes nothing
    clear();
    if (text == nullptr)
        return;
    if (text[0] == 0)
    {
        // An empty text is never held; a buffer handed over for good is
        // freed rather than lost.
        if (!borrowed)
            KlyMemoryManager::freeMem(text);
        return;
    }
    m_data = text;
    m_capacity = borrowed ? 0 : kUnknown;
    m_size = kUnknown;
}

// Hands the text to the caller, who must release it through KlyMemoryManager, and leaves this
// string empty. Null means either that there was no text or that copying a borrowed one failed; in
// the latter case the string keeps it.
void* String::yieldData()
{
    if (m_data == nullptr)
        return nullptr;
    char* text = m_data;
    if (m_capacity == 0)
    {
        // The caller takes ownership, which a borrowed text cannot give.
        unsigned n = measuredSize();
        text = static_cast<char*>(KlyMemoryManager::allocMem(n));
        if (text == nullptr)
            return nullptr;
        memcpy(text, m_data, n);
    }
    m_data = nullptr;
    m_capacity = 0;
    m_size = 1;
    return text;
}

// Passes the storage over as it is, so a borrowed text stays borrowed and nothing is allocated.
// The check for itself is needed because clear would drop the very text to be moved.
void String::moveData(String& other)
{
    if (&other == this)
        return;
    clear();
    m_data = other.m_data;
    m_capacity = other.m_capacity;
    m_size = other.m_size;
    other.m_data = nullptr;
    other.m_capacity = 0;
    other.m_size = 1;
}

char const* String::getUTF8() const
{
    return m_data != nullptr ? m_data : kEmptyText;
}

unsigned String::getSize() const
{
    return measuredSize();
}

// Counts code points by decoding from the start, so the cost grows with the text. Decoding ends at
// a byte that cannot start a character, so an adopted text may count fewer characters than its
// size suggests.
unsigned String::getLength() const
{
    if (m_data == nullptr)
        return 0;
    unsigned count = 0;
    unsigned cp = 0;
    unsigned char const* p = bytesOf(m_data);
    while (unsigned len = decodeChar(p, cp))
    {
        p += len;
        ++count;
    }
    return count;
}

unsigned String::getLengthUTF16() const
{
    if (m_data == nullptr)
        return 0;
    unsigned count = 0;
    unsigned cp = 0;
    unsigned char const* p = bytesOf(m_data);
    while (unsigned len = decodeChar(p, cp))
    {
        p += len;
        count += utf16Units(cp);
    }
    return count;
}

// Returns the bytes written including the terminator, or 0 if there is no buffer to write to. A
// text that does not fit is cut between characters.
unsigned String::toUTF8(char* buffer, unsigned bufferSize) const
{
    if (buffer == nullptr || bufferSize == 0)
        return 0;
    if (bufferSize == 1 || m_data == nullptr)
    {
        buffer[0] = 0;
        return 1;
    }
    unsigned n = measuredSize();
    if (n <= bufferSize)
    {
        memcpy(buffer, m_data, n);
        return n;
    }
    // Whole characters only, leaving room for the terminator.
    unsigned used = 0;
    unsigned cp = 0;
    unsigned char const* p = bytesOf(m_data);
    while (unsigned len = decodeChar(p + used, cp))
    {
        // With the bytes 61 C3 A9 and a buffer of 3, the first character fits, but 1 + 2 exceeds
        // 2, so only it is copied and the result is 2.
        if (used + len > bufferSize - 1)
            break;
        used += len;
    }
    memcpy(buffer, m_data, used);
    buffer[used] = 0;
    return used + 1;
}

unsigned String::toUTF16(unsigned short* buffer, unsigned bufferUnits) const
{
    if (buffer == nullptr || bufferUnits == 0)
        return 0;
    unsigned written = 0;
    if (bufferUnits > 1 && m_data != nullptr)
    {
        unsigned cp = 0;
        unsigned char const* p = bytesOf(m_data);
        while (unsigned len = decodeChar(p, cp))
        {
            // A surrogate pair is written whole or not at all: with room for 2 units, a character
            // that needs 2 is left out, as one unit is reserved for the terminator.
            if (written + utf16Units(cp) > bufferUnits - 1)
                break;
            written += encodeUTF16(buffer + written, cp);
            p += len;
        }
    }
    buffer[written] = 0;
    return written + 1;
}

unsigned String::toASCII(char* buffer, unsigned bufferSize) const
{
    if (buffer == nullptr || bufferSize == 0)
        return 0;
    unsigned written = 0;
    if (m_data != nullptr)
    {
        unsigned cp = 0;
        unsigned char const* p = bytesOf(m_data);
        while (written < bufferSize - 1)
        {
            unsigned len = decodeChar(p, cp);
            if (len == 0)
                break;
            // Writes Latin-1, not just 7-bit ASCII: code points 0x80 to 0xFF keep their value as
            // one byte, higher ones become '?'.
            buffer[written++] = cp < 256 ? static_cast<char>(cp) : '?';
            p += len;
        }
    }
    buffer[written] = 0;
    return written + 1;
}

unsigned String::hash() const
{
    return kly_hashCString(getUTF8());
}

// Sets the iterator on the character at the given index, so that the next nextUnicode call returns
// that one. An index at or beyond the length gives false and a null iterator.
bool String::initIteration(iterator_t& it, unsigned index) const
{
    it = nullptr;
    if (m_data == nullptr)
        return false;
    unsigned cp = 0;
    unsigned char const* p = bytesOf(m_data);
    for (unsigned i = 0; i < index; ++i)
    {
        unsigned len = decodeChar(p, cp);
        if (len == 0)
            return false;
        p += len;
    }
    if (decodeChar(p, cp) == 0)
        return false;
    it = reinterpret_cast<char const*>(p);
    return true;
}

// The iterator points straight into the text, so it must not be used after the string has changed.
// At the end it becomes null, and further calls keep returning false.
bool String::nextUnicode(iterator_t& it, unsigned& codePoint) const
{
    codePoint = 0;
    if (it == nullptr)
        return false;
    unsigned cp = 0;
    unsigned len = decodeChar(bytesOf(it), cp);
    if (len == 0)
    {
        it = nullptr;
        return false;
    }
    codePoint = cp;
    it += len;
    return true;
}

// Keeps the valid beginning of the text: 61 62 FF 63 is stored as two characters and still returns
// true. Only a text whose first character is invalid, a too large one or a failed allocation
// returns false.
bool String::fromUTF8(char const* utf8)
{
    if (utf8 == nullptr || utf8[0] == 0)
    {
        clear();
        return true;
    }
    size_t length = validPrefix(utf8);
    if (length == 0 || length + 1 > kMaxSize)
    {
        clear();
        return false;
    }
    unsigned n = static_cast<unsigned>(length + 1);
    unsigned capacity = 0;
    char* buffer = beginReplace(n, capacity, true);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    // The source may lie inside the reused buffer, for example when a string is set to its own
    // tail, so the ranges can overlap.
    memmove(buffer, utf8, length);
    buffer[length] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

bool String::fromUTF16(unsigned short const* utf16)
{
    if (utf16 == nullptr || utf16[0] == 0)
    {
        clear();
        return true;
    }
    size_t units = 0;
    unsigned long long bytes = 0;
    measureUTF16(utf16, units, bytes);
    // No units for a text that is not empty means that it starts with a high surrogate without its
    // partner.
    if (units == 0 || bytes + 1 > kMaxSize)
    {
        clear();
        return false;
    }
    unsigned n = static_cast<unsigned>(bytes + 1);
    unsigned capacity = 0;
    // Converting in place would overwrite a source inside this buffer.
    bool reuse = !within(utf16, m_data, measuredSize());
    char* buffer = beginReplace(n, capacity, reuse);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    convertUTF16(buffer, utf16, units);
    buffer[n - 1] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

bool String::fromASCII(char const* latin1)
{
    if (latin1 == nullptr || latin1[0] == 0)
    {
        clear();
        return true;
    }
    size_t length = 0;
    unsigned long long bytes = latin1Bytes(latin1, length);
    if (bytes + 1 > kMaxSize)
    {
        clear();
        return false;
    }
    unsigned n = static_cast<unsigned>(bytes + 1);
    unsigned capacity = 0;
    // A Latin-1 byte from 0x80 up grows to two bytes, so writing in place could run over source
    // bytes not yet read.
    bool reuse = !within(latin1, m_data, measuredSize());
    char* buffer = beginReplace(n, capacity, reuse);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    convertLatin1(buffer, latin1, length);
    buffer[n - 1] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

// Positions count code points, and the end is exclusive. Negative ones count back from the end,
// with -1 meaning the position after the last character: on "hello", 1 and -1 give "ello", and -3
// and -1 give "lo". Positions past the end are cut to the length; a reversed range or one before
// the start gives an empty string and counts as success.
bool String::fromSubstring(String const& source, int start, int end)
{
    // The 64-bit type keeps length + 1 + start from wrapping for extreme arguments.
    long long length = source.getLength();
    long long first = start < 0 ? length + 1 + start : start;
    long long last = end < 0 ? length + 1 + end : end;
    if (first < 0 || last < 0 || last < first)
    {
        clear();
        return true;
    }
    if (first > length)
        first = length;
    if (last > length)
        last = length;
    // An empty source also ends here, since both positions are cut to 0, so its null data is not
    // read below.
    if (first == last)
    {
        clear();
        return true;
    }
    // Byte offsets of the two code-point positions.
    unsigned char const* text = bytesOf(source.m_data);
    size_t offset = 0;
    size_t begin = 0;
    unsigned cp = 0;
    // Because first is smaller than last, the loop is sure to pass first and set begin.
    for (long long i = 0; i < last; ++i)
    {
        if (i == first)
            begin = offset;
        offset += decodeChar(text + offset, cp);
    }
    size_t count = offset - begin;
    unsigned n = static_cast<unsigned>(count + 1);
    unsigned capacity = 0;
    // When the source is this string, a kept buffer has the text moved
    // inside it; a new buffer is filled before the old one goes.
    char* buffer = beginReplace(n, capacity, true);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    memmove(buffer, text + begin, count);
    buffer[count] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

// Takes bytes up to the first NUL or invalid character. A start outside the array is a failure,
// but a valid start without usable bytes gives an empty string and true, unlike fromUTF8 with an
// invalid first character.
bool String::fromArrayUTF8(KlyChunkArray<unsigned char> const& bytes, unsigned start)
{
    if (start >= bytes.GetCount())
    {
        clear();
        return false;
    }
    size_t length = arrayValidPrefix(bytes, start);
    if (length == 0)
    {
        clear();
        return true;
    }
    unsigned n = static_cast<unsigned>(length + 1);
    unsigned capacity = 0;
    char* buffer = beginReplace(n, capacity, true);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    bytes.Read(start, reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned>(length));
    buffer[length] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

bool String::appendArrayUTF8(KlyChunkArray<unsigned char> const& bytes, unsigned start)
{
    // Without old text this is a plain replacement; from here on a start outside the array leaves
    // the text as it is.
    if (m_data == nullptr)
        return fromArrayUTF8(bytes, start);
    if (start >= bytes.GetCount())
        return false;
    size_t length = arrayValidPrefix(bytes, start);
    if (length == 0)
        return true;
    unsigned old = measuredSize();
    if (old + length > kMaxSize)
        return false;
    unsigned n = static_cast<unsigned>(old + length);
    if (!reserveForAppend(n))
        return false;
    bytes.Read(start, reinterpret_cast<unsigned char*>(m_data + old - 1),
               static_cast<unsigned>(length));
    m_data[n - 1] = 0;
    m_size = n;
    return true;
}

// A string may be appended to itself: the count is taken before the buffer moves, and appendBytes
// finds the source again.
bool String::append(String const& other)
{
    if (other.m_data == nullptr)
        return true;
    if (m_data == nullptr)
        return assign(other);
    return appendBytes(other.m_data, other.measuredSize() - 1);
}

namespace {

// Prints into a buffer of kNumberBuffer characters (cut when longer).
template <typename T>
inline unsigned printNumber(char (&buffer)[kNumberBuffer], char const* format, T value)
{
    int written = snprintf(buffer, kNumberBuffer, format, value);
    if (written < 0)
    {
        buffer[0] = 0;
        return 0;
    }
    // snprintf returns the length the full output would have had, which can exceed the buffer, so
    // the stored text is counted instead. Printing 1e60 with "%f" needs 68 characters, of which 49
    // are kept.
    return static_cast<unsigned>(strlen(buffer));
}

} // namespace

bool String::append(int value)
{
    if (hexadecimal != 0)
    {
        // A 32-bit number shows its 32-bit pattern on every target.
        char buffer[kNumberBuffer];
        // Going through long would widen -1 to sixteen hex digits where long has 64 bits; the
        // unsigned step gives 0xffffffff.
        unsigned n = printNumber(buffer, "0x%lx",
                                 static_cast<unsigned long>(static_cast<unsigned>(value)));
        return appendBytes(buffer, n);
    }
    return append(static_cast<long>(value));
}

bool String::append(unsigned value)
{
    // Widening an unsigned number adds only leading zeros, so unlike int it needs no hexadecimal
    // case of its own.
    return append(static_cast<unsigned long>(value));
}

bool String::append(long value)
{
    char buffer[kNumberBuffer];
    unsigned n = hexadecimal != 0
                     ? printNumber(buffer, "0x%lx", static_cast<unsigned long>(value))
                     : printNumber(buffer, "%ld", value);
    return appendBytes(buffer, n);
}

bool String::append(unsigned long value)
{
    char buffer[kNumberBuffer];
    unsigned n = printNumber(buffer, hexadecimal != 0 ? "0x%lx" : "%lu", value);
    return appendBytes(buffer, n);
}

bool String::append(long long value)
{
    char buffer[kNumberBuffer];
    unsigned n = hexadecimal != 0
                     ? printNumber(buffer, "0x%llx", static_cast<unsigned long long>(value))
                     : printNumber(buffer, "%lld", value);
    return appendBytes(buffer, n);
}

bool String::append(unsigned long long value)
{
    char buffer[kNumberBuffer];
    unsigned n = printNumber(buffer, hexadecimal != 0 ? "0x%llx" : "%llu", value);
    return appendBytes(buffer, n);
}

bool String::append(float value)
{
    return append(static_cast<double>(value));
}

// The hexadecimal flag has no effect here. "%f" prints six decimals, so 0.1 becomes 0.100000.
bool String::append(double value)
{
    char buffer[kNumberBuffer];
    unsigned n = printNumber(buffer, "%f", value);
    return appendBytes(buffer, n);
}

bool String::append(void const* pointer)
{
    // Written by hand: the C libraries disagree on "%p" (prefix, case,
    // padding, "(nil)").
    char buffer[kNumberBuffer];
    unsigned n = printNumber(buffer, "0x%llx",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return appendBytes(buffer, n);
}

// Appends the valid beginning only. An invalid first character gives false and leaves the text
// unchanged, while null or empty input is a success that does nothing.
bool String::appendUTF8(char const* utf8)
{
    if (utf8 == nullptr || utf8[0] == 0)
        return true;
    size_t length = validPrefix(utf8);
    if (length == 0 || length > kMaxSize)
        return false;
    return appendBytes(utf8, static_cast<unsigned>(length));
}

bool String::appendUTF16(unsigned short const* utf16)
{
    if (utf16 == nullptr || utf16[0] == 0)
        return true;
    size_t units = 0;
    unsigned long long bytes = 0;
    measureUTF16(utf16, units, bytes);
    unsigned old = measuredSize();
    if (units == 0 || old + bytes > kMaxSize)
        return false;
    size_t offset = 0;
    bool inside = within(utf16, m_data, old);
    // The offset is counted in bytes, as m_data is a byte buffer, although the source is read as
    // 16-bit units.
    if (inside)
        offset = static_cast<size_t>(reinterpret_cast<char const*>(utf16) - m_data);
    unsigned n = static_cast<unsigned>(old + bytes);
    if (!reserveForAppend(n))
        return false;
    if (inside)
        utf16 = reinterpret_cast<unsigned short const*>(m_data + offset);
    // Writes exactly the bytes measured above, beginning at the old terminator.
    convertUTF16(m_data + old - 1, utf16, units);
    m_data[n - 1] = 0;
    m_size = n;
    return true;
}

bool String::appendASCII(char const* latin1)
{
    if (latin1 == nullptr || latin1[0] == 0)
        return true;
    size_t length = 0;
    unsigned long long bytes = latin1Bytes(latin1, length);
    unsigned old = measuredSize();
    if (old + bytes > kMaxSize)
        return false;
    size_t offset = 0;
    bool inside = within(latin1, m_data, old);
    if (inside)
        offset = static_cast<size_t>(latin1 - m_data);
    unsigned n = static_cast<unsigned>(old + bytes);
    if (!reserveForAppend(n))
        return false;
    if (inside)
        latin1 = m_data + offset;
    // The source ends before the old terminator, where writing starts.
    convertLatin1(m_data + old - 1, latin1, length);
    m_data[n - 1] = 0;
    m_size = n;
    return true;
}

// Zero is refused because it would act as a terminator. Values above 0x10FFFF are appended as '?'.
bool String::appendUnicode(unsigned codePoint)
{
    if (codePoint == 0)
        return false;
    char buffer[4];
    unsigned n = encodeUTF8(buffer, codePoint);
    return appendBytes(buffer, n);
}

bool String::removeUnicode(unsigned codePoint)
{
    // Zero encodes to no bytes at all, so each occurrence is replaced by nothing.
    return replaceUnicode(codePoint, 0);
}

// Works in two passes: the first computes the exact new size, the second rebuilds the text.
// Looking for 0 finds nothing, as decoding ends there.
bool String::replaceUnicode(unsigned from, unsigned to)
{
    if (m_data == nullptr)
        return true;
    char encoded[4];
    unsigned toBytes = encodeUTF8(encoded, to);
    // First pass: occurrences, new size, and the shortest occurrence (the
    // text can be rebuilt in place when the replacement is not longer).
    unsigned char const* text = bytesOf(m_data);
    unsigned long long bytes = 0;
    size_t offset = 0;
    unsigned occurrences = 0;
    unsigned shortest = 4;
    unsigned cp = 0;
    while (unsigned len = decodeChar(text + offset, cp))
    {
        if (cp == from)
        {
            ++occurrences;
            bytes += toBytes;
            // The decoder accepts longer forms of the same code point, so occurrences may differ
            // in length and the shortest one decides about working in place.
            if (len < shortest)
                shortest = len;
        }
        else
        {
            bytes += len;
        }
        offset += len;
    }
    if (occurrences == 0)
        return true;
    if (bytes == 0)
    {
        clear();
        return true;
    }
    if (bytes + 1 > kMaxSize)
        return false;
    unsigned n = static_cast<unsigned>(bytes + 1);
    unsigned capacity = 0;
    // In place, the write position must not overtake the read position, which holds when no
    // replacement is longer than what it replaces. Turning "," into a three-byte character in
    // "a,b" needs n = 6 and a separate buffer.
    char* buffer = beginReplace(n, capacity, toBytes <= shortest);
    if (buffer == nullptr)
    {
        clear();
        return false;
    }
    size_t read = 0;
    size_t written = 0;
    while (unsigned len = decodeChar(text + read, cp))
    {
        if (cp == from)
        {
            memcpy(buffer + written, encoded, toBytes);
            written += toBytes;
        }
        else
        {
            // When working in place, the target may overlap the character being moved, so memcpy
            // would not do.
            memmove(buffer + written, text + read, len);
            written += len;
        }
        read += len;
    }
    buffer[written] = 0;
    endReplace(buffer, capacity, n);
    return true;
}

// Orders by bytes, which for well-formed UTF-8 is the order of code points. A string without data
// sorts before one with data, and sign reduces the strcmp result to -1, 0 or 1.
int String::compare(String const& other) const
{
    if (m_data == other.m_data)
        return 0;
    if (m_data == nullptr)
        return -1;
    if (other.m_data == nullptr)
        return 1;
    return sign(strcmp(m_data, other.m_data));
}

int String::compareUTF8(char const* utf8) const
{
    if (m_data == nullptr)
        return (utf8 == nullptr || utf8[0] == 0) ? 0 : -1;
    if (utf8 == nullptr)
        return 1;
    return sign(strcmp(m_data, utf8));
}

// Compares code points with Latin-1 bytes, so C3 A9 equals the single byte E9. Null counts as an
// empty text.
int String::compareASCII(char const* latin1) const
{
    unsigned char const* p = bytesOf(getUTF8());
    unsigned char const* q = bytesOf(latin1 != nullptr ? latin1 : kEmptyText);
    for (;;)
    {
        unsigned a = 0;
        unsigned len = decodeChar(p, a);
        unsigned b = *q;
        // The end of this text must be tested first: if both end together they are equal,
        // otherwise the shorter one sorts first.
        if (len == 0)
            return b == 0 ? 0 : -1;
        if (b == 0)
            return 1;
        if (a != b)
            return a < b ? -1 : 1;
        p += len;
        ++q;
    }
}

// Orders by code point, not by UTF-16 unit: U+FFFF sorts before U+10000, although the latter
// starts with the smaller unit 0xD800. An unpaired high surrogate ends the UTF-16 side.
int String::compareUTF16(unsigned short const* utf16) const
{
    static unsigned short const empty[1] = {0};
    unsigned char const* p = bytesOf(getUTF8());
    unsigned short const* q = utf16 != nullptr ? utf16 : empty;
    for (;;)
    {
        unsigned a = 0;
        unsigned b = 0;
        unsigned len = decodeChar(p, a);
        unsigned units = decodeUTF16(q, b);
        if (len == 0)
            return units == 0 ? 0 : -1;
        if (units == 0)
            return 1;
        if (a != b)
            return a < b ? -1 : 1;
        p += len;
        q += units;
    }
}

bool String::equals(String const& other) const
{
    if (m_data == other.m_data)
        return true;
    if (m_data == nullptr || other.m_data == nullptr)
        return false;
    return strcmp(m_data, other.m_data) == 0;
}

bool String::equalsUTF8(char const* utf8) const
{
    if (m_data == nullptr)
        return utf8 == nullptr || utf8[0] == 0;
    if (utf8 == nullptr)
        return false;
    return strcmp(m_data, utf8) == 0;
}

bool String::equalsASCII(char const* latin1) const
{
    return compareASCII(latin1) == 0;
}

bool String::equalsUTF16(unsigned short const* utf16) const
{
    return compareUTF16(utf16) == 0;
}

unsigned String::getCharSizeFromUTF8(char const* text)
{
    if (text == nullptr)
        return 0;
    return validCharSize(bytesOf(text));
}

unsigned String::getUnicodeFromUTF8(char const* text)
{
    if (text == nullptr)
        return 0;
    unsigned char const* p = bytesOf(text);
    // decodeChar does not check continuation bytes, so the character must be validated before it
    // is decoded. 0 means null, end of text or an invalid character.
    if (validCharSize(p) == 0)
        return 0;
    unsigned cp = 0;
    decodeChar(p, cp);
    return cp;
}

// The buffer needs room for 5 bytes, four for the longest character and one for the terminator,
// which the result includes. Code point 0 writes just the terminator and returns 1.
unsigned String::getUTF8FromUnicode(char* buffer, unsigned codePoint)
{
    if (buffer == nullptr)
        return 0;
    unsigned n = encodeUTF8(buffer, codePoint);
    buffer[n] = 0;
    return n + 1;
}

} // namespace container
} // namespace kly
