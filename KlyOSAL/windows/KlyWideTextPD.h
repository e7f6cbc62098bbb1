#ifndef KLY_WIDE_TEXT_PD_H
#define KLY_WIDE_TEXT_PD_H

#include <windows.h>

#include "memory/KlyMemoryManager.h"

// A UTF-8 text as NUL-terminated UTF-16 for the Windows API: in a buffer of
// 260 units, or on the heap when longer. When the heap block cannot be
// allocated the text is cut at 260 units.
class KlyWideTextPD
{
public:
    static int const FixedUnits = 260;

    explicit KlyWideTextPD(char const* utf8) : m_heap(nullptr)
    {
        m_fixed[0] = 0;
        if (utf8 == nullptr || utf8[0] == 0)
            return;
        int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
        if (units <= 0)
            return;
        if (units > FixedUnits)
        {
            m_heap = static_cast<wchar_t*>(
                KlyMemoryManager::allocMem(static_cast<unsigned>(units) * sizeof(wchar_t)));
            if (m_heap != nullptr)
            {
                MultiByteToWideChar(CP_UTF8, 0, utf8, -1, m_heap, units);
                return;
            }
            // Cut: every UTF-8 byte gives at most one unit, so the first
            // FixedUnits - 1 bytes (ending on a character boundary) fit.
            int bytes = FixedUnits - 1;
            while (bytes > 0 && (static_cast<unsigned char>(utf8[bytes]) & 0xC0) == 0x80)
                --bytes;
            int n = MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, m_fixed, FixedUnits - 1);
            m_fixed[n > 0 ? n : 0] = 0;
            return;
        }
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, m_fixed, FixedUnits);
    }
    ~KlyWideTextPD() { KlyMemoryManager::freeMem(m_heap); }
    KlyWideTextPD(KlyWideTextPD const&) = delete;
    KlyWideTextPD& operator=(KlyWideTextPD const&) = delete;

    wchar_t const* get() const { return m_heap != nullptr ? m_heap : m_fixed; }

private:
    wchar_t* m_heap;
    wchar_t m_fixed[FixedUnits];
};

#endif
