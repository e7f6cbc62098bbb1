/*
 * Keeps bytes in the chunk tree of the base array and moves them between that tree, plain buffers,
 * other byte arrays and bare roots. Whole copies go through Read, Write and Assign, while
 * comparing and hashing walk the tree with NextBlock. The borrowed flag separates owners from
 * readers: the static tree functions wrap a bare root in a temporary object and let that flag
 * decide whether its destructor frees the tree.
 */
#include "container/KlyChunkData.h"

KlyChunkData::KlyChunkData() {}

KlyChunkData::KlyChunkData(KlyChunkData const& other) : KlyChunkArray<unsigned char>()
{
    Assign(other);
}

KlyChunkData::KlyChunkData(KlyChunkArray<unsigned char> const*, void* root, bool borrowed)
{
    OccupyData(root, borrowed);
}

KlyChunkData::~KlyChunkData()
{
    Free();
}

void KlyChunkData::Clear()
{
    Free();
}

KlyChunkData& KlyChunkData::operator=(KlyChunkData const& other)
{
    if (this != &other)
        Assign(other);
    return *this;
}

bool KlyChunkData::operator==(KlyChunkData const& other) const
{
    unsigned count = GetCount();
    if (count != other.GetCount())
        return false;
    if (m_root == other.m_root)
        return true;
    // Compare run by run; the runs of both arrays are cut at different
    // places once one of them is deeper, so step by the shorter run.
    unsigned pa = 0, pb = 0, la = 0, lb = 0;
    unsigned char const* a = nullptr;
    unsigned char const* b = nullptr;
    for (unsigned done = 0; done < count;)
    {
        // With 100 bytes cut 60/40 here and 30/70 in the other array, the steps are 30, 30 and 40;
        // only a side that has run out fetches its next block.
        if (la == 0)
            NextBlock(pa, a, la);
        if (lb == 0)
            other.NextBlock(pb, b, lb);
        unsigned run = la < lb ? la : lb;
        // A run of 0 would leave done unchanged and loop forever, so it counts as a mismatch.
        if (run == 0 || memcmp(a, b, run) != 0)
            return false;
        a += run;
        b += run;
        la -= run;
        lb -= run;
        done += run;
    }
    return true;
}

unsigned KlyChunkData::FromBuffer(void const* buffer, unsigned n)
{
    if (m_borrowed || (buffer == nullptr && n > 0))
        return GetCount();
    if (n == 0)
    {
        Free();
        return 0;
    }
    unsigned old = GetCount();
    if (!Resize(n))
        return old;
    Write(0, static_cast<unsigned char const*>(buffer), n);
    return n;
}

unsigned KlyChunkData::AppendBuffer(void const* buffer, unsigned n)
{
    Append(static_cast<unsigned char const*>(buffer), n);
    return GetCount();
}

unsigned KlyChunkData::ToBuffer(void* buffer, unsigned size) const
{
    unsigned count = GetCount();
    // An empty array gives 0 just like a refused buffer; GetSize tells them apart.
    if (count == 0 || buffer == nullptr || size < count)
        return 0;
    Read(0, static_cast<unsigned char*>(buffer), count);
    return count;
}

bool KlyChunkData::FromArray(KlyChunkArray<unsigned char> const& array)
{
    if (m_borrowed)
        return false;
    Assign(array);
    return GetCount() == array.GetCount();
}

bool KlyChunkData::ToArray(KlyChunkArray<unsigned char>& array) const
{
    if (array.IsBorrowed())
        return false;
    array.Assign(*this);
    return GetCount() == array.GetCount();
}

unsigned KlyChunkData::GetSize() const
{
    return GetCount();
}

bool KlyChunkData::IsEmpty() const
{
    return GetCount() == 0;
}

bool KlyChunkData::InitIteration(iterator_t& iterator) const
{
    iterator.position = 0;
    return GetCount() > 0;
}

// Forty bytes come as 16, 16 and 8 with true, true and false, so callers must use data before
// acting on the result. The next call with the same iterator overwrites the piece.
bool KlyChunkData::NextChunk(iterator_t& iterator, unsigned char const*& data, unsigned& length) const
{
    unsigned count = GetCount();
    if (iterator.position >= count)
    {
        data = nullptr;
        length = 0;
        return false;
    }
    unsigned n = count - iterator.position;
    if (n > sizeof iterator.buffer)
        n = sizeof iterator.buffer;
    Read(iterator.position, iterator.buffer, n);
    iterator.position += n;
    data = iterator.buffer;
    length = n;
    return iterator.position < count;
}

unsigned KlyChunkData::Hash() const
{
    // Starting from the count, a single byte 65 gives (1 * 33) ^ 65 = 96. This differs from
    // kly_hashBytes, so the two must not be mixed for one key.
    unsigned h = GetCount();
    unsigned position = 0, length = 0;
    unsigned char const* p = nullptr;
    bool more = true;
    while (more)
    {
        more = NextBlock(position, p, length);
        for (unsigned i = 0; i < length; ++i)
            h = (h * 33u) ^ p[i];
    }
    return h;
}

bool KlyChunkData::CopyTree(KlyChunkData const& source, void*& root)
{
    root = nullptr;
    unsigned n = source.GetSize();
    if (n == 0)
        return true;
    KlyChunkData copy(source);
    // The copy constructor cannot report failure; a differing count reveals it.
    if (copy.GetSize() != n)
        return false;
    // Takes the tree away from copy, whose destructor would otherwise free it on return.
    root = copy.YieldData();
    return true;
}

void KlyChunkData::FreeTree(void* root)
{
    if (root != nullptr)
    {
        // Not borrowed, so the destructor frees the tree at the end of this block.
        KlyChunkData owner(nullptr, root, false);
    }
}

unsigned KlyChunkData::TreeSize(void* root)
{
    if (root == nullptr)
        return 0;
    KlyChunkData view(nullptr, root, true);
    return view.GetSize();
}
