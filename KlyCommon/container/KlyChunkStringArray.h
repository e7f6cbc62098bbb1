#ifndef KLY_CHUNK_STRING_ARRAY_H
#define KLY_CHUNK_STRING_ARRAY_H

#include <stdint.h>

#include "KlyExport.h"
#include "container/KlyChunkArray.h"
#include "container/KlyString.h"

// An array of strings in pooled chunks. Each entry is a text pointer: null
// for the empty string, else a NUL-terminated UTF-8 buffer from the memory
// manager that the array owns (the buffer a String hands out with
// yieldData). Entries are pointer-sized, so the layout is a chunk array of
// 4-byte entries on 32-bit targets and of 8-byte entries on 64-bit ones.
//
// Indexes are entry positions and counts numbers of entries. A borrowed
// array only reads a tree that belongs to someone else: it frees nothing and
// every mutating operation returns false without changing anything.
//
// Not synchronised: an instance belongs to one thread at a time.
class KLY_EXPORT KlyChunkStringArray
{
public:
    typedef KlyChunkArray<uintptr_t> EntryArray;

    KlyChunkStringArray();
    // Copies every text. When memory runs out, the entries not yet copied
    // are left empty.
    KlyChunkStringArray(KlyChunkStringArray const& other);
    // Adopts a tree of entries (owned, or only read when borrowed). The
    // first argument is not used.
    KlyChunkStringArray(KlyChunkStringArray const* unused, void* root, bool borrowed);
    ~KlyChunkStringArray();

    // Frees every text and chunk (nothing while borrowed).
    void Clear();
    // Frees the own texts and chunks and copies the other's texts, with the
    // same failure rule as the copy constructor. Nothing happens while
    // borrowed or when both share the tree.
    KlyChunkStringArray& operator=(KlyChunkStringArray const& other);

    unsigned GetLength() const;

    // Insert an empty entry, then store a copy of the text there. False when
    // memory runs out (the entry may then stay empty), for an index beyond
    // the end, or while borrowed.
    bool AppendStringEx(kly::container::String const& text);
    bool InsertStringEx(unsigned index, kly::container::String const& text);
    // Insert count entries, each a copy of texts[i] as String::fromUTF8 takes
    // it. Stops with false at the first text that is refused; the entries
    // not yet filled hold the empty string.
    bool AppendUTF8(unsigned count, char const* const* texts);
    bool InsertUTF8(unsigned index, unsigned count, char const* const* texts);
    // Replace existing entries; false when the range is not inside the
    // array.
    bool FromStringEx(unsigned index, kly::container::String const& text);
    bool FromUTF8(unsigned index, unsigned count, char const* const* texts);

    // Out borrows the entry's text (no copy; valid until the entry
    // changes). Outside the array out is cleared and false returned.
    bool GetStringEx(unsigned index, kly::container::String& out) const;
    // Writes entries index to index + count - 1 into buffers[0..count-1]
    // with String::toUTF8. False when the range is not inside the array.
    bool ToUTF8(unsigned index, unsigned count, char* const* buffers, unsigned bufferSize) const;

    // Frees the texts of the range and closes the gap.
    bool Remove(unsigned index, unsigned count);
    bool Exchange(unsigned i, unsigned j);
    bool Reverse();

    // String::compare of two entries; 0 when either is outside.
    int Compare(unsigned i, unsigned j) const;
    // True when the texts DIFFER or the range is not inside the array.
    bool CompareStringEx(unsigned index, kly::container::String const& text) const;
    bool CompareUTF8(unsigned index, unsigned count, char const* const* texts) const;
    // Same tree, or the same length and pairwise equal texts.
    bool Equals(KlyChunkStringArray const& other) const;

    // Tree hand-over. OccupyData frees the own texts and chunks (unless
    // borrowed) and adopts root; YieldData gives the root to the caller, who
    // then owns chunks and texts (null while borrowed: a borrowed tree is not
    // this array's to give away); ScrapData frees every text and links the
    // chunks into chain (the first argument is not used), so many
    // containers go with one KlyChunkPool::FreeLinked.
    void OccupyData(void* root, bool borrowed);
    void* YieldData();
    void ScrapData(void* unused, void*& chain);

private:
    char* entry(unsigned index) const;
    void setEntry(unsigned index, char* text);
    void freeText(char* text);
    void freeTexts(unsigned index, unsigned count);
    bool rangeInside(unsigned index, unsigned count) const;
    void copyFrom(KlyChunkStringArray const& other);
    // Stores a copy of text in the (empty) entry at index.
    bool storeCopy(unsigned index, kly::container::String const& text);
    bool storeUTF8(unsigned index, char const* text);

    EntryArray m_entries;
    // Adopts texts to free them.
    kly::container::String m_work;
};

#endif
