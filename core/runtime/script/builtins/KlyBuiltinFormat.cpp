// The mingw builds take the C99 printf of the runtime's own library, so
// exponents and hexadecimal floats come out as on every other build.
#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#define __USE_MINGW_ANSI_STDIO 1
#endif

#include "KlyBuiltinFormat.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace klybuiltin {

namespace {

using kly::container::String;

// Length of the longest prefix of text[0..size) that ends on a character
// boundary.
unsigned utf8Cut(char const* text, unsigned size)
{
    if (size == 0)
        return 0;
    unsigned start = size;
    // Step back over continuation bytes to the lead byte of the last one.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0u) == 0x80u)
        --start;
    if (start == 0)
        return 0;
    unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    unsigned need = lead < 0x80u ? 1u : (lead >> 5) == 0x6u ? 2u : (lead >> 4) == 0xEu ? 3u : (lead >> 3) == 0x1Eu ? 4u : 1u;
    unsigned have = size - (start - 1);
    return have >= need ? size : start - 1;
}

// Replaces the locale's decimal point (when it is not ".") by ".".
void cLocalePoint(char* text)
{
    lconv const* lc = localeconv();
    if (lc == nullptr || lc->decimal_point == nullptr || lc->decimal_point[0] == '\0' ||
        (lc->decimal_point[0] == '.' && lc->decimal_point[1] == '\0'))
        return;
    size_t n = strlen(lc->decimal_point);
    char* p = text;
    char* w = text;
    while (*p != '\0')
    {
        if (strncmp(p, lc->decimal_point, n) == 0)
        {
            *w++ = '.';
            p += n;
        }
        else
            *w++ = *p++;
    }
    *w = '\0';
}

bool assignBytes(String& out, char const* text, unsigned size)
{
    out.clear();
    if (size == 0)
        return true;
    char buffer[LegacyOutputLimit + 1];
    if (size > LegacyOutputLimit)
        size = LegacyOutputLimit;
    memcpy(buffer, text, size);
    buffer[size] = '\0';
    return out.fromUTF8(buffer);
}

// A fixed-size text under construction.
struct Builder
{
    char text[LegacyOutputLimit + 1];
    unsigned size = 0;
    void put(char c, unsigned count = 1)
    {
        while (count-- > 0 && size < LegacyOutputLimit)
            text[size++] = c;
    }
    void put(char const* s, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            put(s[i]);
    }
    bool into(String& out) { return assignBytes(out, text, size); }
};

unsigned capFill(unsigned want) { return want > LegacyOutputLimit ? LegacyOutputLimit : want; }

// A printf width or precision beyond this is refused, as printf refuses it.
uint64_t const LargestCount = 2147483647u;

// Precisions of f, e and g above this add only zeros: a float widened to
// double has at most 149 decimal places, 39 integer digits and 112
// significant digits, so printf rounds nothing there.
unsigned const ExactPrecision = 200;

// One parsed printf conversion.
struct Conversion
{
    char flags[6];
    unsigned flagCount = 0;
    unsigned flagBits = 0;  // the flags held, one bit each (flagBit)
    uint64_t width = 0;
    bool hasPrecision = false;
    uint64_t precision = 0;
    char letter = 0;
    // Text before and after the conversion, "%%" already resolved; past the
    // output limit nothing of it can be written.
    char before[FormatOutputLimit + 1];
    unsigned beforeSize = 0;
    char after[FormatOutputLimit + 1];
    unsigned afterSize = 0;
};

// The bit of a printf flag ("-", "+", " ", "#" or "0").
unsigned flagBit(char flag)
{
    switch (flag)
    {
    case '-': return 1u;
    case '+': return 2u;
    case ' ': return 4u;
    case '#': return 8u;
    case '0': return 16u;
    default: return 0u;
    }
}

void appendCapped(char* buffer, unsigned& size, char c)
{
    if (size < FormatOutputLimit)
        buffer[size++] = c;
}

// Digits of a width or precision; a count past LargestCount stays just above
// it, whatever the number of digits.
char const* readCount(char const* p, uint64_t& count)
{
    while (*p >= '0' && *p <= '9')
    {
        if (count <= LargestCount)
            count = count * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    if (count > LargestCount)
        count = LargestCount + 1;
    return p;
}

// Parses format; false for a second conversion, "*", a letter not in
// letters, an "l" where none is allowed, or a width or precision above
// LargestCount (printf fails on those).
bool parse(char const* format, char const* letters, bool allowLong, Conversion& c)
{
    bool seen = false;
    char const* p = format;
    while (*p != '\0')
    {
        if (*p != '%')
        {
            if (seen)
                appendCapped(c.after, c.afterSize, *p);
            else
                appendCapped(c.before, c.beforeSize, *p);
            ++p;
            continue;
        }
        ++p;
        if (*p == '%')
        {
            if (seen)
                appendCapped(c.after, c.afterSize, '%');
            else
                appendCapped(c.before, c.beforeSize, '%');
            ++p;
            continue;
        }
        if (seen)
            return false;
        seen = true;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
        {
            if (c.flagCount < sizeof(c.flags) - 1 && memchr(c.flags, *p, c.flagCount) == nullptr)
            {
                c.flags[c.flagCount++] = *p;
                c.flagBits |= flagBit(*p);
            }
            ++p;
        }
        if (*p == '*')
            return false;
        p = readCount(p, c.width);
        if (*p == '.')
        {
            ++p;
            c.hasPrecision = true;
            if (*p == '*')
                return false;
            p = readCount(p, c.precision);
        }
        if (*p == 'l' && allowLong)
            ++p;
        if (*p == '\0' || strchr(letters, *p) == nullptr)
            return false;
        c.letter = *p++;
    }
    return c.width <= LargestCount && c.precision <= LargestCount;
}

bool hasFlag(Conversion const& c, char flag)
{
    return (c.flagBits & flagBit(flag)) != 0;
}

// The output under construction, cut at the output limit; a NUL byte (of
// "%c") ends the text as it ends printf's string. Runs of one character are
// counted, and only what fits is written.
struct Output
{
    char text[FormatOutputLimit + 1];
    unsigned size = 0;
    bool ended = false;
    void put(char ch, uint64_t count = 1)
    {
        if (ch == '\0' && count > 0)
            ended = true;
        if (ended)
            return;
        uint64_t room = FormatOutputLimit - size;
        unsigned n = static_cast<unsigned>(count < room ? count : room);
        memset(text + size, ch, n);
        size += n;
    }
    void put(char const* s, unsigned n)
    {
        for (unsigned i = 0; i < n && !ended && size < FormatOutputLimit; ++i)
            put(s[i]);
    }
};

// One conversion's output before its padding: the prefix that zero padding
// follows (sign, "0x"), zeros, the head text, more zeros and the tail text
// (an exponent). The zero runs may be as long as a precision asks.
struct Field
{
    char prefix[4];
    unsigned prefixSize = 0;
    uint64_t leadZeros = 0;
    char const* head = "";
    unsigned headSize = 0;
    uint64_t midZeros = 0;
    char const* tail = "";
    unsigned tailSize = 0;
    bool zeroPad = false;
    void addPrefix(char ch)
    {
        if (ch != 0)
            prefix[prefixSize++] = ch;
    }
};

// Writes the field padded to the conversion's width: blanks in front,
// blanks behind with "-", or zeros behind the prefix when zeroPad.
void emit(Output& out, Conversion const& c, Field const& f)
{
    uint64_t length = f.prefixSize + f.leadZeros + f.headSize + f.midZeros + f.tailSize;
    uint64_t fill = c.width > length ? c.width - length : 0;
    bool left = hasFlag(c, '-');
    if (!left && !f.zeroPad)
        out.put(' ', fill);
    out.put(f.prefix, f.prefixSize);
    if (!left && f.zeroPad)
        out.put('0', fill);
    out.put('0', f.leadZeros);
    out.put(f.head, f.headSize);
    out.put('0', f.midZeros);
    out.put(f.tail, f.tailSize);
    if (left)
        out.put(' ', fill);
}

char signOf(Conversion const& c, bool negative)
{
    return negative ? '-' : hasFlag(c, '+') ? '+' : hasFlag(c, ' ') ? ' ' : 0;
}

bool upperCase(Conversion const& c)
{
    return c.letter == 'F' || c.letter == 'E' || c.letter == 'G' || c.letter == 'A';
}

// Infinity and NaN the way glibc writes them: "inf", "nan" (upper case for
// the upper-case letters), signed by the sign bit, blank-padded.
void nonFinite(Output& out, Conversion const& c, double value)
{
    Field f;
    f.addPrefix(signOf(c, signbit(value) != 0));
    f.head = isnan(value) ? (upperCase(c) ? "NAN" : "nan") : (upperCase(c) ? "INF" : "inf");
    f.headSize = 3;
    emit(out, c, f);
}

// "%a" of a finite double as glibc writes it: "0x1.<hex>p<exp>" (no trailing
// zeros without a precision; rounding to nearest, ties to even, with a
// precision), "0x0p+0" for zero.
void hexFloat(Output& out, Conversion const& c, double value)
{
    bool upper = c.letter == 'A';
    char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t bits;
    memcpy(&bits, &value, 8);
    bool negative = (bits >> 63) != 0;
    int exponent = static_cast<int>((bits >> 52) & 0x7FFu);
    uint64_t mantissa = bits & 0xFFFFFFFFFFFFFull;
    unsigned leading = 1;
    if (exponent == 0)
    {
        leading = 0;
        exponent = mantissa == 0 ? 0 : -1022;
    }
    else
        exponent -= 1023;
    char hex[13];
    for (int i = 0; i < 13; ++i)
        hex[i] = digits[(mantissa >> (48 - 4 * i)) & 0xFu];
    unsigned count = 13;
    if (!c.hasPrecision)
    {
        while (count > 0 && hex[count - 1] == '0')
            --count;
    }
    else if (c.precision < 13)
    {
        unsigned p = static_cast<unsigned>(c.precision);
        unsigned next = (mantissa >> (48 - 4 * p)) & 0xFu;
        uint64_t rest = p < 12 ? mantissa & ((1ull << (48 - 4 * p)) - 1) : 0;
        unsigned last = p > 0 ? ((mantissa >> (52 - 4 * p)) & 0xFu) : leading;
        bool up = next > 8 || (next == 8 && (rest != 0 || (last & 1u) != 0));
        if (up)
        {
            int i = static_cast<int>(p) - 1;
            for (; i >= 0; --i)
            {
                unsigned d = (mantissa >> (48 - 4 * i)) & 0xFu;
                if (d != 0xF)
                {
                    hex[i] = digits[d + 1];
                    break;
                }
                hex[i] = '0';
            }
            if (i < 0)
                ++leading;
        }
        count = p;
    }
    Field f;
    f.addPrefix(signOf(c, negative));
    f.addPrefix('0');
    f.addPrefix(upper ? 'X' : 'x');
    f.midZeros = c.hasPrecision && c.precision > 13 ? c.precision - 13 : 0;
    char head[16];
    unsigned n = 0;
    head[n++] = static_cast<char>('0' + leading);
    if (count > 0 || f.midZeros > 0 || hasFlag(c, '#'))
        head[n++] = '.';
    memcpy(head + n, hex, count);
    n += count;
    char tail[8];
    unsigned t = 0;
    tail[t++] = upper ? 'P' : 'p';
    tail[t++] = exponent < 0 ? '-' : '+';
    unsigned e = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    char ed[6];
    unsigned en = 0;
    do
    {
        ed[en++] = static_cast<char>('0' + e % 10);
        e /= 10;
    } while (e != 0);
    while (en > 0)
        tail[t++] = ed[--en];
    f.head = head;
    f.headSize = n;
    f.tail = tail;
    f.tailSize = t;
    f.zeroPad = hasFlag(c, '0') && !hasFlag(c, '-');
    emit(out, c, f);
}

// "%f", "%e" and "%g" of a finite double: printf without the width, the
// flags "-" and "0" (the padding is emit's) and with the precision bounded
// at ExactPrecision; the zeros a larger precision adds come before the
// exponent. "%g" drops trailing zeros unless "#" keeps them.
void decimalFloat(Output& out, Conversion const& c, double value)
{
    char spec[16];
    unsigned n = 0;
    spec[n++] = '%';
    static char const contentFlags[] = {'+', ' ', '#'};
    for (char flag : contentFlags)
        if (hasFlag(c, flag))
            spec[n++] = flag;
    uint64_t precision = c.precision < ExactPrecision ? c.precision : ExactPrecision;
    if (c.hasPrecision)
        n += static_cast<unsigned>(snprintf(spec + n, sizeof(spec) - n, ".%u", static_cast<unsigned>(precision)));
    spec[n++] = c.letter;
    spec[n] = '\0';
    // 39 integer digits, the point and ExactPrecision decimals, or a
    // mantissa of as many digits and its exponent.
    char text[ExactPrecision + 64];
    snprintf(text, sizeof(text), spec, value);
    cLocalePoint(text);
    Field f;
    char const* body = text;
    if (*body == '-' || *body == '+' || *body == ' ')
        f.addPrefix(*body++);
    char const* exponent = strpbrk(body, "eE");
    unsigned size = static_cast<unsigned>(strlen(body));
    unsigned headSize = exponent != nullptr ? static_cast<unsigned>(exponent - body) : size;
    bool general = c.letter == 'g' || c.letter == 'G';
    if (c.hasPrecision && c.precision > ExactPrecision && (!general || hasFlag(c, '#')))
        f.midZeros = c.precision - ExactPrecision;
    f.head = body;
    f.headSize = headSize;
    f.tail = body + headSize;
    f.tailSize = size - headSize;
    f.zeroPad = hasFlag(c, '0') && !hasFlag(c, '-');
    emit(out, c, f);
}

// The text before the conversion is written first, the text after it last;
// the result is cut to whole UTF-8 characters, its dots replaced on request.
unsigned finish(char* result, Conversion const& c, Output& out, bool replaceDots)
{
    out.put(c.after, c.afterSize);
    unsigned size = utf8Cut(out.text, out.size);
    if (replaceDots)
        for (unsigned i = 0; i < size; ++i)
            if (out.text[i] == '.')
                out.text[i] = ',';
    memcpy(result, out.text, size);
    result[size] = '\0';
    return size;
}

} // namespace

bool formatInteger(String& out, uint32_t minStrLen, uint32_t maxStrLen, bool showAbsoluteValue, bool alwaysShowSign,
                   int32_t fillStyle, int32_t base, int32_t value)
{
    uint32_t m = minStrLen < maxStrLen ? minStrLen : maxStrLen;
    bool negative = value < 0;
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char digits[40];
    unsigned count = 0;
    if (base == 2)
    {
        char reversed[33];
        unsigned r = 0;
        uint32_t v = magnitude;
        do
        {
            reversed[r++] = static_cast<char>('0' + (v & 1u));
            v >>= 1;
        } while (v != 0);
        while (r > 0)
            digits[count++] = reversed[--r];
    }
    else if (base == 16)
        count = static_cast<unsigned>(snprintf(digits, sizeof(digits), "%X", static_cast<unsigned>(magnitude)));
    else if (base == 10)
        count = static_cast<unsigned>(snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(magnitude)));
    char sign = 0;
    if (base == 10 && maxStrLen != 0 && (alwaysShowSign || (negative && !showAbsoluteValue)))
        sign = negative && !showAbsoluteValue ? '-' : '+';
    uint32_t signLength = sign != 0 ? 1u : 0u;
    if (count > maxStrLen - signLength)
        count = maxStrLen - signLength;
    Builder b;
    uint32_t fill = signLength + count < m ? m - (signLength + count) : 0;
    fill = capFill(fill);
    if (fillStyle == 0)
        b.put(' ', fill);
    if (sign != 0)
        b.put(sign);
    if (fillStyle != 0)
        b.put('0', fill);
    b.put(digits, count);
    return b.into(out);
}

