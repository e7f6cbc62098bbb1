#ifndef KLY_CHUNK_ARRAY_H
#define KLY_CHUNK_ARRAY_H

#include <stdint.h>
#include <string.h>
#include <type_traits>

#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryManager.h"

// A growable array of trivially copyable elements of 1, 2, 4, 8 or 16 bytes,
// kept in 64-byte chunks of the chunk pool.
//
// Layout (shared by every deliverable of one build, handed around by root
// pointer):
// - The root chunk starts with a 32-bit header word: element count in bits
//   0-23, tree depth in bits 24-31. A null root is the empty array.
// - Depth 0: up to FlatCapacity elements lie in the root from FlatOffset.
// - Depth >= 1: the root holds the tree pointer at TreePointerOffset and the
//   first TreeRootCapacity elements from TreeElementOffset. At depth 1 the
//   tree pointer is the one leaf; at depth d >= 2 it is the top of d - 1
//   levels of index chunks of IndexChildren child pointers each (absent
//   children are null) above the leaves.
// - A leaf holds LeafCapacity elements from byte 0.
// On 32-bit targets the tree pointer is at bytes 4-7 and the tree-era
// elements start at byte 8, with 16 children per index chunk; on 64-bit
// targets the pointer is 8 bytes at bytes 8-15, elements start at byte 16 and
// an index chunk has 8 children. Every number derives from sizeof(void*).
//
// Elements are copied in and out with memcpy: at depth 0 the elements start
// at byte 4, so elements aligned to more than 4 bytes may sit at unaligned
// addresses. For such element types At and NextBlock give untyped pointers
// (void const*), which callers read through memcpy; for element types with
// an alignment of at most 4 they give T const*.
//
// A borrowed array reads a tree that belongs to someone else: it never frees
// it and refuses every change.
//
// Element access keeps the leaf of the last access beyond the root (and the
// index of its first element), so that reads and writes that stay in one
// leaf, such as a walk by index or a run of appends, do not descend from the
// root again; it also keeps that leaf's parent, so that the next leaf of a
// walk is one step away. The cache lives in the array object, never in the chunks, and
// is dropped whenever the tree changes shape.
//
// Not synchronised: an instance belongs to one thread at a time (reads
// included, since they refresh the cache).
template <typename T>
class KlyChunkArray
{
    static_assert(std::is_trivially_copyable<T>::value, "chunk array elements are copied bytewise");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 ||
                      sizeof(T) == 16,
                  "chunk array elements are 1, 2, 4, 8 or 16 bytes");

    static constexpr unsigned log2(unsigned v) { return v <= 1 ? 0 : 1 + log2(v / 2); }

