/*
 * Keeps a list of texts as pointers in a chunk array of integers, which knows nothing of the
 * buffers behind them, so this code must free or hand over each text itself. New texts are built
 * in a String and moved into an entry with yieldData; existing ones are read through a String that
 * only borrows them. Inserting first makes null entries and then fills them, so a failure midway
 * leaves valid empty strings. The member m_work is shared scratch space for freeing and replacing,
 * and each use ends by clearing it or yielding its text.
 */
#include "container/KlyChunkStringArray.h"

using kly::container::String;

KlyChunkStringArray::KlyChunkStringArray() {}

KlyChunkStringArray::KlyChunkStringArray(KlyChunkStringArray const& other)
{
    copyFrom(other);
}

KlyChunkStringArray::KlyChunkStringArray(KlyChunkStringArray const* unused, void* root, bool borrowed)
{
    m_entries.OccupyData(root, borrowed);
}

KlyChunkStringArray::~KlyChunkStringArray()
{
    // The entries are plain integers to m_entries, so its own cleanup could not free the texts.
    Clear();
}

char* KlyChunkStringArray::entry(unsigned index) const
{
    uintptr_t value = 0;
    m_entries.Get(index, value);
    return reinterpret_cast<char*>(value);
}

void KlyChunkStringArray::setEntry(unsigned index, char* text)
{
    m_entries.Set(index, reinterpret_cast<uintptr_t>(text));
}

void KlyChunkStringArray::freeText(char* text)
{
    if (text == nullptr)
        return;
    // Adopting the buffer as owner makes clear release it the way String releases its own.
    m_work.occupyData(text, false);
    m_work.clear();
}

// Leaves the freed pointers in the entries, so the caller must drop or overwrite those entries
// before anything reads them again.
void KlyChunkStringArray::freeTexts(unsigned index, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        freeText(entry(index + i));
}

bool KlyChunkStringArray::rangeInside(unsigned index, unsigned count) const
{
    unsigned length = GetLength();
    // Subtracting avoids overflow: with length 5, index 3 and count 4294967295, a 32-bit index +
    // count wraps to 2 and would pass, while 5 - 3 = 2 rejects it. An empty range at the very end
    // is inside.
    return index <= length && count <= length - index;
}

// Expects an array without entries, since the new ones are inserted at 0 and would push old ones
// back.
void KlyChunkStringArray::copyFrom(KlyChunkStringArray const& other)
{
    // Every entry starts empty, so an entry that could not be copied never
    // points at a text of the other array.
    unsigned n = other.GetLength();
    if (n == 0 || !m_entries.InsertValue(0, 0, n))
        return;
    for (unsigned i = 0; i < n; ++i)
    {
        char* text = other.entry(i);
        if (text == nullptr)
            continue;
        String borrowed(text, true);
        if (!storeCopy(i, borrowed))
            return;
    }
}

// The entry must be null beforehand: an empty text leaves it untouched, and a stored pointer
// overwrites it without freeing.
bool KlyChunkStringArray::storeCopy(unsigned index, String const& text)
{
    if (text.isEmpty())
        return true;
    String copy(text);
    // The source is not empty here, so an empty copy means that copying failed.
    if (copy.isEmpty())
        return false;
    setEntry(index, static_cast<char*>(copy.yieldData()));
    return true;
}

bool KlyChunkStringArray::storeUTF8(unsigned index, char const* text)
{
    String copy;
    if (!copy.fromUTF8(text))
        return false;
    setEntry(index, static_cast<char*>(copy.yieldData()));
    return true;
}

void KlyChunkStringArray::Clear()
{
    if (m_entries.IsBorrowed())
        return;
    // The texts go first, because freeing the chunks loses the only pointers to them.
    freeTexts(0, GetLength());
    m_entries.Free();
}

KlyChunkStringArray& KlyChunkStringArray::operator=(KlyChunkStringArray const& other)
{
    // The root test also catches self-assignment, where Clear would free the very texts about to
    // be copied.
    if (m_entries.IsBorrowed() || m_entries.GetRoot() == other.m_entries.GetRoot())
        return *this;
    Clear();
    copyFrom(other);
    return *this;
}

unsigned KlyChunkStringArray::GetLength() const
{
    return m_entries.GetCount();
}

bool KlyChunkStringArray::AppendStringEx(String const& text)
{
    return InsertStringEx(GetLength(), text);
}

bool KlyChunkStringArray::InsertStringEx(unsigned index, String const& text)
{
    // An index equal to the length is allowed and appends; replacing in FromStringEx needs an
    // existing entry.
    if (m_entries.IsBorrowed() || index > GetLength())
        return false;
    if (!m_entries.InsertValue(index, 0, 1))
        return false;
    return storeCopy(index, text);
}

bool KlyChunkStringArray::AppendUTF8(unsigned count, char const* const* texts)
{
    return InsertUTF8(GetLength(), count, texts);
}

// A false result can still mean a longer array. With length 3, index 1, count 3 and texts[1]
// refused, the length becomes 6, entry 1 is filled, 2 and 3 are empty, and the old entries 1 and 2
// now stand at 4 and 5.
bool KlyChunkStringArray::InsertUTF8(unsigned index, unsigned count, char const* const* texts)
{
    if (m_entries.IsBorrowed() || index > GetLength())
        return false;
    if (count == 0)
        return true;
    if (texts == nullptr || !m_entries.InsertValue(index, 0, count))
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (!storeUTF8(index + i, texts[i]))
            return false;
    return true;
}