bool formatFloat(String& out, uint32_t minStrLen, uint32_t maxStrLen, uint32_t minPrecision, uint32_t maxPrecision,
                 bool showAbsoluteValue, bool alwaysShowSign, int32_t roundingMode, int32_t fillStyle, float value)
{
    uint32_t m = minStrLen < maxStrLen ? minStrLen : maxStrLen;
    uint32_t p = minPrecision < maxPrecision ? minPrecision : maxPrecision;
    char const* word = nullptr;
    char sign = 0;
    // Integer digits and fraction digits taken, as ranges of text.
    char text[64];
    unsigned intStart = 0;
    unsigned intCount = 0;
    unsigned fracStart = 0;
    unsigned fracCount = 0;
    unsigned zeros = 0;
    bool point = false;
    if (isnan(value))
    {
        word = maxStrLen >= 3 ? "NaN" : "";
        intCount = 3;
    }
    else
    {
        bool negative = value < 0.0f;
        if (maxStrLen != 0 && (alwaysShowSign || (negative && !showAbsoluteValue)))
            sign = negative && !showAbsoluteValue ? '-' : '+';
        uint32_t signLength = sign != 0 ? 1u : 0u;
        if (isinf(value))
        {
            word = signLength + 3 <= maxStrLen ? "INF" : "";
            intCount = 3;
        }
        else if (signLength < maxStrLen)
        {
            snprintf(text, sizeof(text), "0%f", fabs(static_cast<double>(value)));
            cLocalePoint(text);
            // Scan behind the reserved character.
            unsigned i = 1;
            intStart = 1;
            int next = -1;
            while (text[i] >= '0' && text[i] <= '9')
            {
                if (signLength + intCount < maxStrLen)
                {
                    ++intCount;
                    ++i;
                }
                else
                {
                    next = text[i];
                    break;
                }
            }
            unsigned pointAt = 0;
            if (next < 0 && text[i] == '.')
            {
                pointAt = i;
                ++i;
                fracStart = i;
                while (text[i] >= '0' && text[i] <= '9')
                {
                    if (signLength + intCount + 1 + fracCount < maxStrLen && fracCount < maxPrecision)
                    {
                        ++fracCount;
                        ++i;
                    }
                    else
                    {
                        next = text[i];
                        break;
                    }
                }
            }
            if (roundingMode != 0 && next >= '5' && next <= '9')
            {
                // Carry from the last digit taken leftwards over the point.
                bool carry = true;
                for (unsigned k = fracCount; carry && k > 0; --k)
                {
                    char& d = text[fracStart + k - 1];
                    if (d == '9')
                        d = '0';
                    else
                    {
                        ++d;
                        carry = false;
                    }
                }
                for (unsigned k = intCount; carry && k > 0; --k)
                {
                    char& d = text[intStart + k - 1];
                    if (d == '9')
                        d = '0';
                    else
                    {
                        ++d;
                        carry = false;
                    }
                }
                if (carry && intCount > 0)
                {
                    // The reserved "0" becomes the first digit; only the
                    // integer digits of the new scan remain.
                    text[0] = '1';
                    intStart = 0;
                    intCount = 0;
                    for (unsigned k = 0; text[k] >= '0' && text[k] <= '9' && signLength + intCount < maxStrLen; ++k)
                        ++intCount;
                    fracCount = 0;
                }
            }
            (void)pointAt;
            if (fracCount < p && signLength + intCount + fracCount + 1 < maxStrLen)
            {
                point = true;
                uint32_t room = maxStrLen - signLength - intCount - fracCount - 1;
                uint32_t missing = p - fracCount;
                zeros = capFill(room < missing ? room : missing);
            }
            else
                point = fracCount > 0;
        }
    }
    uint32_t total = (sign != 0 ? 1u : 0u) + intCount + (point ? 1u : 0u) + fracCount + zeros;
    uint32_t fill = capFill(total < m ? m - total : 0);
    Builder b;
    if (fillStyle == 0)
        b.put(' ', fill);
    if (sign != 0)
        b.put(sign);
    if (fillStyle != 0)
        b.put('0', fill);
    if (word != nullptr)
        b.put(word, static_cast<unsigned>(strlen(word)));
    else
    {
        b.put(text + intStart, intCount);
        if (point)
            b.put('.');
        b.put(text + fracStart, fracCount);
        b.put('0', zeros);
    }
    return b.into(out);
}