public:
    // Layout constants of this element type on this target.
    static constexpr unsigned ChunkSize = 64;
    static constexpr unsigned PointerSize = sizeof(void*);
    static constexpr unsigned ElementSize = sizeof(T);
    static constexpr unsigned HeaderSize = 4;
    // Depth 0: elements from byte 4.
    static constexpr unsigned FlatOffset = HeaderSize;
    // Depth >= 1: tree pointer after the header, aligned to its own size.
    static constexpr unsigned TreePointerOffset = (HeaderSize + PointerSize - 1) / PointerSize * PointerSize;
    static constexpr unsigned TreeElementOffset = TreePointerOffset + PointerSize;
    // Elements in a root without a tree (F), in a root with a tree (R) and
    // in a leaf (L).
    static constexpr unsigned FlatCapacity = (ChunkSize - FlatOffset) / ElementSize;
    static constexpr unsigned TreeRootCapacity = (ChunkSize - TreeElementOffset) / ElementSize;
    static constexpr unsigned LeafCapacity = ChunkSize / ElementSize;
    static constexpr unsigned LeafShift = log2(LeafCapacity);
    // Child pointers per index chunk.
    static constexpr unsigned IndexChildren = ChunkSize / PointerSize;
    static constexpr unsigned IndexShift = log2(IndexChildren);
    // The count field has 24 bits.
    static constexpr unsigned MaxCount = 0xFFFFFFu;
    // Position value NextBlock leaves after the last run.
    static constexpr unsigned EndPosition = 0xFFFFFFFFu;

    // Element pointers are typed only where every element is aligned.
    static constexpr bool ElementsAligned = alignof(T) <= 4;
    typedef typename std::conditional<ElementsAligned, T const*, void const*>::type ConstElementPtr;

    KlyChunkArray()
        : m_root(nullptr), m_borrowed(false), m_cacheSpan(0), m_cacheFirst(0), m_cacheLeaf(nullptr),
          m_cacheParent(nullptr)
    {
    }
    ~KlyChunkArray() { Free(); }
    // Copies are explicit (Assign): the array owns its chunks.
    KlyChunkArray(KlyChunkArray const&) = delete;
    KlyChunkArray& operator=(KlyChunkArray const&) = delete;

    unsigned GetCount() const { return m_root != nullptr ? header() & MaxCount : 0u; }
    unsigned GetDepth() const { return m_root != nullptr ? header() >> 24 : 0u; }
    bool IsBorrowed() const { return m_borrowed; }
    void const* GetRoot() const { return m_root; }

    // Depth and chunk count of an array of count elements.
    static void ComputeLevels(unsigned count, unsigned& depth, unsigned& chunks)
    {
        depth = 0;
        chunks = 0;
        if (count == 0)
            return;
        chunks = 1;
        if (count <= FlatCapacity)
            return;
        unsigned nodes = leafCount(count);
        chunks += nodes;
        depth = 1;
        while (nodes > 1)
        {
            nodes = (nodes + IndexChildren - 1) / IndexChildren;
            chunks += nodes;
            ++depth;
        }
    }

    // The chunk holding element index, the element's slot in it and the
    // number of elements that chunk holds (FlatCapacity, TreeRootCapacity or
    // LeafCapacity); false outside the array.
    bool Locate(unsigned index, void const*& chunk, unsigned& slot, unsigned& held) const
    {
        if (index >= GetCount())
            return false;
        unsigned char const* address = locate(index, slot, held);
        unsigned first = GetDepth() == 0 ? FlatOffset : index < TreeRootCapacity ? TreeElementOffset : 0u;
        chunk = address - first - slot * ElementSize;
        return true;
    }

    // Sets the element count; new elements have no defined value. 0 frees
    // every chunk. False (nothing changed) when borrowed, above MaxCount or
    // when chunks cannot be allocated.
    bool Resize(unsigned count)
    {
        if (m_borrowed || count > MaxCount)
            return false;
        if (count == 0)
        {
            KlyChunkPool::FreeLinked(CollectChunks());
            return true;
        }
        unsigned oldCount = GetCount();
        if (oldCount > 0)
        {
            // Fast path: the same chunks still hold the new count (the leaf
            // count fixes the whole tree).
            unsigned depth = GetDepth();
            if (depth == 0 ? count <= FlatCapacity
                           : count > FlatCapacity && leafCount(count) == leafCount(oldCount))
            {
                setHeader(count, depth);
                return true;
            }
        }
        unsigned oldDepth = 0, oldChunks = 0, newDepth = 0, newChunks = 0;
        if (m_root != nullptr)
            ComputeLevels(oldCount == 0 ? 1u : oldCount, oldDepth, oldChunks);
        ComputeLevels(count, newDepth, newChunks);
        if (newChunks == oldChunks)
        {
            setHeader(count, oldDepth);
            return true;
        }
        if (newChunks > oldChunks)
            return grow(oldCount, oldDepth, count, newDepth, newChunks - oldChunks);
        shrink(oldCount, oldDepth, count, newDepth);
        return true;
    }

    // Copies n elements from index into buffer; false unless the range lies
    // inside the array. n = 0 is true.
    bool Read(unsigned index, T* buffer, unsigned n) const
    {
        if (n == 0)
            return true;
        if (buffer == nullptr || !inRange(index, n))
            return false;
        unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
        while (n > 0)
        {
            unsigned slot, held;
            unsigned char const* p = locate(index, slot, held);
            unsigned run = min(held - slot, n);
            memcpy(out, p, run * ElementSize);
            out += run * ElementSize;
            index += run;
            n -= run;
        }
        return true;
    }

    // Overwrites n elements from index; the same checks as Read.
    bool Write(unsigned index, T const* buffer, unsigned n)
    {
        if (m_borrowed)
            return false;
        if (n == 0)
            return true;
        if (buffer == nullptr || !inRange(index, n))
            return false;
        unsigned char const* in = reinterpret_cast<unsigned char const*>(buffer);
        if (n == 1)
        {
            // One element (the common append): a copy of constant size.
            unsigned slot, held;
            memcpy(locate(index, slot, held), in, ElementSize);
            return true;
        }
        while (n > 0)
        {
            unsigned slot, held;
            unsigned char* p = locate(index, slot, held);
            unsigned run = min(held - slot, n);
            memcpy(p, in, run * ElementSize);
            in += run * ElementSize;
            index += run;
            n -= run;
        }
        return true;
    }

    // Inserts n elements before index (index = count appends). False when
    // borrowed, index > count, the count would pass MaxCount or growth
    // fails; the array is then unchanged. n = 0 is true.
    bool Insert(unsigned index, T const* buffer, unsigned n)
    {
        if (m_borrowed)
            return false;
        if (n == 0)
            return true;
        if (buffer == nullptr || !openGap(index, n))
            return false;
        Write(index, buffer, n);
        return true;
    }

    // Inserts n copies of value before index; all or nothing.
    bool InsertValue(unsigned index, T const& value, unsigned n)
    {
        if (m_borrowed)
            return false;
        if (n == 0)
            return true;
        if (!openGap(index, n))
            return false;
        for (unsigned i = 0; i < n; ++i)
            Set(index + i, value);
        return true;
    }

    bool Append(T const* buffer, unsigned n) { return Insert(GetCount(), buffer, n); }
    bool Append(T const& value)
    {
        // Fast path: the new element fits in the root without a tree, or in
        // the cached leaf (the last leaf, which then still has room): the
        // chunks stay as they are and only the count changes.
        if (m_root != nullptr && !m_borrowed)
        {
            uint32_t h = header();
            unsigned count = h & MaxCount;
            unsigned char* p = nullptr;
            if ((h >> 24) == 0)
            {
                if (count < FlatCapacity)
                    p = bytes(m_root) + FlatOffset + count * ElementSize;
            }
            else
            {
                // The last leaf may have room past MaxCount: the count field
                // must not carry into the depth.
                unsigned inCached = count - m_cacheFirst;
                if (inCached < LeafCapacity && m_cacheLeaf != nullptr && count < MaxCount)
                {
                    p = bytes(m_cacheLeaf) + inCached * ElementSize;
                    m_cacheSpan = static_cast<unsigned char>(inCached + 1);
                }
            }
            if (p != nullptr)
            {
                memcpy(p, &value, ElementSize);
                h += 1;
                memcpy(m_root, &h, sizeof h);
                return true;
            }
            // The cached leaf is the last one and full, and its parent has
            // room for the next leaf: one chunk, linked where the general
            // growth would link it.
            if ((h >> 24) >= 2 && count - m_cacheFirst == LeafCapacity && m_cacheParent != nullptr &&
                count < MaxCount && (count - TreeRootCapacity) - parentFirst() < ParentSpan)
                return appendLeaf(count, value);
        }
        return Insert(GetCount(), &value, 1);
    }

    // Removes n elements from index; later elements move down. n = 0 is
    // true; false when borrowed or the range is not inside the array.
    bool Remove(unsigned index, unsigned n)
    {
        if (m_borrowed)
            return false;
        if (n == 0)
            return true;
        unsigned count = GetCount();
        if (count == 0 || index >= count || n > count - index)
            return false;
        if (index + n < count)
            Move(index, index + n);
        return Resize(count - n);
    }

    // Moves the tail starting at source so that it starts at destination:
    // count - source elements front to back when destination < source,
    // count - destination elements back to front when destination > source.
    // Overlapping ranges are safe. False when borrowed or either index is
    // not inside the array (nothing happens then).
    bool Move(unsigned destination, unsigned source)
    {
        unsigned count = GetCount();
        if (m_borrowed || count == 0 || source >= count || destination >= count)
            return false;
        if (destination < source)
        {
            unsigned n = count - source;
            for (unsigned done = 0; done < n;)
            {
                unsigned sSlot, sHeld, dSlot, dHeld;
                unsigned char* s = locate(source + done, sSlot, sHeld);
                unsigned char* d = locate(destination + done, dSlot, dHeld);
                unsigned run = min(min(sHeld - sSlot, dHeld - dSlot), n - done);
                memmove(d, s, run * ElementSize);
                done += run;
            }
        }
        else if (destination > source)
        {
            for (unsigned left = count - destination; left > 0;)
            {
                unsigned sSlot, sHeld, dSlot, dHeld;
                unsigned char* s = locate(source + left - 1, sSlot, sHeld);
                unsigned char* d = locate(destination + left - 1, dSlot, dHeld);
                unsigned run = min(min(sSlot + 1, dSlot + 1), left);
                memmove(d - (run - 1) * ElementSize, s - (run - 1) * ElementSize, run * ElementSize);
                left -= run;
            }
        }
        return true;
    }

    // One element: copy out, overwrite; false outside (or borrowed for Set).
    bool Get(unsigned index, T& out) const
    {
        // Fast path: an element of the cached leaf (the span counts only
        // elements below the count).
        size_t inCached = index - m_cacheFirst;
        if (inCached < m_cacheSpan)
        {
            memcpy(&out, bytes(m_cacheLeaf) + inCached * ElementSize, ElementSize);
            return true;
        }
        return getOutsideCache(index, out);
    }
    bool Set(unsigned index, T const& value)
    {
        if (m_borrowed || index >= GetCount())
            return false;
        unsigned slot, held;
        memcpy(locate(index, slot, held), &value, ElementSize);
        return true;
    }
    // Address of one element, null outside. Valid until the array changes.
    ConstElementPtr At(unsigned index) const
    {
        if (index >= GetCount())
            return nullptr;
        unsigned slot, held;
        return reinterpret_cast<ConstElementPtr>(locate(index, slot, held));
    }

    // Steps through the contiguous runs of the array. Start with position 0.
    // Gives the run from position to the end of its chunk (cut at the end of
    // the array); true when more runs follow, false for the last run (still
    // valid) and position becomes EndPosition. At or past the end: pointer
    // null, length 0, false.
    bool NextBlock(unsigned& position, ConstElementPtr& pointer, unsigned& length) const
    {
        unsigned count = GetCount();
        if (position >= count)
        {
            position = EndPosition;
            pointer = nullptr;
            length = 0;
            return false;
        }
        unsigned slot, held;
        pointer = reinterpret_cast<ConstElementPtr>(locate(position, slot, held));
        length = min(held - slot, count - position);
        if (position + length >= count)
        {
            position = EndPosition;
            return false;
        }
        position += length;
        return true;
    }

    // Makes this array a copy of other. False when both share the root (both
    // empty included), when this is borrowed or when growth fails (this then
    // unchanged).
    bool Assign(KlyChunkArray const& other)
    {
        if (m_root == other.m_root || m_borrowed)
            return false;
        unsigned n = other.GetCount();
        if (n == 0)
        {
            Free();
            return true;
        }
        if (!Resize(n))
            return false;
        for (unsigned i = 0; i < n;)
        {
            unsigned sSlot, sHeld, dSlot, dHeld;
            unsigned char const* s = other.locate(i, sSlot, sHeld);
            unsigned char* d = locate(i, dSlot, dHeld);
            unsigned run = min(min(sHeld - sSlot, dHeld - dSlot), n - i);
            memcpy(d, s, run * ElementSize);
            i += run;
        }
        return true;
    }

    // Links every chunk (leaves, index chunks, root) into one chain for
    // KlyChunkPool::FreeLinked and leaves the array empty. A borrowed array
    // gives null and keeps its root.
    void* CollectChunks()
    {
        if (m_borrowed || m_root == nullptr)
            return nullptr;
        void* chain = nullptr;
        unsigned depth = GetDepth();
        if (depth >= 1 && GetCount() > 0)
            chain = collectNode(treePointer(), depth - 1, chain);
        chain = KlyChunkPool::Link(m_root, chain);
        m_root = nullptr;
        dropCache();
        return chain;
    }
    void* collectChunks() { return CollectChunks(); }

    // Frees every chunk; a borrowed array is left as it is.
    void Free() { KlyChunkPool::FreeLinked(CollectChunks()); }
    void Clear() { Free(); }

    // Frees the own chunks (unless borrowed) and adopts root and flag.
    void OccupyData(void* root, bool borrowed)
    {
        if (root != m_root)
        {
            Free();
            m_root = root;
        }
        dropCache();
        m_borrowed = borrowed && root != nullptr;
    }
    // Hands the root to the caller; the array becomes empty and owns nothing.
    void* YieldData()
    {
        void* root = m_root;
        m_root = nullptr;
        m_borrowed = false;
        dropCache();
        return root;
    }
    // Links every chunk into the caller's chain instead of freeing it, so
    // many containers go with one FreeLinked. A borrowed array just forgets
    // its root.
    void ScrapData(void*& chain)
    {
        if (m_borrowed)
        {
            m_root = nullptr;
            m_borrowed = false;
            dropCache();
            return;
        }
        chain = KlyChunkPool::LinkChains(chain, CollectChunks());
    }

    // Linear search for an element equal byte by byte to value.
    bool Contains(T const& value) const { return find(value) != EndPosition; }
    // Removes the first element equal to value; the others keep their order.
    // False when borrowed or no element is equal.
    bool RemoveValue(T const& value)
    {
        if (m_borrowed)
            return false;
        unsigned index = find(value);
        return index != EndPosition && Remove(index, 1);
    }

    // Quick sort with compare(a, b) giving a negative number, 0 or a positive
    // number like strcmp; equal elements keep no fixed order. False when
    // borrowed.
    template <typename Compare>
    bool Sort(Compare compare)
    {
        if (m_borrowed)
            return false;
        int count = static_cast<int>(GetCount());
        if (count < 2)
            return true;
        struct Range
        {
            int lo, hi;
        };
        Range stack[64];
        int top = 0;
        int lo = 0, hi = count - 1;
        for (;;)
        {
            while (hi - lo >= 8)
            {
                int mid = lo + (hi - lo) / 2;
                T a = load(lo), b = load(mid), c = load(hi);
                T pivot = compare(a, b) < 0 ? (compare(b, c) < 0 ? b : (compare(a, c) < 0 ? c : a))
                                            : (compare(a, c) < 0 ? a : (compare(b, c) < 0 ? c : b));
                int i = lo, j = hi;
                while (i <= j)
                {
                    while (compare(load(i), pivot) < 0)
                        ++i;
                    while (compare(pivot, load(j)) < 0)
                        --j;
                    if (i <= j)
                    {
                        T x = load(i);
                        store(i, load(j));
                        store(j, x);
                        ++i;
                        --j;
                    }
                }
                // Go on with the smaller part, keep the larger for later: the
                // stack never holds more than log2(count) ranges.
                if (j - lo < hi - i)
                {
                    stack[top++] = Range{i, hi};
                    hi = j;
                }
                else
                {
                    stack[top++] = Range{lo, j};
                    lo = i;
                }
            }
            for (int i = lo + 1; i <= hi; ++i)
            {
                T x = load(i);
                int j = i - 1;
                for (; j >= lo; --j)
                {
                    T y = load(j);
                    if (compare(y, x) <= 0)
                        break;
                    store(j + 1, y);
                }
                store(j + 1, x);
            }
            if (top == 0)
                break;
            --top;
            lo = stack[top].lo;
            hi = stack[top].hi;
        }
        return true;
    }