bool KlyChunkStringArray::FromStringEx(unsigned index, String const& text)
{
    if (m_entries.IsBorrowed() || index >= GetLength())
        return false;
    // The work string takes the old text over, so a text that stays the
    // same (text borrows this very entry) is kept and any other replaces it.
    m_work.occupyData(entry(index), false);
    bool ok = m_work.assign(text);
    // Written back even when assign fails, because m_work took the buffer over and the old pointer
    // may no longer be valid.
    setEntry(index, static_cast<char*>(m_work.yieldData()));
    return ok;
}

bool KlyChunkStringArray::FromUTF8(unsigned index, unsigned count, char const* const* texts)
{
    // The range is tested before the zero count, so an index beyond the end fails even for no
    // entries; ToUTF8 tests in the opposite order and returns true.
    if (m_entries.IsBorrowed() || !rangeInside(index, count))
        return false;
    if (count == 0)
        return true;
    if (texts == nullptr)
        return false;
    for (unsigned i = 0; i < count; ++i)
    {
        m_work.occupyData(entry(index + i), false);
        bool ok = m_work.fromUTF8(texts[i]);
        setEntry(index + i, static_cast<char*>(m_work.yieldData()));
        if (!ok)
        {
            // A refused text leaves its entry empty, like String::fromUTF8,
            // and so are the entries not reached.
            for (unsigned j = i + 1; j < count; ++j)
            {
                freeText(entry(index + j));
                // Without this the entry would keep a freed pointer that a later Clear frees
                // again.
                setEntry(index + j, nullptr);
            }
            return false;
        }
    }
    return true;
}

bool KlyChunkStringArray::GetStringEx(unsigned index, String& out) const
{
    if (index >= GetLength())
    {
        out.clear();
        return false;
    }
    out.occupyData(entry(index), true);
    return true;
}

bool KlyChunkStringArray::ToUTF8(unsigned index, unsigned count, char* const* buffers,
                                 unsigned bufferSize) const
{
    if (count == 0)
        return true;
    if (buffers == nullptr || !rangeInside(index, count))
        return false;
    for (unsigned i = 0; i < count; ++i)
    {
        String text(entry(index + i), true);
        // The one bufferSize applies to every buffer, so each must be at least that large.
        text.toUTF8(buffers[i], bufferSize);
    }
    return true;
}

bool KlyChunkStringArray::Remove(unsigned index, unsigned count)
{
    if (m_entries.IsBorrowed() || !rangeInside(index, count))
        return false;
    if (count == 0)
        return true;
    // Must precede the removal, which closes the gap and overwrites the pointers.
    freeTexts(index, count);
    return m_entries.Remove(index, count);
}

bool KlyChunkStringArray::Exchange(unsigned i, unsigned j)
{
    unsigned length = GetLength();
    if (m_entries.IsBorrowed() || i >= length || j >= length)
        return false;
    // Only pointers change places, so no memory is needed and a String borrowing either text still
    // refers to the same text, now at the other index.
    char* a = entry(i);
    setEntry(i, entry(j));
    setEntry(j, a);
    return true;
}

bool KlyChunkStringArray::Reverse()
{
    if (m_entries.IsBorrowed())
        return false;
    unsigned length = GetLength();
    // With length 5 this swaps 0 with 4 and 1 with 3; the middle entry stays.
    for (unsigned i = 0; i < length / 2; ++i)
        Exchange(i, length - 1 - i);
    return true;
}

int KlyChunkStringArray::Compare(unsigned i, unsigned j) const
{
    unsigned length = GetLength();
    // The 0 for an outside index looks the same as equal texts, so callers that need the
    // difference must check the indexes first.
    if (i >= length || j >= length)
        return 0;
    String a(entry(i), true);
    String b(entry(j), true);
    return a.compare(b);
}

bool KlyChunkStringArray::CompareStringEx(unsigned index, String const& text) const
{
    if (index >= GetLength())
        return true;
    String own(entry(index), true);
    return !own.equals(text);
}

bool KlyChunkStringArray::CompareUTF8(unsigned index, unsigned count, char const* const* texts) const
{
    if (!rangeInside(index, count))
        return true;
    // Null texts are accepted for an empty range, which then counts as not differing.
    if (count > 0 && texts == nullptr)
        return true;
    for (unsigned i = 0; i < count; ++i)
    {
        String own(entry(index + i), true);
        if (!own.equalsUTF8(texts[i]))
            return true;
    }
    return false;
}

bool KlyChunkStringArray::Equals(KlyChunkStringArray const& other) const
{
    if (m_entries.GetRoot() == other.m_entries.GetRoot())
        return true;
    unsigned length = GetLength();
    if (length != other.GetLength())
        return false;
    for (unsigned i = 0; i < length; ++i)
    {
        String a(entry(i), true);
        String b(other.entry(i), true);
        if (!a.equals(b))
            return false;
    }
    return true;
}

void KlyChunkStringArray::OccupyData(void* root, bool borrowed)
{
    // Clearing when root is already held would free the tree being adopted; skipping it lets a
    // caller change just the borrowed flag.
    if (root != m_entries.GetRoot())
        Clear();
    m_entries.OccupyData(root, borrowed);
}

void* KlyChunkStringArray::YieldData()
{
    if (m_entries.IsBorrowed())
        return nullptr;
    return m_entries.YieldData();
}

void KlyChunkStringArray::ScrapData(void* unused, void*& chain)
{
    // The text buffers are not chunks and cannot travel in chain, so they are freed one by one
    // while the entries are still readable.
    if (!m_entries.IsBorrowed())
        freeTexts(0, GetLength());
    m_entries.ScrapData(chain);
}