namespace {

// printf's conversion of an int for d, i, u, x, X, o and c, written
// directly: the magnitude's digits (at least the precision's count, none
// for 0 with precision 0), the sign of d and i ("-", or "+" / " " by the
// flags), "#" giving octal a leading 0 and nonzero hexadecimal its "0x" /
// "0X", and the padding of emit ("0" ignored with "-" or a precision). "%c"
// writes the value's low byte, blank-padded, as glibc does.
void convertInt(Output& out, Conversion const& c, int32_t value)
{
    Field f;
    char digits[12];
    if (c.letter == 'c')
    {
        digits[0] = static_cast<char>(static_cast<unsigned char>(value));
        f.head = digits;
        f.headSize = 1;
        emit(out, c, f);
        return;
    }
    bool isSigned = c.letter == 'd' || c.letter == 'i';
    unsigned base = c.letter == 'o' ? 8u : (c.letter == 'x' || c.letter == 'X') ? 16u : 10u;
    char const* digitSet = c.letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    bool negative = isSigned && value < 0;
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    unsigned count = 0;
    for (uint32_t v = magnitude; v != 0; v /= base)
        digits[sizeof(digits) - 1 - count++] = digitSet[v % base];
    uint64_t precision = c.hasPrecision ? c.precision : 1u;
    f.leadZeros = precision > count ? precision - count : 0;
    bool alternate = hasFlag(c, '#');
    if (alternate && base == 8 && f.leadZeros == 0 && (count == 0 || digits[sizeof(digits) - count] != '0'))
        f.leadZeros = 1;
    if (isSigned)
        f.addPrefix(signOf(c, negative));
    if (alternate && base == 16 && magnitude != 0)
    {
        f.addPrefix('0');
        f.addPrefix(c.letter);
    }
    f.head = digits + sizeof(digits) - count;
    f.headSize = count;
    f.zeroPad = hasFlag(c, '0') && !hasFlag(c, '-') && !c.hasPrecision;
    emit(out, c, f);
}

} // namespace