private:
    static unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
    static unsigned leafCount(unsigned count)
    {
        return count <= FlatCapacity ? 0u : (count - TreeRootCapacity + LeafCapacity - 1) / LeafCapacity;
    }

    uint32_t header() const
    {
        uint32_t h;
        memcpy(&h, m_root, sizeof h);
        return h;
    }
    void setHeader(unsigned count, unsigned depth)
    {
        uint32_t h = (count & MaxCount) | (static_cast<uint32_t>(depth) << 24);
        memcpy(m_root, &h, sizeof h);
        if (m_cacheLeaf != nullptr)
            m_cacheSpan = spanOf(count);
    }
    static unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }
    void* treePointer() const
    {
        void* p;
        memcpy(&p, bytes(m_root) + TreePointerOffset, sizeof p);
        return p;
    }
    void setTreePointer(void* p) { memcpy(bytes(m_root) + TreePointerOffset, &p, sizeof p); }
    static void* child(void* index, unsigned i)
    {
        void* p;
        memcpy(&p, bytes(index) + i * PointerSize, sizeof p);
        return p;
    }
    static void setChild(void* index, unsigned i, void* p) { memcpy(bytes(index) + i * PointerSize, &p, sizeof p); }

    bool inRange(unsigned index, unsigned n) const
    {
        unsigned count = GetCount();
        return index < count && n <= count - index;
    }

    // Address of element index (inside the tree), its slot in the chunk and
    // the chunk's capacity.
    unsigned char* locate(unsigned index, unsigned& slot, unsigned& held) const
    {
        unsigned char* root = bytes(m_root);
        unsigned depth = header() >> 24;
        if (depth == 0)
        {
            slot = index;
            held = FlatCapacity;
            return root + FlatOffset + index * ElementSize;
        }
        if (index < TreeRootCapacity)
        {
            slot = index;
            held = TreeRootCapacity;
            return root + TreeElementOffset + index * ElementSize;
        }
        held = LeafCapacity;
        // The leaf of the last access: no descent while accesses stay in it.
        unsigned inCached = index - m_cacheFirst;
        if (inCached < LeafCapacity && m_cacheLeaf != nullptr)
        {
            slot = inCached;
            return bytes(m_cacheLeaf) + inCached * ElementSize;
        }
        return locateInTree(index, depth, slot);
    }

    // Leaves below one lowest index chunk (the leaf's parent) cover this
    // many elements.
    static constexpr unsigned ParentSpan = LeafCapacity << IndexShift;
    // The first element below the cached parent, counted behind the root's
    // elements (valid while a parent is cached).
    unsigned parentFirst() const { return (m_cacheFirst - TreeRootCapacity) & ~(ParentSpan - 1); }

    unsigned char* locateInTree(unsigned index, unsigned depth, unsigned& slot) const
    {
        unsigned r = index - TreeRootCapacity;
        void* node;
        if (m_cacheParent != nullptr && r - parentFirst() < ParentSpan)
        {
            // A sibling of the last leaf: one step down from their parent.
            node = child(m_cacheParent, (r >> LeafShift) & (IndexChildren - 1));
        }
        else
        {
            node = treePointer();
            for (unsigned k = depth - 1; k-- > 0;)
            {
                if (k == 0)
                    m_cacheParent = node;
                node = child(node, (r >> (LeafShift + IndexShift * k)) & (IndexChildren - 1));
            }
        }
        slot = r & (LeafCapacity - 1);
        m_cacheLeaf = node;
        m_cacheFirst = index - slot;
        m_cacheSpan = spanOf(header() & MaxCount);
        return bytes(node) + slot * ElementSize;
    }

    // Called whenever leaves may come or go (growth, shrinking, hand-over).
    void dropCache() const
    {
        m_cacheParent = nullptr;
        m_cacheLeaf = nullptr;
        m_cacheFirst = 0;
        m_cacheSpan = 0;
    }

    // Elements of the cached leaf below count.
    unsigned char spanOf(unsigned count) const
    {
        unsigned n = count > m_cacheFirst ? count - m_cacheFirst : 0u;
        return static_cast<unsigned char>(n < LeafCapacity ? n : LeafCapacity);
    }

    // Takes the first chunk of a chain made by AllocLinked.
    static void* take(void*& chain)
    {
        void* chunk = KlyChunkPool::Unlink(chain);
        if (chunk == nullptr)
        {
            chunk = chain;
            chain = nullptr;
        }
        return chunk;
    }
    static void* takeZeroed(void*& chain)
    {
        void* chunk = take(chain);
        memset(chunk, 0, ChunkSize);
        return chunk;
    }

    // Grows to count elements with all missing chunks from one allocation.
    bool grow(unsigned oldCount, unsigned depth, unsigned count, unsigned newDepth, unsigned missing)
    {
        void* chain = KlyChunkPool::AllocLinked(missing, ChunkSize);
        if (chain == nullptr)
            return false;
        // While no level is added, the cached leaf's parent stays where it
        // is and takes a new sibling leaf without a descent from the top.
        void* parent = m_root != nullptr && depth == newDepth ? m_cacheParent : nullptr;
        unsigned first = parent != nullptr ? parentFirst() : 0u;
        dropCache();
        if (m_root == nullptr)
        {
            m_root = take(chain);
            depth = 0;
        }
        unsigned leaves = leafCount(oldCount);
        if (depth == 0 && newDepth >= 1)
        {
            // Elements [TreeRootCapacity, oldCount) go to the start of the
            // first leaf, the others move from the flat offset to the tree
            // offset, so every element keeps its index.
            unsigned char* root = bytes(m_root);
            void* leaf = take(chain);
            if (oldCount > TreeRootCapacity)
                memcpy(leaf, root + FlatOffset + TreeRootCapacity * ElementSize,
                       (oldCount - TreeRootCapacity) * ElementSize);
            memmove(root + TreeElementOffset, root + FlatOffset, min(oldCount, TreeRootCapacity) * ElementSize);
            setTreePointer(leaf);
            depth = 1;
            leaves = 1;
        }
        while (depth < newDepth)
        {
            void* index = takeZeroed(chain);
            setChild(index, 0, treePointer());
            setTreePointer(index);
            ++depth;
        }
        for (unsigned needed = leafCount(count); leaves < needed; ++leaves)
        {
            unsigned r = leaves << LeafShift;
            if (parent != nullptr && r - first < ParentSpan)
            {
                void* leaf = take(chain);
                setChild(parent, leaves & (IndexChildren - 1), leaf);
                // The new leaf and its parent become the cache: the writes
                // that follow an append land in it directly.
                m_cacheParent = parent;
                m_cacheLeaf = leaf;
                m_cacheFirst = TreeRootCapacity + r;
                continue;
            }
            void* node = treePointer();
            for (unsigned k = depth - 2; k > 0; --k)
            {
                unsigned c = (leaves >> (IndexShift * k)) & (IndexChildren - 1);
                void* next = child(node, c);
                if (next == nullptr)
                {
                    next = takeZeroed(chain);
                    setChild(node, c, next);
                }
                node = next;
            }
            setChild(node, leaves & (IndexChildren - 1), take(chain));
        }
        setHeader(count, depth);
        // The level arithmetic uses up every chunk; anything left would be
        // a fault, and is not leaked.
        KlyChunkPool::FreeLinked(chain);
        return true;
    }

    static constexpr unsigned MaxDepth = 32;

    // Get beyond the cached leaf: the root's elements, or a leaf found from
    // the cached parent or the top (which then becomes the cache).
    bool getOutsideCache(unsigned index, T& out) const
    {
        if (m_root == nullptr)
            return false;
        uint32_t h = header();
        if (index >= (h & MaxCount))
            return false;
        unsigned char const* p;
        if ((h >> 24) == 0)
            p = bytes(m_root) + FlatOffset + index * ElementSize;
        else if (index < TreeRootCapacity)
            p = bytes(m_root) + TreeElementOffset + index * ElementSize;
        else
        {
            unsigned slot;
            p = locateInTree(index, h >> 24, slot);
        }
        memcpy(&out, p, ElementSize);
        return true;
    }

    // Appends value as the first element of a new last leaf below the
    // cached parent (Append checked that it has room there). False, and
    // nothing changed, when the chunk cannot be allocated.
    bool appendLeaf(unsigned count, T const& value)
    {
        void* leaf = KlyMemoryManager::allocMem(ChunkSize);
        if (leaf == nullptr)
            return false;
        memcpy(leaf, &value, ElementSize);
        setChild(m_cacheParent, ((count - TreeRootCapacity) >> LeafShift) & (IndexChildren - 1), leaf);
        m_cacheLeaf = leaf;
        m_cacheFirst = count;
        m_cacheSpan = 1;
        uint32_t h = header() + 1;
        memcpy(m_root, &h, sizeof h);
        return true;
    }

    // Frees the chunks beyond count elements (fewer chunks than now, count
    // above 0); never allocates.
    void shrink(unsigned oldCount, unsigned depth, unsigned count, unsigned newDepth)
    {
        dropCache();
        void* chain = nullptr;
        unsigned keep = newDepth == 0 ? 1u : leafCount(count);
        if (depth >= 2)
        {
            for (unsigned j = leafCount(oldCount); j-- > keep;)
            {
                void* path[MaxDepth];
                unsigned slots[MaxDepth];
                void* node = treePointer();
                for (unsigned k = depth - 2;; --k)
                {
                    path[k] = node;
                    slots[k] = (j >> (IndexShift * k)) & (IndexChildren - 1);
                    node = child(node, slots[k]);
                    if (k == 0)
                        break;
                }
                chain = KlyChunkPool::Link(node, chain);
                setChild(path[0], slots[0], nullptr);
                // An index chunk whose first child went is empty now (the top
                // is left to the depth reduction below).
                for (unsigned k = 0; k + 2 < depth && slots[k] == 0; ++k)
                {
                    chain = KlyChunkPool::Link(path[k], chain);
                    setChild(path[k + 1], slots[k + 1], nullptr);
                }
            }
            unsigned target = newDepth == 0 ? 1u : newDepth;
            while (depth > target)
            {
                void* top = treePointer();
                setTreePointer(child(top, 0));
                chain = KlyChunkPool::Link(top, chain);
                --depth;
            }
        }
        if (newDepth == 0)
        {
            // Back to a single root: the reverse of the move in grow.
            unsigned char* root = bytes(m_root);
            void* leaf = treePointer();
            memmove(root + FlatOffset, root + TreeElementOffset, min(count, TreeRootCapacity) * ElementSize);
            if (count > TreeRootCapacity)
                memcpy(root + FlatOffset + TreeRootCapacity * ElementSize, leaf,
                       (count - TreeRootCapacity) * ElementSize);
            chain = KlyChunkPool::Link(leaf, chain);
            depth = 0;
        }
        setHeader(count, depth);
        KlyChunkPool::FreeLinked(chain);
    }

    static void* collectNode(void* node, unsigned levels, void* chain)
    {
        if (levels > 0)
        {
            for (unsigned i = 0; i < IndexChildren; ++i)
            {
                void* c = child(node, i);
                if (c != nullptr)
                    chain = collectNode(c, levels - 1, chain);
            }
        }
        return KlyChunkPool::Link(node, chain);
    }

    // Makes room for n elements before index: checks, Resize, Move.
    bool openGap(unsigned index, unsigned n)
    {
        unsigned count = GetCount();
        if (index > count || n > MaxCount - count)
            return false;
        if (!Resize(count + n))
            return false;
        if (index < count)
            Move(index + n, index);
        return true;
    }

    unsigned find(T const& value) const
    {
        unsigned count = GetCount();
        for (unsigned i = 0; i < count;)
        {
            unsigned slot, held;
            unsigned char const* p = locate(i, slot, held);
            unsigned run = min(held - slot, count - i);
            for (unsigned k = 0; k < run; ++k, p += ElementSize)
                if (memcmp(p, &value, ElementSize) == 0)
                    return i + k;
            i += run;
        }
        return EndPosition;
    }

    T load(int index) const
    {
        T value;
        unsigned slot, held;
        memcpy(&value, locate(static_cast<unsigned>(index), slot, held), ElementSize);
        return value;
    }
    void store(int index, T const& value)
    {
        unsigned slot, held;
        memcpy(locate(static_cast<unsigned>(index), slot, held), &value, ElementSize);
    }

protected:
    void* m_root;
    bool m_borrowed;

private:
    // The cached leaf: how many of its elements lie below the count (0: no
    // leaf cached), the index of its first element, and the leaf.
    mutable unsigned char m_cacheSpan;
    mutable unsigned m_cacheFirst;
    mutable void* m_cacheLeaf;
    // The cached leaf's parent index chunk (depth 2 and more; null: none).
    // It is set and dropped with the leaf, so the leaf tells what it covers.
    mutable void* m_cacheParent;
};

#endif
