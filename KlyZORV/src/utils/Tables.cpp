/*
 * Supplies the comparison and hash callbacks for shader and program keys, plus a formatter for
 * byte counts. Shader keys are compared by type and text, program keys by the addresses of their
 * two shaders.
 */
#include "zorv/Tables.h"

#include <stdio.h>
#include <string.h>

#include "container/KlyString.h"

namespace zorv {

namespace {

// Reduces strcmp, which only promises a sign, to exactly -1, 0 or 1.
int compareBytes(char const* a, char const* b)
{
    int c = strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Compares instead of subtracting, because an address difference may not fit in an int.
int threeWay(uintptr_t a, uintptr_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// Orders by type, then source, then preamble. A null source counts as empty text, but a null
// preamble differs from an empty one and sorts after all others.
int compareShaderKeys(void const* pa, void const* pb)
{
    ShaderKey const& a = *static_cast<ShaderKey const*>(pa);
    ShaderKey const& b = *static_cast<ShaderKey const*>(pb);
    int32_t ta = static_cast<int32_t>(a.type), tb = static_cast<int32_t>(b.type);
    if (ta != tb)
        return ta < tb ? -1 : 1;
    int c = compareBytes(a.source != nullptr ? a.source : "", b.source != nullptr ? b.source : "");
    if (c != 0)
        return c;
    if (a.preamble == nullptr || b.preamble == nullptr)
        return a.preamble == b.preamble ? 0 : a.preamble == nullptr ? 1 : -1;
    return compareBytes(a.preamble, b.preamble);
}

uint32_t hashShaderKey(void const* p)
{
    ShaderKey const& k = *static_cast<ShaderKey const*>(p);
    uint32_t h = fnv1aWord(kFnvOffsetBasis, k.type);
    if (k.source != nullptr)
        h = fnv1aText(h, k.source);
    if (k.preamble != nullptr)
        h = fnv1aText(h, k.preamble);
    return h;
}

// Two programs are equal only if they share the same shader objects; equal source text in
// different objects does not count.
int compareProgramKeys(void const* pa, void const* pb)
{
    ProgramKey const& a = *static_cast<ProgramKey const*>(pa);
    ProgramKey const& b = *static_cast<ProgramKey const*>(pb);
    int c = threeWay(reinterpret_cast<uintptr_t>(a.vertex), reinterpret_cast<uintptr_t>(b.vertex));
    if (c != 0)
        return c;
    return threeWay(reinterpret_cast<uintptr_t>(a.fragment), reinterpret_cast<uintptr_t>(b.fragment));
}

uint32_t hashProgramKey(void const* p)
{
    ProgramKey const& k = *static_cast<ProgramKey const*>(p);
    uintptr_t words[2] = {reinterpret_cast<uintptr_t>(k.vertex), reinterpret_cast<uintptr_t>(k.fragment)};
    return fnv1a(kFnvOffsetBasis, words, sizeof words);
}

bool appendByteCount(kly::container::String& text, uint32_t count)
{
    if (count < 1024u)
    {
        return text.append(static_cast<unsigned>(count)) && text.appendUTF8(" bytes");
    }
    char buffer[48];
    if (count < 1048576u)
        snprintf(buffer, sizeof buffer, "%.2f kb", static_cast<double>(count) / 1024.0);
    else
        snprintf(buffer, sizeof buffer, "%.2f mb", static_cast<double>(count) / 1048576.0);
    return text.appendUTF8(buffer);
}

} // namespace zorv