unsigned formatInt(char* result, char const* format, int32_t value)
{
    result[0] = '\0';
    Conversion c;
    if (format == nullptr || !parse(format, "diuxXoc", false, c))
        return 0;
    Output out;
    out.put(c.before, c.beforeSize);
    if (c.letter != 0)
        convertInt(out, c, value);
    return finish(result, c, out, false);
}

unsigned formatFloatPrintf(char* result, char const* format, bool useDotAsDelimiter, float value)
{
    result[0] = '\0';
    Conversion c;
    if (format == nullptr || !parse(format, "fFeEgGaA", true, c))
        return 0;
    Output out;
    out.put(c.before, c.beforeSize);
    if (c.letter != 0)
    {
        double d = static_cast<double>(value);
        if (!isfinite(d))
            nonFinite(out, c, d);
        else if (c.letter == 'a' || c.letter == 'A')
            hexFloat(out, c, d);
        else
            decimalFloat(out, c, d);
    }
    return finish(result, c, out, !useDotAsDelimiter);
}

int32_t parseInt(char const* text)
{
    if (text == nullptr)
        return 0;
    char const* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9')
    {
        if (v <= 2147483648LL)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL)
        return 2147483647;
    if (v < -2147483647LL - 1)
        return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

float parseFloat(char const* text)
{
    if (text == nullptr)
        return 0.0f;
    // Parse with "." whatever the locale: translate the text's points.
    char buffer[200];
    size_t n = strlen(text);
    if (n >= sizeof(buffer))
        n = sizeof(buffer) - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    lconv const* lc = localeconv();
    if (lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != '.' && lc->decimal_point[0] != '\0' &&
        lc->decimal_point[1] == '\0')
        for (size_t i = 0; i < n; ++i)
            if (buffer[i] == '.')
                buffer[i] = lc->decimal_point[0];
    char* end = nullptr;
    double d = strtod(buffer, &end);
    if (end == buffer)
        return 0.0f;
    return static_cast<float>(d);
}

uint32_t hsbaToColor(int32_t hue, int32_t saturation, int32_t brightness, int32_t alpha)
{
    int32_t s = saturation < 0 ? 0 : saturation > 100 ? 100 : saturation;
    int32_t v = brightness < 0 ? 0 : brightness > 100 ? 100 : brightness;
    int32_t a = alpha < 0 ? 0 : alpha > 255 ? 255 : alpha;
    uint32_t magnitude = hue < 0 ? 0u - static_cast<uint32_t>(hue) : static_cast<uint32_t>(hue);
    int32_t h = static_cast<int32_t>(magnitude % 360u);
    int32_t r, g, b;
    if (s == 0)
        r = g = b = v;
    else
    {
        int32_t i = h / 60;
        int32_t f = h - 60 * i;
        int32_t F = f * 100 / 60;
        int32_t p = v * (100 - s) / 100;
        int32_t q = v * (100 - s * F / 100) / 100;
        int32_t t = v * (100 - s * (100 - F) / 100) / 100;
        switch (i)
        {
        case 0: r = v; g = t; b = p; break;
        case 1: r = q; g = v; b = p; break;
        case 2: r = p; g = v; b = t; break;
        case 3: r = p; g = q; b = v; break;
        case 4: r = t; g = p; b = v; break;
        default: r = v; g = p; b = q; break;
        }
    }
    uint32_t red = static_cast<uint32_t>(r * 255 / 100);
    uint32_t green = static_cast<uint32_t>(g * 255 / 100);
    uint32_t blue = static_cast<uint32_t>(b * 255 / 100);
    return red << 24 | green << 16 | blue << 8 | static_cast<uint32_t>(a);
}

uint32_t rgbaToColor(int32_t red, int32_t green, int32_t blue, int32_t alpha)
{
    return ((static_cast<uint32_t>(red) * 256u + static_cast<uint32_t>(green)) * 256u + static_cast<uint32_t>(blue)) *
               256u +
           static_cast<uint32_t>(alpha);
}

int32_t clampToInt32(float value)
{
    if (isnan(value))
        return 0;
    if (value >= 2147483648.0f)
        return 2147483647;
    if (value < -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<int32_t>(value);
}

} // namespace klybuiltin
